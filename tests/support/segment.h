// Many nodes on one Ethernet segment, for tests and benchmarks: a Linux bridge in a namespace
// of its own and one namespace per node, joined to the bridge by a veth pair whose node end is
// named en0 (so every receiver's discovery replies go out onto the segment); one JACK server;
// tarveltx and tarvelrx programs, each in its node's namespace on its own virtual endpoint; and
// a node with a packet socket that sends frames made by hand and sees every Tarvel frame on
// the segment.
//
//   Segment segment({.transmitTo = {"80:00:00:05", ""}, .receiveAs = {"80:00:00:05", ""}});
//   if (segment.unavailable())
//       GTEST_SKIP() << segment.error();
//   ASSERT_TRUE(segment.ready()) << segment.error();
//   observer.ConnectFrom(segment.receiver(0).port, 5s);   // its virtual source
//   SendFrame(segment.tap(), TransmitFrame(DISCOVERY_NODE, {}));
//
// Everything it starts (programs, namespaces, server) is ended by its destructor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jack_server.h"
#include "running_program.h"

struct SegmentPlan {
    std::vector<std::string> transmitTo;    // a tarveltx for each: its -t node ID, "" for none
    std::vector<std::string> receiveAs;     // a tarvelrx for each: its -r node ID, "" for none
    bool synchronousJack = true;            // jackd -S -t 500 (see JackServer)
    unsigned jackPeriod = jack_test_period; // frames per JACK cycle, at 48 kHz
    std::string receiverProgram;            // another tarvelrx to run; "" for this build's
};

struct SegmentNode {
    std::string ns;       // its namespace; its end of the segment is en0
    std::string nodeText; // the node ID it was given, as the program shows it
    // Full JACK name of its virtual endpoint: a transmitter's destination, a receiver's source.
    // Receivers with the same node ID share their endpoints' names out in no particular order.
    std::string port;
    std::unique_ptr<RunningProgram> program;
};

class Segment {
  public:
    explicit Segment(const SegmentPlan& plan);
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // True when the failure is a missing facility (no jackd, no namespaces): a test skips.
    bool unavailable() const { return unavailable_; }

    std::size_t transmitters() const;
    std::size_t receivers() const;
    const SegmentNode& transmitter(std::size_t i) const;
    const SegmentNode& receiver(std::size_t i) const;
    // A non-blocking packet socket on the segment, in a node of its own: it sends frames, and
    // receives every Tarvel frame the others put on the segment.
    int tap() const;
    // xruns the JACK server has reported in its log so far.
    int XrunsReported() const;
    // Whether every program still runs.
    bool running() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
    bool unavailable_ = false;
};
