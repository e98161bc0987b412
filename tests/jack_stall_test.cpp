// A JACK server that stalls for a moment, again and again, while MIDI flows through both
// programs: the latency through them stays what it is, measured message by message against a
// direct JACK connection that carries the same messages at the same time. After a stall JACK's
// own estimate of where its cycles lie lags by tens of milliseconds for seconds; nothing may
// wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "jack_server.h"
#include "load_rig.h"

using namespace std::chrono_literals;

namespace {

constexpr long cycle_frames = jack_test_period;
constexpr auto stall_length = 60ms;
constexpr auto stall_every = 1500ms;
constexpr std::size_t messages = 1600; // about 8 s at 5 ms apart on average

// A message played this close to a stall may have been inside the server or a program when it
// stopped: it waited through the stall, and the frames do not count that time.
constexpr std::int64_t stall_reach_ns = 5'000'000;

bool NearAStall(std::int64_t playedAtNs, const std::vector<JackStall>& stalls) {
    for (const JackStall& s : stalls)
        if (playedAtNs >= s.stoppedNs - stall_reach_ns && playedAtNs <= s.resumedNs + stall_reach_ns)
            return true;
    return false;
}

TEST(JackStall, LatencyThroughBothProgramsStaysWithinThreeCyclesOfADirectConnection) {
    // Synchronous, so that this busy machine's own xruns make cycles late instead of dropping
    // MIDI inside the server, and the programs at real-time priority, as where latency matters:
    // what is lost or late is then the programs' doing.
    LoadRig rig(messages, {.synchronousJack = true, .direct = true, .realtimePrograms = true});
    if (rig.unavailable())
        GTEST_SKIP() << rig.error();
    ASSERT_TRUE(rig.ready()) << rig.error();

    std::atomic<bool> playing{true};
    std::vector<JackStall> stalls;
    std::thread staller([&] {
        for (auto next = std::chrono::steady_clock::now() + stall_every; playing;) {
            std::this_thread::sleep_for(10ms);
            if (std::chrono::steady_clock::now() >= next) {
                stalls.push_back(rig.StallJack(stall_length));
                next += stall_every;
            }
        }
    });
    rig.SendMidiAtRandomGaps(messages, 5ms);
    playing = false;
    staller.join();
    EXPECT_TRUE(rig.WaitForMidi(10s));
    ASSERT_GE(stalls.size(), 3u);

    const ProbeFigures tarvel = rig.probe(Route::tarvel);
    const ProbeFigures direct = rig.probe(Route::direct);
    EXPECT_EQ(tarvel.sent, messages);
    EXPECT_EQ(direct.lost, 0u) << "JACK itself lost MIDI: " << direct.xruns << " xruns";
    EXPECT_EQ(tarvel.lost, 0u) << tarvel.lostBeforeWire << " lost before the wire, "
                               << tarvel.lostAfterWire << " after it";
    EXPECT_EQ(tarvel.duplicated + tarvel.reordered + tarvel.corrupt, 0u);

    const std::vector<long> through = rig.LatencyFrames(Route::tarvel);
    const std::vector<long> straight = rig.LatencyFrames(Route::direct);
    const std::vector<std::int64_t> playedAt = rig.PlayedAtNs();
    std::size_t judged = 0, late = 0;
    long worst = 0;
    for (std::size_t i = 0; i < through.size(); ++i) {
        if (through[i] < 0 || straight[i] < 0 || NearAStall(playedAt[i], stalls))
            continue;
        ++judged;
        const long later = through[i] - straight[i];
        worst = std::max(worst, later);
        if (later > 3 * cycle_frames) {
            ++late;
            ADD_FAILURE() << "message " << i << ": " << through[i] << " frames through both "
                          << "programs, " << straight[i] << " direct";
        }
        if (late > 10)
            break;
    }
    EXPECT_GT(judged, messages * 9 / 10) << "too many messages near the stalls to judge";
    std::printf("%zu stalls of %lld ms; %zu messages judged, at most %.2f cycles later than "
                "direct; %d xruns\n",
                stalls.size(), static_cast<long long>(stall_length.count()), judged,
                static_cast<double>(worst) / cycle_frames, tarvel.xruns);
}

} // namespace
