// Both programs under load, for the long-run checks, the discovery flood and the latency
// comparisons (tests and benchmarks): one JACK server, tarveltx in namespace a and tarvelrx in
// namespace b on a veth pair, both on their own virtual endpoints; a JACK probe that plays
// numbered messages into tarveltx and checks them coming out of tarvelrx; a packet socket in a
// that sends discovery requests and counts the announce frames that answer them; a packet
// socket beside tarvelrx that tells where a lost message went missing; the programs'
// descriptors and resident memory from /proc.
//
// The probe can play the same messages by other routes at the same time, each timed on its
// own: straight from its output to its input (the direct connection, what JACK alone costs),
// and through a peer gateway that carries MIDI by UDP multicast between the same namespaces
// (qmidinet, headless, on JACK).
//
//   LoadRig rig(5000, {.direct = true});  // everything set up, or rig.error() says why not
//   rig.SendMidi(2000, 1000);             // 2,000 messages at 1,000 per second
//   rig.SendMidiAtRandomGaps(2000, 5ms);  // or at random gaps of 5 ms on average
//   JackStall s = rig.StallJack(60ms);    // the server stopped for a moment
//   rig.AskDiscovery(10000, 0);           // 10,000 requests, each sent once the window allows
//   rig.WaitForMidi(5s);
//   ProbeFigures f = rig.probe();         // sent, received, lost, latencies (through Tarvel)
//   ProbeFigures d = rig.probe(Route::direct);
//
// Everything it starts (server, namespaces, programs, clients) is ended by its destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jack_server.h"

struct ProcessFigures {
    int descriptors = -1;  // entries of /proc/PID/fd
    long residentKiB = -1; // VmRSS of /proc/PID/status
};

// The ways a message can take from the probe's output back to its input.
enum class Route : int {
    tarvel, // tarveltx's virtual destination, the veth, tarvelrx's virtual source
    direct, // a JACK connection from the probe's output to its input
    peer,   // the peer gateway's input in a, the veth, its output in b
};
inline constexpr int route_count = 3;

struct RigOptions {
    bool synchronousJack = false; // the server runs with jackd -S -t 500 (see JackServer)
    bool direct = false;          // the direct route as well
    bool peer = false;            // the peer gateway's route as well (needs qmidinet)
};

// What the probe has seen so far on one route. A message that arrives after a later one counts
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
    // Through Tarvel: of the lost (or still on their way), those that never reached
    // tarvelrx's interface (lost between the probe and tarveltx's send) and those that did
    // (lost between tarvelrx's capture and the probe).
    std::uint64_t lostBeforeWire = 0;
    std::uint64_t lostAfterWire = 0;
};

struct DiscoveryFigures {
    std::uint64_t requests = 0;
    std::uint64_t replies = 0;   // announce frames, two per request answered
    std::uint64_t malformed = 0; // frames that arrived and are not one of the two
};

class LoadRig {
  public:
    // maxMessages bounds what the probe can send (and keeps a latency for each).
    explicit LoadRig(std::size_t maxMessages, RigOptions options = {});
    ~LoadRig();
    LoadRig(const LoadRig&) = delete;
    LoadRig& operator=(const LoadRig&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // True when the failure is a missing facility (no jackd, no namespaces, no qmidinet for
    // the peer route): a test skips.
    bool unavailable() const { return unavailable_; }
    static bool PeerInstalled();

    // The routes the messages sent from now on take (by default every route the rig has).
    void PlayOn(std::initializer_list<Route> routes);

    // Plays count messages at perSecond (they go out on JACK's cycles, spread within each);
    // returns when the last has been handed to the probe.
    void SendMidi(std::size_t count, double perSecond);
    // Plays count messages at random frames, the gaps between them drawn evenly from 0 to
    // twice meanGap; returns when the last has been played.
    void SendMidiAtRandomGaps(std::size_t count, std::chrono::microseconds meanGap,
                              unsigned seed = 1);
    // Waits until every message sent has come back or been overtaken on every route it took,
    // at most timeout; true when nothing is still on its way.
    bool WaitForMidi(std::chrono::milliseconds timeout);
    ProbeFigures probe(Route route = Route::tarvel) const;

    // One-way latency, JACK to JACK in microseconds, of the messages numbered from `from` up
    // to `to` (in sending order, from 0) that have arrived through Tarvel.
    std::vector<double> Latencies(std::uint64_t from = 0, std::uint64_t to = UINT64_MAX) const;
    // The same messages, in microseconds of the wall clock from the start of the cycle that
    // played each to the start of the cycle that got it back: a check on the frames above,
    // which count JACK's cycles and part from the wall when the server runs late.
    std::vector<double> WallLatencies(std::uint64_t from = 0, std::uint64_t to = UINT64_MAX) const;
    // Every message's latency on a route in JACK frames, by number; -1 for one that did not
    // take the route or has not arrived.
    std::vector<long> LatencyFrames(Route route) const;
    // Every message's time on the host clock (CLOCK_MONOTONIC, ns) when the cycle that played
    // it began.
    std::vector<std::int64_t> PlayedAtNs() const;

    // Stops the JACK server for a moment (see StallJackServer).
    JackStall StallJack(std::chrono::milliseconds length);

    // Sends count discovery requests at perSecond, or when perSecond is 0 as fast as they are
    // answered (at most `window` unanswered), counting the replies; gives up after limit.
    // Then collects the replies still on their way, for up to a second.
    DiscoveryFigures AskDiscovery(std::size_t count, double perSecond,
                                  std::chrono::milliseconds limit, std::size_t window = 16);
    // The same, on a thread of its own, while the caller does something else.
    void StartDiscoveryFlood(std::size_t count, double perSecond, std::chrono::milliseconds limit);
    DiscoveryFigures FinishDiscoveryFlood();

    ProcessFigures receiver() const;
    ProcessFigures transmitter() const;
    // Whether each program still runs.
    bool running() const;

  private:
    bool StartPeers();
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
    bool unavailable_ = false;
};
