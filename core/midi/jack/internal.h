// The MIDI services over JACK: clients and ports as JACK clients and MIDI ports, the process
// callback that hands input to the read callbacks and plays queued output, endpoint lists.
// This header holds what their files share: the handle encoding, the tables of clients and
// ports, the record a port's ring holds, and the calls one file makes into another
// (process.cpp: the process callback; registry.cpp: clients, ports,
// endpoint lists and connections; send.cpp: MIDISend and MIDIReceived).
//
// Threads and hand-offs:
// - Any non-real-time thread creates and disposes of clients and ports, lists endpoints and
//   connects them. These calls serialise on `registry` and are the only ones that allocate.
// - MIDISend and MIDIReceived run on the caller's thread, one producer thread per port: each
//   packet becomes one record in the port's jack_ringbuffer, put in with a single commit.
// - Each JACK client's process thread reads the records of its own output ports and plays
//   them, and turns each cycle's input events into packet lists for the read callbacks.
// - A handle names a slot and its generation, so a disposed handle stays invalid. Callers of
//   send and received hold a slot's `users` count while they use it; dispose clears the handle
//   and waits for that count to fall to zero, and waits for the process callback to leave
//   the port alone, before anything is freed.
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "../follow_thread.h"
#include "jack.h"
#include "cycle_clock.h"
#include "midi_stream.h"

namespace midi_jack {

inline constexpr std::size_t max_clients = 8;
inline constexpr std::size_t max_ports = 64;
// A cycle's input, one packet per event; a JACK MIDI buffer is at most 32 KiB, and a cycle
// that does not fit is delivered in several calls.
inline constexpr std::size_t input_list_bytes = 64 * 1024;
inline constexpr std::size_t name_bytes = 384; // JACK's full port names are at most 320 bytes

enum class Kind : std::uint32_t {
    client = 1,
    input_port,          // the program's own input port: JACK input, read callback
    output_port,         // the program's own output port: JACK output, MIDISend
    destination,         // virtual destination: JACK input, read callback
    source,              // virtual source: JACK output, MIDIReceived
    foreign_source,      // another client's MIDI output port
    foreign_destination, // another client's MIDI input port
};

inline MIDIObjectRef Encode(Kind kind, std::uint32_t generation, std::size_t slot) {
    return static_cast<std::uint32_t>(kind) << 28 | (generation & 0xfff) << 16 |
           static_cast<std::uint32_t>(slot);
}
inline Kind KindOf(MIDIObjectRef ref) {
    return static_cast<Kind>(ref >> 28);
}
inline std::size_t SlotOf(MIDIObjectRef ref) {
    return ref & 0xffff;
}

inline bool IsInput(Kind kind) {
    return kind == Kind::input_port || kind == Kind::destination;
}
inline bool IsOutput(Kind kind) {
    return kind == Kind::output_port || kind == Kind::source;
}

inline constexpr std::size_t max_followed = 4; // sources followed by one input port

struct Client {
    std::atomic<MIDIClientRef> handle{0};
    jack_client_t* jack = nullptr; // registry (null while the server is gone); the process
                                   // thread gets the Client itself
    char requestedName[name_bytes] = {}; // registry: asked for again when the server is back
    char name[name_bytes] = {};          // registry: the name JACK gave
    std::uint32_t generation = 0;
    int slot = -1;
    std::atomic<std::uint64_t> cycles{0}; // odd while the process callback runs
    std::atomic<bool> freewheeling{false};
    std::atomic<bool> serverGone{false}; // set by JACK's shutdown notice
    CallbackLine callbacks; // process thread: where its cycles lie on the clock
};

// One record in a port's ring: this header, then `length` bytes.
struct RecordHeader {
    MIDITimeStamp timeStamp;
    std::uint16_t length;
    std::uint8_t afterDrop; // 1: packets were dropped just before this one
    std::uint8_t unused[5];
};
static_assert(sizeof(RecordHeader) == 16);

struct Port {
    std::atomic<MIDIObjectRef> handle{0};          // 0 while free or being disposed
    std::atomic<std::uint32_t> users{0};           // send and received calls inside the port
    std::atomic<int> processingClient{-1};         // client slot whose process thread uses the port
    Kind kind = Kind::input_port;                  // registry
    int client = -1;                               // registry
    std::uint32_t generation = 0;                  // registry
    jack_port_t* jackPort = nullptr;               // registry (null while the server is gone)
    char shortName[name_bytes] = {};               // registry: as created
    char fullName[name_bytes] = {};                // registry: "client:port"
    MIDIReadProc readProc = nullptr;               // input kinds
    void* readProcRefCon = nullptr;                // input kinds
    std::atomic<void*> connRefCon{nullptr};        // input port: of the last source connected
    std::uint8_t* inputList = nullptr;             // input kinds: process thread
    jack_ringbuffer_t* ring = nullptr;             // output kinds: producer to process thread
    bool gap = false;                              // output kinds: producer
    std::atomic<MIDIEndpointRef> connectedDest{0}; // output port: the destination sent to
    std::atomic<bool> destConnected{false};        // output port: and JACK connected it
    char connectedName[name_bytes] = {};           // output port, registry: its name, kept
    char followed[max_followed][name_bytes] = {};  // input port, registry: sources kept
    std::size_t followedCount = 0;                 // connected
    MidiStreamSplitter splitter;                   // output kinds: process thread
    std::size_t playedOfRecord = 0;                // output kinds, process thread: bytes of
                                                   // the first record played in earlier cycles
};

extern std::mutex registry;
extern Client clients[max_clients];
extern Port ports[max_ports];

static_assert(std::atomic<MIDIObjectRef>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);

// process.cpp
extern constinit thread_local bool onProcessThread;
int Process(jack_nframes_t nframes, void* arg);
void Freewheel(int starting, void* arg);
void Shutdown(void* arg);

// registry.cpp
// The first client that is open and has a JACK client (null while the server is gone).
Client* FirstLiveClient();
OSStatus ConnectOutput(MIDIPortRef portRef, MIDIEndpointRef dest);
void CopyName(char (&to)[name_bytes], const char* from);
// jack_connect, with an existing connection counted as made.
int Connect(jack_client_t* jack, const char* from, const char* to);
// Opens the JACK client of the slot under its requested name, with our callbacks, not yet
// active; libjack's messages are held back meanwhile. Null when no server answers.
jack_client_t* OpenClient(Client& client, jack_status_t* status);
// Registers the port with its client's JACK client; false when JACK refuses.
bool RegisterPort(Port& port, Client& client);
// libjack's messages held back (true) or printed again.
void QuietJack(bool quiet);

// follow.cpp: the follow thread's work (see ../follow_thread.h), and JACK's notices
// that wake it.
int FollowConnections(const midi_follow::Token* appeared, std::size_t count, bool everything);
void PortRegistered(jack_port_id_t port, int registered, void* arg);

} // namespace midi_jack
