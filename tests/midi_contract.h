// The MIDI layer's contract: what it does on either MIDI system, checked through midi.h only.
// The cases are written once (midi_contract_test.cpp); each system gives a small fixture
// (midi_contract_jack.cpp, midi_contract_alsa.cpp) that says how the system is brought up for
// the run and how another application on it plays into our endpoints and listens to them.
// One process runs one system, the one the layer chooses: the ALSA sequencer where
// /dev/snd/seq opens (the VM suite), JACK elsewhere. Only that system's cases are made, so a
// run skips nothing.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi.h"
#include "midi_lists.h"

// Another application on the MIDI system, with an output port "out" and an input port "in",
// as a keyboard, a synthesizer or a patch bay has them. `system` is the fixture's own.
struct ForeignApp {
    std::string name;
    void* system = nullptr;
};

struct AppOptions {
    // A receiver that cannot keep up: over ALSA a kernel input queue of a few cells, read one
    // event a millisecond. JACK has nothing of the kind (every client takes every cycle's
    // buffer whole) and ignores it.
    bool slow = false;
};

// What differs between the MIDI systems; every call may be made from the test's thread.
struct MidiBackend {
    const char* name;
    // Brings the MIDI system up for this process, once; true when it runs.
    bool (*start)(std::string* why);
    void (*stop)();
    // Opens another application; false, with the reason, when it cannot.
    bool (*open)(ForeignApp& app, const AppOptions& options, std::string* why);
    void (*close)(ForeignApp& app);
    // Full names of its ports, as the layer lists them.
    std::string (*outName)(const ForeignApp& app);
    std::string (*inName)(const ForeignApp& app);
    // Connects two ports by full name, as a patch bay does.
    bool (*connect)(ForeignApp& app, const std::string& from, const std::string& to);
    // Plays whole messages, in order, from "out" to whatever it is connected to.
    bool (*play)(ForeignApp& app, const std::vector<Bytes>& messages);
    // Every message that has arrived at "in", whole, in order; waits until there are at
    // least `count` or the time-out passes.
    std::vector<Bytes> (*heard)(ForeignApp& app, std::size_t count,
                                std::chrono::milliseconds timeout);
    // Starts or stops a flood of note messages from "out".
    void (*flood)(ForeignApp& app, bool on);
    // What the application saw besides the messages, for the overload case's report.
    std::string (*note)(ForeignApp& app);
    // How far before the call that made it a read callback's time stamp may lie: JACK stamps
    // an event with its place in the cycle it came in, ALSA with the time it is read.
    MIDITimeStamp stampLeadNs;
    // Numbered messages in the overload burst, enough to be more than the system takes at
    // once (a JACK cycle's buffer holds about 2,700 three-byte events).
    unsigned burstMessages;
    // Every so many of them is a system exclusive message of 600 bytes instead of 3.
    unsigned burstSysexEvery;
};

extern const MidiBackend jack_backend;
extern const MidiBackend alsa_backend;

// The systems to make cases for in this process: the one the layer will choose, when it is
// `only` (or any, for null).
std::vector<const MidiBackend*> BackendsHere(const char* only = nullptr);
std::string BackendName(const ::testing::TestParamInfo<const MidiBackend*>& info);
// Names the system where a case's parameter is printed (a test's listed name, its failures).
void PrintTo(const MidiBackend* backend, std::ostream* out);

// The fixture of every case: the system started, and what the case made undone afterwards.
class MidiLayer : public ::testing::TestWithParam<const MidiBackend*> {
  protected:
    void SetUp() override;
    void TearDown() override;
    const MidiBackend& backend() const { return *GetParam(); }
    MIDIClientRef NewClient(const std::string& name);
    // Opens another application, closed after the case; null (and the case failed) when not.
    ForeignApp* OpenApp(const std::string& name, AppOptions options = {});
    void CloseApp(ForeignApp* app);

    std::vector<MIDIClientRef> clients;
    std::vector<ForeignApp*> apps;
};

// ---- what a read callback gets --------------------------------------------------------

struct Received {
    Bytes bytes;
    MIDITimeStamp time;
    std::thread::id thread;
    void* readProcRefCon;
    void* srcConnRefCon;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Received> packets;
    std::atomic<std::uint64_t> calls{0};
};

// A read callback that keeps every packet; its refCon is a Recorder.
void Record(const MIDIPacketList* list, void* readProcRefCon, void* srcConnRefCon);
// The packets so far, once there are at least `count` or the time-out passed.
std::vector<Received> WaitForPackets(Recorder& recorder, std::size_t count,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The messages so far (packets cut into whole messages), once there are at least `count`.
std::vector<Bytes> WaitForMessages(Recorder& recorder, std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A byte stream cut into whole messages (running status expanded, real-time bytes on their
// own, system exclusive joined across packets), as a receiver on a MIDI cable sees it.
std::vector<Bytes> MessagesOf(const std::vector<Bytes>& packets);

// ---- numbered messages, for order and wholeness -----------------------------------------

// A controller message carrying n (up to 2^18 - 1): b0 | n bits 14-17, bits 7-13, bits 0-6.
Bytes Numbered(unsigned n);
// A system exclusive message of `bytes` bytes carrying n, its data made from n throughout:
// any two joined never pass for one.
Bytes NumberedSysex(unsigned n, std::size_t bytes);
// The number of a message made by one of the two, whole; -1 for anything else.
long NumberOf(const Bytes& message);

// How a stream of numbered messages arrived, against what was sent (sent[n] is message n).
struct Delivery {
    std::vector<unsigned> numbers; // of the messages that arrived whole, in arrival order
    std::vector<std::string> faults; // joined, cut, foreign, repeated or out of order
};
Delivery Judge(const std::vector<Bytes>& heard, const std::vector<Bytes>& sent);

// ---- endpoints -------------------------------------------------------------------------

std::string NameOf(MIDIObjectRef object);
std::vector<std::string> SourceNames();
std::vector<std::string> DestinationNames();
// The listed endpoint of that full name; 0 when none is listed.
MIDIEndpointRef FindSource(const std::string& name);
MIDIEndpointRef FindDestination(const std::string& name);

// Polls `done` every millisecond until it holds or the time-out passes; its last answer.
template <typename Done> bool WaitUntil(Done&& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The layer's drop counts now, and the change since `before`.
MIDIDropCounts DropCounts();
MIDIDropCounts DropsSince(const MIDIDropCounts& before);
std::string Describe(const MIDIDropCounts& counts);
