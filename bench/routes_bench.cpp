// MIDI through both programs beside three references, measured by one JACK probe in the same
// run: a direct JACK connection (what JACK alone costs), a peer gateway that carries MIDI by
// UDP multicast between the same two namespaces (qmidinet, headless, on JACK), and a hop
// through two JACK clients of the bench's own that hand MIDI over in memory (what JACK loses
// between clients when it cannot run one in time: Tarvel's route crosses the same two
// client boundaries, the direct connection none). The same
// messages take every route at the same time, at random gaps of 5 ms on average, and each
// route's one-way latency is timed in JACK frames. Three runs, each on a fresh JACK server
// (asynchronous, real-time where allowed, dummy driver 48 kHz, 64 frames):
//   quiet:  no disturbance but the machine's own;
//   stalls: the server stopped (SIGSTOP) for 60 ms every 4 s, then let go on (SIGCONT);
//   peer alone: the peer, the direct route and the hop only, Tarvel idle.
// For each route p50, p99, max, the messages more than 7 cycles late and those lost, and the
// ratios of Tarvel's figures to the direct route's and the peer's. When Tarvel lost messages:
// where (before or after the wire), whether at xruns, and what each program says it dropped.
//
//   routes_bench [--messages N] [--csv FILE] [--samples DIR]
//   (root; --messages: per run, default 5000; --csv: the figures also as lines
//   name,value,unit,samples; --samples: every latency in microseconds, one a line, in
//   DIR/routes_<run>_<route>_us.txt)
//
// Exit status 0 when every run was measured; 1 when Tarvel lost a message.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "load_rig.h"

using namespace std::chrono_literals;

namespace {

constexpr double rate = 48000;
constexpr double period_us = 64 * 1e6 / rate;
constexpr auto mean_gap = 5ms;
constexpr auto stall_length = 60ms;
constexpr auto stall_every = 4s;
constexpr long late_frames = 7 * 64;

const char* const route_names[route_count] = {"Tarvel", "direct", "peer", "hop"};
const char* const route_files[route_count] = {"tarvel", "direct", "peer", "hop"};

std::string samplesDirectory;

struct RouteFigures {
    bool measured = false;
    double p50 = 0, p99 = 0, max = 0; // microseconds
    std::size_t sent = 0, received = 0, late = 0, lost = 0;
    std::size_t lostBeforeWire = 0, lostAfterWire = 0; // Tarvel's: where they went missing
    std::size_t lostAwayFromXruns = 0;
    std::size_t mistimed = 0; // back, but timed wrongly by a probe that ran a cycle late
    std::string dropReports;  // Tarvel's: what the programs say they dropped
};

RouteFigures Summarise(const LoadRig& rig, Route route, const std::string& run) {
    RouteFigures f;
    const ProbeFigures probe = rig.probe(route);
    if (probe.sent == 0)
        return f;
    std::vector<double> us;
    for (long frames : rig.LatencyFrames(route))
        if (frames >= 0) {
            us.push_back(static_cast<double>(frames) * 1e6 / rate);
            f.late += frames > late_frames ? 1 : 0;
        }
    f.measured = true;
    f.mistimed = probe.received > us.size() ? probe.received - us.size() : 0;
    f.lostAwayFromXruns = probe.lostAwayFromXruns;
    f.sent = probe.sent;
    f.received = us.size();
    f.lost = probe.lost;
    f.lostBeforeWire = probe.lostBeforeWire;
    f.lostAfterWire = probe.lostAfterWire;
    f.p50 = Percentile(us, 50);
    f.p99 = Percentile(us, 99);
    f.max = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
    if (!samplesDirectory.empty()) {
        std::string tag = run;
        std::replace(tag.begin(), tag.end(), ' ', '_');
        const std::string path = samplesDirectory + "/routes_" + tag + "_" +
                                 route_files[static_cast<int>(route)] + "_us.txt";
        if (std::FILE* file = std::fopen(path.c_str(), "w")) {
            for (double v : us)
                std::fprintf(file, "%.1f\n", v);
            std::fclose(file);
        }
    }
    return f;
}

void Report(const std::string& run, const RouteFigures (&f)[route_count], int xruns,
            std::size_t stalls) {
    std::printf("%s: %d JACK xruns%s\n", run.c_str(), xruns,
                stalls ? (", " + std::to_string(stalls) + " stalls of 60 ms").c_str() : "");
    for (int r = 0; r < route_count; ++r) {
        if (!f[r].measured)
            continue;
        const std::string name = run + ", " + route_names[r];
        std::printf("  %-7s p50 %6.0f us  p99 %7.0f us  max %7.0f us  (%.2f / %.2f / %.2f "
                    "cycles);  late > 7 cycles %zu, lost %zu of %zu\n",
                    route_names[r], f[r].p50, f[r].p99, f[r].max, f[r].p50 / period_us,
                    f[r].p99 / period_us, f[r].max / period_us, f[r].late, f[r].lost, f[r].sent);
        if (r == static_cast<int>(Route::tarvel) && f[r].lost > 0) {
            // Where they went, and whether the programs dropped them or JACK did: a client
            // the server could not run in time misses what its peers wrote in that cycle.
            std::printf("          (%zu lost before tarveltx's frame reached the wire, %zu after; "
                        "%zu of them away from any xrun the probe was told of)\n",
                        f[r].lostBeforeWire, f[r].lostAfterWire, f[r].lostAwayFromXruns);
            for (std::size_t at = 0; at < f[r].dropReports.size();) {
                const std::size_t end = f[r].dropReports.find('\n', at);
                std::printf("          %s\n", f[r].dropReports.substr(at, end - at).c_str());
                at = end == std::string::npos ? end : end + 1;
            }
        }
        if (f[r].mistimed > 0)
            std::printf("          (%zu back but left out: timed wrongly by a probe a cycle late)\n",
                        f[r].mistimed);
        Figure(name + " latency p50", f[r].p50, "us", f[r].received);
        Figure(name + " latency p99", f[r].p99, "us", f[r].received);
        Figure(name + " latency p99", f[r].p99 / period_us, "cycles of 64 frames", f[r].received);
        Figure(name + " latency max", f[r].max, "us", f[r].received);
        Figure(name + ": more than 7 cycles late", static_cast<double>(f[r].late), "messages",
               f[r].sent);
        Figure(name + ": lost", static_cast<double>(f[r].lost), "messages", f[r].sent);
    }
    const RouteFigures& t = f[static_cast<int>(Route::tarvel)];
    for (Route reference : {Route::direct, Route::peer}) {
        const RouteFigures& o = f[static_cast<int>(reference)];
        if (!t.measured || !o.measured || t.p99 <= 0 || t.p50 <= 0)
            continue;
        const char* name = route_names[static_cast<int>(reference)];
        std::printf("  Tarvel / %s: p50 x%.2f, p99 x%.2f\n", name, t.p50 / o.p50, t.p99 / o.p99);
        Figure(run + ": Tarvel / " + name + " latency p50", t.p50 / o.p50, "ratio", t.received);
        Figure(run + ": Tarvel / " + name + " latency p99", t.p99 / o.p99, "ratio", t.received);
    }
    Figure(run + ": JACK xruns", xruns, "xruns", t.measured ? t.sent : 0);
}

// One run on a fresh rig; false when the rig could not be set up.
bool Run(const std::string& run, std::size_t messages, bool stalls,
         std::initializer_list<Route> routes, bool* tarvelLost) {
    LoadRig rig(messages, {.direct = true, .peer = true, .hop = true});
    if (!rig.ready()) {
        std::fprintf(stderr, "routes_bench: %s\n", rig.error().c_str());
        return false;
    }
    rig.PlayOn(routes);
    std::atomic<bool> playing{true};
    std::size_t stalled = 0;
    std::thread staller;
    if (stalls)
        staller = std::thread([&] {
            for (auto next = std::chrono::steady_clock::now() + stall_every; playing;) {
                std::this_thread::sleep_for(10ms);
                if (std::chrono::steady_clock::now() >= next) {
                    rig.StallJack(stall_length);
                    ++stalled;
                    next += stall_every;
                }
            }
        });
    rig.SendMidiAtRandomGaps(messages, mean_gap);
    playing = false;
    if (staller.joinable())
        staller.join();
    rig.WaitForMidi(5s);
    RouteFigures f[route_count];
    for (int r = 0; r < route_count; ++r)
        f[r] = Summarise(rig, static_cast<Route>(r), run);
    if (f[0].measured && f[0].lost > 0)
        f[0].dropReports = rig.DropReports();
    Report(run, f, rig.probe().xruns, stalled);
    if (f[0].measured && f[0].lost > 0)
        *tarvelLost = true;
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    std::size_t messages = 5000;
    std::string csv;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--messages")
            messages = std::strtoul(argv[i + 1], nullptr, 10);
        else if (option == "--csv")
            csv = argv[i + 1];
        else if (option == "--samples")
            samplesDirectory = argv[i + 1];
        else {
            std::fprintf(stderr, "routes_bench: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "routes_bench: run as root (it makes network namespaces)\n");
        return 2;
    }
    if (!LoadRig::PeerInstalled()) {
        std::fprintf(stderr, "routes_bench: qmidinet, the peer gateway, is not installed\n");
        return 2;
    }
    if (!csv.empty() && !OpenFigures(csv)) {
        std::fprintf(stderr, "routes_bench: cannot write %s\n", csv.c_str());
        return 2;
    }
    std::printf("machine: %s; JACK dummy driver 48 kHz, 64 frames, asynchronous; %zu messages "
                "per run at random gaps of 5 ms on average\n",
                MachineDescription().c_str(), messages);
    bool lost = false;
    const bool measured =
        Run("quiet", messages, false, {Route::tarvel, Route::direct, Route::peer, Route::hop},
            &lost) &&
        Run("stalls", messages, true, {Route::tarvel, Route::direct, Route::peer, Route::hop},
            &lost) &&
        Run("peer alone", messages, false, {Route::direct, Route::peer, Route::hop}, &lost);
    CloseFigures();
    return !measured ? 2 : lost ? 1 : 0;
}
