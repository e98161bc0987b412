// Both programs under load, for the long-run checks and the discovery flood (tests and
// benchmarks): one JACK server, tarveltx in namespace a and tarvelrx in namespace b on a veth
// pair, both on their own virtual endpoints; a JACK probe that plays numbered messages into
// tarveltx and checks them coming out of tarvelrx; a packet socket in a that sends discovery
// requests and counts the announce frames that answer them; a packet socket beside tarvelrx
// that tells where a lost message went missing; the programs' descriptors and resident
// memory from /proc.
//
//   LoadRig rig;                          // everything set up, or rig.error() says why not
//   rig.SendMidi(2000, 1000);             // 2,000 messages at 1,000 per second
//   rig.AskDiscovery(10000, 0);           // 10,000 requests, each sent once the window allows
//   rig.WaitForMidi(5s);
//   ProbeFigures f = rig.probe();         // sent, received, lost, latencies
//
// Everything it starts (server, namespaces, programs, clients) is ended by its destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

class LoadRig {
  public:
    // maxMessages bounds what the probe can send (and keeps a latency for each).
    // synchronousJack: the server runs with jackd -S -t 500 (see JackServer).
    explicit LoadRig(std::size_t maxMessages, bool synchronousJack = false);
    ~LoadRig();
    LoadRig(const LoadRig&) = delete;
    LoadRig& operator=(const LoadRig&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // True when the failure is a missing facility (no jackd, no namespaces): a test skips.
    bool unavailable() const { return unavailable_; }

    // Plays count messages at perSecond (they go out on JACK's cycles, spread within each);
    // returns when the last has been handed to the probe.
    void SendMidi(std::size_t count, double perSecond);
    // Waits until every message sent has come back or been overtaken, at most timeout; true
    // when nothing is still on its way.
    bool WaitForMidi(std::chrono::milliseconds timeout);
    ProbeFigures probe() const;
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

    ProcessFigures receiver() const;
    ProcessFigures transmitter() const;
    // Whether each program still runs.
    bool running() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
    bool unavailable_ = false;
};
