// The many-node segment: namespaces on a bridge, then the programs, started together.
#include "segment.h"

#include <jack/jack.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "netns.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;

namespace {

// The bridge lives in the hub namespace; every node's veth joins it through a bridge-side end
// named "port" followed by a running number.
constexpr char bridge_name[] = "bridge0";
// Named as a machine's interface would have to be for its receiver to answer discovery.
constexpr char node_interface[] = "en0";

// Full names of the MIDI ports (of the given direction) whose own name is exactly portName.
std::vector<std::string> PortsNamed(jack_client_t* client, const std::string& portName,
                                    unsigned long direction) {
    // Lists every MIDI port of the direction and keeps those whose last part after a colon is
    // exactly portName, e.g. "X" matches "client:X" but not "client:XY" or a bare ":X".
    std::vector<std::string> found;
    const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, direction);
    const std::string suffix = ":" + portName;
    for (std::size_t i = 0; names && names[i]; ++i) {
        const std::string name = names[i];
        if (name.size() > suffix.size() && name.ends_with(suffix))
            found.push_back(name);
    }
    jack_free(names);
    // Sorted so that the order, and with it which node of a shared ID gets which port, does not
    // depend on JACK's listing order.
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

// Members are destroyed in reverse of declaration, so the namespaces in net also go before the
// JACK server.
struct Segment::State {
    explicit State(const SegmentPlan& plan) : jack(plan.synchronousJack, plan.jackPeriod) {}
    TestJackServer jack;
    TestNetwork net;
    int tap = -1;
    // Destroyed before the namespaces and the server: the programs go first.
    std::vector<SegmentNode> transmitters, receivers;
};

// Each step that fails sets error_ and returns, leaving the later steps undone; only the first two
// failures set unavailable_, so later ones make a test fail rather than skip.
Segment::Segment(const SegmentPlan& plan) : state_(std::make_unique<State>(plan)) {
    State& s = *state_;
    if (!s.jack.ready()) {
        unavailable_ = true;
        error_ = "no JACK server: " + s.jack.error();
        return;
    }
    const std::string hub = s.net.AddNamespace();
    if (hub.empty() || !s.net.AddBridge(hub, bridge_name)) {
        unavailable_ = true;
        error_ = "no test network: " + s.net.error();
        return;
    }

    // Every node: a namespace on the bridge. The bridge's ports are numbered, the tap's first.
    int ports = 0;
    // Because of the short circuit, ports only counts namespaces that were created: the tap gets
    // port0, then transmitters and then receivers follow in plan order.
    const auto join = [&](const std::string& interfaceName) {
        const std::string ns = s.net.AddNamespace();
        if (ns.empty() || !s.net.JoinBridge(hub, bridge_name, "port" + std::to_string(ports++), ns,
                                            interfaceName))
            return std::string();
        return ns;
    };
    const std::string tapNamespace = join("tap0");
    s.tap = tapNamespace.empty() ? -1 : s.net.OpenPacketSocket(tapNamespace, "tap0");
    if (s.tap < 0) {
        error_ = "no packet socket on the segment: " + s.net.error();
        return;
    }
    // 8 << 20 is 8 MiB. SO_RCVBUFFORCE may go past the system's usual limit, but only with
    // CAP_NET_ADMIN; the result is ignored, so when the kernel refuses, the default buffer stays.
    const int bufferBytes = 8 << 20;
    setsockopt(s.tap, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);
    for (const auto& [nodes, ids] :
         {std::pair{&s.transmitters, &plan.transmitTo}, std::pair{&s.receivers, &plan.receiveAs}})
        for (const std::string& id : *ids) {
            SegmentNode node;
            node.ns = join(node_interface);
            if (node.ns.empty()) {
                error_ = "cannot join a node to the segment: " + s.net.error();
                return;
            }
            // An empty ID becomes the all-ones text, which also marks that no -t or -r option is
            // passed.
            node.nodeText = id.empty() ? "ff:ff:ff:ff" : id;
            nodes->push_back(std::move(node));
        }

    // All programs start at once, then each menu is answered with the program's own endpoint.
    const std::string receiverProgram =
        plan.receiverProgram.empty() ? TARVELRX_PATH : plan.receiverProgram;
    for (const auto& [nodes, program, option] :
         {std::tuple{&s.transmitters, std::string(TARVELTX_PATH), "-t"},
          std::tuple{&s.receivers, receiverProgram, "-r"}})
        for (SegmentNode& node : *nodes) {
            // For example a transmitter of "80:00:00:05" runs as: tarveltx -i en0 -t 80:00:00:05.
            std::vector<std::string> argv{program, "-i", node_interface};
            if (node.nodeText != "ff:ff:ff:ff")
                argv.insert(argv.end(), {option, node.nodeText});
            // A program that cannot start throws std::runtime_error out of this constructor;
            // state_ is already built, so it is destroyed with whatever it holds.
            node.program = std::make_unique<RunningProgram>(InNamespace(node.ns, argv));
        }
    std::string why;
    // Transmitters are answered before receivers; the first failure leaves every later menu
    // unanswered.
    for (SegmentNode& node : s.transmitters)
        if (!AnswerMenu(*node.program, transmit_prompt, transmit_menu_closed,
                        TransmitDevice(node.nodeText), &why)) {
            error_ = "tarveltx " + node.nodeText + ": " + why;
            return;
        }
    for (SegmentNode& node : s.receivers)
        if (!AnswerMenu(*node.program, menu_prompt, menu_closed, ReceiveDevice(node.nodeText),
                        &why)) {
            error_ = "tarvelrx " + node.nodeText + ": " + why;
            return;
        }

    // Each program's endpoint by its name; a receiver publishes its source once its menu is
    // answered.
    jack_client_t* lookup = jack_client_open("segment", JackNoStartServer, nullptr);
    if (!lookup) {
        error_ = "cannot open a JACK client to find the programs' ports";
        return;
    }
    // One deadline covers the search for every node, not each node on its own.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // A transmitter's endpoint is a JACK input (its destination), a receiver's an output (its
    // source).
    for (const auto& [nodes, direction, transmitting] :
         {std::tuple{&s.transmitters, JackPortIsInput, true},
          std::tuple{&s.receivers, JackPortIsOutput, false}})
        for (SegmentNode& node : *nodes) {
            if (!node.port.empty())
                continue; // found with an earlier node of the same ID
            const std::string name =
                transmitting ? TransmitDevice(node.nodeText) : ReceiveDevice(node.nodeText);
            // Programs with one ID publish ports of one name, so the search waits for that many.
            // For receiveAs {"80:00:00:05", "80:00:00:05", ""}, sameId is 2 for the first two, and
            // both get their ports in one pass.
            const auto sameId = std::count_if(nodes->begin(), nodes->end(), [&](const auto& n) {
                return n.nodeText == node.nodeText;
            });
            std::vector<std::string> found;
            while ((found = PortsNamed(lookup, name, direction)).size() <
                       static_cast<std::size_t>(sameId) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            // More ports than programs fails as well. The break ends only this list's loop, so the
            // other list is still searched, and a later mismatch replaces error_.
            if (found.size() != static_cast<std::size_t>(sameId)) {
                error_ = std::to_string(found.size()) + " ports named " + name + " for " +
                         std::to_string(sameId) + " programs";
                break;
            }
            std::size_t next = 0;
            for (SegmentNode& n : *nodes)
                if (n.nodeText == node.nodeText)
                    n.port = found[next++];
        }
    jack_client_close(lookup);
}

// Defined here, where State is complete, as std::unique_ptr needs to destroy it.
Segment::~Segment() = default;

std::size_t Segment::transmitters() const {
    return state_->transmitters.size();
}
std::size_t Segment::receivers() const {
    return state_->receivers.size();
}
// at() throws std::out_of_range for an index past the list.
const SegmentNode& Segment::transmitter(std::size_t i) const {
    return state_->transmitters.at(i);
}
const SegmentNode& Segment::receiver(std::size_t i) const {
    return state_->receivers.at(i);
}
// -1 when the packet socket could not be opened.
int Segment::tap() const {
    return state_->tap;
}
int Segment::XrunsReported() const {
    return state_->jack.XrunsReported();
}

// A 1 ms WaitForExit reaps any program that has ended; a node left without a program counts as not
// running, and a segment with no nodes counts as running.
bool Segment::running() const {
    for (const auto* nodes : {&state_->transmitters, &state_->receivers})
        for (const SegmentNode& node : *nodes)
            if (!node.program || node.program->WaitForExit(std::chrono::milliseconds(1)))
                return false;
    return true;
}
