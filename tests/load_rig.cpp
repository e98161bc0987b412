// Both programs under load: the rig, its JACK probe and its discovery sender.
#include "load_rig.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "jack_hop.h"
#include "netns.h"
#include "run_program.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The probe's message in a frame to the own node, as tarvelrx's interface receives it: its
// sequence number, or -1 for any other frame.
long ProbeSequenceOnWire(const std::uint8_t* frame, std::size_t length) {
    // Applies the reading rule to the frame as captured whole; only a frame that parses, is
    // addressed to the own node and carries exactly six payload bytes can hold a probe message.
    const auto read = ReadFrame({frame, length}, length);
    if (!read || read->node != own_node || read->payload.size() != 6)
        return -1;
    // The probe message is a six-byte system exclusive message whose three middle bytes must all
    // be data bytes below 0x80; OR-ing them tests all three at once.
    const std::uint8_t* m = read->payload.data();
    if (m[0] != 0xf0 || m[1] != 0x7d || m[5] != 0xf7 || (m[2] | m[3] | m[4]) >= 0x80)
        return -1;
    // The three 7-bit bytes make the sequence number, most significant first: 01 02 03 gives 1<<14
    // | 2<<7 | 3 = 16643, so numbers run from 0 to 2^21 - 1.
    return long{m[2]} << 14 | long{m[3]} << 7 | m[4];
}

} // namespace

// The client name of a peer gateway whose input port appeared since `known` was listed.
std::string NewGateway(const std::vector<std::string>& known) {
    // Opens a client of its own without starting a server; with no server running the answer is
    // the empty string.
    jack_client_t* client = jack_client_open("gateway-finder", JackNoStartServer, nullptr);
    if (!client)
        return "";
    std::string found;
    // Lists matching ports every 50 ms for up to 10 s and stops at the first one not in `known`.
    for (const auto deadline = Clock::now() + 10s; found.empty() && Clock::now() < deadline;) {
        const char** names = jack_get_ports(client, "^QmidiNet.*:in_1$", JACK_DEFAULT_MIDI_TYPE, 0);
        for (std::size_t i = 0; names && names[i] && found.empty(); ++i)
            if (std::find(known.begin(), known.end(), names[i]) == known.end())
                found = names[i];
        jack_free(names);
        if (found.empty())
            std::this_thread::sleep_for(50ms);
    }
    jack_client_close(client);
    // Cuts ":in_1" off the port name, leaving the client name that StartPeers later joins to
    // ":in_1" and ":out_1".
    return found.empty() ? "" : found.substr(0, found.size() - std::strlen(":in_1"));
}

// Everything the rig owns, kept behind a pointer; the threads it runs take a reference to this
// State, so it must outlive them.
struct LoadRig::State {
    explicit State(bool synchronousJack) : jack(synchronousJack) {}
    // Asks each gateway to end and gives it up to 3 s, then removes their shared settings folder
    // if one was made.
    ~State() {
        // The gateways close their JACK clients themselves when asked to end.
        for (auto& gateway : peers)
            if (gateway) {
                gateway->Signal(SIGTERM);
                gateway->WaitForExit(3s);
            }
        if (!peerHome.empty())
            std::filesystem::remove_all(peerHome);
    }
    // Declared first, so it is destroyed after every other member, including the namespaces and
    // the programs that use the server.
    TestJackServer jack;
    TestNetwork net{"tvt0", "en0"};
    std::unique_ptr<RunningProgram> rx, tx;
    std::unique_ptr<RunningProgram> peers[2]; // the gateway in a, the one in b
    std::string peerHome;                     // their settings and run-time files
    // Indexed by Route; -1 marks a route that was not set up, and LaneOf returns it unchanged.
    int lanes[route_count] = {-1, -1, -1, -1}; // the probe's lane of each route
    std::unique_ptr<NumberedProbe> probe;
    std::unique_ptr<JackHop> hop;
    // How many sequence numbers onWire can record; numbers at or above it are ignored by ReadWire.
    std::size_t capacity = 0;
    int tap = -1;
    Bytes announceTransmit, announceReceive;
    // The server's xrun count once setup has finished, so probe() reports only xruns seen during
    // the measurement.
    int xrunsLoggedBefore = 0;
    std::thread flood;
    DiscoveryFigures floodFigures;
    // Which of the probe's messages reached tarvelrx's interface, read by a packet socket of
    // its own beside tarvelrx: a loss before it is the transmitting side's, after it the
    // receiving side's.
    int wireTap = -1;
    // One flag per sequence number; atomic because the wire reader sets flags while probe() may
    // read them.
    std::unique_ptr<std::atomic<bool>[]> onWire;
    std::atomic<bool> stopWire{false};
    std::thread wireReader;

    // Polls with a 100 ms timeout so that stopWire is seen within about that long, then drains
    // every queued frame without blocking before polling again.
    void ReadWire() {
        std::uint8_t buffer[2048];
        while (!stopWire.load(std::memory_order_relaxed)) {
            pollfd p{wireTap, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            while (true) {
                // A negative result, including an empty queue, ends the drain.
                const ssize_t n = recv(wireTap, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0)
                    break;
                const long seq = ProbeSequenceOnWire(buffer, static_cast<std::size_t>(n));
                // The bound check keeps the index inside onWire when a sequence number exceeds the
                // capacity.
                if (seq >= 0 && static_cast<std::size_t>(seq) < capacity)
                    onWire[seq].store(true, std::memory_order_relaxed);
            }
        }
    }

    // Reads what has arrived on the tap; waits up to timeout for the first frame.
    void CollectReplies(DiscoveryFigures& f, std::chrono::microseconds timeout) {
        // The timeout is rounded up to whole milliseconds for poll: 100 us gives (100 + 999) /
        // 1000 = 1 ms.
        pollfd p{tap, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>((timeout.count() + 999) / 1000)) <= 0)
            return;
        std::uint8_t buffer[2048];
        for (;;) {
            const ssize_t n = recv(tap, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0)
                return;
            // Every frame on the tap counts: an exact copy of either announce frame is a reply,
            // anything else is malformed.
            const Bytes frame(buffer, buffer + n);
            if (frame == announceTransmit || frame == announceReceive)
                ++f.replies;
            else
                ++f.malformed;
        }
    }

    // Sends discovery requests either paced at perSecond, or, when perSecond is not positive, as
    // fast as allowed while at most `window` requests stay unanswered; stops at count requests or
    // when `limit` has passed.
    DiscoveryFigures Ask(std::size_t count, double perSecond, std::chrono::milliseconds limit,
                         std::size_t window) {
        DiscoveryFigures f;
        const Bytes request = TransmitFrame(DISCOVERY_NODE, {});
        const auto start = Clock::now();
        while (f.requests < count && Clock::now() - start < limit) {
            // Paced, the number due grows with elapsed time: 0.25 s at 100 per second allows 26
            // requests; unpaced, all count are due at once.
            std::uint64_t due = count;
            if (perSecond > 0) {
                const std::chrono::duration<double> elapsed = Clock::now() - start;
                due = std::min<std::uint64_t>(
                    count, static_cast<std::uint64_t>(elapsed.count() * perSecond) + 1);
            }
            // Each request is answered by two frames, so replies / 2 answered requests: 10 sent
            // and 14 replies leave 3 outstanding. The window matters only when unpaced.
            while (f.requests < due && (perSecond > 0 || f.requests - f.replies / 2 < window)) {
                if (!SendFrame(tap, request))
                    break; // the socket's queue is full: later
                ++f.requests;
            }
            // A short wait while paced keeps sending on schedule; unpaced, a longer one lets
            // replies free the window.
            CollectReplies(f, perSecond > 0 ? 100us : 1000us);
        }
        // Replies still on their way: until all are in or none has come for a second.
        for (auto quiet = Clock::now(); f.replies < 2 * f.requests && Clock::now() - quiet < 1s;) {
            const std::uint64_t before = f.replies;
            CollectReplies(f, 50ms);
            if (f.replies != before)
                quiet = Clock::now();
        }
        return f;
    }
};

bool LoadRig::PeerInstalled() {
    // The shell exits 0 only if qmidinet can be found on its search path.
    return RunProgram({"sh", "-c", "command -v qmidinet"}, {}, 5s).status == 0;
}

LoadRig::LoadRig(std::size_t maxMessages, RigOptions options)
    : state_(std::make_unique<State>(options.synchronousJack)) {
    State& s = *state_;
    // Missing prerequisites mark the rig unavailable so tests can skip; every later failure below
    // sets only error_.
    if (!s.jack.ready() || !s.net.ready() || (options.peer && !PeerInstalled())) {
        unavailable_ = true;
        error_ = !s.jack.ready()  ? "no JACK server: " + s.jack.error()
                 : !s.net.ready() ? "no test network: " + s.net.error()
                                  : "qmidinet, the peer gateway, is not installed";
        return;
    }
    s.tap = s.net.OpenPacketSocket(s.net.a(), "tvt0");
    const auto source = InterfaceAddress(s.net.b(), "en0");
    if (s.tap < 0 || !source) {
        error_ = "no packet socket: " + s.net.error();
        return;
    }
    // Both packet sockets get an 8 MiB receive buffer, forced past the system's normal limit; the
    // result of setsockopt is not checked.
    const int bufferBytes = 8 << 20;
    setsockopt(s.tap, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);
    // The exact frames tarvelrx answers a discovery request with, built from its interface's
    // address, so CollectReplies can match replies byte for byte.
    s.announceTransmit = AnnounceFrame(*source, ANNOUNCE_TRANSMIT_TEXT);
    s.announceReceive = AnnounceFrame(*source, ANNOUNCE_RECEIVE_TEXT);

    // tarvelrx first, while its menu lists no destination but its own virtual source.
    std::string why;
    std::vector<std::string> rxArgv{TARVELRX_PATH, "-i", "en0", "-r", own_node_text};
    std::vector<std::string> txArgv{TARVELTX_PATH, "-i", "tvt0", "-t", own_node_text};
    // chrt is tried once on its own; if real-time priority cannot be had, both programs run at
    // normal priority instead of failing.
    if (options.realtimePrograms &&
        RunProgram({"chrt", "-f", "70", "true"}, {}, 5s).status == 0) {
        rxArgv.insert(rxArgv.begin(), {"chrt", "-f", "70"});
        txArgv.insert(txArgv.begin(), {"chrt", "-f", "70"});
    }
    s.rx = StartAndChoose(InNamespace(s.net.b(), rxArgv), menu_prompt, menu_closed,
                          ReceiveDevice(own_node_text), &why);
    if (!s.rx) {
        error_ = "tarvelrx: " + why;
        return;
    }
    s.tx = StartAndChoose(InNamespace(s.net.a(), txArgv), transmit_prompt, transmit_menu_closed,
                          TransmitDevice(own_node_text), &why);
    if (!s.tx) {
        error_ = "tarveltx: " + why;
        return;
    }

    // Capped at 2^21, the count of sequence numbers three 7-bit bytes can express.
    s.capacity = std::min<std::size_t>(maxMessages, std::size_t{1} << 21);
    s.onWire = std::make_unique<std::atomic<bool>[]>(s.capacity);
    s.wireTap = s.net.OpenPacketSocket(s.net.b(), "en0");
    if (s.wireTap < 0) {
        error_ = "no packet socket beside tarvelrx: " + s.net.error();
        return;
    }
    setsockopt(s.wireTap, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);
    // The reader runs from here until ~LoadRig stops and joins it, even when setup fails further
    // on.
    s.wireReader = std::thread([&s] { s.ReadWire(); });
    // Lanes are numbered in the order tarvel, direct, peer, hop among the routes enabled, tarvel
    // always 0: with direct and hop only, direct is lane 1 and hop lane 2.
    std::size_t lanes = 0;
    s.lanes[static_cast<int>(Route::tarvel)] = static_cast<int>(lanes++);
    if (options.direct)
        s.lanes[static_cast<int>(Route::direct)] = static_cast<int>(lanes++);
    if (options.peer)
        s.lanes[static_cast<int>(Route::peer)] = static_cast<int>(lanes++);
    if (options.hop)
        s.lanes[static_cast<int>(Route::hop)] = static_cast<int>(lanes++);
    s.probe = std::make_unique<NumberedProbe>("probe", lanes, s.capacity);
    // Lane 0 goes through tarveltx's device and out of tarvelrx's.
    if (!s.probe->ready() ||
        !s.probe->ConnectLane(0, TransmitDevice(own_node_text), ReceiveDevice(own_node_text), 5s)) {
        error_ = "probe client cannot start or connect: " + s.probe->error();
        return;
    }
    // The direct lane joins the probe's own ports numbered lane + 1, so lane 1 uses probe:in2 and
    // probe:out2.
    if (const int lane = LaneOf(Route::direct); lane >= 0) {
        const std::string number = std::to_string(lane + 1);
        if (!s.probe->ConnectLane(static_cast<std::size_t>(lane), "probe:in" + number,
                                  "probe:out" + number, 5s)) {
            error_ = "probe cannot connect its direct route";
            return;
        }
    }
    // StartPeers records its own error_ on failure.
    if (options.peer && !StartPeers())
        return;
    if (const int lane = LaneOf(Route::hop); lane >= 0) {
        s.hop = std::make_unique<JackHop>();
        if (!s.hop->ready() || !s.probe->ConnectLane(static_cast<std::size_t>(lane),
                                                     JackHop::input_port, JackHop::output_port,
                                                     5s)) {
            error_ = "no route through two JACK clients: " + s.hop->error();
            return;
        }
    }
    // tarveltx opens its socket once its menu is answered, the gateways need a moment too:
    // poke until MIDI comes through every route.
    if (!s.probe->WaitUntilCarrying(10s))
        error_ = "no MIDI comes through every route; tarveltx: " + s.tx->err;
    // Later xrun counts in probe() are taken relative to this.
    s.xrunsLoggedBefore = s.jack.XrunsReported();
}

// The flood thread is joined first because it reads the tap, and the wire reader is stopped before
// the probe and hop clients close.
LoadRig::~LoadRig() {
    State& s = *state_;
    if (s.flood.joinable())
        s.flood.join();
    s.stopWire.store(true);
    if (s.wireReader.joinable())
        s.wireReader.join();
    s.probe.reset();
    s.hop.reset();
    // The programs go when their RunningProgram does, then the namespaces, then the server.
    s.tx.reset();
    s.rx.reset();
}

bool LoadRig::StartPeers() {
    State& s = *state_;
    // The gateways speak UDP multicast: addresses on the veth and a route for the group.
    const std::string ends[2][3] = {{s.net.a(), "tvt0", "10.199.0.1/24"},
                                    {s.net.b(), "en0", "10.199.0.2/24"}};
    // Each end gets an address on its veth link and a route for the whole multicast range through
    // that link.
    for (const auto& [ns, link, address] : ends)
        if (!s.net.Run(ns, {"ip", "addr", "add", address, "dev", link}) ||
            !s.net.Run(ns, {"ip", "route", "add", "224.0.0.0/4", "dev", link})) {
            error_ = "cannot address the veth for the peer gateway";
            return false;
        }
    // mkdtemp fills in the X's in place; both gateways share the folder as home and run-time
    // directory.
    char home[] = "/tmp/tarvel-peer-XXXXXX";
    if (!mkdtemp(home)) {
        error_ = "no folder for the peer gateway";
        return false;
    }
    s.peerHome = home;
    std::vector<std::string> known;
    std::string gateway[2];
    // Gateways start one at a time so NewGateway can tell the second's new port from the first,
    // whose port is added to `known`.
    for (int side = 0; side < 2; ++side) {
        const auto& [ns, link, address] = ends[side];
        s.peers[side] = std::make_unique<RunningProgram>(InNamespace(
            ns, {"env", "QT_QPA_PLATFORM=offscreen", "HOME=" + s.peerHome,
                 "XDG_RUNTIME_DIR=" + s.peerHome, "qmidinet", "--no-gui", "--jack-midi=1",
                 "--alsa-midi=0", "--interface=" + link}));
        gateway[side] = NewGateway(known);
        if (gateway[side].empty()) {
            error_ = "the peer gateway shows no JACK port: " + s.peers[side]->err;
            return false;
        }
        known.push_back(gateway[side] + ":in_1");
    }
    // The probe plays into the gateway in namespace a and listens at the output of the one in b.
    if (!s.probe->ConnectLane(static_cast<std::size_t>(LaneOf(Route::peer)),
                              gateway[0] + ":in_1", gateway[1] + ":out_1", 5s)) {
        error_ = "probe cannot connect the peer gateways";
        return false;
    }
    return true;
}

int LoadRig::LaneOf(Route route) const {
    return state_->lanes[static_cast<int>(route)];
}

// Routes that were not set up are skipped rather than passed on as lane -1.
void LoadRig::PlayOn(std::initializer_list<Route> routes) {
    std::vector<std::size_t> lanes;
    for (Route r : routes)
        if (LaneOf(r) >= 0)
            lanes.push_back(static_cast<std::size_t>(LaneOf(r)));
    state_->probe->PlayOn(lanes);
}

void LoadRig::SendMidi(std::size_t count, double perSecond) {
    state_->probe->SendMidi(count, perSecond);
}

void LoadRig::SendMidiAtRandomGaps(std::size_t count, std::chrono::microseconds meanGap,
                                   unsigned seed) {
    state_->probe->SendMidiAtRandomGaps(count, meanGap, seed);
}

// A route that was not set up yields an empty vector.
std::vector<long> LoadRig::LatencyFrames(Route route) const {
    return LaneOf(route) < 0 ? std::vector<long>{}
                             : state_->probe->LatencyFrames(static_cast<std::size_t>(LaneOf(route)));
}

// Play times are those of lane 0, the tarvel route.
std::vector<std::int64_t> LoadRig::PlayedAtNs() const {
    return state_->probe->PlayedAtNs(0);
}

// For each running program, asks for a drop report with SIGUSR1 and returns one line per program,
// "no drop report" when none appears within a second.
std::string LoadRig::DropReports() {
    State& s = *state_;
    std::string lines;
    const std::pair<const char*, RunningProgram*> programs[] = {{"tarveltx", s.tx.get()},
                                                                {"tarvelrx", s.rx.get()}};
    for (const auto& [name, program] : programs) {
        if (!program)
            continue;
        // Only standard error written after this point is searched, so an earlier report is not
        // picked up again.
        const std::size_t from = program->err.size();
        constexpr std::string_view report = "Dropped since start";
        program->Signal(SIGUSR1);
        std::string line = "no drop report";
        if (program->WaitForError(report, 1s, from)) {
            const std::size_t at = program->err.find(report, from);
            // Waits for the end of the reported line before cutting it out from the report's start
            // to the newline.
            program->WaitForError("\n", 1s, at);
            line = program->err.substr(at, program->err.find('\n', at) - at);
        }
        lines += std::string(name) + ": " + line + "\n";
    }
    return lines;
}

JackStall LoadRig::StallJack(std::chrono::milliseconds length) {
    return state_->jack.Stall(length);
}

bool LoadRig::WaitForMidi(std::chrono::milliseconds timeout) {
    return state_->probe->WaitForMidi(timeout);
}

ProbeFigures LoadRig::probe(Route route) const {
    const State& s = *state_;
    if (LaneOf(route) < 0)
        return {};
    const auto lane = static_cast<std::size_t>(LaneOf(route));
    ProbeFigures f = s.probe->Figures(lane);
    // The probe hears of some xruns only; the server's log has them all.
    f.xruns = std::max(f.xruns, s.jack.XrunsReported() - s.xrunsLoggedBefore);
    // For the tarvel route only, each message that never arrived is blamed on the transmitting
    // side if it never reached tarvelrx's interface, otherwise on the receiving side.
    for (std::uint64_t i = 0; route == Route::tarvel && i < f.sent; ++i)
        if (!s.probe->Arrived(lane, i))
            ++(s.onWire[i].load(std::memory_order_relaxed) ? f.lostAfterWire : f.lostBeforeWire);
    return f;
}

std::vector<double> LoadRig::Latencies(std::uint64_t from, std::uint64_t to) const {
    return state_->probe->Latencies(0, from, to);
}

std::vector<double> LoadRig::WallLatencies(std::uint64_t from, std::uint64_t to) const {
    return state_->probe->WallLatencies(0, from, to);
}

DiscoveryFigures LoadRig::AskDiscovery(std::size_t count, double perSecond,
                                       std::chrono::milliseconds limit, std::size_t window) {
    return state_->Ask(count, perSecond, limit, window);
}

void LoadRig::StartDiscoveryFlood(std::size_t count, double perSecond,
                                  std::chrono::milliseconds limit) {
    State& s = *state_;
    // The thread holds a reference to the State and runs unpaced with a window of 0 only if
    // perSecond is not positive; FinishDiscoveryFlood or ~LoadRig joins it.
    s.flood = std::thread(
        [&s, count, perSecond, limit] { s.floodFigures = s.Ask(count, perSecond, limit, 0); });
}

DiscoveryFigures LoadRig::FinishDiscoveryFlood() {
    if (state_->flood.joinable())
        state_->flood.join();
    // Read only after the join, so the thread has finished writing it.
    return state_->floodFigures;
}

ProcessFigures LoadRig::receiver() const {
    // Needs a rig whose receiver started; rx is dereferenced without a check.
    return {CountOpenDescriptors(state_->rx->pid), ResidentKiB(state_->rx->pid)};
}

ProcessFigures LoadRig::transmitter() const {
    return {CountOpenDescriptors(state_->tx->pid), ResidentKiB(state_->tx->pid)};
}

bool LoadRig::running() const {
    // Waits 1 ms on each program and is true only if neither has exited.
    return !state_->rx->WaitForExit(1ms) && !state_->tx->WaitForExit(1ms);
}
