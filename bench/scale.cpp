// How a receiver's cost grows with the number of nodes on one segment, on the many-node test
// bed (tests/support/segment.h: a bridge, a namespace per node, one synchronous JACK server):
//  1. N = 1, 2, 4, 8, 16 transmitter/receiver pairs, each pair carrying 1,000 numbered
//     messages per second from one JACK probe (a lane per pair) through its tarveltx and
//     tarvelrx: the CPU time per second of the first pair's tarvelrx (all its threads, and its
//     capture thread alone, from /proc), the latency of that pair JACK to JACK (p50, p99), and
//     the messages lost, repeated, reordered or changed on all pairs.
//  2. One tarvelrx (80:00:00:01), idle and while 10,000 frames per second for 80:00:00:02 pass:
//     its CPU time per second, the part above its idle cost, and its capture thread's
//     wake-ups per second; and how long an idle one takes to end on SIGINT (five started).
// With --reference-rx, both parts run again with that tarvelrx (a build from before the
// kernel's filter, say), in the same run. Every step takes its namespaces, server and
// programs down before the next. The machine's load is printed with the figures.
//
// What the bed is not: a segment of real machines. All nodes share one JACK server, which runs
// every pair's four clients in each cycle, so its own work grows with N; the JACK server runs
// with 256-frame periods (5.3 ms), as at 64 frames (750 cycles a second) its work alone fills
// this 2-core machine by N = 16. The transmitters all send on that one server's cycles, so
// other nodes' frames reach a receiver in the same bursts as its own and wake it little; part
// 2's frames, paced on a clock of their own, show what each foreign frame costs. And the
// bridge copies every frame to every node on the sending process's processor.
//
//   scale [--seconds S] [--pairs N,N,...] [--period FRAMES] [--reference-rx PATH] [--csv FILE]
//         [--plot PNG] [--quick]
//   (root; S seconds of traffic per step, default 10; --pairs: the values of N, default
//   1,2,4,8,16; --period: the JACK server's, default 256; --quick: 3 s and N up to 4; --csv:
//   the figures also as lines name,value,unit,samples;
//   --plot: CPU and latency against N as a PNG, drawn by gnuplot)
//
// Exit status 0 when nothing was lost, 1 when something was, 2 when it could not measure.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "netns.h"
#include "numbered_probe.h"
#include "options.h"
#include "proc_stats.h"
#include "segment.h"
#include "tarvelrx_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double messages_per_second = 1000;
constexpr int interrupts = 5;

unsigned jackPeriod = 256; // --period
constexpr std::uint32_t foreign_frames_per_second = 10'000;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "scale: %s\n", what.c_str());
    std::exit(2);
}

std::string PairNode(std::size_t k) {
    return FormatNodeId(NodeId{0x80, 0x00, 0x00, static_cast<std::uint8_t>(k)});
}

// The machine's processors over an interval, from /proc/stat: busy and stolen by the host,
// in per cent of all of them.
struct MachineLoad {
    std::vector<unsigned long long> start = Read();

    static std::vector<unsigned long long> Read() {
        std::ifstream stat("/proc/stat");
        std::string cpu;
        stat >> cpu;
        std::vector<unsigned long long> ticks;
        for (unsigned long long t; ticks.size() < 8 && stat >> t;)
            ticks.push_back(t);
        ticks.resize(8, 0);
        return ticks;
    }
    // "busy 63 %, stolen 4 %" since start.
    std::string Since() const {
        const std::vector<unsigned long long> now = Read();
        unsigned long long total = 0, idle = 0;
        for (std::size_t i = 0; i < now.size(); ++i)
            total += now[i] - start[i];
        idle = (now[3] - start[3]) + (now[4] - start[4]); // idle, iowait
        const unsigned long long stolen = now[7] - start[7];
        if (total == 0)
            return "no ticks";
        char text[64];
        std::snprintf(text, sizeof text, "machine busy %.0f %%, stolen %.0f %%",
                      100.0 * static_cast<double>(total - idle) / total,
                      100.0 * static_cast<double>(stolen) / total);
        return text;
    }
};

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return "load average " + one + " " + five;
}

// CPU time and wake-ups of a process over an interval.
struct Usage {
    int pid;
    Clock::time_point at = Clock::now();
    std::int64_t cpuNs = ProcessCpuNs(pid);
    std::int64_t captureNs = ThreadCpuNs(pid, pid);
    long wakeups = ThreadWakeups(pid, pid);

    explicit Usage(int p) : pid(p) {}
    struct Rates {
        double cpuPercent;     // of one core, all threads
        double capturePercent; // of one core, the capture thread
        double wakeupsPerSecond;
    };
    Rates Since(const Usage& before) const {
        const double seconds = std::chrono::duration<double>(at - before.at).count();
        return {static_cast<double>(cpuNs - before.cpuNs) / 1e7 / seconds,
                static_cast<double>(captureNs - before.captureNs) / 1e7 / seconds,
                static_cast<double>(wakeups - before.wakeups) / seconds};
    }
};

struct ScaleRow {
    std::size_t pairs = 0;
    double cpuPercent = 0, capturePercent = 0;
    double p50 = 0, p99 = 0, wallP50 = 0, wallP99 = 0; // us
    std::uint64_t sent = 0, lost = 0, repeated = 0, reordered = 0, corrupt = 0;
    int xruns = 0;
    std::string load;
};

ScaleRow MeasurePairs(std::size_t pairs, double seconds, const std::string& receiver) {
    SegmentPlan plan;
    for (std::size_t k = 1; k <= pairs; ++k) {
        plan.transmitTo.push_back(PairNode(k));
        plan.receiveAs.push_back(PairNode(k));
    }
    plan.receiverProgram = receiver;
    plan.jackPeriod = jackPeriod;
    Segment segment(plan);
    if (!segment.ready())
        Fail(segment.error());
    const auto messages = static_cast<std::size_t>(messages_per_second * seconds);
    NumberedProbe probe("probe", pairs, messages);
    if (!probe.ready())
        Fail(probe.error());
    for (std::size_t k = 0; k < pairs; ++k)
        if (!probe.ConnectLane(k, segment.transmitter(k).port, segment.receiver(k).port, 5s))
            Fail("cannot connect the probe to pair " + PairNode(k + 1));
    if (!probe.WaitUntilCarrying(30s))
        Fail("MIDI does not come through every pair");
    // The programs settle after their start; meanwhile the machine's load of the bed alone,
    // JACK's cycles through every client above all.
    const MachineLoad idleBed;
    std::this_thread::sleep_for(2s);
    const std::string idleLoad = idleBed.Since();

    const int xrunsBefore = segment.XrunsReported();
    const MachineLoad machine;
    const Usage before(segment.receiver(0).program->pid);
    probe.SendMidi(messages, messages_per_second);
    const Usage after(segment.receiver(0).program->pid);
    probe.WaitForMidi(10s);

    ScaleRow row;
    row.pairs = pairs;
    const Usage::Rates rates = after.Since(before);
    row.cpuPercent = rates.cpuPercent;
    row.capturePercent = rates.capturePercent;
    const std::vector<double> us = probe.Latencies(0), wall = probe.WallLatencies(0);
    row.p50 = Percentile(us, 50);
    row.p99 = Percentile(us, 99);
    row.wallP50 = Percentile(wall, 50);
    row.wallP99 = Percentile(wall, 99);
    for (std::size_t k = 0; k < pairs; ++k) {
        const ProbeFigures f = probe.Figures(k);
        row.sent += f.sent;
        row.lost += f.lost;
        row.repeated += f.duplicated;
        row.reordered += f.reordered;
        row.corrupt += f.corrupt;
    }
    row.xruns = segment.XrunsReported() - xrunsBefore;
    row.load = machine.Since() + " (idle bed: " + idleLoad.substr(8) + "), " + LoadAverage();
    if (!segment.running())
        Fail("a program ended during the run");
    return row;
}

struct ForeignRow {
    Usage::Rates idle{}, foreign{};
    double framesPerSecond = 0;
    std::vector<double> interruptMs; // SIGINT to exit, one receiver started for each
    std::string load;
};

// Frames for another node at `rate` per second for `seconds`, in 1 ms ticks.
double SendForeign(int tap, double seconds) {
    const Bytes frame = TransmitFrame(NodeId{0x80, 0x00, 0x00, 0x02}, Bytes{0x90, 0x3c, 0x64});
    const auto frames = static_cast<std::uint64_t>(foreign_frames_per_second * seconds);
    const std::uint32_t perTick = foreign_frames_per_second / 1000;
    const auto start = Clock::now();
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    std::uint64_t sent = 0;
    while (sent < frames) {
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        for (std::uint32_t i = 0; i < perTick && sent < frames; ++i)
            sent += SendFrame(tap, frame) ? 1 : 0;
        due.tv_nsec += 1'000'000;
        if (due.tv_nsec >= 1'000'000'000) {
            due.tv_nsec -= 1'000'000'000;
            ++due.tv_sec;
        }
    }
    return static_cast<double>(sent) / std::chrono::duration<double>(Clock::now() - start).count();
}

// A segment with one tarvelrx, 80:00:00:01, and no transmitter.
SegmentPlan OneReceiver(const std::string& receiver) {
    SegmentPlan plan;
    plan.receiveAs = {PairNode(1)};
    plan.receiverProgram = receiver;
    plan.jackPeriod = jackPeriod;
    return plan;
}

ForeignRow MeasureForeign(double seconds, const std::string& receiver) {
    Segment segment(OneReceiver(receiver));
    if (!segment.ready())
        Fail(segment.error());
    RunningProgram& rx = *segment.receiver(0).program;
    std::this_thread::sleep_for(1s); // past its start

    // Idle, foreign traffic, idle again: the idle cost is the mean of the two idle spells, so
    // that a drift in the machine's load over the run does not count as the traffic's.
    ForeignRow row;
    const MachineLoad machine;
    const auto idleFor = std::chrono::duration<double>(seconds / 2);
    const Usage start(rx.pid);
    std::this_thread::sleep_for(idleFor);
    const Usage trafficStart(rx.pid);
    row.framesPerSecond = SendForeign(segment.tap(), seconds);
    const Usage trafficEnd(rx.pid);
    std::this_thread::sleep_for(idleFor);
    const Usage end(rx.pid);
    const Usage::Rates first = trafficStart.Since(start), second = end.Since(trafficEnd);
    row.idle = {(first.cpuPercent + second.cpuPercent) / 2,
                (first.capturePercent + second.capturePercent) / 2,
                (first.wakeupsPerSecond + second.wakeupsPerSecond) / 2};
    row.foreign = trafficEnd.Since(trafficStart);
    row.load = machine.Since() + ", " + LoadAverage();
    return row;
}

// How long an idle receiver takes to end on SIGINT (its capture waits with no time-out), with
// its virtual source and clients disposed of; once for each of `interrupts` fresh receivers.
std::vector<double> MeasureInterrupts(const std::string& receiver) {
    std::vector<double> ms;
    for (int i = 0; i < interrupts; ++i) {
        Segment segment(OneReceiver(receiver));
        if (!segment.ready())
            Fail(segment.error());
        RunningProgram& rx = *segment.receiver(0).program;
        std::this_thread::sleep_for(500ms); // capturing
        const auto signalled = Clock::now();
        rx.Signal(SIGINT);
        if (!rx.WaitForExit(5s) || rx.exitStatus != 0)
            Fail("tarvelrx did not end on SIGINT with status 0: " + rx.err);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - signalled).count());
    }
    return ms;
}

void PrintScale(const char* which, const std::vector<ScaleRow>& rows) {
    std::printf("\n%s: N pairs at %.0f messages/s each; the first pair's tarvelrx and latency\n",
                which, messages_per_second);
    std::printf("   N | CPU %% core | capture %% | p50 us | p99 us | wall p50 | wall p99 |   sent "
                "| lost | repeated | reordered | xruns | load\n");
    for (const ScaleRow& r : rows)
        std::printf("%4zu | %10.2f | %9.2f | %6.0f | %6.0f | %8.0f | %8.0f | %6llu | %4llu | "
                    "%8llu | %9llu | %5d | %s\n",
                    r.pairs, r.cpuPercent, r.capturePercent, r.p50, r.p99, r.wallP50, r.wallP99,
                    static_cast<unsigned long long>(r.sent),
                    static_cast<unsigned long long>(r.lost),
                    static_cast<unsigned long long>(r.repeated),
                    static_cast<unsigned long long>(r.reordered), r.xruns, r.load.c_str());
    for (const ScaleRow& r : rows) {
        const std::string at = std::string(" ") + which + " N=" + std::to_string(r.pairs);
        Figure("receiver CPU" + at, r.cpuPercent, "% of a core", r.sent / r.pairs);
        Figure("receiver capture thread CPU" + at, r.capturePercent, "% of a core",
               r.sent / r.pairs);
        Figure("latency JACK to JACK p50" + at, r.p50, "us", r.sent / r.pairs);
        Figure("latency JACK to JACK p99" + at, r.p99, "us", r.sent / r.pairs);
        Figure("messages lost, repeated, reordered or changed" + at,
               static_cast<double>(r.lost + r.repeated + r.reordered + r.corrupt), "messages",
               r.sent);
    }
    if (rows.size() > 1 && rows.front().p99 > 0) {
        const ScaleRow &one = rows.front(), &most = rows.back();
        std::printf("p99 at N=%zu is %.2f x p99 at N=1 (target at most 1.5 x)\n", most.pairs,
                    most.p99 / one.p99);
        Figure(std::string("latency p99 N=") + std::to_string(most.pairs) + " over N=1 " + which,
               most.p99 / one.p99, "ratio", most.sent / most.pairs);
    }
}

void PrintForeign(const char* which, const ForeignRow& r) {
    std::printf("\n%s: one tarvelrx, idle before and after %.0f frames/s for another node\n", which,
                r.framesPerSecond);
    std::printf("   idle: CPU %.2f %% of a core (capture thread %.2f %%), capture wake-ups "
                "%.0f/s\n",
                r.idle.cpuPercent, r.idle.capturePercent, r.idle.wakeupsPerSecond);
    std::printf("   foreign traffic: CPU %.2f %% (capture thread %.2f %%), above idle %.2f %% "
                "(capture thread %.2f %%); capture wake-ups %.0f/s\n",
                r.foreign.cpuPercent, r.foreign.capturePercent,
                r.foreign.cpuPercent - r.idle.cpuPercent,
                r.foreign.capturePercent - r.idle.capturePercent, r.foreign.wakeupsPerSecond);
    std::printf("   %s\n   SIGINT to exit: median %.1f ms, max %.1f ms (%zu receivers)\n",
                r.load.c_str(), Percentile(r.interruptMs, 50), Percentile(r.interruptMs, 100),
                r.interruptMs.size());
    const std::string at = std::string(" ") + which;
    Figure("receiver CPU idle" + at, r.idle.cpuPercent, "% of a core", 1);
    Figure("receiver CPU above idle with 10000 foreign frames/s" + at,
           r.foreign.cpuPercent - r.idle.cpuPercent, "% of a core", 1);
    Figure("capture thread CPU above idle with 10000 foreign frames/s" + at,
           r.foreign.capturePercent - r.idle.capturePercent, "% of a core", 1);
    Figure("capture thread wake-ups idle" + at, r.idle.wakeupsPerSecond, "per second", 1);
    Figure("capture thread wake-ups with 10000 foreign frames/s" + at, r.foreign.wakeupsPerSecond,
           "per second", 1);
    Figure("SIGINT to exit median" + at, Percentile(r.interruptMs, 50), "ms", r.interruptMs.size());
}

// CPU and latency against N, this build's and the reference's when measured, through gnuplot.
void Plot(const std::string& png, const std::vector<ScaleRow>& after,
          const std::vector<ScaleRow>& before) {
    const std::string data = png + ".dat";
    {
        std::ofstream out(data);
        for (const auto* rows : {&after, &before}) {
            out << "# N cpu_percent capture_percent p50_us p99_us\n";
            for (const ScaleRow& r : *rows)
                out << r.pairs << ' ' << r.cpuPercent << ' ' << r.capturePercent << ' ' << r.p50
                    << ' ' << r.p99 << '\n';
            out << "\n\n"; // a gnuplot data block each
        }
    }
    // Each curve: column, title, colour; the reference's dashed beside this build's.
    const auto curves = [&](std::initializer_list<std::tuple<int, const char*, const char*>> list) {
        std::string plot = "plot ";
        for (const auto& [column, title, colour] : list) {
            plot += "'" + data + "' index 0 using 1:" + std::to_string(column) +
                    " with linespoints lw 2 lc rgb '" + colour + "' title '" + title + "', ";
            if (!before.empty())
                plot += "'' index 1 using 1:" + std::to_string(column) +
                        " with linespoints lw 2 dt 2 lc rgb '" + colour + "' title '" + title +
                        ", reference tarvelrx', ";
        }
        plot.resize(plot.size() - 2);
        return plot + "\n";
    };
    std::ostringstream script;
    script << "set terminal pngcairo size 1200,900 font 'DejaVu Sans,11'\n"
           << "set output '" << png << "'\n"
           << "set multiplot layout 2,1 title 'Tarvel on one segment: N transmitter/receiver "
              "pairs at 1,000 messages/s each ("
           << MachineDescription() << ")'\n"
           << "set logscale x 2\nset xrange [0.8:20]\nset xtics (1,2,4,8,16)\nset grid\n"
           << "set key left top\nset xlabel 'N pairs'\n"
           << "set ylabel '% of one core'\nset yrange [0:*]\n"
           << "set title \"CPU time of the first pair's tarvelrx, from /proc\"\n"
           << curves({{2, "all threads", "#3b73b9"}, {3, "capture thread", "#c0504d"}})
           << "set ylabel 'microseconds (log scale)'\nset logscale y\nset yrange [*:*]\n"
           << "set title 'Latency of the first pair, JACK to JACK (in JACK frames)'\n"
           << curves({{4, "p50", "#3b73b9"}, {5, "p99", "#c0504d"}}) << "unset multiplot\n";
    FILE* gnuplot = popen("gnuplot", "w");
    if (!gnuplot || std::fputs(script.str().c_str(), gnuplot) < 0 || pclose(gnuplot) != 0)
        std::fprintf(stderr, "scale: gnuplot could not draw %s\n", png.c_str());
    else
        std::printf("\nplot: %s\n", png.c_str());
}

} // namespace

int main(int argc, char* argv[]) {
    double seconds = 10;
    bool quick = false;
    std::vector<std::size_t> sizes{1, 2, 4, 8, 16};
    std::string reference, png;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::strtod(argv[++i], nullptr);
        else if (a == "--pairs" && i + 1 < argc) {
            sizes.clear();
            std::istringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');)
                sizes.push_back(std::strtoul(n.c_str(), nullptr, 10));
        } else if (a == "--period" && i + 1 < argc)
            jackPeriod = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--reference-rx" && i + 1 < argc)
            reference = argv[++i];
        else if (a == "--plot" && i + 1 < argc)
            png = argv[++i];
        else if (a == "--csv" && i + 1 < argc) {
            if (!OpenFigures(argv[++i]))
                Fail(std::string("cannot write ") + argv[i]);
        } else
            Fail("usage: scale [--seconds S] [--pairs N,N,...] [--period FRAMES] [--reference-rx "
                 "PATH] [--csv FILE] [--plot PNG] [--quick]");
    }
    if (geteuid() != 0)
        Fail("run as root (it makes network namespaces)");
    if (!reference.empty() && access(reference.c_str(), X_OK) != 0)
        Fail("no program at " + reference);
    if (quick) {
        seconds = 3;
        sizes = {1, 2, 4};
    }
    std::printf("machine: %s; JACK dummy driver 48 kHz, %u frames, synchronous (-S -t 500); %s\n",
                MachineDescription().c_str(), jackPeriod, LoadAverage().c_str());

    std::vector<ScaleRow> after, before;
    for (std::size_t n : sizes) {
        after.push_back(MeasurePairs(n, seconds, ""));
        if (!reference.empty())
            before.push_back(MeasurePairs(n, seconds, reference));
    }
    PrintScale("this build", after);
    if (!reference.empty())
        PrintScale("reference", before);

    ForeignRow foreign = MeasureForeign(seconds, "");
    foreign.interruptMs = MeasureInterrupts("");
    PrintForeign("this build", foreign);
    if (!reference.empty()) {
        ForeignRow old = MeasureForeign(seconds, reference);
        old.interruptMs = MeasureInterrupts(reference);
        PrintForeign("reference", old);
    }

    if (!png.empty())
        Plot(png, after, before);
    CloseFigures();
    bool whole = true;
    for (const auto* rows : {&after, &before})
        for (const ScaleRow& r : *rows)
            whole = whole && r.lost + r.repeated + r.reordered + r.corrupt == 0;
    return whole ? 0 : 1;
}
