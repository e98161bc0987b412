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
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "netns.h"
#include "run_program.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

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

constexpr unsigned Bit(Route route) {
    return 1u << static_cast<int>(route);
}

// One route of the probe: its ports, and what came back through it. Written by the process
// thread; the atomics are read by the test thread.
struct RouteRecord {
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    std::unique_ptr<std::atomic<std::uint32_t>[]> latencyFrames;
    std::unique_ptr<std::atomic<std::uint32_t>[]> latencyWallUs;
    std::uint64_t nextExpected = 0;
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> accounted{0}; // nextExpected, published
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> reordered{0};
    std::atomic<std::uint64_t> duplicated{0};
    std::atomic<std::uint64_t> corrupt{0};
    std::atomic<int> pokesBack{0};
    // Frame times of the gaps (where messages went missing) and how many each held.
    std::unique_ptr<std::atomic<jack_nframes_t>[]> gapAt;
    std::unique_ptr<std::atomic<std::uint64_t>[]> gapSize;
    std::atomic<std::size_t> gaps{0};
};

// Plays numbered system exclusive messages, f0 7d, 21 bits of sequence, f7, on every route
// asked for, and checks them coming back on each; everything else it records is written by
// its process thread alone.
struct Probe {
    jack_client_t* client = nullptr;
    RouteRecord routes[route_count];
    unsigned present = 0;                // routes the rig has, fixed before activation
    std::atomic<unsigned> playOn{0};     // routes the next messages take
    std::size_t capacity = 0;
    std::vector<jack_nframes_t> sentAt;  // process thread
    std::vector<std::uint8_t> sentOn;    // process thread: the routes each message took
    // The wall clock when the cycle that played each message began: with the latency on the
    // wall clock below, a check on the frames, which count JACK's cycles and part from the
    // wall when the server runs late.
    std::vector<std::int64_t> sentWallNs; // process thread
    std::int64_t cycleWallNs = 0;         // process thread: when the current cycle began
    std::uint64_t sentCount = 0;          // process thread
    std::atomic<std::uint64_t> allowed{0};
    std::atomic<std::uint64_t> sent{0};
    // Random gaps: frames from the start of the schedule, handed over by `scheduleDone`
    // going false, handed back by it going true.
    std::vector<jack_nframes_t> schedule;
    std::atomic<bool> scheduleDone{true};
    bool scheduleActive = false;   // process thread
    std::size_t scheduleNext = 0;  // process thread
    jack_nframes_t scheduleBase = 0; // process thread
    std::atomic<unsigned> pokes{0}; // routes to poke in the next cycle
    std::atomic<int> xruns{0};
    std::unique_ptr<std::atomic<jack_nframes_t>[]> xrunAt; // notification thread

    void PlayMessage(void* const (&out)[route_count], jack_nframes_t offset, jack_nframes_t start,
                     unsigned on) {
        const std::uint64_t seq = sentCount;
        const jack_midi_data_t m[] = {0xf0,
                                      0x7d,
                                      static_cast<jack_midi_data_t>(seq >> 14 & 0x7f),
                                      static_cast<jack_midi_data_t>(seq >> 7 & 0x7f),
                                      static_cast<jack_midi_data_t>(seq & 0x7f),
                                      0xf7};
        std::uint8_t took = 0;
        for (int r = 0; r < route_count; ++r)
            if (on & 1u << r && jack_midi_event_write(out[r], offset, m, sizeof m) == 0)
                took |= static_cast<std::uint8_t>(1u << r);
        sentAt[seq] = start + offset;
        sentWallNs[seq] = cycleWallNs;
        sentOn[seq] = took;
        ++sentCount;
    }

    void Play(void* const (&out)[route_count], jack_nframes_t nframes, jack_nframes_t start) {
        const unsigned poke_routes = pokes.exchange(0, std::memory_order_relaxed);
        for (int r = 0; r < route_count; ++r)
            if (poke_routes & 1u << r)
                jack_midi_event_write(out[r], 0, poke, sizeof poke);
        const unsigned on = playOn.load(std::memory_order_relaxed);

        const std::uint64_t target =
            std::min<std::uint64_t>(allowed.load(std::memory_order_acquire), capacity);
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(target - std::min(target, sentCount), max_messages_per_cycle));
        for (std::size_t i = 0; i < n; ++i)
            PlayMessage(out, static_cast<jack_nframes_t>(i * nframes / n), start, on);

        if (!scheduleActive && !scheduleDone.load(std::memory_order_acquire)) {
            scheduleActive = true;
            scheduleNext = 0;
            scheduleBase = start + nframes;
        }
        while (scheduleActive && scheduleNext < schedule.size() && sentCount < capacity) {
            const jack_nframes_t at = scheduleBase + schedule[scheduleNext];
            if (static_cast<std::int32_t>(at - (start + nframes)) >= 0)
                break;
            PlayMessage(out, static_cast<std::int32_t>(at - start) < 0 ? 0 : at - start, start, on);
            ++scheduleNext;
        }
        if (scheduleActive && (scheduleNext == schedule.size() || sentCount == capacity)) {
            scheduleActive = false;
            scheduleDone.store(true, std::memory_order_release);
        }
        sent.store(sentCount, std::memory_order_release);
    }

    void Check(Route route, void* buffer, jack_nframes_t start) {
        RouteRecord& r = routes[static_cast<int>(route)];
        const std::uint32_t count = jack_midi_get_event_count(buffer);
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, buffer, i) != 0)
                continue;
            if (e.size == sizeof poke && std::equal(poke, poke + sizeof poke, e.buffer)) {
                r.pokesBack.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const bool ours = e.size == 6 && e.buffer[0] == 0xf0 && e.buffer[1] == 0x7d &&
                              e.buffer[5] == 0xf7 && e.buffer[2] < 0x80 && e.buffer[3] < 0x80 &&
                              e.buffer[4] < 0x80;
            const std::uint64_t seq = ours ? std::uint64_t{e.buffer[2]} << 14 |
                                                 std::uint64_t{e.buffer[3]} << 7 | e.buffer[4]
                                           : 0;
            if (!ours || seq >= sentCount || !(sentOn[seq] & Bit(route))) {
                r.corrupt.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (r.latencyFrames[seq].load(std::memory_order_relaxed) != no_latency) {
                r.duplicated.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            r.latencyFrames[seq].store(start + e.time - sentAt[seq], std::memory_order_relaxed);
            r.latencyWallUs[seq].store(
                static_cast<std::uint32_t>((cycleWallNs - sentWallNs[seq]) / 1000),
                std::memory_order_relaxed);
            if (seq >= r.nextExpected) {
                // Those skipped that took this route are lost, until one turns up late.
                std::uint64_t skipped = 0;
                for (std::uint64_t k = r.nextExpected; k < seq; ++k)
                    skipped += (sentOn[k] & Bit(route)) ? 1 : 0;
                if (skipped > 0) {
                    const std::size_t g = r.gaps.load(std::memory_order_relaxed);
                    if (g < max_events_kept) {
                        r.gapAt[g].store(start + e.time, std::memory_order_relaxed);
                        r.gapSize[g].store(skipped, std::memory_order_relaxed);
                        r.gaps.store(g + 1, std::memory_order_release);
                    }
                }
                r.lost.fetch_add(skipped, std::memory_order_relaxed);
                r.nextExpected = seq + 1;
            } else {
                r.lost.fetch_sub(1, std::memory_order_relaxed); // counted lost when overtaken
                r.reordered.fetch_add(1, std::memory_order_relaxed);
            }
            r.received.fetch_add(1, std::memory_order_relaxed);
        }
        r.accounted.store(r.nextExpected, std::memory_order_release);
    }

    static int Process(jack_nframes_t nframes, void* arg) {
        Probe& p = *static_cast<Probe*>(arg);
        const jack_nframes_t start = jack_last_frame_time(p.client);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        p.cycleWallNs = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
        // What came back first, then this cycle's messages: the direct route feeds the
        // probe's output back into its own input, which so reads in each cycle what it played
        // in the one before. One period, the least a message costs through JACK's graph when
        // the client that reads it runs before the one that writes it.
        for (int r = 0; r < route_count; ++r)
            if (p.present & 1u << r)
                p.Check(static_cast<Route>(r), jack_port_get_buffer(p.routes[r].in, nframes),
                        start);
        void* out[route_count] = {};
        for (int r = 0; r < route_count; ++r)
            if (p.present & 1u << r) {
                out[r] = jack_port_get_buffer(p.routes[r].out, nframes);
                jack_midi_clear_buffer(out[r]);
            }
        p.Play(out, nframes, start);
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

    // Messages that took the route and have not come back, nor been overtaken, yet.
    std::uint64_t Pending(Route route) const {
        const std::uint64_t sentSoFar = sent.load(std::memory_order_acquire);
        const RouteRecord& r = routes[static_cast<int>(route)];
        std::uint64_t pending = 0;
        for (std::uint64_t k = r.accounted.load(std::memory_order_acquire); k < sentSoFar; ++k)
            pending += (sentOn[k] & Bit(route)) ? 1 : 0;
        return pending;
    }

    // Messages lost in gaps that no xrun explains.
    std::uint64_t LostAwayFromXruns(Route route) const {
        const RouteRecord& r = routes[static_cast<int>(route)];
        const std::size_t g = std::min(r.gaps.load(std::memory_order_acquire), max_events_kept);
        const std::size_t x = std::min<std::size_t>(
            static_cast<std::size_t>(xruns.load(std::memory_order_acquire)), max_events_kept);
        std::uint64_t away = 0;
        for (std::size_t i = 0; i < g; ++i) {
            const jack_nframes_t at = r.gapAt[i].load(std::memory_order_relaxed);
            bool near = false;
            for (std::size_t k = 0; k < x && !near; ++k) {
                const jack_nframes_t xrun = xrunAt[k].load(std::memory_order_relaxed);
                near = at - xrun <= xrun_reach_frames || xrun - at <= xrun_reach_frames;
            }
            if (!near)
                away += r.gapSize[i].load(std::memory_order_relaxed);
        }
        return away;
    }
};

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
    TestJackServer jack;
    TestNetwork net{"tvt0", "en0"};
    std::unique_ptr<RunningProgram> rx, tx;
    std::unique_ptr<RunningProgram> peers[2]; // the gateway in a, the one in b
    std::string peerHome;                     // their settings and run-time files
    Probe probe;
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

namespace {

// The client name of a peer gateway whose input port appeared since `known` was listed.
std::string NewGateway(jack_client_t* client, const std::vector<std::string>& known) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        std::string found;
        const char** names = jack_get_ports(client, "^QmidiNet.*:in_1$", JACK_DEFAULT_MIDI_TYPE, 0);
        for (std::size_t i = 0; names && names[i] && found.empty(); ++i)
            if (std::find(known.begin(), known.end(), names[i]) == known.end())
                found = names[i];
        jack_free(names);
        if (!found.empty())
            return found.substr(0, found.size() - std::strlen(":in_1"));
        std::this_thread::sleep_for(50ms);
    }
    return "";
}

} // namespace

bool LoadRig::PeerInstalled() {
    return RunProgram({"sh", "-c", "command -v qmidinet"}, {}, 5s).status == 0;
}

LoadRig::LoadRig(std::size_t maxMessages, RigOptions options)
    : state_(std::make_unique<State>(options.synchronousJack)) {
    State& s = *state_;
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
    p.present = Bit(Route::tarvel) | (options.direct ? Bit(Route::direct) : 0) |
                (options.peer ? Bit(Route::peer) : 0);
    p.playOn.store(p.present);
    p.capacity = std::min<std::size_t>(maxMessages, std::size_t{1} << 21);
    p.sentAt.assign(p.capacity, 0);
    p.sentOn.assign(p.capacity, 0);
    p.sentWallNs.assign(p.capacity, 0);
    p.xrunAt = std::make_unique<std::atomic<jack_nframes_t>[]>(max_events_kept);
    for (RouteRecord& r : p.routes) {
        r.latencyFrames = std::make_unique<std::atomic<std::uint32_t>[]>(p.capacity);
        r.latencyWallUs = std::make_unique<std::atomic<std::uint32_t>[]>(p.capacity);
        r.gapAt = std::make_unique<std::atomic<jack_nframes_t>[]>(max_events_kept);
        r.gapSize = std::make_unique<std::atomic<std::uint64_t>[]>(max_events_kept);
        for (std::size_t i = 0; i < p.capacity; ++i)
            r.latencyFrames[i].store(no_latency, std::memory_order_relaxed);
    }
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
    static const char* const port_names[route_count][2] = {
        {"out", "in"}, {"direct_out", "direct_in"}, {"peer_out", "peer_in"}};
    for (int r = 0; r < route_count; ++r)
        if (p.present & 1u << r) {
            p.routes[r].out = jack_port_register(p.client, port_names[r][0],
                                                 JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
            p.routes[r].in = jack_port_register(p.client, port_names[r][1],
                                                JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
            if (!p.routes[r].out || !p.routes[r].in) {
                error_ = "probe ports cannot be registered";
                return;
            }
        }
    RouteRecord& tarvel = p.routes[static_cast<int>(Route::tarvel)];
    if (jack_set_process_callback(p.client, Probe::Process, &p) != 0 ||
        jack_set_xrun_callback(p.client, Probe::Xrun, &p) != 0 || jack_activate(p.client) != 0 ||
        !ConnectMatching(p.client, tarvel.out, std::string("TX - ") + own_node_text, false, 5s) ||
        !ConnectMatching(p.client, tarvel.in, std::string("RX - ") + own_node_text, true, 5s)) {
        error_ = "probe client cannot start or connect";
        return;
    }
    if (options.direct) {
        RouteRecord& direct = p.routes[static_cast<int>(Route::direct)];
        if (jack_connect(p.client, jack_port_name(direct.out), jack_port_name(direct.in)) != 0) {
            error_ = "probe cannot connect its direct route";
            return;
        }
    }
    if (options.peer && !StartPeers())
        return;
    // tarveltx opens its socket once its menu is answered, the gateways need a moment too:
    // poke until MIDI comes through every route.
    const auto allBack = [&p] {
        for (int r = 0; r < route_count; ++r)
            if (p.present & 1u << r && p.routes[r].pokesBack.load() == 0)
                return false;
        return true;
    };
    for (int attempt = 0; attempt < 200 && !allBack(); ++attempt) {
        p.pokes.store(p.present);
        std::this_thread::sleep_for(50ms);
    }
    if (!allBack())
        error_ = "no MIDI comes through every route; tarveltx: " + s.tx->err;
    std::this_thread::sleep_for(100ms); // pokes still on their way
    p.xruns.store(0);
    s.xrunsLoggedBefore = s.jack.XrunsReported();
}

bool LoadRig::StartPeers() {
    State& s = *state_;
    Probe& p = s.probe;
    // The gateways speak UDP multicast: addresses on the veth and a route for the group.
    const std::string ends[2][3] = {{s.net.a(), "tvt0", "10.199.0.1/24"},
                                    {s.net.b(), "en0", "10.199.0.2/24"}};
    for (const auto& [ns, link, address] : ends)
        if (!s.net.Run(ns, {"ip", "addr", "add", address, "dev", link}) ||
            !s.net.Run(ns, {"ip", "route", "add", "224.0.0.0/4", "dev", link})) {
            error_ = "cannot address the veth for the peer gateway";
            return false;
        }
    char home[] = "/tmp/tarvel-peer-XXXXXX";
    if (!mkdtemp(home)) {
        error_ = "no folder for the peer gateway";
        return false;
    }
    s.peerHome = home;
    std::vector<std::string> known;
    std::string gateway[2];
    for (int side = 0; side < 2; ++side) {
        const auto& [ns, link, address] = ends[side];
        s.peers[side] = std::make_unique<RunningProgram>(InNamespace(
            ns, {"env", "QT_QPA_PLATFORM=offscreen", "HOME=" + s.peerHome,
                 "XDG_RUNTIME_DIR=" + s.peerHome, "qmidinet", "--no-gui", "--jack-midi=1",
                 "--alsa-midi=0", "--interface=" + link}));
        gateway[side] = NewGateway(p.client, known);
        if (gateway[side].empty()) {
            error_ = "the peer gateway shows no JACK port: " + s.peers[side]->err;
            return false;
        }
        known.push_back(gateway[side] + ":in_1");
    }
    RouteRecord& peer = p.routes[static_cast<int>(Route::peer)];
    if (jack_connect(p.client, jack_port_name(peer.out), (gateway[0] + ":in_1").c_str()) != 0 ||
        jack_connect(p.client, (gateway[1] + ":out_1").c_str(), jack_port_name(peer.in)) != 0) {
        error_ = "probe cannot connect the peer gateways";
        return false;
    }
    return true;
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

void LoadRig::PlayOn(std::initializer_list<Route> routes) {
    unsigned on = 0;
    for (Route r : routes)
        on |= Bit(r);
    state_->probe.playOn.store(on & state_->probe.present);
}

void LoadRig::SendMidi(std::size_t count, double perSecond) {
    Probe& p = state_->probe;
    const std::uint64_t base = p.sent.load(std::memory_order_acquire);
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
    // Handed over once the process thread has played them.
    const auto deadline = Clock::now() + 10s;
    while (p.sent.load(std::memory_order_acquire) < std::min<std::uint64_t>(last, p.capacity) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
}

void LoadRig::SendMidiAtRandomGaps(std::size_t count, std::chrono::microseconds meanGap,
                                   unsigned seed) {
    Probe& p = state_->probe;
    const double rate = jack_get_sample_rate(p.client);
    const double meanFrames = static_cast<double>(meanGap.count()) * rate / 1e6;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> gap(0, 2 * meanFrames);
    p.schedule.assign(count, 0);
    double at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        p.schedule[i] = static_cast<jack_nframes_t>(at);
        at += gap(random);
    }
    // The rate-driven sends stand still meanwhile.
    p.allowed.store(p.sent.load(std::memory_order_acquire), std::memory_order_release);
    p.scheduleDone.store(false, std::memory_order_release);
    const auto deadline = Clock::now() + std::chrono::microseconds(meanGap * count * 2) + 10s;
    while (!p.scheduleDone.load(std::memory_order_acquire) && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
}

bool LoadRig::WaitForMidi(std::chrono::milliseconds timeout) {
    const Probe& p = state_->probe;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        bool settled = true;
        for (int r = 0; r < route_count; ++r)
            if (p.present & 1u << r)
                settled = settled && p.Pending(static_cast<Route>(r)) == 0;
        if (settled)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

ProbeFigures LoadRig::probe(Route route) const {
    const Probe& p = state_->probe;
    const RouteRecord& r = p.routes[static_cast<int>(route)];
    ProbeFigures f;
    const std::uint64_t sent = p.sent.load(std::memory_order_acquire);
    for (std::uint64_t i = 0; i < sent; ++i)
        f.sent += (p.sentOn[i] & Bit(route)) ? 1 : 0;
    f.received = r.received.load(std::memory_order_relaxed);
    // Messages not yet accounted for (nothing after them has come back) count as lost.
    const std::uint64_t pending = p.Pending(route);
    f.lost = r.lost.load(std::memory_order_relaxed) + pending;
    f.reordered = r.reordered.load(std::memory_order_relaxed);
    f.duplicated = r.duplicated.load(std::memory_order_relaxed);
    f.corrupt = r.corrupt.load(std::memory_order_relaxed);
    // The probe hears of some xruns only; the server's log has them all.
    f.xruns = std::max(p.xruns.load(std::memory_order_relaxed),
                       state_->jack.XrunsReported() - state_->xrunsLoggedBefore);
    // The tail not yet accounted for counts as away from xruns: nothing explains it yet.
    f.lostAwayFromXruns = p.LostAwayFromXruns(route) + pending;
    if (route == Route::tarvel)
        for (std::uint64_t i = 0; i < sent; ++i)
            if (p.sentOn[i] & Bit(route) &&
                r.latencyFrames[i].load(std::memory_order_relaxed) == no_latency)
                ++(state_->onWire[i].load(std::memory_order_relaxed) ? f.lostAfterWire
                                                                     : f.lostBeforeWire);
    return f;
}

std::vector<double> LoadRig::Latencies(std::uint64_t from, std::uint64_t to) const {
    const Probe& p = state_->probe;
    const RouteRecord& r = p.routes[static_cast<int>(Route::tarvel)];
    to = std::min(to, p.sent.load(std::memory_order_acquire));
    const double rate = jack_get_sample_rate(p.client);
    std::vector<double> us;
    for (std::uint64_t i = from; i < to; ++i)
        if (const std::uint32_t frames = r.latencyFrames[i].load(std::memory_order_relaxed);
            frames != no_latency)
            us.push_back(frames * 1e6 / rate);
    return us;
}

std::vector<double> LoadRig::WallLatencies(std::uint64_t from, std::uint64_t to) const {
    const Probe& p = state_->probe;
    const RouteRecord& r = p.routes[static_cast<int>(Route::tarvel)];
    to = std::min(to, p.sent.load(std::memory_order_acquire));
    std::vector<double> us;
    for (std::uint64_t i = from; i < to; ++i)
        if (r.latencyFrames[i].load(std::memory_order_relaxed) != no_latency)
            us.push_back(r.latencyWallUs[i].load(std::memory_order_relaxed));
    return us;
}

std::vector<long> LoadRig::LatencyFrames(Route route) const {
    const Probe& p = state_->probe;
    const RouteRecord& r = p.routes[static_cast<int>(route)];
    const std::uint64_t sent = p.sent.load(std::memory_order_acquire);
    std::vector<long> frames(sent, -1);
    for (std::uint64_t i = 0; i < sent; ++i)
        if (const std::uint32_t f = r.latencyFrames[i].load(std::memory_order_relaxed);
            p.sentOn[i] & Bit(route) && f != no_latency)
            frames[i] = static_cast<long>(f);
    return frames;
}

std::vector<std::int64_t> LoadRig::PlayedAtNs() const {
    const Probe& p = state_->probe;
    const std::uint64_t sent = p.sent.load(std::memory_order_acquire);
    return {p.sentWallNs.begin(), p.sentWallNs.begin() + static_cast<std::ptrdiff_t>(sent)};
}

JackStall LoadRig::StallJack(std::chrono::milliseconds length) {
    return state_->jack.Stall(length);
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
