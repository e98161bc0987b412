// MIDI to the own node ID while discovery requests flood in: a JACK probe plays numbered
// messages through tarveltx and tarvelrx at 1,000 per second, first alone, then while
// requests arrive at 5,000 per second; for each phase the one-way latency, JACK to JACK
// (p50, p99, max), and the messages lost, with how many requests were answered. Everything it
// makes (server, namespaces, programs) goes when it ends.
//
//   discovery_flood [--seconds S] [--requests-per-second R] [--sync]
//       (root; defaults 20, 5000; --sync runs the JACK server with -S -t 500, where a late client
//        makes the cycle late instead of being skipped)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "rig_bench.h"

using namespace std::chrono_literals;

namespace {

constexpr double midi_per_second = 1000;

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
    const std::size_t seconds = NumberOption(argc, argv, "--seconds", 20);
    const std::size_t perSecond = NumberOption(argc, argv, "--requests-per-second", 5000);
    const bool synchronous = HasOption(argc, argv, "--sync");
    const auto started =
        StartRig("discovery_flood", static_cast<std::size_t>(midi_per_second) * (2 * seconds + 2),
                 synchronous);
    if (!started)
        return 2;
    LoadRig& rig = *started;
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
