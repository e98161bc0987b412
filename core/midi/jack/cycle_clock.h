// Where a JACK cycle lies on the host clock, and where in it a time-stamped packet plays.
// Arithmetic only: the process callback feeds it what JACK reports, the tests feed it tables.
#pragma once

#include <jack/types.h>

#include <cstdint>

#include "midi.h"

namespace midi_jack {

// What the process callback reads at its start, on JACK's clock in nanoseconds.
struct JackCycleTimes {
    jack_nframes_t start = 0;    // frame time of the cycle's first frame
    std::int64_t callbackNs = 0; // JACK's clock as the callback began
    std::int64_t hostNs = 0;     // the host clock (CLOCK_MONOTONIC) at the same moment
};

// The recent callbacks of one client, kept by its process thread: a cycle began no later than
// any earlier callback plus the frames since, at the nominal rate. The earliest such line is
// as close to the real cycle starts as the least delayed callback, and steady.
struct CallbackLine {
    static constexpr int window = 64; // cycles
    jack_nframes_t frames[window] = {};
    std::int64_t callbackNs[window] = {};
    int count = 0;
    int next = 0;
};

// The cycle's place on both clocks.
struct CycleClock {
    jack_nframes_t nframes; // frames in the cycle
    std::int64_t startNs;   // the cycle's first frame on JACK's clock
    double nsPerFrame;      // at the nominal rate: within a cycle any clock's drift is nothing
    std::int64_t periodNs;  // one period: the added latency
    std::int64_t offsetNs;  // JACK's clock minus the host time
};

// The cycle's start is not taken from JACK's own estimate (jack_get_cycle_times): that comes
// from a filter which, after the server has stalled or the machine paused, lags the real
// cycle by tens of milliseconds for seconds and then overshoots, and a packet placed against
// it would wait that long. The start is the earliest line through the recent callbacks (this
// one included), and never more than a period before this callback (that would be an xrun).
// Neither can lie before the real start, so a packet never plays later than its time plus one
// period. Records this callback in the line.
CycleClock PlaceCycle(const JackCycleTimes& times, jack_nframes_t nframes, double sampleRate,
                      CallbackLine& line);

// The host time of a frame of the cycle.
MIDITimeStamp HostTimeOfFrame(const CycleClock& clock, jack_nframes_t offset);

// Where a packet stamped `timeStamp` plays: one period after its time, at the matching frame
// of this cycle; false when that frame lies in a later cycle. A packet whose time has passed
// plays at the cycle's first frame.
bool DueThisCycle(const CycleClock& clock, MIDITimeStamp timeStamp, jack_nframes_t* offset);

} // namespace midi_jack
