// Both programs under load, for the long-run checks and the discovery flood (tests and
// benchmarks): one JACK server, tarveltx in namespace a and tarvelrx in namespace b on a veth
// pair, both on their own virtual endpoints; a JACK probe that plays numbered messages into
// tarveltx and checks them coming out of tarvelrx; a packet socket in a that sends discovery
// requests and counts the announce frames that answer them; a packet socket beside tarvelrx
// that tells where a lost message went missing; the programs' descriptors and resident
// memory from /proc.
//
// The probe can play the same messages by other routes at the same time, each timed on its
// own: straight from its output to its input (a direct JACK connection, what JACK alone
// costs), and through a peer gateway that carries MIDI by UDP multicast between the same
// namespaces (qmidinet, headless, on JACK); and through two JACK clients of its own that
// hand MIDI from one to the other in memory, which can lose only what JACK loses between
// clients.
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
#include "numbered_probe.h"

struct ProcessFigures {
    int descriptors = -1;  // entries of /proc/PID/fd
    long residentKiB = -1; // VmRSS of /proc/PID/status
};

struct DiscoveryFigures {
    std::uint64_t requests = 0;
    std::uint64_t replies = 0;   // announce frames, two per request answered
    std::uint64_t malformed = 0; // frames that arrived and are not one of the two
};

// The ways a message can take from the probe's output back to its input.
enum class Route : int {
    tarvel, // tarveltx's virtual destination, the veth, tarvelrx's virtual source
    direct, // a JACK connection from the probe's output to its input
    peer,   // the peer gateway's input in a, the veth, its output in b
    hop,    // two JACK clients of the rig's own, one reading, one playing (see JackHop)
};
inline constexpr int route_count = 4;

struct RigOptions {
    bool synchronousJack = false; // the server runs with jackd -S -t 500 (see JackServer)
    bool direct = false;          // the direct route as well
    bool peer = false;            // the peer gateway's route as well (needs qmidinet)
    bool hop = false;             // the route through two JACK clients of our own as well
    // Both programs at real-time priority (chrt -f 70), as the README has a studio run them
    // where latency matters, when this machine allows it: then the rest of the machine's work
    // does not delay the receiver's capture.
    bool realtimePrograms = false;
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
    // Waits until every message sent has come back or been overtaken on every route, at most
    // timeout; true when nothing is still on its way.
    bool WaitForMidi(std::chrono::milliseconds timeout);
    ProbeFigures probe(Route route = Route::tarvel) const;
    // Every message's latency on a route in JACK frames, by number; -1 for one not back (or
    // timed wrongly by a probe running a cycle late).
    std::vector<long> LatencyFrames(Route route) const;
    // Every message's time on the host clock (CLOCK_MONOTONIC, ns) when the cycle that played
    // it began.
    std::vector<std::int64_t> PlayedAtNs() const;
    // Stops the JACK server for a moment (see StallJackServer).
    JackStall StallJack(std::chrono::milliseconds length);
    // One-way latency, JACK to JACK in microseconds, of the messages numbered from `from` up
    // to `to` (in sending order, from 0) that have arrived.
    std::vector<double> Latencies(std::uint64_t from = 0, std::uint64_t to = UINT64_MAX) const;
    // The same messages, in microseconds of the wall clock from the start of the cycle that
    // played each to the start of the cycle that got it back: a check on the frames above,
    // which count JACK's cycles and part from the wall when the server runs late.
    std::vector<double> WallLatencies(std::uint64_t from = 0, std::uint64_t to = UINT64_MAX) const;

    // Sends count discovery requests at perSecond, or when perSecond is 0 as fast as they are
    // answered (at most `window` unanswered), counting the replies; gives up after limit.
    // Then collects the replies still on their way, for up to a second.
    DiscoveryFigures AskDiscovery(std::size_t count, double perSecond,
                                  std::chrono::milliseconds limit, std::size_t window = 16);
    // The same, on a thread of its own, while the caller does something else.
    void StartDiscoveryFlood(std::size_t count, double perSecond, std::chrono::milliseconds limit);
    DiscoveryFigures FinishDiscoveryFlood();

    // What each program says it dropped (its SIGUSR1 report): "tarveltx: Dropped since
    // start: ..." and the same for tarvelrx, a line each; a program that does not answer
    // within a second is named as such.
    std::string DropReports();

    ProcessFigures receiver() const;
    ProcessFigures transmitter() const;
    // Whether each program still runs.
    bool running() const;

  private:
    bool StartPeers();
    // The probe's lane for a route; -1 when the rig has no such route.
    int LaneOf(Route route) const;
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
    bool unavailable_ = false;
};
