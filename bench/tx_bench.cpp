// Figures for the transmit path, on a veth pair between two namespaces of its own:
//  1. the cost of handlemidiin per 3-byte packet (one packet per call, and 16 per call), wall
//     and CPU time, median of several runs; and
//  2. the latency from a JACK client's event into the virtual destination of a running
//     tarveltx to the frame's arrival at the other end of the veth (kernel receive time stamp):
//     p50, p99, max, and how many frames left within the JACK cycle in which the event was read.
// It starts its own JACK server (dummy driver, 48 kHz, 64-frame period) and removes it, its
// namespaces and its tarveltx when it ends.
//
//   tx_bench [--runs N] [--events N] [--csv FILE]   (root; defaults 7 runs, 10,000 events;
//                                                   --csv: the figures also as lines
//                                                   name,value,unit,samples)
//
// Exit status 0 only when every event arrived as its frame.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <linux/if_packet.h>
#include <linux/net_tstamp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ethernet_address.h"
#include "figures.h"
#include "handlemidiin.h"
#include "jack_server.h"
#include "netns.h"
#include "node_id.h"
#include "raw_socket.h"
#include "running_program.h"
#include "tap_drain.h"

namespace {

using namespace std::chrono_literals;

// Every run handles this many packets whatever the batch size; 100,000 divides evenly by both 1
// and 16, so each run handles the same count.
constexpr std::size_t packets_per_run = 100'000;
// The larger batch size; it also sets the room in PacketList's buffer.
constexpr std::size_t packets_per_list = 16;

// Exits with status 2, apart from the 1 that main returns when frames went missing; std::exit
// still runs the destructor of started, so whatever was set up is torn down.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "tx_bench: %s\n", what.c_str());
    std::exit(2);
}

// Nanoseconds on the given clock: 2 s and 5 ns read as 2,000,000,005.
std::int64_t Now(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void PrintMachine() {
    std::printf("machine: %s\n", MachineDescription().c_str());
}

// ---- 1. handlemidiin in this process ----

struct PacketList {
    // Room for the list header and up to 16 packets of 13 bytes each, aligned so the casts below
    // can read and write the list's and packets' fields.
    alignas(8) std::uint8_t bytes[4 + packets_per_list * 13] = {};
    explicit PacketList(std::size_t packets) {
        auto* list = reinterpret_cast<MIDIPacketList*>(bytes);
        list->numPackets = static_cast<std::uint32_t>(packets);
        std::uint8_t* at = bytes + midi_packet_list_header_bytes;
        for (std::size_t i = 0; i < packets; ++i) {
            auto* packet = reinterpret_cast<MIDIPacket*>(at);
            packet->timeStamp = 0;
            packet->length = 3;
            // A note-on with velocity 0x64, its key rising with the packet's position, so the
            // packets of one list differ.
            at[10] = 0x90;
            at[11] = static_cast<std::uint8_t>(0x30 + i);
            at[12] = 0x64;
            at += 13;
        }
    }
    const MIDIPacketList* list() const { return reinterpret_cast<const MIDIPacketList*>(bytes); }
};

struct Cost {
    double wallNs;
    double cpuNs;
};

// Median over the runs of the time per packet.
Cost MedianCostPerPacket(std::size_t packetsPerCall, int runs) {
    // Built once and handed to every call of every run.
    const PacketList packets(packetsPerCall);
    std::vector<double> wall, cpu;
    for (int run = 0; run < runs; ++run) {
        const std::int64_t wallStart = Now(CLOCK_MONOTONIC);
        const std::int64_t cpuStart = Now(CLOCK_THREAD_CPUTIME_ID);
        // With 16 packets per call, 6,250 calls make the 100,000 packets; with 1, 100,000 calls.
        const std::size_t calls = packets_per_run / packetsPerCall;
        for (std::size_t i = 0; i < calls; ++i)
            handlemidiin(packets.list(), nullptr, nullptr);
        // Divides by packets handled, not calls, so the two batch sizes compare per packet.
        const double count = static_cast<double>(calls * packetsPerCall);
        // The CPU clock is read inside the wall span, which opens before it and closes after it.
        cpu.push_back(static_cast<double>(Now(CLOCK_THREAD_CPUTIME_ID) - cpuStart) / count);
        wall.push_back(static_cast<double>(Now(CLOCK_MONOTONIC) - wallStart) / count);
    }
    // The median of the runs, so one run slowed by the machine does not move the figure.
    return {Percentile(wall, 50), Percentile(cpu, 50)};
}

// Opens a reader on en0 in namespace b and the program's raw socket on tvt0 in namespace a, then
// times handlemidiin with both batch sizes.
void MeasureCost(TestNetwork& net, int runs) {
    const int tap = net.OpenPacketSocket(net.b(), "en0");
    RawSocketOpen opened = RawSocketOpen::not_opened;
    // LookUpMACAddress reads the link list of the calling thread's namespace, so it runs here to
    // take tvt0's side before the socket opens.
    RunInNamespace(net.a(), [&] {
        LookUpMACAddress();
        opened = OpenRawSocket("tvt0");
    });
    if (tap < 0 || opened != RawSocketOpen::bound)
        Fail("cannot open the sockets on the veth pair");
    // The same four bytes part 2 hands tarveltx as -t 80:00:00:00.
    txn1 = 0x80, txn2 = 0x00, txn3 = 0x00, txn4 = 0x00;

    std::printf("\n1. handlemidiin, 3-byte packets, socket on a veth whose peer reads every "
                "frame\n   median of %d runs of %zu packets\n",
                runs, packets_per_run);
    std::printf("  %-24s %14s %14s\n", "", "wall ns/packet", "CPU ns/packet");
    // The peer keeps reading through both measurements, so the sends are timed while the other end
    // reads every frame.
    TapDrain drain;
    drain.Start(tap);
    for (const std::size_t packets : {std::size_t{1}, packets_per_list}) {
        const Cost cost = MedianCostPerPacket(packets, runs);
        char label[32];
        std::snprintf(label, sizeof label, "%zu packet%s per call", packets,
                      packets == 1 ? "" : "s");
        std::printf("  %-24s %14.0f %14.0f\n", label, cost.wallNs, cost.cpuNs);
        const std::string name = std::string("handlemidiin 3-byte packet at ") + label;
        // Each figure rests on every packet of every run: 7 runs make 700,000.
        const std::size_t samples = static_cast<std::size_t>(runs) * packets_per_run;
        Figure(name + " (median of runs)", cost.wallNs, "ns/packet wall", samples);
        Figure(name + " (median of runs)", cost.cpuNs, "ns/packet CPU", samples);
    }
    // Stopped before the raw socket closes; part 2 opens a tap of its own.
    drain.Finish();
    CloseRawSocket();
}

// ---- 2. JACK event to frame on the wire, through a running tarveltx ----

// A JACK client that writes one note at offset 0 of every cycle, each numbered, and notes when
// it wrote it and where that cycle ends.
struct Player {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    std::size_t total = 0;
    // Next note number and count of notes written; stored with release after the note's times, so
    // a load with acquire sees writtenAt and cycleEnd filled up to it.
    std::atomic<std::size_t> written{0};
    // Set by the main thread once the connection has settled; until then each cycle sends nothing.
    std::atomic<bool> playing{false};
    std::atomic<std::size_t> xruns{0};
    // Indexed by note number and sized to total before the client is activated, since the callback
    // never grows it.
    std::vector<std::int64_t> writtenAt; // CLOCK_REALTIME, ns
    std::vector<std::int64_t> cycleEnd;  // CLOCK_REALTIME, ns
};

// Runs on JACK's process thread once per cycle; the buffer is cleared first, so a cycle that
// writes no note sends nothing.
int PlayerProcess(jack_nframes_t nframes, void* arg) {
    Player& p = *static_cast<Player*>(arg);
    void* buffer = jack_port_get_buffer(p.out, nframes);
    jack_midi_clear_buffer(buffer);
    // Only this callback stores written, so a relaxed load reads its own last store.
    const std::size_t n = p.written.load(std::memory_order_relaxed);
    if (!p.playing.load(std::memory_order_acquire) || n >= p.total)
        return 0;
    jack_nframes_t frames;
    jack_time_t cycleStart, nextCycle;
    float period;
    jack_get_cycle_times(p.client, &frames, &cycleStart, &nextCycle, &period);
    // The note number rides in the second and third bytes, 7 bits each: note 300 becomes 0x90, 44,
    // 2; fourteen bits carry numbers 0 to 16383.
    const jack_midi_data_t note[] = {0x90, static_cast<jack_midi_data_t>(n & 0x7f),
                                     static_cast<jack_midi_data_t>((n >> 7) & 0x7f)};
    // A refused write keeps n, so the same number is tried again in the next cycle.
    if (jack_midi_event_write(buffer, 0, note, sizeof note) != 0)
        return 0;
    const std::int64_t now = Now(CLOCK_REALTIME);
    // JACK's clock counts microseconds; this is how far into the cycle the callback runs, in
    // nanoseconds.
    const std::int64_t intoCycle = static_cast<std::int64_t>(jack_get_time() - cycleStart) * 1000;
    p.writtenAt[n] = now;
    // Moves the cycle's end from JACK's clock to CLOCK_REALTIME by anchoring at now: a 64-frame
    // cycle at 48 kHz lasts about 1,333 µs, so a callback 50 µs in gives now − 50,000 + 1,333,000
    // ns.
    p.cycleEnd[n] = now - intoCycle + static_cast<std::int64_t>(nextCycle - cycleStart) * 1000;
    p.written.store(n + 1, std::memory_order_release);
    return 0;
}

// Counts JACK's xrun notifications; read only for the report.
int PlayerXrun(void* arg) {
    static_cast<Player*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The kernel's receive time (CLOCK_REALTIME) of every numbered note frame at the tap.
void Capture(int tap, std::vector<std::int64_t>& arrivedAt, std::atomic<bool>& stop) {
    const int on = 1;
    // Makes the kernel attach each frame's receive time, as a timespec, to the control data
    // recvmsg returns.
    setsockopt(tap, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    std::uint8_t frame[2048];
    alignas(cmsghdr) char control[256];
    while (!stop.load(std::memory_order_relaxed)) {
        pollfd p{tap, POLLIN, 0};
        // The 20 ms timeout lets the loop see stop even when no frame arrives.
        if (poll(&p, 1, 20) <= 0)
            continue;
        for (;;) {
            iovec io{frame, sizeof frame};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            // With MSG_DONTWAIT recvmsg fails once the queue is empty, which returns the loop to
            // poll.
            const ssize_t n = recvmsg(tap, &message, MSG_DONTWAIT);
            if (n < 0)
                break;
            // Keeps only frames at least 64 bytes long with byte 24 equal to 3 and a note-on at
            // byte 25; any other traffic on the veth is skipped.
            if (n < 64 || frame[24] != 3 || frame[25] != 0x90)
                continue;
            // Undoes the player's split: bytes 44 and 2 give 44 | 2 << 7 = 300.
            const std::size_t number = frame[26] | static_cast<std::size_t>(frame[27]) << 7;
            // Numbers beyond the vector are ignored, so a stray frame writes nothing out of range.
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS &&
                    number < arrivedAt.size()) {
                    timespec t;
                    std::memcpy(&t, CMSG_DATA(c), sizeof t);
                    arrivedAt[number] =
                        static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
                }
        }
    }
}

// Start-up is done once the program's packet socket is bound to tvt0 in namespace a.
bool SocketBound(pid_t pid, int interfaceIndex) {
    // The table lists the packet sockets of the network namespace the pid is in; its fifth column
    // is the bound interface index.
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/packet");
    std::string line;
    // Skips the header line.
    std::getline(table, line);
    while (std::getline(table, line)) {
        char sk[32], refCount[16], type[16], protocol[16];
        int index = 0;
        // A row counts only when all five fields parse.
        if (std::sscanf(line.c_str(), "%31s %15s %15s %15s %d", sk, refCount, type, protocol,
                        &index) == 5 &&
            index == interfaceIndex)
            return true;
    }
    return false;
}

// jackd stopped while it still holds a killed client dies of SIGPIPE and leaves its entry in
// JACK's registry of servers; so it is stopped only once the program's clients are gone.
void WaitUntilTarveltxLeftJack(jack_client_t* client) {
    // Polls every 5 ms for at most 3 s; past that the teardown goes on regardless.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    for (;;) {
        // Null once no port name matches ^Tarvel, that is, once tarveltx's clients have left.
        const char** ports = jack_get_ports(client, "^Tarvel", nullptr, 0);
        const bool gone = ports == nullptr;
        jack_free(ports);
        if (gone || std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for(5ms);
    }
}

// What the bench starts, stopped in reverse order when it ends, also through Fail().
struct Started {
    std::unique_ptr<TestNetwork> net;
    JackServer jack;
    std::unique_ptr<RunningProgram> program;
    std::unique_ptr<Player> player;

    // Runs when main returns and on std::exit from Fail, since started has static storage; the
    // namespaces go last because everything else runs inside them.
    ~Started() {
        program.reset();
        // Only a player whose client opened has anything to deactivate and close.
        if (player && player->client) {
            WaitUntilTarveltxLeftJack(player->client);
            jack_deactivate(player->client);
            jack_client_close(player->client);
        }
        player.reset();
        StopJackServer(jack);
        CloseRawSocket();
        net.reset();
    }
} started;

bool MeasureLatency(TestNetwork& net, std::size_t events) {
    // Kept in started so the destructor stops the server however the bench ends.
    JackServer& jack = started.jack;
    std::string why;
    if (!StartJackServer(jack, &why))
        Fail(why);
    const int tap = net.OpenPacketSocket(net.b(), "en0");
    if (tap < 0)
        Fail("cannot open the tap");
    // 4 MiB of receive buffer lets frames queue while the capture thread is between polls.
    const int bufferBytes = 4 << 20;
    setsockopt(tap, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);

    // tarveltx runs in namespace a on tvt0; its frames reach the tap at en0 in namespace b.
    started.program = std::make_unique<RunningProgram>(
        InNamespace(net.a(), {TARVELTX_PATH, "-i", "tvt0", "-t", "80:00:00:00"}));
    RunningProgram* program = started.program.get();
    if (!program->WaitForError("Select the number of the MIDI device to bind to: ", 10s))
        Fail("tarveltx shows no menu: " + program->err);
    program->Write("1\n");
    const int index = InterfaceIndex(net.a(), "tvt0");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A packet socket bound to tvt0 marks start-up as done; the program's exit or 10 s without it
    // fails the bench.
    while (!SocketBound(program->pid, index)) {
        if (std::chrono::steady_clock::now() > deadline || program->WaitForExit(5ms))
            Fail("tarveltx did not start: " + program->err);
    }

    started.player = std::make_unique<Player>();
    Player* player = started.player.get();
    player->total = events;
    // The callback writes only below total, so these must be sized before the client is activated.
    player->writtenAt.assign(events, 0);
    player->cycleEnd.assign(events, 0);
    std::vector<std::int64_t> arrivedAt(events, 0);
    jack_status_t status;
    // JackNoStartServer: connects only to the server started above, never launching another.
    player->client = jack_client_open("tvplayer", JackNoStartServer, &status);
    if (!player->client)
        Fail("cannot open the player client");
    player->out =
        jack_port_register(player->client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!player->out || jack_set_process_callback(player->client, PlayerProcess, player) ||
        jack_set_xrun_callback(player->client, PlayerXrun, player) || jack_activate(player->client))
        Fail("cannot start the player client");
    // A full JACK port name, client:port.
    const std::string destination = "Tarvel Virtual Device: TX - 80:00:00:00:"
                                    "Tarvel Virtual Device: TX - 80:00:00:00";
    if (jack_connect(player->client, jack_port_name(player->out), destination.c_str()) != 0)
        Fail("cannot connect to " + destination);
    const jack_nframes_t rate = jack_get_sample_rate(player->client);
    const jack_nframes_t period = jack_get_buffer_size(player->client);

    std::atomic<bool> stop{false};
    // arrivedAt is shared by reference and read only after the join.
    std::thread capture([&] { Capture(tap, arrivedAt, stop); });
    std::this_thread::sleep_for(100ms); // the connection settles
    player->playing.store(true, std::memory_order_release);
    // Three times the nominal play time plus 5 s: 10,000 events × 64 frames × 1000 / 48,000 =
    // 13,333 ms, × 3 + 5,000 = 44,999 ms.
    const auto playDeadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(events * period * 1000 / rate * 3 + 5000);
    while (player->written.load(std::memory_order_acquire) < events &&
           std::chrono::steady_clock::now() < playDeadline)
        std::this_thread::sleep_for(10ms);
    // Lets the last frames arrive before the capture stops.
    std::this_thread::sleep_for(200ms);
    stop.store(true, std::memory_order_relaxed);
    capture.join();

    std::vector<double> latencyUs;
    std::size_t lost = 0, beforeNextCycle = 0, beforeNominalEnd = 0;
    const std::size_t written = player->written.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < written; ++i) {
        // A zero time means no frame with that number was seen.
        if (arrivedAt[i] == 0) {
            ++lost;
            continue;
        }
        latencyUs.push_back(static_cast<double>(arrivedAt[i] - player->writtenAt[i]) / 1000.0);
        // Arrived before the next note was written, that is, before the next cycle's callback; the
        // last note has no successor and counts.
        if (i + 1 == written || arrivedAt[i] < player->writtenAt[i + 1])
            ++beforeNextCycle;
        // Compared with the driver's nominal end, which a late-starting cycle can pass.
        if (arrivedAt[i] <= player->cycleEnd[i])
            ++beforeNominalEnd;
    }

    std::printf("\n2. JACK event into tarveltx's virtual destination -> frame received at the "
                "veth's other end\n   JACK dummy driver %u Hz, %u-frame period (%.0f us), "
                "server %s; one 3-byte event per cycle\n",
                rate, period, period * 1e6 / rate, jack.realtime ? "real-time" : "not real-time");
    tpacket_stats tapStatistics{};
    socklen_t statisticsBytes = sizeof tapStatistics;
    // Reading PACKET_STATISTICS also resets the counters; tp_drops counts frames the tap's queue
    // had no room for.
    getsockopt(tap, SOL_PACKET, PACKET_STATISTICS, &tapStatistics, &statisticsBytes);
    std::printf("  events %zu, frames arrived %zu, lost %zu (JACK xruns meanwhile %zu, frames the "
                "tap dropped %u)\n",
                written, latencyUs.size(), lost, player->xruns.load(), tapStatistics.tp_drops);
    if (!latencyUs.empty()) {
        const double max = *std::max_element(latencyUs.begin(), latencyUs.end());
        std::printf("  latency us: p50 %.1f  p99 %.1f  p99.9 %.1f  max %.1f\n",
                    Percentile(latencyUs, 50), Percentile(latencyUs, 99),
                    Percentile(latencyUs, 99.9), max);
        const std::string name = "JACK event to frame on the wire through tarveltx ";
        for (const auto& [percentile, value] : {std::pair{"p50", Percentile(latencyUs, 50)},
                                                {"p99", Percentile(latencyUs, 99)},
                                                {"p99.9", Percentile(latencyUs, 99.9)},
                                                {"max", max}})
            Figure(name + percentile, value, "us", latencyUs.size());
    }
    Figure("JACK event to frame through tarveltx: frames lost", static_cast<double>(lost), "frames",
           written);
    Figure("JACK event to frame through tarveltx: frames out before the next cycle",
           static_cast<double>(beforeNextCycle), "frames", latencyUs.size());
    Figure("JACK xruns during the tarveltx run", static_cast<double>(player->xruns.load()), "xruns",
           written);
    // The next cycle's processing begins with the player's callback; the nominal end is the
    // driver's clock, which a cycle that starts late (a busy machine) runs past.
    std::printf("  frames on the wire before the next cycle's processing began: %zu of %zu\n",
                beforeNextCycle, latencyUs.size());
    std::printf("  frames on the wire before the nominal end of their cycle:    %zu of %zu\n",
                beforeNominalEnd, latencyUs.size());
    // True only when every note was written before the deadline and each one was captured.
    return written == events && lost == 0;
}

} // namespace

int main(int argc, char* argv[]) {
    int runs = 7;
    std::size_t events = 10'000;
    // Options come in pairs; an unknown option is skipped along with its value, and a trailing
    // option without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--events") == 0)
            events = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
        else if (std::strcmp(argv[i], "--csv") == 0 && !OpenFigures(argv[i + 1]))
            Fail(std::string("cannot write ") + argv[i + 1]);
    }
    if (!JackdInstalled())
        Fail("jackd is not installed");
    // Held in started, so the namespaces are removed last by its destructor.
    started.net = std::make_unique<TestNetwork>("tvt0", "en0");
    if (!started.net->ready())
        Fail(started.net->error());

    PrintMachine();
    // Part 1 closes its raw socket before part 2 starts tarveltx on the same interface.
    MeasureCost(*started.net, runs);
    const bool allArrived = MeasureLatency(*started.net, events);
    CloseFigures();
    // Returning from main still runs started's destructor, after the figures file is closed.
    return allArrived ? 0 : 1;
}
