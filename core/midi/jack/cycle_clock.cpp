// Where a JACK cycle lies on the host clock, and where in it a time-stamped packet plays.
#include "cycle_clock.h"

#include <algorithm>

namespace midi_jack {
namespace {

// A packet stamped further ahead than this is played at once, so that a wrong clock cannot
// hold back the port's queue.
constexpr std::int64_t horizon_ns = 1'000'000'000;

// The earliest line through the recent callbacks, at the cycle of `frame`. A callback more than
// two periods after the one before, or frames that do not follow on, mean a stall or an xrun:
// the timeline may have moved, so the older callbacks are forgotten.
std::int64_t EarliestLine(CallbackLine& line, jack_nframes_t frame, std::int64_t callbackNs,
                          jack_nframes_t nframes, double nsPerFrame) {
    if (line.count > 0) {
        const int last = (line.next + CallbackLine::window - 1) % CallbackLine::window;
        const bool follows = frame - line.frames[last] == nframes &&
                             callbackNs - line.callbackNs[last] <= 2 * nframes * nsPerFrame;
        if (!follows)
            line.count = 0;
    }
    line.frames[line.next] = frame;
    line.callbackNs[line.next] = callbackNs;
    line.next = (line.next + 1) % CallbackLine::window;
    line.count = std::min(line.count + 1, CallbackLine::window);

    std::int64_t earliest = callbackNs;
    for (int back = 1; back <= line.count; ++back) {
        const int i = (line.next + CallbackLine::window - back) % CallbackLine::window;
        const auto since = static_cast<std::int32_t>(frame - line.frames[i]);
        earliest =
            std::min(earliest, line.callbackNs[i] + static_cast<std::int64_t>(since * nsPerFrame));
    }
    return earliest;
}

} // namespace

CycleClock PlaceCycle(const JackCycleTimes& times, jack_nframes_t nframes, double sampleRate,
                      CallbackLine& line) {
    CycleClock clock{};
    clock.nframes = nframes;
    clock.nsPerFrame = 1e9 / sampleRate;
    clock.periodNs = static_cast<std::int64_t>(nframes * clock.nsPerFrame);
    clock.offsetNs = times.callbackNs - times.hostNs;
    clock.startNs = std::max(
        EarliestLine(line, times.start, times.callbackNs, nframes, clock.nsPerFrame),
        times.callbackNs - clock.periodNs);
    return clock;
}

MIDITimeStamp HostTimeOfFrame(const CycleClock& clock, jack_nframes_t offset) {
    const auto jackNs = clock.startNs + static_cast<std::int64_t>(offset * clock.nsPerFrame);
    return static_cast<MIDITimeStamp>(std::max<std::int64_t>(jackNs - clock.offsetNs, 0));
}

bool DueThisCycle(const CycleClock& clock, MIDITimeStamp timeStamp, jack_nframes_t* offset) {
    const std::int64_t due =
        static_cast<std::int64_t>(timeStamp) + clock.offsetNs + clock.periodNs - clock.startNs;
    if (due <= 0 || due > horizon_ns + clock.periodNs) {
        *offset = 0; // late (or absurdly early): at once
        return true;
    }
    const auto frame = static_cast<std::int64_t>(static_cast<double>(due) / clock.nsPerFrame + 0.5);
    if (frame >= clock.nframes)
        return false;
    *offset = static_cast<jack_nframes_t>(frame);
    return true;
}

} // namespace midi_jack
