// Figures for the MIDI services over JACK, against a JACK server of its own (dummy driver,
// 48 kHz, 64-frame period):
//  1. the cost of one MIDIReceived and one MIDISend call (median over --calls calls), and
//  2. the round trip probe -> virtual destination -> read callback -> MIDIReceived on a
//     virtual source -> probe, over --messages messages at random frame offsets, in frames:
//     p50, p99, max and spread, and what was lost.
//
//   midi_bench [--calls N] [--messages N] [--csv FILE]
//   (--csv: the figures also as lines name,value,unit,samples)
//
// Exit status 0 only when no message was lost or changed on the round trip.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "jack_server.h"
#include "midi.h"
#include "midi/alsa/alsa.h"
#include "midi/jack/jack.h"

namespace {

// Monotonic nanoseconds in 64 bits, so the seconds times a billion cannot overflow.
std::uint64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(t.tv_nsec);
}

// Exit status 2 marks a setup or usage failure, kept apart from 1 for a lost or changed message.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "midi_bench: %s\n", what.c_str());
    std::exit(2);
}

// ---- The probe: a plain JACK client that plays a schedule and times what comes back ----

struct Arrival {
    // An absolute JACK frame time, the cycle's first frame plus the event's offset, on the same
    // clock as start plus the schedule.
    jack_nframes_t frame;
    std::uint8_t bytes[3];
    std::uint8_t length;
};

// Shared by the main thread and the probe's process thread. schedule is filled before run turns
// true, and next is touched only by the process thread.
struct Probe {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    std::vector<jack_nframes_t> schedule; // frames after the start; set before it runs
    std::atomic<bool> run{false};
    std::atomic<jack_nframes_t> start{0}; // frame time of message 0's cycle, 0 until running
    std::size_t next = 0;                 // process thread
    // Written only by the process thread and read only by the main thread, so the process thread
    // never blocks.
    jack_ringbuffer_t* arrivals = nullptr;
    std::atomic<std::uint32_t> overflows{0};
    std::atomic<std::uint32_t> xruns{0};
};

// Message i is a controller message on channel i % 16, with i / 16 % 128 and i % 128 as data, so
// its bytes identify i modulo 2048. For example, i = 37 gives b5 02 25.
std::uint8_t MessageByte(std::size_t i, int which) {
    switch (which) {
    case 0:
        return static_cast<std::uint8_t>(0xb0 | (i % 16));
    case 1:
        return static_cast<std::uint8_t>(i / 16 % 128);
    default:
        return static_cast<std::uint8_t>(i % 128);
    }
}

// Each cycle clears the output and writes every scheduled message due before the cycle ends. It
// then copies each incoming event into the arrivals ring.
int ProbeProcess(jack_nframes_t nframes, void* arg) {
    Probe& p = *static_cast<Probe*>(arg);
    const jack_nframes_t now = jack_last_frame_time(p.client);
    void* out = jack_port_get_buffer(p.out, nframes);
    jack_midi_clear_buffer(out);
    if (p.run.load(std::memory_order_acquire)) {
        jack_nframes_t start = p.start.load(std::memory_order_relaxed);
        // On the first cycle after run turns true, message 0 is placed at the next cycle's first
        // frame. For example, now 9600 with a 64-frame cycle gives start 9664.
        if (start == 0) {
            start = now + nframes;
            p.start.store(start, std::memory_order_release);
        }
        while (p.next < p.schedule.size()) {
            const jack_nframes_t at = start + p.schedule[p.next];
            // The signed difference survives the 32-bit frame counter wrapping. A message at or
            // past now + nframes belongs to a later cycle.
            if (static_cast<std::int32_t>(at - (now + nframes)) >= 0)
                break;
            // A message already late, for example after an xrun, goes at offset 0 instead of at an
            // offset that wrapped round.
            const jack_nframes_t offset = static_cast<std::int32_t>(at - now) < 0 ? 0 : at - now;
            const std::uint8_t m[3] = {MessageByte(p.next, 0), MessageByte(p.next, 1),
                                       MessageByte(p.next, 2)};
            jack_midi_event_write(out, offset, m, 3);
            ++p.next;
        }
    }
    void* in = jack_port_get_buffer(p.in, nframes);
    const std::uint32_t count = jack_midi_get_event_count(in);
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, in, i) != 0)
            continue;
        // Events longer than three bytes keep only their first three.
        Arrival a{now + e.time, {}, static_cast<std::uint8_t>(std::min<std::size_t>(e.size, 3))};
        std::memcpy(a.bytes, e.buffer, a.length);
        // When the ring lacks room, the arrival is dropped and counted rather than waiting in the
        // real-time thread.
        if (jack_ringbuffer_write_space(p.arrivals) < sizeof a) {
            p.overflows.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        jack_ringbuffer_write(p.arrivals, reinterpret_cast<const char*>(&a), sizeof a);
    }
    return 0;
}

int CountXrun(void* arg) {
    static_cast<Probe*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// JackNoStartServer attaches the probe to the server main started and starts no other. The ring is
// locked in memory so the process thread takes no page faults. Both callbacks are set before
// activation.
void StartProbe(Probe& p) {
    p.client = jack_client_open("tarvel-bench-probe", JackNoStartServer, nullptr);
    if (!p.client)
        Fail("the probe cannot open a JACK client");
    p.out = jack_port_register(p.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    p.in = jack_port_register(p.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    p.arrivals = jack_ringbuffer_create(sizeof(Arrival) * 65536);
    if (!p.out || !p.in || !p.arrivals)
        Fail("the probe cannot register its ports");
    jack_ringbuffer_mlock(p.arrivals);
    jack_set_process_callback(p.client, ProbeProcess, &p);
    jack_set_xrun_callback(p.client, CountXrun, &p);
    if (jack_activate(p.client) != 0)
        Fail("the probe cannot activate");
}

// ---- 1. The cost of a call ----

struct CallCost {
    // The median call time with the median clock pair already subtracted.
    double medianNs; // the call alone
    double clockNs;  // the pair of clock reads around it, taken off
    std::size_t failed;
};

// Times each call alone; the clock's own cost (an empty pair of reads) is taken off. The calls
// go in bursts of 1,000 with a pause between, so that the process thread drains the ring and
// the calls measured are calls that queue their packet.
template <typename Call> CallCost TimeCalls(std::size_t calls, Call call) {
    // Each round times an empty pair of clock reads and then one call. Medians are taken
    // separately and subtracted. For example, a median call of 60 ns and an empty pair of 20 ns
    // give 40 ns.
    std::vector<std::uint64_t> costs, empty;
    costs.reserve(calls);
    empty.reserve(calls);
    std::size_t failed = 0;
    for (std::size_t i = 0; i < calls; ++i) {
        const std::uint64_t a = NowNs();
        const std::uint64_t b = NowNs();
        empty.push_back(b - a);
        const std::uint64_t t0 = NowNs();
        const OSStatus status = call();
        const std::uint64_t t1 = NowNs();
        costs.push_back(t1 - t0);
        // Any nonzero status counts as failed, and main prints those as ring-full drops.
        failed += status != 0;
        // 4 ms is three 64-frame periods at 48 kHz, enough for the process thread to empty the
        // ring before the next burst.
        if (i % 1000 == 999)
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    const double clock = static_cast<double>(Percentile(empty, 50));
    return {static_cast<double>(Percentile(costs, 50)) - clock, clock, failed};
}

// ---- 2. The round trip ----

struct Forward {
    // Stored once the source exists. Until then the callback loads 0.
    std::atomic<MIDIEndpointRef> source{0};
    std::atomic<std::uint64_t> failed{0};
};

// The virtual destination's read callback hands the same packet list on to the virtual source, so
// each message comes back to the probe's input. Refusals are counted.
void ForwardToSource(const MIDIPacketList* list, void* refCon, void*) {
    auto& f = *static_cast<Forward*>(refCon);
    if (MIDIReceived(f.source.load(std::memory_order_relaxed), list) != 0)
        f.failed.fetch_add(1, std::memory_order_relaxed);
}

// Searches linearly for an exact name match and returns 0 when there is none, which main treats as
// failure.
MIDIEndpointRef FindDestination(const std::string& name) {
    const ItemCount n = MIDIGetNumberOfDestinations();
    for (ItemCount i = 0; i < n; ++i) {
        std::string found;
        if (MIDIObjectGetName(MIDIGetDestination(i), &found) == 0 && found == name)
            return MIDIGetDestination(i);
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    std::size_t calls = 100000, messages = 5000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // strtoul gives 0 for a value that is not a number, and the check below then rejects it.
        if ((a == "--calls" || a == "--messages") && i + 1 < argc)
            (a == "--calls" ? calls : messages) = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--csv" && i + 1 < argc) {
            if (!OpenFigures(argv[++i]))
                Fail(std::string("cannot write ") + argv[i]);
        } else
            Fail("usage: midi_bench [--calls N] [--messages N] [--csv FILE]");
    }
    if (calls == 0 || messages == 0)
        Fail("--calls and --messages want a positive count");
    // With the sequencer present, the MIDI services would not go through JACK, so the figures
    // would measure the wrong path.
    if (midi_alsa::SequencerAvailable())
        Fail(
            "the ALSA sequencer is present, so the MIDI services would use it; this measures JACK");

    JackServer server;
    std::string why;
    if (!StartJackServer(server, &why))
        Fail(why);
    utsname machine;
    uname(&machine);
    std::printf(
        "JACK server %s: dummy driver, %u Hz, %u-frame period (%.0f us), %s; %s %s, %ld cores\n",
        server.name.c_str(), jack_test_rate, jack_test_period,
        1e6 * jack_test_period / jack_test_rate, server.realtime ? "real-time" : "NOT real-time",
        machine.sysname, machine.release, sysconf(_SC_NPROCESSORS_ONLN));

    Probe probe;
    StartProbe(probe);
    MIDIClientRef client = 0;
    MIDIEndpointRef dest = 0, source = 0;
    MIDIPortRef out = 0;
    Forward forward;
    // The || chain stops at the first failing call. The destination gets &forward as its refCon.
    if (MIDIClientCreate("Tarvel bench", nullptr, nullptr, &client) != 0 ||
        MIDISourceCreate(client, "bench source", &source) != 0 ||
        MIDIOutputPortCreate(client, "Output port", &out) != 0 ||
        MIDIDestinationCreate(client, "bench destination", ForwardToSource, &forward, &dest) != 0)
        Fail("cannot create the MIDI client and its endpoints");
    forward.source.store(source, std::memory_order_relaxed);
    // The probe's input is listed as a MIDI destination under its full JACK port name.
    const MIDIEndpointRef probeIn = FindDestination(jack_port_name(probe.in));
    if (probeIn == 0)
        Fail("the probe's input is not listed");

    // 1. Calls. MIDISend's first call connects the port: done before timing.
    MIDIPacketListStorage<MIDIPacketListBytesFor(3)> storage;
    const std::uint8_t note[] = {0x90, 0x3c, 0x64};
    // Rebuilds the list as one note-on stamped with the current host time.
    auto fill = [&] {
        MIDIPacket* p = MIDIPacketListInit(storage.list());
        MIDIPacketListAdd(storage.list(), storage.size, p, AudioGetCurrentHostTime(), 3, note);
    };
    fill();
    // This untimed call makes the port connection, and the list is then refilled for the timed
    // calls.
    MIDISend(out, probeIn, storage.list());
    fill();
    // MIDIReceived is timed before MIDISend, each over the same number of calls.
    const CallCost received =
        TimeCalls(calls, [&] { return MIDIReceived(source, storage.list()); });
    const CallCost sent = TimeCalls(calls, [&] { return MIDISend(out, probeIn, storage.list()); });
    std::printf(
        "\n  MIDIReceived: median %.0f ns per call over %zu calls (%zu dropped: ring full)\n",
        received.medianNs, calls, received.failed);
    std::printf("  MIDISend:     median %.0f ns per call over %zu calls (%zu dropped: ring full)\n",
                sent.medianNs, calls, sent.failed);
    std::printf("  (one 3-byte packet per call; the %.0f ns of the clock reads around each call "
                "taken off)\n",
                received.clockNs);
    Figure("MIDIReceived one 3-byte packet on JACK (median)", received.medianNs, "ns/call", calls);
    Figure("MIDISend one 3-byte packet on JACK (median)", sent.medianNs, "ns/call", calls);
    // 50 ms lets the process thread deliver what the timed calls queued before the ring is
    // cleared.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    jack_ringbuffer_reset(probe.arrivals); // what MIDISend delivered to the probe

    // 2. Round trip.
    std::string destName, sourceName, outName;
    MIDIObjectGetName(dest, &destName);
    MIDIObjectGetName(source, &sourceName);
    MIDIObjectGetName(out, &outName);
    // MIDISend connected the output port to the probe's input. Cutting that link leaves only the
    // round trip feeding it.
    jack_disconnect(probe.client, outName.c_str(), jack_port_name(probe.in));
    if (jack_connect(probe.client, jack_port_name(probe.out), destName.c_str()) != 0 ||
        jack_connect(probe.client, sourceName.c_str(), jack_port_name(probe.in)) != 0)
        Fail("cannot connect the probe to the virtual endpoints");
    // Gives the new connections time to take effect. Anything that arrives meanwhile is cleared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    jack_ringbuffer_reset(probe.arrivals);
    {
        std::mt19937 random(1234);
        // At 48 kHz with 64-frame periods, gaps run from 32 to 160 frames (about 0.67 to 3.3 ms).
        // Some messages therefore share a cycle, and 5000 messages take about ten seconds.
        std::uniform_int_distribution<jack_nframes_t> gap(jack_test_period / 2,
                                                          jack_test_rate / 500 + jack_test_period);
        jack_nframes_t t = 0;
        for (std::size_t i = 0; i < messages; ++i) {
            probe.schedule.push_back(t);
            t += gap(random);
        }
    }
    // Only xruns during the round trip are counted.
    const std::uint32_t xrunsBefore = probe.xruns.load();
    // This release store makes the schedule visible to the acquire load in ProbeProcess.
    probe.run.store(true, std::memory_order_release);

    std::vector<Arrival> got;
    const double usPerFrame = 1e6 / jack_test_rate;
    // The deadline is the last scheduled frame in microseconds plus 2 s for the final messages to
    // come back.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::microseconds(static_cast<long>(probe.schedule.back() * usPerFrame)) +
        std::chrono::seconds(2);
    // Polls the ring every millisecond and stops when all messages are back or the deadline
    // passes.
    while (got.size() < messages && std::chrono::steady_clock::now() < deadline) {
        Arrival a;
        if (jack_ringbuffer_read_space(probe.arrivals) < sizeof a) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        jack_ringbuffer_read(probe.arrivals, reinterpret_cast<char*>(&a), sizeof a);
        got.push_back(a);
    }
    const std::uint32_t xruns = probe.xruns.load() - xrunsBefore;

    std::vector<long> latency;
    bool intact = true;
    const jack_nframes_t start = probe.start.load(std::memory_order_acquire);
    // The i-th arrival is checked against the i-th message, so one lost or reordered message marks
    // every later one as changed.
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::uint8_t expected[3] = {MessageByte(i, 0), MessageByte(i, 1), MessageByte(i, 2)};
        intact = intact && got[i].length == 3 && std::memcmp(got[i].bytes, expected, 3) == 0;
        // Arrival frame minus scheduled frame, read as signed. For example, scheduled 9764 and
        // arrived 9892 gives 128 frames, two periods or about 2667 us.
        latency.push_back(static_cast<std::int32_t>(got[i].frame - (start + probe.schedule[i])));
    }
    MIDIDropCounts drops;
    MIDIGetDropCounts(&drops);
    const long p50 = Percentile(latency, 50), p99 = Percentile(latency, 99);
    // Both fall back to 0 when nothing came back.
    const long max = latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end());
    const long min = latency.empty() ? 0 : *std::min_element(latency.begin(), latency.end());
    const std::size_t lost = messages - got.size();
    std::printf("\n  Round trip probe -> virtual destination -> read callback -> MIDIReceived -> "
                "virtual source -> probe, %zu messages at random offsets:\n",
                messages);
    std::printf("    frames: p50 %ld, p99 %ld, max %ld, min %ld, spread %ld\n", p50, p99, max, min,
                max - min);
    std::printf("    us:     p50 %.0f, p99 %.0f, max %.0f, spread %.0f (%.2f periods at p50)\n",
                p50 * usPerFrame, p99 * usPerFrame, max * usPerFrame, (max - min) * usPerFrame,
                static_cast<double>(p50) / jack_test_period);
    std::printf("    lost %zu%s, forwards refused %llu, ring drops %llu, JACK buffer full %llu, "
                "xruns %u\n",
                lost, intact ? "" : ", SOME CHANGED",
                static_cast<unsigned long long>(forward.failed.load()),
                static_cast<unsigned long long>(drops.queue),
                static_cast<unsigned long long>(drops.jackBuffer + drops.input),
                xruns);
    const std::string trip = "MIDI layer round trip through a virtual destination and source ";
    // Each percentile is also written in microseconds, with the arrivals as its sample count.
    for (const auto& [name, value] : {std::pair{"p50", p50}, {"p99", p99}, {"max", max}})
        Figure(trip + name, static_cast<double>(value) * usPerFrame, "us", got.size());
    Figure(trip + "p50", static_cast<double>(p50) / jack_test_period,
           "cycles of " + std::to_string(jack_test_period) + " frames", got.size());
    Figure(trip + "messages lost", static_cast<double>(lost), "messages", messages);
    Figure("JACK xruns during the MIDI layer round trip", xruns, "xruns", messages);
    CloseFigures();

    // The MIDI client is disposed first. The probe is deactivated and closed before its ring is
    // freed, because the process thread writes into it.
    MIDIClientDispose(client);
    jack_deactivate(probe.client);
    jack_client_close(probe.client);
    jack_ringbuffer_free(probe.arrivals);
    StopJackServer(server);
    // Success needs every message back with the expected bytes; ring-full call failures do not
    // affect it.
    return lost == 0 && intact ? 0 : 1;
}
