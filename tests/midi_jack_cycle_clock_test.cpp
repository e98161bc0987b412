// Where a packet plays on JACK: cycles of 64 frames at 48 kHz whose real starts the test
// knows, callbacks that follow them closely, with jitter, late, or after the server stalled.
// JACK's own estimate of the cycle start is no input: after a stall it lags the real cycle by
// tens of milliseconds for seconds, and then runs ahead of it, so nothing is placed by it.
#include "midi/jack/cycle_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace {

using midi_jack::CallbackLine;
using midi_jack::CycleClock;
using midi_jack::DueThisCycle;
using midi_jack::HostTimeOfFrame;
using midi_jack::JackCycleTimes;
using midi_jack::PlaceCycle;

constexpr double rate = 48000;
constexpr jack_nframes_t nframes = 64;
constexpr double frame_ns = 1e9 / rate;
constexpr std::int64_t period_ns = 1'333'333;
// JACK's clock and the host clock differ by an offset; both run at the same speed.
constexpr std::int64_t jack_minus_host_ns = 5'000'000'000;
constexpr std::int64_t first_start_ns = 100'000'000'000; // real start of cycle 0, JACK's clock
constexpr jack_nframes_t first_frame = 4800000;
constexpr int cycles = 80;

struct Scenario {
    const char* name;
    // How long after its real start cycle k's callback begins.
    std::function<std::int64_t(int k)> callbackDelayNs;
    // The server stopped before cycle `stallAt` for `stallNs`: from there on the cycles' real
    // starts lie that much later, while the frames count on.
    int stallAt = cycles;
    std::int64_t stallNs = 0;
};

void PrintTo(const Scenario& scenario, std::ostream* os) {
    *os << scenario.name;
}

std::int64_t RealStart(const Scenario& s, int k) {
    return first_start_ns + static_cast<std::int64_t>(k * nframes * frame_ns) +
           (k >= s.stallAt ? s.stallNs : 0);
}

std::int64_t MaxDelayNs(const Scenario& s) {
    std::int64_t most = 0;
    for (int k = 0; k < cycles; ++k)
        most = std::max(most, s.callbackDelayNs(k));
    return most;
}

// The frame, counted from cycle 0's first, that plays at real time t on JACK's clock; a time
// inside a stall belongs to the first frame after it.
double FrameAt(const Scenario& s, std::int64_t t) {
    const std::int64_t resumed = RealStart(s, s.stallAt);
    if (s.stallNs > 0 && t >= resumed - s.stallNs && t < resumed)
        return s.stallAt * static_cast<double>(nframes);
    const std::int64_t shift = t >= resumed ? s.stallNs : 0;
    return static_cast<double>(t - shift - first_start_ns) / frame_ns;
}

struct Played {
    int cycle;
    jack_nframes_t offset;
    double frame() const { return cycle * static_cast<double>(nframes) + offset; }
};

// Runs the cycles in order as a client's process thread does, and returns where each packet
// plays: it is queued once its stamp has passed, and tried in every cycle from then on.
std::vector<std::optional<Played>> Play(const Scenario& s,
                                        const std::vector<MIDITimeStamp>& stamps) {
    std::vector<std::optional<Played>> played(stamps.size());
    CallbackLine line;
    for (int k = 0; k < cycles; ++k) {
        JackCycleTimes times;
        times.start = first_frame + static_cast<jack_nframes_t>(k) * nframes;
        times.callbackNs = RealStart(s, k) + s.callbackDelayNs(k);
        times.hostNs = times.callbackNs - jack_minus_host_ns;
        const CycleClock clock = PlaceCycle(times, nframes, rate, line);
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            jack_nframes_t offset = 0;
            if (!played[i] && static_cast<std::int64_t>(stamps[i]) <= times.hostNs &&
                DueThisCycle(clock, stamps[i], &offset))
                played[i] = Played{k, offset};
        }
    }
    return played;
}

MIDITimeStamp StampAt(std::int64_t jackNs) {
    return static_cast<MIDITimeStamp>(jackNs - jack_minus_host_ns);
}

class Placement : public testing::TestWithParam<Scenario> {};
class Spacing : public testing::TestWithParam<Scenario> {};

// Packets arriving every 0.1 period from cycle 10 to cycle 60 (across the stall where there is
// one): each plays at the frame its time plus one period falls on, never later; earlier only
// by as much as the callbacks come late.
TEST_P(Placement, PacketPlaysOnePeriodAfterItsTimeNeverLater) {
    const Scenario& s = GetParam();
    std::vector<MIDITimeStamp> stamps;
    for (int tenth = 100; tenth < 600; ++tenth)
        stamps.push_back(StampAt(RealStart(s, tenth / 10) +
                                 static_cast<std::int64_t>(tenth % 10 * 0.1 * period_ns)));
    const auto played = Play(s, stamps);
    const double earliness = static_cast<double>(MaxDelayNs(s)) / frame_ns;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        ASSERT_TRUE(played[i]) << "packet " << i;
        const double ideal =
            FrameAt(s, static_cast<std::int64_t>(stamps[i]) + jack_minus_host_ns + period_ns);
        EXPECT_LE(played[i]->frame(), ideal + 0.51) << "packet " << i << " ideal " << ideal;
        EXPECT_GE(played[i]->frame(), ideal - earliness - 1) << "packet " << i;
    }
}

// Packets stamped 1.1 ms apart (not a whole number of frames or periods) come out exactly that
// far apart in frames, however much the callbacks wander: the cycles are placed on a steady
// line, not on each callback. (A stall moves the timeline: no spacing is kept across it.)
TEST_P(Spacing, SurvivesCallbackJitter) {
    const Scenario& s = GetParam();
    std::vector<MIDITimeStamp> stamps;
    for (int i = 0; i < 40; ++i)
        stamps.push_back(StampAt(RealStart(s, 20) + 1'100'000 * i + 333));
    const auto played = Play(s, stamps);
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        ASSERT_TRUE(played[i] && played[0]);
        EXPECT_NEAR(played[i]->frame() - played[0]->frame(), 1'100'000.0 * i / frame_ns, 1.0)
            << "packet " << i;
    }
}

std::string ScenarioName(const testing::TestParamInfo<Scenario>& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

const Scenario steady{"steady", [](int) { return std::int64_t{30'000}; }};
// Tens of microseconds either way, and every 17th callback 0.9 ms late. (A callback more than
// a period late is an xrun: the driver starts a new timeline.)
const Scenario jittery{"jittery", [](int k) {
                           return k % 17 == 5 ? 900'000 : 20'000 + (k * 7919 % 100) * 1000;
                       }};
// Every 23rd callback nearly a whole period late: the cycle still began in time.
const Scenario lateCallbacks{"one callback in 23 late by most of a period",
                             [](int k) { return k % 23 == 7 ? 1'250'000 : 40'000; }};

INSTANTIATE_TEST_SUITE_P(
    Callbacks, Placement,
    testing::Values(steady, jittery, lateCallbacks,
                    Scenario{"server stopped for 60 ms", [](int) { return std::int64_t{30'000}; },
                             30, 60'000'000},
                    Scenario{"server stopped for 2 ms", [](int) { return std::int64_t{30'000}; },
                             30, 2'000'000}),
    ScenarioName);
INSTANTIATE_TEST_SUITE_P(Callbacks, Spacing, testing::Values(steady, jittery, lateCallbacks),
                         ScenarioName);

// A packet whose time has long passed plays at once; one stamped absurdly far ahead too, so
// that a wrong stamp never holds back the queue behind it.
TEST(Placement, PastAndFarFutureStampsPlayAtTheFirstFrame) {
    CallbackLine line;
    JackCycleTimes times;
    times.start = first_frame;
    times.callbackNs = first_start_ns + 30'000;
    times.hostNs = times.callbackNs - jack_minus_host_ns;
    const CycleClock clock = PlaceCycle(times, nframes, rate, line);
    jack_nframes_t offset = 99;
    EXPECT_TRUE(DueThisCycle(clock, StampAt(first_start_ns - 50'000'000), &offset));
    EXPECT_EQ(offset, 0u);
    offset = 99;
    EXPECT_TRUE(DueThisCycle(clock, StampAt(first_start_ns + 5'000'000'000), &offset));
    EXPECT_EQ(offset, 0u);
}

// The stamps the read callbacks get are placed the same way: frame f of a cycle is stamped at
// its real time, as closely as the callbacks allow, also right after a stall.
TEST(Placement, InputStampsFollowTheRealCycle) {
    const Scenario stalled{"stalled", [](int) { return std::int64_t{30'000}; }, 30, 60'000'000};
    CallbackLine line;
    for (int k = 0; k < 40; ++k) {
        JackCycleTimes times;
        times.start = first_frame + static_cast<jack_nframes_t>(k) * nframes;
        times.callbackNs = RealStart(stalled, k) + 30'000;
        times.hostNs = times.callbackNs - jack_minus_host_ns;
        const CycleClock clock = PlaceCycle(times, nframes, rate, line);
        const std::int64_t real = RealStart(stalled, k) + static_cast<std::int64_t>(32 * frame_ns);
        const auto stamp = static_cast<std::int64_t>(HostTimeOfFrame(clock, 32)) + jack_minus_host_ns;
        EXPECT_GE(stamp, real) << "cycle " << k;
        EXPECT_LE(stamp, real + 30'000) << "cycle " << k;
    }
}

} // namespace
