// MIDI to the own node ID while discovery requests flood in: a JACK probe plays numbered
// messages through tarveltx and tarvelrx at 1,000 per second, first alone, then while
// requests arrive at 5,000 per second; for each phase the one-way latency, JACK to JACK
// (p50, p99, max), and the messages lost, with how many requests were answered. Everything it
// makes (server, namespaces, programs) goes when it ends.
//
//   discovery_flood [--seconds S] [--requests-per-second R] [--sync]
//       (root; defaults 20, 5000; --sync runs the JACK server with -S -t 500, where a late client
//        makes the cycle late instead of being skipped)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "figures.h"
#include "load_rig.h"

using namespace std::chrono_literals;

namespace {

constexpr double midi_per_second = 1000;

void PrintMachine() {
    std::printf("machine: %s; JACK dummy driver 48 kHz, 64 frames\n", MachineDescription().c_str());
}

std::size_t Option(int argc, char* argv[], const char* name, std::size_t fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return static_cast<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10));
    return fallback;
}

// Sends one phase's messages and reports them; the flood, when there is one, runs meanwhile.
void Phase(LoadRig& rig, const char* name, std::size_t seconds) {
    const ProbeFigures before = rig.probe();
    const auto count = static_cast<std::size_t>(midi_per_second * static_cast<double>(seconds));
    rig.SendMidi(count, midi_per_second);
    rig.WaitForMidi(10s);
    const ProbeFigures after = rig.probe();
    const std::vector<double> us = rig.Latencies(before.sent, after.sent);
    const std::vector<double> wall = rig.WallLatencies(before.sent, after.sent);
    std::printf("%-14s MIDI %zu messages at 1,000/s: latency p50 %.0f us, p99 %.0f us, max %.0f "
                "us (cycle to cycle on the wall clock p50 %.0f us, p99 %.0f us, max %.0f us); lost "
                "%llu (%.3f%%, %llu with no JACK xrun near; %llu before the wire, %llu after "
                "it), corrupt %llu; JACK xruns %d\n",
                name, count, Percentile(us, 50), Percentile(us, 99), Percentile(us, 100),
                Percentile(wall, 50), Percentile(wall, 99), Percentile(wall, 100),
                static_cast<unsigned long long>(after.lost - before.lost),
                100.0 * static_cast<double>(after.lost - before.lost) / static_cast<double>(count),
                static_cast<unsigned long long>(after.lostAwayFromXruns - before.lostAwayFromXruns),
                static_cast<unsigned long long>(after.lostBeforeWire - before.lostBeforeWire),
                static_cast<unsigned long long>(after.lostAfterWire - before.lostAfterWire),
                static_cast<unsigned long long>(after.corrupt - before.corrupt),
                after.xruns - before.xruns);
}

} // namespace

int main(int argc, char* argv[]) {
    const std::size_t seconds = Option(argc, argv, "--seconds", 20);
    const std::size_t perSecond = Option(argc, argv, "--requests-per-second", 5000);
    bool synchronous = false;
    for (int i = 1; i < argc; ++i)
        synchronous = synchronous || std::strcmp(argv[i], "--sync") == 0;
    if (geteuid() != 0) {
        std::fprintf(stderr, "discovery_flood: run as root (it makes network namespaces)\n");
        return 2;
    }
    LoadRig rig(static_cast<std::size_t>(midi_per_second) * (2 * seconds + 2), synchronous);
    if (!rig.ready()) {
        std::fprintf(stderr, "discovery_flood: %s\n", rig.error().c_str());
        return 2;
    }
    PrintMachine();
    std::printf("JACK server: %s\n",
                synchronous ? "synchronous (-S -t 500)" : "asynchronous (default)");
    rig.SendMidi(1000, midi_per_second); // warm-up
    rig.WaitForMidi(10s);

    Phase(rig, "no requests:", seconds);
    const std::size_t requests = perSecond * seconds;
    rig.StartDiscoveryFlood(requests, static_cast<double>(perSecond),
                            std::chrono::seconds(seconds + 5));
    Phase(rig, "under flood:", seconds);
    const DiscoveryFigures flood = rig.FinishDiscoveryFlood();
    std::printf("flood: %llu requests at %zu/s, %llu answered with both announce frames, %llu "
                "other frames; both programs %s\n",
                static_cast<unsigned long long>(flood.requests), perSecond,
                static_cast<unsigned long long>(flood.replies / 2),
                static_cast<unsigned long long>(flood.malformed),
                rig.running() ? "still running" : "NOT RUNNING");
    return 0;
}
