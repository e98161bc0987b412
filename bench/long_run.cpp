// The long run through both programs, in full: discovery requests answered, then MIDI carried
// from a JACK probe through tarveltx and tarvelrx at 1,000 messages per second, with the
// descriptors and resident memory of both programs read from /proc after a warm-up, every
// minute, and at the end. Everything it makes (server, namespaces, programs) goes when it
// ends. Exit status 0 when every request was answered, no message was lost and neither
// program grew. A lost message is placed by a packet socket beside tarvelrx: before the wire
// (JACK to tarveltx, or tarveltx) or after it (tarvelrx, or JACK to the probe).
//
//   long_run [--requests N] [--messages N] [--rate PER-SECOND] [--sync]
//       (root; defaults 100000, 1000000, 1000; --sync runs the JACK server with -S -t 500, where a
//        late client makes the cycle late instead of being skipped)

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "rig_bench.h"

using namespace std::chrono_literals;

namespace {

// As in the test: first touches of pages after the warm-up, not growth per frame.
constexpr long resident_tolerance_kib = 512;

void PrintPrograms(const char* when, const LoadRig& rig) {
    const ProcessFigures rx = rig.receiver(), tx = rig.transmitter();
    const ProbeFigures m = rig.probe();
    std::printf(
        "%-9s tarvelrx %d descriptors %ld KiB; tarveltx %d descriptors %ld KiB; MIDI sent "
        "%llu received %llu lost %llu (%llu before the wire, %llu after); JACK xruns "
        "%d\n",
        when, rx.descriptors, rx.residentKiB, tx.descriptors, tx.residentKiB,
        static_cast<unsigned long long>(m.sent), static_cast<unsigned long long>(m.received),
        static_cast<unsigned long long>(m.lost), static_cast<unsigned long long>(m.lostBeforeWire),
        static_cast<unsigned long long>(m.lostAfterWire), m.xruns);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[]) {
    const std::size_t requests = NumberOption(argc, argv, "--requests", 100000);
    const std::size_t messages = NumberOption(argc, argv, "--messages", 1000000);
    const double rate = static_cast<double>(NumberOption(argc, argv, "--rate", 1000));
    const bool synchronous = HasOption(argc, argv, "--sync");
    constexpr std::size_t warmup_messages = 2000;
    const auto started = StartRig("long_run", messages + warmup_messages, synchronous);
    if (!started)
        return 2;
    LoadRig& rig = *started;

    rig.AskDiscovery(1000, 0, 60s);
    rig.SendMidi(warmup_messages, rate);
    rig.WaitForMidi(10s);
    const ProbeFigures warm = rig.probe();
    const ProcessFigures rxBefore = rig.receiver(), txBefore = rig.transmitter();
    PrintPrograms("warm:", rig);

    const auto askStart = std::chrono::steady_clock::now();
    const DiscoveryFigures asked = rig.AskDiscovery(requests, 0, std::chrono::hours(1));
    const std::chrono::duration<double> askTime = std::chrono::steady_clock::now() - askStart;
    std::printf("discovery: %llu requests, %llu answered with both announce frames, %llu other "
                "frames, in %.1f s\n",
                static_cast<unsigned long long>(asked.requests),
                static_cast<unsigned long long>(asked.replies / 2),
                static_cast<unsigned long long>(asked.malformed), askTime.count());
    PrintPrograms("asked:", rig);

    // A minute at a time, so that the figures show on the way; the rate runs on unbroken.
    const auto perMinute = static_cast<std::size_t>(rate * 60);
    for (std::size_t done = 0; done < messages;) {
        const std::size_t chunk = std::min(perMinute, messages - done);
        rig.SendMidi(chunk, rate);
        done += chunk;
        PrintPrograms("minute:", rig);
    }
    rig.WaitForMidi(10s);
    PrintPrograms("end:", rig);

    const ProbeFigures end = rig.probe();
    const ProcessFigures rxAfter = rig.receiver(), txAfter = rig.transmitter();
    const std::uint64_t lost = end.lost - warm.lost;
    std::printf("MIDI: %llu messages at %.0f per second, %llu lost (%llu with no JACK xrun near; "
                "%llu before the wire, %llu after it), %llu corrupt, %llu reordered, %llu "
                "repeated; JACK xruns %d\n",
                static_cast<unsigned long long>(end.sent - warm.sent), rate,
                static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(end.lostAwayFromXruns - warm.lostAwayFromXruns),
                static_cast<unsigned long long>(end.lostBeforeWire - warm.lostBeforeWire),
                static_cast<unsigned long long>(end.lostAfterWire - warm.lostAfterWire),
                static_cast<unsigned long long>(end.corrupt),
                static_cast<unsigned long long>(end.reordered),
                static_cast<unsigned long long>(end.duplicated), end.xruns - warm.xruns);
    const std::vector<double> us = rig.Latencies(warm.sent, end.sent);
    const std::vector<double> wall = rig.WallLatencies(warm.sent, end.sent);
    std::printf("latency, JACK to JACK: p50 %.0f us, p99 %.0f us, max %.0f us in JACK's frames; "
                "cycle to cycle on the wall clock p50 %.0f us, p99 %.0f us, max %.0f us\n",
                Percentile(us, 50), Percentile(us, 99), Percentile(us, 100), Percentile(wall, 50),
                Percentile(wall, 99), Percentile(wall, 100));
    std::printf("tarvelrx: descriptors %d -> %d, resident %ld -> %ld KiB\n", rxBefore.descriptors,
                rxAfter.descriptors, rxBefore.residentKiB, rxAfter.residentKiB);
    std::printf("tarveltx: descriptors %d -> %d, resident %ld -> %ld KiB\n", txBefore.descriptors,
                txAfter.descriptors, txBefore.residentKiB, txAfter.residentKiB);
    const bool unchanged = rxAfter.descriptors == rxBefore.descriptors &&
                           txAfter.descriptors == txBefore.descriptors &&
                           rxAfter.residentKiB <= rxBefore.residentKiB + resident_tolerance_kib &&
                           txAfter.residentKiB <= txBefore.residentKiB + resident_tolerance_kib;
    const bool ok = rig.running() && asked.replies == 2 * asked.requests &&
                    asked.requests == requests && lost == 0 && end.corrupt == 0 && unchanged;
    if (!ok && lost > 0 && end.lostAwayFromXruns == warm.lostAwayFromXruns)
        std::printf("every loss came with a JACK xrun: the machine, not the programs\n");
    std::printf("%s\n", ok ? "long run: passed" : "long run: FAILED");
    return ok ? 0 : 1;
}
