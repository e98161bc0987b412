// Both programs under load: the rig, its JACK probe and its discovery sender.
#include "load_rig.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "netns.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The probe's message in a frame to the own node, as tarvelrx's interface receives it: its
// sequence number, or -1 for any other frame.
long ProbeSequenceOnWire(const std::uint8_t* frame, std::size_t length) {
    const auto read = ReadFrame({frame, length}, length);
    if (!read || read->node != own_node || read->payload.size() != 6)
        return -1;
    const std::uint8_t* m = read->payload.data();
    if (m[0] != 0xf0 || m[1] != 0x7d || m[5] != 0xf7 || (m[2] | m[3] | m[4]) >= 0x80)
        return -1;
    return long{m[2]} << 14 | long{m[3]} << 7 | m[4];
}

} // namespace

struct LoadRig::State {
    explicit State(bool synchronousJack) : jack(synchronousJack) {}
    TestJackServer jack;
    TestNetwork net{"tvt0", "en0"};
    std::unique_ptr<RunningProgram> rx, tx;
    std::unique_ptr<NumberedProbe> probe;
    std::size_t capacity = 0;
    int tap = -1;
    Bytes announceTransmit, announceReceive;
    int xrunsLoggedBefore = 0;
    std::thread flood;
    DiscoveryFigures floodFigures;
    // Which of the probe's messages reached tarvelrx's interface, read by a packet socket of
    // its own beside tarvelrx: a loss before it is the transmitting side's, after it the
    // receiving side's.
    int wireTap = -1;
    std::unique_ptr<std::atomic<bool>[]> onWire;
    std::atomic<bool> stopWire{false};
    std::thread wireReader;

    void ReadWire() {
        std::uint8_t buffer[2048];
        while (!stopWire.load(std::memory_order_relaxed)) {
            pollfd p{wireTap, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            while (true) {
                const ssize_t n = recv(wireTap, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0)
                    break;
                const long seq = ProbeSequenceOnWire(buffer, static_cast<std::size_t>(n));
                if (seq >= 0 && static_cast<std::size_t>(seq) < capacity)
                    onWire[seq].store(true, std::memory_order_relaxed);
            }
        }
    }

    // Reads what has arrived on the tap; waits up to timeout for the first frame.
    void CollectReplies(DiscoveryFigures& f, std::chrono::microseconds timeout) {
        pollfd p{tap, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>((timeout.count() + 999) / 1000)) <= 0)
            return;
        std::uint8_t buffer[2048];
        for (;;) {
            const ssize_t n = recv(tap, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0)
                return;
            const Bytes frame(buffer, buffer + n);
            if (frame == announceTransmit || frame == announceReceive)
                ++f.replies;
            else
                ++f.malformed;
        }
    }

    DiscoveryFigures Ask(std::size_t count, double perSecond, std::chrono::milliseconds limit,
                         std::size_t window) {
        DiscoveryFigures f;
        const Bytes request = TransmitFrame(DISCOVERY_NODE, {});
        const auto start = Clock::now();
        while (f.requests < count && Clock::now() - start < limit) {
            std::uint64_t due = count;
            if (perSecond > 0) {
                const std::chrono::duration<double> elapsed = Clock::now() - start;
                due = std::min<std::uint64_t>(
                    count, static_cast<std::uint64_t>(elapsed.count() * perSecond) + 1);
            }
            while (f.requests < due && (perSecond > 0 || f.requests - f.replies / 2 < window)) {
                if (!SendFrame(tap, request))
                    break; // the socket's queue is full: later
                ++f.requests;
            }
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

LoadRig::LoadRig(std::size_t maxMessages, bool synchronousJack)
    : state_(std::make_unique<State>(synchronousJack)) {
    State& s = *state_;
    if (!s.jack.ready() || !s.net.ready()) {
        unavailable_ = true;
        error_ = s.jack.ready() ? "no test network: " + s.net.error()
                                : "no JACK server: " + s.jack.error();
        return;
    }
    s.tap = s.net.OpenPacketSocket(s.net.a(), "tvt0");
    const auto source = InterfaceAddress(s.net.b(), "en0");
    if (s.tap < 0 || !source) {
        error_ = "no packet socket: " + s.net.error();
        return;
    }
    const int bufferBytes = 8 << 20;
    setsockopt(s.tap, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);
    s.announceTransmit = AnnounceFrame(*source, ANNOUNCE_TRANSMIT_TEXT);
    s.announceReceive = AnnounceFrame(*source, ANNOUNCE_RECEIVE_TEXT);

    // tarvelrx first, while its menu lists no destination but its own virtual source.
    std::string why;
    s.rx = StartReceiver(s.net.b(), {"-i", "en0", "-r", own_node_text}, "1\n", &why);
    if (!s.rx) {
        error_ = "tarvelrx: " + why;
        return;
    }
    s.tx =
        StartAndChoose(InNamespace(s.net.a(), {TARVELTX_PATH, "-i", "tvt0", "-t", own_node_text}),
                       transmit_prompt, transmit_menu_closed, TransmitDevice(own_node_text), &why);
    if (!s.tx) {
        error_ = "tarveltx: " + why;
        return;
    }

    s.capacity = std::min<std::size_t>(maxMessages, std::size_t{1} << 21);
    s.onWire = std::make_unique<std::atomic<bool>[]>(s.capacity);
    s.wireTap = s.net.OpenPacketSocket(s.net.b(), "en0");
    if (s.wireTap < 0) {
        error_ = "no packet socket beside tarvelrx: " + s.net.error();
        return;
    }
    setsockopt(s.wireTap, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);
    s.wireReader = std::thread([&s] { s.ReadWire(); });
    s.probe = std::make_unique<NumberedProbe>("probe", 1, s.capacity);
    if (!s.probe->ready() ||
        !s.probe->ConnectLane(0, TransmitDevice(own_node_text), ReceiveDevice(own_node_text), 5s)) {
        error_ = "probe client cannot start or connect: " + s.probe->error();
        return;
    }
    // tarveltx opens its socket once its menu is answered: poke until MIDI comes through.
    if (!s.probe->WaitUntilCarrying(10s))
        error_ = "no MIDI comes through both programs; tarveltx: " + s.tx->err;
    s.xrunsLoggedBefore = s.jack.XrunsReported();
}

LoadRig::~LoadRig() {
    State& s = *state_;
    if (s.flood.joinable())
        s.flood.join();
    s.stopWire.store(true);
    if (s.wireReader.joinable())
        s.wireReader.join();
    s.probe.reset();
    // The programs go when their RunningProgram does, then the namespaces, then the server.
    s.tx.reset();
    s.rx.reset();
}

void LoadRig::SendMidi(std::size_t count, double perSecond) {
    state_->probe->SendMidi(count, perSecond);
}

bool LoadRig::WaitForMidi(std::chrono::milliseconds timeout) {
    return state_->probe->WaitForMidi(timeout);
}

ProbeFigures LoadRig::probe() const {
    const State& s = *state_;
    ProbeFigures f = s.probe->Figures(0);
    // The probe hears of some xruns only; the server's log has them all.
    f.xruns = std::max(f.xruns, s.jack.XrunsReported() - s.xrunsLoggedBefore);
    for (std::uint64_t i = 0; i < f.sent; ++i)
        if (!s.probe->Arrived(0, i))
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
    s.flood = std::thread(
        [&s, count, perSecond, limit] { s.floodFigures = s.Ask(count, perSecond, limit, 0); });
}

DiscoveryFigures LoadRig::FinishDiscoveryFlood() {
    if (state_->flood.joinable())
        state_->flood.join();
    return state_->floodFigures;
}

ProcessFigures LoadRig::receiver() const {
    return {CountOpenDescriptors(state_->rx->pid), ResidentKiB(state_->rx->pid)};
}

ProcessFigures LoadRig::transmitter() const {
    return {CountOpenDescriptors(state_->tx->pid), ResidentKiB(state_->tx->pid)};
}

bool LoadRig::running() const {
    return !state_->rx->WaitForExit(1ms) && !state_->tx->WaitForExit(1ms);
}
