// Long runs, scaled down: discovery requests answered and MIDI carried through both programs
// with their descriptors and resident memory unchanged, and MIDI still carried whole while a
// flood of discovery requests arrives. bench/long_run and bench/discovery_flood make the full
// runs and measure.
#include <cstdio>

#include <gtest/gtest.h>

#include "load_rig.h"

using namespace std::chrono_literals;

namespace {

// Resident memory may still grow a little after the warm-up, as pages are touched for the
// first time (allocator arenas, the capture's ring); a leak per frame or per reply grows
// without bound and shows far beyond this over the run.
constexpr long resident_tolerance_kib = 512;

// The JACK server runs synchronously (jackd -S -t 500): a client that is late makes the cycle late
// instead of being skipped, so an xrun of this busy machine costs time but drops nothing in
// the server. Whatever is lost, repeated or changed is then the programs' doing.
constexpr bool synchronous_jack = true;

void ExpectEveryMessageOnceInOrder(const ProbeFigures& f) {
    EXPECT_EQ(f.lost, 0u) << f.lostBeforeWire << " lost before the wire, " << f.lostAfterWire
                          << " after it, of " << f.sent << "; " << f.xruns << " JACK xruns";
    EXPECT_EQ(f.duplicated, 0u);
    EXPECT_EQ(f.reordered, 0u);
    EXPECT_EQ(f.corrupt, 0u);
    EXPECT_EQ(f.received, f.sent);
}

TEST(LongRun, RequestsAnsweredAndMidiCarriedWithNothingPilingUp) {
    LoadRig rig(40000, {.synchronousJack = synchronous_jack});
    if (rig.unavailable())
        GTEST_SKIP() << rig.error();
    ASSERT_TRUE(rig.ready()) << rig.error();

    // Warm-up: every path once, and the buffers behind them touched.
    EXPECT_EQ(rig.AskDiscovery(1000, 0, 30s).replies, 2000u);
    rig.SendMidi(2000, 10000);
    rig.WaitForMidi(10s);
    const ProcessFigures rxBefore = rig.receiver(), txBefore = rig.transmitter();
    ASSERT_GT(rxBefore.descriptors, 0);
    ASSERT_GT(txBefore.residentKiB, 0);

    const DiscoveryFigures discovery = rig.AskDiscovery(10000, 0, 60s);
    EXPECT_EQ(discovery.requests, 10000u);
    EXPECT_EQ(discovery.replies, 20000u);
    EXPECT_EQ(discovery.malformed, 0u);
    rig.SendMidi(3000, 1000);
    rig.SendMidi(17000, 10000);
    EXPECT_TRUE(rig.WaitForMidi(10s));
    const ProbeFigures midi = rig.probe();
    EXPECT_EQ(midi.sent, 22000u);
    ExpectEveryMessageOnceInOrder(midi);

    ASSERT_TRUE(rig.running());
    const ProcessFigures rxAfter = rig.receiver(), txAfter = rig.transmitter();
    EXPECT_EQ(rxAfter.descriptors, rxBefore.descriptors);
    EXPECT_EQ(txAfter.descriptors, txBefore.descriptors);
    EXPECT_LE(rxAfter.residentKiB, rxBefore.residentKiB + resident_tolerance_kib);
    EXPECT_LE(txAfter.residentKiB, txBefore.residentKiB + resident_tolerance_kib);
    std::printf("tarvelrx: %d descriptors, %ld KiB -> %d, %ld KiB; tarveltx: %d, %ld KiB -> %d, "
                "%ld KiB; %d JACK xruns\n",
                rxBefore.descriptors, rxBefore.residentKiB, rxAfter.descriptors,
                rxAfter.residentKiB, txBefore.descriptors, txBefore.residentKiB,
                txAfter.descriptors, txAfter.residentKiB, midi.xruns);
}

TEST(DiscoveryFlood, MidiArrivesWholeWhileRequestsFlood) {
    LoadRig rig(4000, {.synchronousJack = synchronous_jack});
    if (rig.unavailable())
        GTEST_SKIP() << rig.error();
    ASSERT_TRUE(rig.ready()) << rig.error();

    rig.StartDiscoveryFlood(10000, 5000, 4s); // two seconds of 5,000 requests per second
    rig.SendMidi(2000, 1000);
    const DiscoveryFigures flood = rig.FinishDiscoveryFlood();
    EXPECT_TRUE(rig.WaitForMidi(10s));
    ExpectEveryMessageOnceInOrder(rig.probe());
    EXPECT_EQ(rig.probe().sent, 2000u);
    EXPECT_EQ(flood.requests, 10000u);
    EXPECT_GT(flood.replies, 0u);
    EXPECT_EQ(flood.malformed, 0u);
    EXPECT_TRUE(rig.running());
}

} // namespace
