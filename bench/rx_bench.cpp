// Figures for the receive path, on a veth pair between two namespaces and a JACK server of its
// own (dummy driver, 48 kHz, 64-frame period):
//  1. the cost of handleetherin per 64-byte frame played through a virtual source (median);
//  2. the one-way latency from sendto at the far end of the veth to the packet's host-time
//     stamp in handleetherin, with the program's own capture set-up (p50, p99, p99.9, max over
//     10,000 frames at about 1,000 per second with jittered gaps);
//  3. the loss at 1,000, 10,000 and 50,000 frames per second over 10 s (capture and MIDI
//     layer);
//  4. JACK to JACK through a running tarveltx and tarvelrx (midi_probe, 5,000 messages).
// Everything it makes (namespaces, server, programs) is removed when it ends.
//
//   rx_bench [--quick] [--csv FILE] [--samples DIR]
//   (root; --quick: 2 s loss runs and 1,000 messages JACK to JACK; --csv: the figures also as
//   lines name,value,unit,samples; --samples: every latency of 2. and 4. in microseconds, one
//   a line, in DIR/network_latency_us.txt and DIR/jack_to_jack_latency_us.txt)
#include <pcap/pcap.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "delivery.h"
#include "figures.h"
#include "jack_server.h"
#include "midi/jack/jack.h"
#include "netns.h"
#include "run_program.h"
#include "running_program.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr NodeId bench_node{0x80, 0x00, 0x00, 0x01};
constexpr char bench_node_text[] = "80:00:00:01";

// Where --samples writes the latencies; empty without it.
std::string samplesDirectory;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "rx_bench: %s\n", what.c_str());
    std::exit(2);
}

std::uint64_t Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(t.tv_nsec);
}

// A 64-byte frame to the bench node whose system exclusive payload carries a sequence number
// and the send time, 7 bits per byte: f0 7d, 3 bytes of sequence, 10 bytes of time, f7.
struct StampedFrame {
    FrameBuffer bytes{};
    std::size_t length = 0;
};

constexpr std::size_t stamp_payload_bytes = 16;

void Stamp(StampedFrame& f, std::uint32_t sequence, std::uint64_t sendTime) {
    std::uint8_t* p = f.bytes.data() + frame::payload_offset;
    p[0] = 0xf0;
    p[1] = 0x7d;
    for (int i = 0; i < 3; ++i)
        p[2 + i] = static_cast<std::uint8_t>(sequence >> (7 * i) & 0x7f);
    for (int i = 0; i < 10; ++i)
        p[5 + i] = static_cast<std::uint8_t>(sendTime >> (7 * i) & 0x7f);
    p[15] = 0xf7;
}

StampedFrame MakeFrame() {
    StampedFrame f;
    WriteFrameHeader(f.bytes, MacAddress{0x02, 0, 0, 0, 0, 1}, bench_node);
    std::array<std::uint8_t, stamp_payload_bytes> payload{};
    f.length = PutTransmitPayload(f.bytes, payload);
    return f;
}

bool ReadStamp(const std::uint8_t* p, std::size_t n, std::uint32_t* sequence,
               std::uint64_t* sendTime) {
    if (n != stamp_payload_bytes || p[0] != 0xf0 || p[1] != 0x7d)
        return false;
    *sequence = 0;
    *sendTime = 0;
    for (int i = 0; i < 3; ++i)
        *sequence |= static_cast<std::uint32_t>(p[2 + i]) << (7 * i);
    for (int i = 0; i < 10; ++i)
        *sendTime |= static_cast<std::uint64_t>(p[5 + i]) << (7 * i);
    return true;
}

// What the capture thread records, in storage made before the run.
struct Record {
    std::vector<double> latencyUs;
    std::vector<std::uint8_t> seen;
    std::uint64_t frames = 0;
};
Record record;

// The program's own callback, then a look at the packet it left in gPacketList.
void MeasuringCallback(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    handleetherin(user, header, bytes);
    const MIDIPacketList* list = gPacketList.list();
    if (list->numPackets != 1)
        return;
    const MIDIPacket& packet = list->packet[0];
    std::uint32_t sequence;
    std::uint64_t sendTime;
    if (!ReadStamp(MIDIPacketBytes(&packet), packet.length, &sequence, &sendTime))
        return;
    ++record.frames;
    if (sequence < record.seen.size())
        record.seen[sequence] = 1;
    if (record.latencyUs.size() < record.latencyUs.capacity())
        record.latencyUs.push_back(static_cast<double>(packet.timeStamp - sendTime) / 1000.0);
}

// Sends count frames from the socket with gaps from gapNs(), each stamped just before sendto.
template <class Gap> void SendStamped(int socket, std::uint32_t count, Gap gapNs) {
    StampedFrame f = MakeFrame();
    std::uint64_t due = Now();
    for (std::uint32_t i = 0; i < count; ++i) {
        const timespec at{static_cast<time_t>(due / 1'000'000'000u),
                          static_cast<long>(due % 1'000'000'000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        Stamp(f, i, Now());
        SendFrame(socket, std::span(f.bytes.data(), f.length));
        due += gapNs();
    }
}

// Runs the capture loop with the measuring callback while send() runs, then stops it.
template <class Send> void Capture(pcap_t* capture, std::uint32_t expected, Send send) {
    record.latencyUs.clear();
    record.latencyUs.reserve(expected);
    record.seen.assign(expected, 0);
    record.frames = 0;
    std::thread loop([&] { pcap_loop(capture, -1, MeasuringCallback, nullptr); });
    std::this_thread::sleep_for(50ms);
    send();
    std::this_thread::sleep_for(300ms); // the last frames on their way
    pcap_breakloop(capture);
    loop.join();
}

void CostPerFrame() {
    const StampedFrame f = MakeFrame();
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(f.length);
    for (int i = 0; i < 1000; ++i) // warm up
        handleetherin(nullptr, &header, f.bytes.data());
    std::this_thread::sleep_for(20ms);
    // Batches of 50, with a JACK period between them so that the port's queue drains as it would
    // at any real rate.
    constexpr int batches = 400, perBatch = 50;
    std::vector<double> perCall;
    for (int b = 0; b < batches; ++b) {
        const std::uint64_t start = Now();
        for (int i = 0; i < perBatch; ++i)
            handleetherin(nullptr, &header, f.bytes.data());
        perCall.push_back(static_cast<double>(Now() - start) / perBatch);
        std::this_thread::sleep_for(2ms);
    }
    std::printf(
        "1. handleetherin, 64-byte frame played through the virtual source: median %.0f ns, "
        "p99 %.0f ns per frame (%d batches of %d)\n",
        Percentile(perCall, 50), Percentile(perCall, 99), batches, perBatch);
    const std::string name = "handleetherin 64-byte frame through the virtual source (batches of " +
                             std::to_string(perBatch) + ") ";
    Figure(name + "median", Percentile(perCall, 50), "ns/frame", batches * perBatch);
    Figure(name + "p99", Percentile(perCall, 99), "ns/frame", batches * perBatch);
}

void Latency(pcap_t* capture, int tap) {
    constexpr std::uint32_t frames = 10'000;
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint64_t> gap(500'000, 1'500'000);
    Capture(capture, frames, [&] { SendStamped(tap, frames, [&] { return gap(random); }); });
    const auto& l = record.latencyUs;
    std::printf(
        "2. sendto to packet stamped in handleetherin, %u frames at ~1,000/s (gaps 0.5-1.5 ms):\n"
        "   received %zu; p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n",
        frames, l.size(), Percentile(l, 50), Percentile(l, 99), Percentile(l, 99.9),
        l.empty() ? 0.0 : *std::max_element(l.begin(), l.end()));
    const std::string name = "one-way network latency sendto to handleetherin ";
    for (const auto& [percentile, value] :
         {std::pair{"p50", Percentile(l, 50)},
          {"p99", Percentile(l, 99)},
          {"p99.9", Percentile(l, 99.9)},
          {"max", l.empty() ? 0.0 : *std::max_element(l.begin(), l.end())}})
        Figure(name + percentile, value, "us", l.size());
    Figure(name + "frames lost", static_cast<double>(frames - l.size()), "frames", frames);
    if (!samplesDirectory.empty())
        if (FILE* f = std::fopen((samplesDirectory + "/network_latency_us.txt").c_str(), "w")) {
            for (double value : l)
                std::fprintf(f, "%.2f\n", value);
            std::fclose(f);
        }
}

void Loss(pcap_t* capture, int tap, std::uint32_t rate, int seconds) {
    const std::uint32_t frames = rate * static_cast<std::uint32_t>(seconds);
    pcap_stat before{}, after{};
    pcap_stats(capture, &before);
    MIDIDropCounts midiBefore{}, midiAfter{};
    MIDIGetDropCounts(&midiBefore);
    // Paced in 1 ms ticks: rate / 1000 frames each.
    std::uint32_t sent = 0;
    Capture(capture, frames, [&] {
        StampedFrame f = MakeFrame();
        std::uint64_t due = Now();
        const std::uint32_t perTick = rate / 1000;
        while (sent < frames) {
            const timespec at{static_cast<time_t>(due / 1'000'000'000u),
                              static_cast<long>(due % 1'000'000'000u)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            for (std::uint32_t i = 0; i < perTick && sent < frames; ++i, ++sent) {
                Stamp(f, sent, Now());
                SendFrame(tap, std::span(f.bytes.data(), f.length));
            }
            due += 1'000'000;
        }
    });
    pcap_stats(capture, &after);
    MIDIGetDropCounts(&midiAfter);
    const auto seen =
        static_cast<std::uint64_t>(std::count(record.seen.begin(), record.seen.end(), 1));
    std::printf(
        "3. %u frames/s for %d s: sent %u, reached handleetherin %llu, lost %llu (%.3f %%); "
        "capture drops %u; MIDI layer queue drops %llu, JACK buffer drops %llu\n",
        rate, seconds, sent, static_cast<unsigned long long>(seen),
        static_cast<unsigned long long>(sent - seen),
        100.0 * static_cast<double>(sent - seen) / sent, after.ps_drop - before.ps_drop,
        static_cast<unsigned long long>(midiAfter.queue - midiBefore.queue),
        static_cast<unsigned long long>(midiAfter.jackBuffer - midiBefore.jackBuffer));
    const std::string at = " at " + std::to_string(rate) + " frames/s";
    Figure("frames lost before handleetherin" + at, static_cast<double>(sent - seen), "frames",
           sent);
    Figure("frames dropped by the MIDI layer" + at,
           static_cast<double>(midiAfter.queue - midiBefore.queue +
                               midiAfter.jackBuffer - midiBefore.jackBuffer),
           "frames", sent);
}

std::string OwnEntry(const std::string& menu, const std::string& name) {
    const std::size_t at = menu.rfind("] " + name + "\n");
    if (at == std::string::npos)
        return "";
    const std::size_t open = menu.rfind('[', at);
    return menu.substr(open + 1, at - open - 1);
}

std::unique_ptr<RunningProgram> StartProgram(const std::vector<std::string>& argv,
                                             const char* prompt, const std::string& name) {
    auto program = std::make_unique<RunningProgram>(argv);
    if (!program->WaitForError(prompt, 10s))
        Fail("no menu from " + argv[4] + ": " + program->err);
    program->Write(OwnEntry(program->err, name) + "\n");
    if (!program->WaitForError("set_realtime () failed.\n", 10s) &&
        !program->WaitForError("||\n", 1s))
        Fail("menu not closed: " + program->err);
    std::this_thread::sleep_for(300ms);
    return program;
}

void JackToJack(TestNetwork& net, std::size_t messages) {
    const std::string rxName = std::string("Tarvel Virtual Device: RX - ") + bench_node_text;
    const std::string txName = std::string("Tarvel Virtual Device: TX - ") + bench_node_text;
    auto rx =
        StartProgram(InNamespace(net.b(), {TARVELRX_PATH, "-i", "en0", "-r", bench_node_text}),
                     "bind to: ", rxName);
    auto tx =
        StartProgram(InNamespace(net.a(), {TARVELTX_PATH, "-i", "tvt0", "-t", bench_node_text}),
                     "bind to: ", txName);
    std::vector<std::string> probeArgs = {
        MIDI_PROBE_PATH,       "--random", std::to_string(messages), "--quiet", "--to",
        txName + ":" + txName, "--from",   rxName + ":" + rxName};
    // The probe's own figures join ours.
    const std::string probeFigures = "/tmp/rx_bench-" + std::to_string(getpid()) + ".csv";
    if (figureFile)
        probeArgs.insert(probeArgs.end(), {"--csv", probeFigures, "--label",
                                           "JACK to JACK through tarveltx and tarvelrx"});
    if (!samplesDirectory.empty())
        probeArgs.insert(probeArgs.end(),
                         {"--samples", samplesDirectory + "/jack_to_jack_latency_us.txt"});
    const ProgramResult probe = RunProgram(probeArgs, {}, std::chrono::seconds(120));
    if (figureFile) {
        std::ifstream lines(probeFigures);
        for (std::string line; std::getline(lines, line);)
            std::fprintf(figureFile, "%s\n", line.c_str());
        std::remove(probeFigures.c_str());
    }
    std::printf("4. JACK to JACK through tarveltx and tarvelrx, %zu messages:%s", messages,
                probe.out.c_str());
    if (!probe.err.empty())
        std::printf("   midi_probe: %s", probe.err.c_str());
    rx->Signal(SIGINT);
    tx->Signal(SIGTERM);
    rx->WaitForExit(5s);
    tx->WaitForExit(5s);
}

void PrintMachine(const JackServer& server) {
    std::printf("machine: %s; JACK dummy driver 48 kHz, 64 frames (%s)\n\n",
                MachineDescription().c_str(), server.realtime ? "real-time" : "not real-time");
}

} // namespace

int main(int argc, char* argv[]) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--csv" && i + 1 < argc) {
            if (!OpenFigures(argv[++i]))
                Fail(std::string("cannot write ") + argv[i]);
        } else if (a == "--samples" && i + 1 < argc)
            samplesDirectory = argv[++i];
        else
            Fail("usage: rx_bench [--quick] [--csv FILE] [--samples DIR]");
    }
    if (geteuid() != 0)
        Fail("run as root (it makes network namespaces and captures)");
    JackServer server;
    std::string why;
    if (!StartJackServer(server, &why))
        Fail(why);
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        Fail(net.error());
    const int tap = net.OpenPacketSocket(net.a(), "tvt0");
    if (tap < 0)
        Fail(net.error());
    PrintMachine(server);

    // tarvelrx's delivery state, with the virtual source, in this process.
    const std::string device = std::string("Tarvel Virtual Device: RX - ") + bench_node_text;
    MIDIClientRef client = 0;
    if (MIDIClientCreate("Tarvel", nullptr, nullptr, &client) != 0)
        Fail("no MIDI client");
    MIDIOutputPortCreate(client, "Output port", &gOutPort);
    gUseVirtualSource = 1;
    MIDIClientCreate(device.c_str(), nullptr, nullptr, &gVirtualClient);
    MIDISourceCreate(gVirtualClient, device.c_str(), &gVirtualSource);
    rxn1 = bench_node[0], rxn2 = bench_node[1], rxn3 = bench_node[2], rxn4 = bench_node[3];

    CostPerFrame();

    pcap_t* capture = nullptr;
    char errorText[PCAP_ERRBUF_SIZE];
    CaptureOpen opened = CaptureOpen::not_opened;
    RunInNamespace(net.b(), [&] { opened = OpenCapture("en0", bench_node, &capture, errorText); });
    if (opened != CaptureOpen::ready)
        Fail(std::string("capture: ") + errorText);
    Latency(capture, tap);
    Loss(capture, tap, 1'000, quick ? 2 : 10);
    Loss(capture, tap, 10'000, quick ? 2 : 10);
    Loss(capture, tap, 50'000, quick ? 2 : 10);
    pcap_close(capture);

    MIDIEndpointDispose(gVirtualSource);
    MIDIClientDispose(gVirtualClient);
    MIDIClientDispose(client);
    JackToJack(net, quick ? 1000 : 5000);
    CloseFigures();
    StopJackServer(server);
    return 0;
}
