// A real JACK server with the dummy driver for the tests, and a small helper JACK client that
// sends given MIDI bytes and records what it gets.
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr unsigned jack_test_rate = 48000;
inline constexpr unsigned jack_test_period = 64;

struct JackServer {
    pid_t pid = -1;
    std::string name;      // unique to this test run; kept when the server is started again
    std::string log;       // where jackd's output goes
    bool realtime = false; // the server runs its cycles with real-time priority
    // Set before starting: jackd -S -t 500, every client finishes its cycle before the next
    // begins. A late client then makes the cycle late instead of being skipped, so an xrun
    // drops no MIDI inside the server, unless a client is late by more than 10 x 500 ms.
    bool synchronous = false;
    unsigned period = jack_test_period; // frames per cycle, set before starting
};

bool JackdInstalled();

// Starts `jackd [-S -t 500] -n NAME -d dummy -r 48000 -p PERIOD` (NAME: server.name, or a name
// of its own when that is empty; real-time when the machine allows it, else with -r), points
// this process at it (JACK_DEFAULT_SERVER, JACK_NO_AUDIO_RESERVATION), and waits until a client
// can open. jackd dies with the process that started it, even when a test crashes. False, with
// the reason, when it does not answer in time.
bool StartJackServer(JackServer& server, std::string* why);
// Stops the server by its PID and waits for it; harmless when none runs.
void StopJackServer(JackServer& server);

// Where the server was stopped, on the host clock (CLOCK_MONOTONIC, nanoseconds).
struct JackStall {
    std::int64_t stoppedNs = 0;
    std::int64_t resumedNs = 0;
};
// Stops the server's process (SIGSTOP) for the given time and lets it go on (SIGCONT), as a
// host that pauses or a driver that stalls does; its clients keep running.
JackStall StallJackServer(const JackServer& server, std::chrono::milliseconds length);

// The xruns the server has written to its log so far: cycles in which some client did not
// finish in time, or the driver woke late. JACK may drop the MIDI of such a cycle, or hand a
// stale port buffer on a second time.
int XrunsLogged(const JackServer& server);

struct HelperEvent {
    jack_nframes_t frame; // frame time at which it arrived
    std::vector<std::uint8_t> bytes;
};

struct HelperOutgoing {
    jack_nframes_t offset; // frame offset in the cycle that plays it
    std::vector<std::uint8_t> bytes;
};

// Connects the MIDI port of the given direction named text, else the first whose full name
// holds text, to own (ownIsInput) or own to it, waiting at most timeout for such a port to
// appear. True when connected, also when already connected.
bool ConnectMatchingPort(jack_client_t* client, jack_port_t* own, const std::string& text,
                         bool ownIsInput, std::chrono::milliseconds timeout);

// A JACK client with one MIDI output port "out" and one MIDI input port "in".
struct HelperClient {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    jack_ringbuffer_t* toSend = nullptr;   // test thread to process thread
    jack_ringbuffer_t* received = nullptr; // process thread to test thread
    std::atomic<int> floodPerCycle{0};     // note messages written in every cycle
    std::atomic<std::uint64_t> lostIncoming{0};
    std::vector<HelperEvent> got; // test thread: what arrived so far
};

bool StartHelper(HelperClient& helper, const char* name, std::string* why);
void StopHelper(HelperClient& helper);
std::string HelperOutName(const HelperClient& helper);
std::string HelperInName(const HelperClient& helper);
bool HelperConnect(HelperClient& helper, const std::string& from, const std::string& to);
// Plays the messages together in the next cycle, each at its offset (ascending).
bool HelperSend(HelperClient& helper, const std::vector<HelperOutgoing>& messages);
// Waits until at least `count` messages have arrived in all, or the timeout passes; returns
// everything that arrived.
const std::vector<HelperEvent>& HelperWaitFor(HelperClient& helper, std::size_t count,
                                              std::chrono::milliseconds timeout);
// Starts or stops writing `perCycle` note messages in every cycle.
void HelperFlood(HelperClient& helper, int perCycle);
