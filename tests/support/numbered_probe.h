// A JACK client that plays numbered messages through MIDI paths and checks them coming back:
// each lane is an output port "out<k>" that feeds a path (a tarveltx's virtual destination,
// say) and an input port "in<k>" at its far end (the tarvelrx's virtual source). The messages
// are system exclusive, f0 7d, 21 bits of sequence, f7, numbered per lane; the probe counts
// what arrives, is lost, repeated, reordered or changed, and keeps each one's latency. Lanes
// that play together play message n in the same cycle at the same frame, so their latencies
// compare message by message. A lane may also lead from the probe's own output to its own
// input (a direct JACK connection): the probe reads its inputs before it plays, so such a lane
// takes one period, the least a message costs when the reader runs before the writer.
//
//   NumberedProbe probe("probe", 2, 10000);  // two lanes, up to 10,000 messages each
//   probe.ConnectLane(0, txPort, rxPort, 5s);
//   probe.WaitUntilCarrying(10s);            // every lane carries MIDI end to end
//   probe.SendMidi(2000, 1000);              // 2,000 messages on every lane at 1,000 per second
//   probe.SendMidiAtRandomGaps(2000, 5ms);   // or at random frames, 5 ms apart on average
//   probe.WaitForMidi(5s);
//   ProbeFigures f = probe.Figures(0);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the probe has seen on a lane so far. A message that arrives after a later one counts
// as reordered; one that never arrives, or is overtaken for good, as lost.
struct ProbeFigures {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::uint64_t reordered = 0;
    std::uint64_t duplicated = 0; // arrived again, as a cycle repeated after a JACK xrun may
    std::uint64_t corrupt = 0;    // arrived, but not one of the probe's messages whole
    int xruns = 0;                // reported by the JACK server while the probe ran
    // Of the lost, those in gaps with no xrun the probe was told of within about 8 ms. JACK
    // tells each client of some xruns only, so this is a pointer, not a proof.
    std::uint64_t lostAwayFromXruns = 0;
    // Of the lost (or still on their way), those that never reached the receiver's interface
    // and those that did; left 0 by the probe, filled in by a rig that watches the wire.
    std::uint64_t lostBeforeWire = 0;
    std::uint64_t lostAfterWire = 0;
};

class NumberedProbe {
  public:
    // On the default JACK server (JACK_DEFAULT_SERVER); capacity bounds the messages per lane
    // (and keeps a latency for each).
    NumberedProbe(const std::string& clientName, std::size_t lanes, std::size_t capacity);
    ~NumberedProbe();
    NumberedProbe(const NumberedProbe&) = delete;
    NumberedProbe& operator=(const NumberedProbe&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t lanes() const;

    // Connects the lane's output to the input port named to, and the output port named from
    // to its input (a name, or else text the port's full name contains), waiting for each to
    // appear at most timeout.
    bool ConnectLane(std::size_t lane, const std::string& to, const std::string& from,
                     std::chrono::milliseconds timeout);
    // Plays a message of its own on every lane until it has come back on each, at most
    // timeout; then forgets the xruns so far.
    bool WaitUntilCarrying(std::chrono::milliseconds timeout);

    // The lanes that play the messages sent from now on (by default all).
    void PlayOn(const std::vector<std::size_t>& lanes);
    // Plays count messages on every lane at perSecond each (they go out on JACK's cycles,
    // spread within each); returns when the last has been played.
    void SendMidi(std::size_t count, double perSecond);
    // Plays count messages on every playing lane at random frames, the gaps between them
    // drawn evenly from 0 to twice meanGap; returns when the last has been played.
    void SendMidiAtRandomGaps(std::size_t count, std::chrono::microseconds meanGap,
                              unsigned seed = 1);
    // Waits until every message sent on every lane has come back or been overtaken, at most
    // timeout; true when nothing is still on its way.
    bool WaitForMidi(std::chrono::milliseconds timeout);

    ProbeFigures Figures(std::size_t lane) const;
    // xruns the probe was told of since WaitUntilCarrying.
    int xruns() const;
    // Whether the lane's message with this sequence number has come back.
    bool Arrived(std::size_t lane, std::uint64_t sequence) const;
    // One-way latency, JACK to JACK in microseconds, of the lane's messages numbered from
    // `from` up to `to` (in sending order, from 0) that have arrived.
    std::vector<double> Latencies(std::size_t lane, std::uint64_t from = 0,
                                  std::uint64_t to = UINT64_MAX) const;
    // The same messages, in microseconds of the wall clock from the start of the cycle that
    // played each to the start of the cycle that got it back: a check on the frames above,
    // which count JACK's cycles and part from the wall when the server runs late.
    std::vector<double> WallLatencies(std::size_t lane, std::uint64_t from = 0,
                                      std::uint64_t to = UINT64_MAX) const;
    // Every message's latency on the lane in frames, by number; -1 for one not back (yet), or
    // timed wrongly: back in a cycle labelled before the one that played it, as happens when
    // the probe runs so late that it reads the next cycle's frame time.
    std::vector<long> LatencyFrames(std::size_t lane) const;
    // Every message's time on the host clock (CLOCK_MONOTONIC, ns) when the cycle that played
    // it began.
    std::vector<std::int64_t> PlayedAtNs(std::size_t lane) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
};
