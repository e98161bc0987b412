// The MIDI services over the ALSA sequencer. Every client is a sequencer client of its own
// (one snd_seq_t, non-blocking), every port or endpoint a sequencer port of it. This header
// holds what their files share: the tables, the handle encoding, and the calls one file makes
// into another (registry.cpp: clients, ports and connections; input.cpp:
// the input thread; output.cpp: MIDISend and MIDIReceived; listing.cpp:
// endpoint lists and names).
//
// Threads. Set-up, listing and dispose run on the caller's thread, serialised on `registry`.
// Send and received run on the caller's thread too and touch only their port's encoder and
// event; they hold the port (`users`) meanwhile, and dispose waits for them to let go. A send
// to a new destination lets go of the port and takes `registry` to subscribe to it, which a
// read proc may not do. The follow thread (../follow_thread.h, follow.cpp) subscribes the
// ports the user chose again when they come back, with `registry` held. Input (input ports and virtual
// destinations) is read by one thread of the layer, which polls every client that has an
// input and calls the read procs. That thread works from its own copy of the routes; every
// change to them (an input created, connected or disposed) stops and joins it, changes the
// tables, and starts it again, so it never sees a table being written nor a client being
// closed. Events wait in the kernel meanwhile; none is lost.
//
// Handles: 4 bits of kind, then for our own objects 12 bits of slot and 16 of generation (a
// disposed handle stays invalid), for other applications' ports their sequencer address.
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "alsa.h"
#include "../follow_thread.h"

namespace midi_alsa {

inline constexpr std::size_t max_clients = 16;
inline constexpr std::size_t max_ports = 64;
inline constexpr std::size_t max_connections = 16; // sources connected to one input port
inline constexpr std::size_t max_listed = 256;     // sources or destinations in one listing

inline constexpr OSStatus status_ok = 0;

enum class Kind : std::uint32_t { none = 0, client = 1, port = 2, foreign = 3 };

enum class Role : std::uint8_t {
    output,      // our output port: MIDISend
    input,       // our input port: read proc, connected to sources
    destination, // virtual destination: read proc, others write to it
    source,      // virtual source: MIDIReceived, others read from it
    announcements, // hidden: the sequencer's news of clients and ports, for the follow thread
};

// "client:port" as the sequencer's client and port names make it (at most 63 bytes each).
inline constexpr std::size_t name_bytes = 128;

struct Connection {
    snd_seq_addr_t source;
    void* connRefCon;
};

struct Client {
    bool used = false;
    std::uint16_t generation = 0;
    snd_seq_t* seq = nullptr;
    int id = -1;        // the sequencer's client number
    char name[64] = {}; // as the sequencer keeps it (63 bytes at most)
};

struct Port {
    bool used = false;
    std::uint16_t generation = 0;
    std::size_t client = 0; // slot of its client
    Role role = Role::output;
    int id = -1;
    char name[64] = {};
    MIDIReadProc readProc = nullptr; // input and destination
    void* refCon = nullptr;
    snd_midi_event_t* encoder = nullptr; // output and source
    snd_midi_event_t* decoder = nullptr; // input and destination
    MIDIPacketList* list = nullptr;      // input and destination, input_list_bytes long
    snd_seq_event_t event = {};          // output and source: the event being sent
    Connection connections[max_connections] = {};
    char followed[max_connections][name_bytes] = {}; // input: each source's name, kept
    std::size_t connectionCount = 0;
    MIDIEndpointRef sendingTo = 0; // output, sender's thread: the destination sent to
    bool subscribedByUs = false;   // output: the subscription to lastDest is ours, and sends
                                   // go along it
    snd_seq_addr_t lastDest = {};  // output: where that subscription leads now
    char destName[name_bytes] = {}; // output: its name, kept
};

// What the input thread needs of one input port or destination.
struct Route {
    int client = -1;
    int port = -1;
    MIDIReadProc readProc = nullptr;
    void* refCon = nullptr;
    snd_midi_event_t* decoder = nullptr;
    MIDIPacketList* list = nullptr;
    Connection connections[max_connections] = {};
    std::size_t connectionCount = 0;
};

struct InputThread {
    bool running = false;
    pthread_t thread{};
    int wakeFd = -1; // eventfd: written to stop the thread
    std::atomic<bool> stop{false};
    // Owned by the input thread while it runs; written only while it is stopped.
    Route routes[max_ports];
    std::size_t routeCount = 0;
    snd_seq_t* seqs[max_clients] = {};
    bool afterLoss[max_clients] = {}; // of each: its queue ran over inside a message
    std::size_t seqCount = 0;
    pollfd fds[1 + 4 * max_clients] = {};
    nfds_t fdCount = 0;
};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<MIDIObjectRef>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

struct Listing {
    snd_seq_addr_t ports[max_listed] = {};
    std::size_t count = 0;
};

struct AlsaState {
    Client clients[max_clients];
    Port ports[max_ports];
    // The data paths' hold on each port: its handle while send and received may use it, and
    // how many of those calls are inside it now. Deleting a port clears the handle and waits
    // for the count to fall to zero before anything of the port is freed.
    std::atomic<MIDIObjectRef> liveHandles[max_ports];
    std::atomic<std::uint32_t> users[max_ports];
    InputThread input;
    Listing sources;
    Listing destinations;
    std::atomic<bool> quiet{false};        // library messages hidden (probing)
    bool errorHandlerSet = false;
    std::mutex registry;
    bool announced = false; // a port of ours hears the sequencer's news
};

extern AlsaState alsa;

// --- handles ---------------------------------------------------------------------------

inline constexpr std::uint32_t kind_shift = 28;
inline constexpr std::uint32_t slot_shift = 16;
inline constexpr std::uint32_t slot_mask = 0xfff;
inline constexpr std::uint32_t generation_mask = 0xffff;

inline MIDIObjectRef MakeHandle(Kind kind, std::size_t slot, std::uint16_t generation) {
    return (static_cast<std::uint32_t>(kind) << kind_shift) |
           (static_cast<std::uint32_t>(slot) << slot_shift) | generation;
}

inline MIDIObjectRef MakeForeignHandle(snd_seq_addr_t address) {
    return (static_cast<std::uint32_t>(Kind::foreign) << kind_shift) |
           (static_cast<std::uint32_t>(address.client) << 8) | address.port;
}

inline Kind KindOf(MIDIObjectRef handle) {
    return static_cast<Kind>(handle >> kind_shift);
}

inline std::size_t SlotOf(MIDIObjectRef handle) {
    return (handle >> slot_shift) & slot_mask;
}

inline std::uint16_t NextGeneration(std::uint16_t generation) {
    return static_cast<std::uint16_t>(generation == generation_mask ? 1 : generation + 1);
}

// registry.cpp
// midi_refused for an error of the ALSA library (whose text the caller has printed).
OSStatus StatusOf(int alsaError);
snd_seq_t* OpenSequencer(bool quiet);
Client* ClientOf(MIDIClientRef handle);
Port* PortOf(MIDIObjectRef handle);
bool EndpointAddress(MIDIEndpointRef handle, Role role, snd_seq_addr_t* address);

// Whether the port at this address is there (else midi_refused) and, for another
// application's endpoint, offers all of `caps` (else midi_invalid_object).
OSStatus CheckOffered(snd_seq_t* seq, MIDIEndpointRef endpoint, snd_seq_addr_t address,
                      unsigned int caps);
// The full name of the port at this address as the sequencer shows it now ("client:port");
// false when there is none.
bool FullName(snd_seq_t* seq, snd_seq_addr_t address, std::string* name);
// The same name, of a client and port already looked up.
std::string JoinedName(snd_seq_client_info_t* client, snd_seq_port_info_t* port);
// Makes sure a port of ours hears the sequencer's news of new ports (and the follow thread
// runs), on the client of this slot.
void HearAnnouncements(std::size_t clientSlot);

// input.cpp
void StopInput();
OSStatus StartInput();
// True on the input thread, where read procs run: nothing there may stop it.
extern constinit thread_local bool onInputThread;

// follow.cpp: the follow thread's work.
int FollowConnections(const midi_follow::Token* appeared, std::size_t count, bool everything);
inline midi_follow::Token TokenOf(snd_seq_addr_t address) {
    return static_cast<midi_follow::Token>(address.client) << 8 | address.port;
}

} // namespace midi_alsa
