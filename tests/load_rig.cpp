// Both programs under load: the rig, its JACK probe and its discovery sender.
#include "load_rig.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <regex>
#include <thread>

#include "netns.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char transmit_prompt[] = "||\n||  Select the number of the MIDI device to bind to: ";
constexpr char transmit_menu_closed[] =
    "||----------------------------------------------------------------------------||\n";
constexpr std::uint32_t no_latency = UINT32_MAX;
constexpr std::size_t max_messages_per_cycle = 64;
// Gaps and xruns whose times are kept, to tell the losses an xrun explains from the others.
constexpr std::size_t max_events_kept = 1 << 16;
// A gap seen within this many frames of an xrun (six 64-frame periods, about 8 ms, either
// way: the xrun's notice comes late, the gap shows only when a later message arrives).
constexpr jack_nframes_t xrun_reach_frames = 6 * 64;
// Played by the probe until it comes back, to learn that both programs carry MIDI.
constexpr std::uint8_t poke[] = {0xbf, 0x4d, 0x00};

long ResidentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Plays numbered system exclusive messages, f0 7d, 21 bits of sequence, f7, and checks them
// coming back; everything else it records is written by its process thread alone.
struct Probe {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    std::size_t capacity = 0;
    std::vector<jack_nframes_t> sentAt; // process thread
    std::unique_ptr<std::atomic<std::uint32_t>[]> latencyFrames;
    // The same on the wall clock, from the start of the cycle that played a message to the
    // start of the one that got it back: a check on the frames, which count JACK's cycles and
    // part from the wall when the server runs late.
    std::vector<std::int64_t> sentWallNs; // process thread
    std::unique_ptr<std::atomic<std::uint32_t>[]> latencyWallUs;
    std::int64_t cycleWallNs = 0; // process thread: when the current cycle began
    std::uint64_t sentCount = 0;  // process thread
    std::uint64_t nextExpected = 0;
    std::atomic<std::uint64_t> allowed{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> accounted{0}; // nextExpected, published
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> reordered{0};
    std::atomic<std::uint64_t> duplicated{0};
    std::atomic<std::uint64_t> corrupt{0};
    std::atomic<int> pokes{0};
    std::atomic<int> pokesBack{0};
    std::atomic<int> xruns{0};
    // Frame times of xruns (notification thread) and of gaps (process thread) with their size.
    std::unique_ptr<std::atomic<jack_nframes_t>[]> xrunAt;
    std::unique_ptr<std::atomic<jack_nframes_t>[]> gapAt;
    std::unique_ptr<std::atomic<std::uint64_t>[]> gapSize;
    std::atomic<std::size_t> gaps{0};

    void Play(void* buffer, jack_nframes_t nframes, jack_nframes_t start) {
        if (pokes.exchange(0, std::memory_order_relaxed) > 0)
            jack_midi_event_write(buffer, 0, poke, sizeof poke);
        const std::uint64_t target =
            std::min<std::uint64_t>(allowed.load(std::memory_order_acquire), capacity);
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(target - sentCount, max_messages_per_cycle));
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t seq = sentCount;
            const jack_midi_data_t m[] = {0xf0,
                                          0x7d,
                                          static_cast<jack_midi_data_t>(seq >> 14 & 0x7f),
                                          static_cast<jack_midi_data_t>(seq >> 7 & 0x7f),
                                          static_cast<jack_midi_data_t>(seq & 0x7f),
                                          0xf7};
            const auto offset = static_cast<jack_nframes_t>(i * nframes / n);
            if (jack_midi_event_write(buffer, offset, m, sizeof m) != 0)
                break;
            sentAt[seq] = start + offset;
            sentWallNs[seq] = cycleWallNs;
            ++sentCount;
        }
        sent.store(sentCount, std::memory_order_release);
    }

    void Check(void* buffer, jack_nframes_t start) {
        const std::uint32_t count = jack_midi_get_event_count(buffer);
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, buffer, i) != 0)
                continue;
            if (e.size == sizeof poke && std::equal(poke, poke + sizeof poke, e.buffer)) {
                pokesBack.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const bool ours = e.size == 6 && e.buffer[0] == 0xf0 && e.buffer[1] == 0x7d &&
                              e.buffer[5] == 0xf7 && e.buffer[2] < 0x80 && e.buffer[3] < 0x80 &&
                              e.buffer[4] < 0x80;
            const std::uint64_t seq = ours ? std::uint64_t{e.buffer[2]} << 14 |
                                                 std::uint64_t{e.buffer[3]} << 7 | e.buffer[4]
                                           : 0;
            if (!ours || seq >= sentCount) {
                corrupt.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (latencyFrames[seq].load(std::memory_order_relaxed) != no_latency) {
                duplicated.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            latencyFrames[seq].store(start + e.time - sentAt[seq], std::memory_order_relaxed);
            latencyWallUs[seq].store(
                static_cast<std::uint32_t>((cycleWallNs - sentWallNs[seq]) / 1000),
                std::memory_order_relaxed);
            if (seq > nextExpected) {
                const std::size_t g = gaps.load(std::memory_order_relaxed);
                if (g < max_events_kept) {
                    gapAt[g].store(start + e.time, std::memory_order_relaxed);
                    gapSize[g].store(seq - nextExpected, std::memory_order_relaxed);
                    gaps.store(g + 1, std::memory_order_release);
                }
            }
            if (seq >= nextExpected) {
                lost.fetch_add(seq - nextExpected, std::memory_order_relaxed);
                nextExpected = seq + 1;
            } else {
                lost.fetch_sub(1, std::memory_order_relaxed); // counted lost when overtaken
                reordered.fetch_add(1, std::memory_order_relaxed);
            }
            received.fetch_add(1, std::memory_order_relaxed);
        }
        accounted.store(nextExpected, std::memory_order_release);
    }

    static int Process(jack_nframes_t nframes, void* arg) {
        Probe& p = *static_cast<Probe*>(arg);
        const jack_nframes_t start = jack_last_frame_time(p.client);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        p.cycleWallNs = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
        void* outBuffer = jack_port_get_buffer(p.out, nframes);
        jack_midi_clear_buffer(outBuffer);
        p.Play(outBuffer, nframes, start);
        p.Check(jack_port_get_buffer(p.in, nframes), start);
        return 0;
    }

    static int Xrun(void* arg) {
        Probe& p = *static_cast<Probe*>(arg);
        const auto n = static_cast<std::size_t>(p.xruns.load(std::memory_order_relaxed));
        if (n < max_events_kept)
            p.xrunAt[n].store(jack_frame_time(p.client), std::memory_order_relaxed);
        p.xruns.fetch_add(1, std::memory_order_release);
        return 0;
    }

    // Messages lost in gaps that no xrun explains.
    std::uint64_t LostAwayFromXruns() const {
        const std::size_t g = std::min(gaps.load(std::memory_order_acquire), max_events_kept);
        const std::size_t x = std::min<std::size_t>(
            static_cast<std::size_t>(xruns.load(std::memory_order_acquire)), max_events_kept);
        std::uint64_t away = 0;
        for (std::size_t i = 0; i < g; ++i) {
            const jack_nframes_t at = gapAt[i].load(std::memory_order_relaxed);
            bool near = false;
            for (std::size_t k = 0; k < x && !near; ++k) {
                const jack_nframes_t xrun = xrunAt[k].load(std::memory_order_relaxed);
                near = at - xrun <= xrun_reach_frames || xrun - at <= xrun_reach_frames;
            }
            if (!near)
                away += gapSize[i].load(std::memory_order_relaxed);
        }
        return away;
    }
};

// Connects the first MIDI port of the given direction whose name holds text, waiting for it.
bool ConnectPort(jack_client_t* client, jack_port_t* own, const std::string& text,
                 bool ownIsInput) {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                            ownIsInput ? JackPortIsOutput : JackPortIsInput);
        std::string match;
        for (std::size_t i = 0; names && names[i] && match.empty(); ++i)
            if (std::string(names[i]).find(text) != std::string::npos)
                match = names[i];
        jack_free(names);
        if (!match.empty())
            return (ownIsInput ? jack_connect(client, match.c_str(), jack_port_name(own))
                               : jack_connect(client, jack_port_name(own), match.c_str())) == 0;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The number of the transmit menu's entry for tarveltx's own virtual destination.
std::string OwnTransmitEntry(const std::string& menu) {
    std::smatch found;
    const std::regex entry(std::string("\\|\\|  \\[([0-9]+)\\] Tarvel Virtual Device: TX - ") +
                           own_node_text + "\n");
    return std::regex_search(menu, found, entry) ? found[1].str() : "";
}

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
    Probe probe;
    std::uint64_t allowedSoFar = 0;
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
                if (seq >= 0 && static_cast<std::size_t>(seq) < probe.capacity)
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
    s.tx = std::make_unique<RunningProgram>(
        InNamespace(s.net.a(), {TARVELTX_PATH, "-i", "tvt0", "-t", own_node_text}));
    if (!s.tx->WaitForError(transmit_prompt, 10s)) {
        error_ = "tarveltx shows no menu: " + s.tx->err;
        return;
    }
    const std::size_t prompted = s.tx->err.size();
    s.tx->Write(OwnTransmitEntry(s.tx->err) + "\n");
    if (!s.tx->WaitForError(transmit_menu_closed, 10s, prompted)) {
        error_ = "tarveltx menu not closed: " + s.tx->err;
        return;
    }

    Probe& p = s.probe;
    p.capacity = std::min<std::size_t>(maxMessages, std::size_t{1} << 21);
    p.sentAt.assign(p.capacity, 0);
    p.latencyFrames = std::make_unique<std::atomic<std::uint32_t>[]>(p.capacity);
    p.sentWallNs.assign(p.capacity, 0);
    p.latencyWallUs = std::make_unique<std::atomic<std::uint32_t>[]>(p.capacity);
    p.xrunAt = std::make_unique<std::atomic<jack_nframes_t>[]>(max_events_kept);
    p.gapAt = std::make_unique<std::atomic<jack_nframes_t>[]>(max_events_kept);
    p.gapSize = std::make_unique<std::atomic<std::uint64_t>[]>(max_events_kept);
    for (std::size_t i = 0; i < p.capacity; ++i)
        p.latencyFrames[i].store(no_latency, std::memory_order_relaxed);
    s.onWire = std::make_unique<std::atomic<bool>[]>(p.capacity);
    s.wireTap = s.net.OpenPacketSocket(s.net.b(), "en0");
    if (s.wireTap < 0) {
        error_ = "no packet socket beside tarvelrx: " + s.net.error();
        return;
    }
    setsockopt(s.wireTap, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);
    s.wireReader = std::thread([&s] { s.ReadWire(); });
    p.client = jack_client_open("probe", JackNoStartServer, nullptr);
    if (!p.client) {
        error_ = "probe client cannot open";
        return;
    }
    p.out = jack_port_register(p.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    p.in = jack_port_register(p.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!p.out || !p.in || jack_set_process_callback(p.client, Probe::Process, &p) != 0 ||
        jack_set_xrun_callback(p.client, Probe::Xrun, &p) != 0 || jack_activate(p.client) != 0 ||
        !ConnectPort(p.client, p.out, std::string("TX - ") + own_node_text, false) ||
        !ConnectPort(p.client, p.in, std::string("RX - ") + own_node_text, true)) {
        error_ = "probe client cannot start or connect";
        return;
    }
    // tarveltx opens its socket once its menu is answered: poke until MIDI comes through.
    for (int attempt = 0; attempt < 200 && p.pokesBack.load() == 0; ++attempt) {
        p.pokes.store(1);
        std::this_thread::sleep_for(50ms);
    }
    if (p.pokesBack.load() == 0)
        error_ = "no MIDI comes through both programs; tarveltx: " + s.tx->err;
    std::this_thread::sleep_for(100ms); // pokes still on their way
    p.xruns.store(0);
    s.xrunsLoggedBefore = s.jack.XrunsReported();
}

LoadRig::~LoadRig() {
    State& s = *state_;
    if (s.flood.joinable())
        s.flood.join();
    s.stopWire.store(true);
    if (s.wireReader.joinable())
        s.wireReader.join();
    if (s.probe.client)
        jack_client_close(s.probe.client);
    // The programs go when their RunningProgram does, then the namespaces, then the server.
    s.tx.reset();
    s.rx.reset();
}

void LoadRig::SendMidi(std::size_t count, double perSecond) {
    Probe& p = state_->probe;
    const std::uint64_t base = state_->allowedSoFar;
    const std::uint64_t last = base + count;
    const auto start = Clock::now();
    for (;;) {
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        const std::uint64_t target = std::min<std::uint64_t>(
            last, base + static_cast<std::uint64_t>(elapsed.count() * perSecond) + 1);
        p.allowed.store(target, std::memory_order_release);
        if (target == last)
            break;
        std::this_thread::sleep_for(500us);
    }
    state_->allowedSoFar = last;
    // Handed over once the process thread has played them.
    const auto deadline = Clock::now() + 10s;
    while (p.sent.load(std::memory_order_acquire) < std::min<std::uint64_t>(last, p.capacity) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
}

bool LoadRig::WaitForMidi(std::chrono::milliseconds timeout) {
    const Probe& p = state_->probe;
    const auto deadline = Clock::now() + timeout;
    while (p.accounted.load(std::memory_order_acquire) < p.sent.load(std::memory_order_acquire)) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

ProbeFigures LoadRig::probe() const {
    const Probe& p = state_->probe;
    ProbeFigures f;
    f.sent = p.sent.load(std::memory_order_acquire);
    f.received = p.received.load(std::memory_order_relaxed);
    // Messages not yet accounted for (nothing after them has come back) count as lost.
    f.lost = p.lost.load(std::memory_order_relaxed) +
             (f.sent - p.accounted.load(std::memory_order_acquire));
    f.reordered = p.reordered.load(std::memory_order_relaxed);
    f.duplicated = p.duplicated.load(std::memory_order_relaxed);
    f.corrupt = p.corrupt.load(std::memory_order_relaxed);
    // The probe hears of some xruns only; the server's log has them all.
    f.xruns = std::max(p.xruns.load(std::memory_order_relaxed),
                       state_->jack.XrunsReported() - state_->xrunsLoggedBefore);
    // The tail not yet accounted for counts as away from xruns: nothing explains it yet.
    f.lostAwayFromXruns =
        p.LostAwayFromXruns() + (f.sent - p.accounted.load(std::memory_order_acquire));
    for (std::uint64_t i = 0; i < f.sent; ++i)
        if (p.latencyFrames[i].load(std::memory_order_relaxed) == no_latency)
            ++(state_->onWire[i].load(std::memory_order_relaxed) ? f.lostAfterWire
                                                                 : f.lostBeforeWire);
    return f;
}

std::vector<double> LoadRig::Latencies(std::uint64_t from, std::uint64_t to) const {
    const Probe& p = state_->probe;
    to = std::min(to, p.sent.load(std::memory_order_acquire));
    const double rate = jack_get_sample_rate(p.client);
    std::vector<double> us;
    for (std::uint64_t i = from; i < to; ++i)
        if (const std::uint32_t frames = p.latencyFrames[i].load(std::memory_order_relaxed);
            frames != no_latency)
            us.push_back(frames * 1e6 / rate);
    return us;
}

std::vector<double> LoadRig::WallLatencies(std::uint64_t from, std::uint64_t to) const {
    const Probe& p = state_->probe;
    to = std::min(to, p.sent.load(std::memory_order_acquire));
    std::vector<double> us;
    for (std::uint64_t i = from; i < to; ++i)
        if (p.latencyFrames[i].load(std::memory_order_relaxed) != no_latency)
            us.push_back(p.latencyWallUs[i].load(std::memory_order_relaxed));
    return us;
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
