// Clients, ports and endpoints of the MIDI services over JACK: creating and disposing of
// them, endpoint lists, names and connections. Non-real-time threads only, `registry` held.
#include "internal.h"

#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "../follow_thread.h"
#include "midi_stream.h"

namespace midi_jack {

std::mutex registry;
Client clients[max_clients];
Port ports[max_ports];

namespace {
// libjack's own messages go to standard error, never standard output (which the programs keep
// for one message of their own). While a client is being opened they are held back: a missing
// server makes libjack print several lines, then more at exit, and the caller reports the
// failure in one line of its own.
std::atomic<bool> jackQuiet{false};
} // namespace

void CopyName(char (&to)[name_bytes], const char* from) {
    std::snprintf(to, sizeof to, "%s", from);
}

int Connect(jack_client_t* jack, const char* from, const char* to) {
    const int result = jack_connect(jack, from, to);
    return result == EEXIST ? 0 : result;
}

void QuietJack(bool quiet) {
    jackQuiet.store(quiet, std::memory_order_relaxed);
}

namespace {

constexpr std::size_t max_foreign = 256;
// A ring holds about 8000 three-byte packets, or 80 of the largest frame payload.
constexpr std::size_t ring_bytes = 128 * 1024;
constexpr int open_attempts = 4;

struct Foreign {
    MIDIEndpointRef handle = 0;
    std::uint32_t generation = 0;
    std::uint64_t lastListed = 0; // the listing that last showed it
    char name[name_bytes] = {};
};

struct Snapshot {
    bool taken = false;
    std::vector<MIDIEndpointRef> endpoints;
};

Foreign foreign[max_foreign];
Snapshot sourceList, destinationList;
std::uint64_t listings = 0;

void PrintJackMessage(const char* message) {
    if (!jackQuiet.load(std::memory_order_relaxed))
        std::fprintf(stderr, "JACK: %s\n", message);
}

void RouteJackMessages() {
    static bool routed = false;
    if (!routed) {
        jack_set_error_function(PrintJackMessage);
        jack_set_info_function(PrintJackMessage);
        routed = true;
    }
}

void SleepBriefly() {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// ---- Registry (non-real-time threads, `registry` held) ----

Client* LiveClient(MIDIClientRef ref) {
    if (KindOf(ref) != Kind::client || SlotOf(ref) >= max_clients)
        return nullptr;
    Client& client = clients[SlotOf(ref)];
    return client.handle.load(std::memory_order_relaxed) == ref ? &client : nullptr;
}

Port* LivePort(MIDIObjectRef ref) {
    const Kind kind = KindOf(ref);
    if (!IsInput(kind) && !IsOutput(kind))
        return nullptr;
    if (SlotOf(ref) >= max_ports)
        return nullptr;
    Port& port = ports[SlotOf(ref)];
    return port.handle.load(std::memory_order_relaxed) == ref ? &port : nullptr;
}

Foreign* LiveForeign(MIDIObjectRef ref) {
    const Kind kind = KindOf(ref);
    if (kind != Kind::foreign_source && kind != Kind::foreign_destination)
        return nullptr;
    if (SlotOf(ref) >= max_foreign)
        return nullptr;
    Foreign& entry = foreign[SlotOf(ref)];
    return entry.handle == ref ? &entry : nullptr;
}

// The full JACK name of an endpoint: another client's port, or one of our virtual endpoints
// (our input and output ports are no endpoints).
const char* EndpointName(MIDIEndpointRef ref, bool source) {
    if (Foreign* entry = LiveForeign(ref))
        return (KindOf(ref) == Kind::foreign_source) == source ? entry->name : nullptr;
    if (Port* port = LivePort(ref))
        return port->kind == (source ? Kind::source : Kind::destination) ? port->fullName : nullptr;
    return nullptr;
}

void FreePortBuffers(Port& port) {
    if (port.ring) {
        jack_ringbuffer_free(port.ring);
        port.ring = nullptr;
    }
    if (port.inputList) {
        munlock(port.inputList, input_list_bytes);
        delete[] port.inputList;
        port.inputList = nullptr;
    }
}

// After this no send or received call is inside the port, and none will get in.
void RetirePort(Port& port) {
    port.handle.store(0, std::memory_order_seq_cst);
    while (port.users.load(std::memory_order_seq_cst) != 0)
        SleepBriefly();
}

// After this the client's process callback no longer touches the port. A cycle that had
// begun when the flag went down is waited for; one that begins later sees the flag.
void StopProcessing(Port& port, Client& client) {
    port.processingClient.store(-1, std::memory_order_seq_cst);
    const std::uint64_t cycle = client.cycles.load(std::memory_order_seq_cst);
    if (cycle % 2 == 1)
        while (client.cycles.load(std::memory_order_seq_cst) == cycle)
            SleepBriefly();
}

OSStatus CreatePort(MIDIClientRef clientRef, const char* name, Kind kind, MIDIReadProc readProc,
                    void* refCon, MIDIObjectRef* out) {
    if (!out)
        return midi_bad_argument;
    *out = 0;
    if (!name || (IsInput(kind) && !readProc))
        return midi_bad_argument;
    std::lock_guard<std::mutex> lock(registry);
    Client* client = LiveClient(clientRef);
    if (!client)
        return midi_invalid_object;
    if (!client->jack)
        return midi_refused; // the server has gone away
    Port* port = nullptr;
    for (Port& candidate : ports)
        if (candidate.client < 0 && candidate.handle.load(std::memory_order_relaxed) == 0) {
            port = &candidate;
            break;
        }
    if (!port)
        return midi_no_room;

    if (IsInput(kind)) {
        port->inputList = new (std::nothrow) std::uint8_t[input_list_bytes];
        if (!port->inputList)
            return midi_no_room;
        std::memset(port->inputList, 0, input_list_bytes); // touch every page now
        mlock(port->inputList, input_list_bytes);          // best effort, like the ring's
    } else {
        port->ring = jack_ringbuffer_create(ring_bytes);
        if (!port->ring)
            return midi_no_room;
        std::memset(port->ring->buf, 0, port->ring->size);
        jack_ringbuffer_mlock(port->ring);
    }
    port->kind = kind;
    CopyName(port->shortName, name);
    if (!RegisterPort(*port, *client)) {
        FreePortBuffers(*port);
        return midi_refused;
    }
    port->client = client->slot;
    port->readProc = readProc;
    port->readProcRefCon = refCon;
    port->connRefCon.store(nullptr, std::memory_order_relaxed);
    port->gap = false;
    port->connectedDest.store(0, std::memory_order_relaxed);
    port->destConnected.store(false, std::memory_order_relaxed);
    port->connectedName[0] = '\0';
    port->followedCount = 0;
    ResetMidiStream(port->splitter);
    port->playedOfRecord = 0;
    ++port->generation;
    const MIDIObjectRef ref =
        Encode(kind, port->generation, static_cast<std::size_t>(port - ports));
    port->processingClient.store(client->slot, std::memory_order_seq_cst);
    port->handle.store(ref, std::memory_order_seq_cst);
    *out = ref;
    return 0;
}

bool IsOwnPortName(const char* name) {
    for (const Port& port : ports)
        if (port.jackPort && std::strcmp(port.fullName, name) == 0)
            return true;
    return false;
}

// A stable handle for another client's port: the same name keeps its handle from one listing
// to the next.
MIDIEndpointRef ForeignHandle(const char* name, Kind kind) {
    for (Foreign& entry : foreign)
        if (entry.handle != 0 && KindOf(entry.handle) == kind &&
            std::strcmp(entry.name, name) == 0) {
            entry.lastListed = listings;
            return entry.handle;
        }
    Foreign* slot = nullptr;
    for (Foreign& entry : foreign)
        if (entry.handle == 0) {
            slot = &entry;
            break;
        }
    if (!slot) // full: reuse the entry listed longest ago, unless it is in this listing
        for (Foreign& entry : foreign)
            if (entry.lastListed < listings && (!slot || entry.lastListed < slot->lastListed))
                slot = &entry;
    if (!slot)
        return 0;
    ++slot->generation;
    slot->handle = Encode(kind, slot->generation, static_cast<std::size_t>(slot - foreign));
    slot->lastListed = listings;
    CopyName(slot->name, name);
    return slot->handle;
}

// Other clients' MIDI ports as JACK lists them now.
void TakeSnapshot(Snapshot& snapshot, bool sources) {
    snapshot.taken = true;
    snapshot.endpoints.clear();
    ++listings;
    Client* client = FirstLiveClient();
    if (!client)
        return;
    const char** names = jack_get_ports(client->jack, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        sources ? JackPortIsOutput : JackPortIsInput);
    if (!names)
        return;
    const Kind kind = sources ? Kind::foreign_source : Kind::foreign_destination;
    for (std::size_t i = 0; names[i]; ++i) {
        if (IsOwnPortName(names[i]))
            continue;
        if (const MIDIEndpointRef ref = ForeignHandle(names[i], kind))
            snapshot.endpoints.push_back(ref);
    }
    jack_free(names);
}

ItemCount Count(Snapshot& snapshot, bool sources) {
    std::lock_guard<std::mutex> lock(registry);
    TakeSnapshot(snapshot, sources);
    return static_cast<ItemCount>(snapshot.endpoints.size());
}

MIDIEndpointRef Entry(Snapshot& snapshot, bool sources, ItemCount index) {
    std::lock_guard<std::mutex> lock(registry);
    if (!snapshot.taken)
        TakeSnapshot(snapshot, sources);
    return index < snapshot.endpoints.size() ? snapshot.endpoints[index] : 0;
}

} // namespace

Client* FirstLiveClient() {
    for (Client& client : clients)
        if (client.handle.load(std::memory_order_relaxed) != 0 && client.jack)
            return &client;
    return nullptr;
}

// Connects an output port to the destination that MIDISend names; once per destination. The
// destination is kept even when JACK refuses: the follow thread connects it when a port of
// its name appears, and no send asks the server again meanwhile.
OSStatus ConnectOutput(MIDIPortRef portRef, MIDIEndpointRef dest) {
    std::lock_guard<std::mutex> lock(registry);
    Port* port = LivePort(portRef);
    if (!port || port->kind != Kind::output_port)
        return midi_invalid_object;
    if (port->connectedDest.load(std::memory_order_relaxed) == dest)
        return 0;
    const char* name = EndpointName(dest, false);
    if (!name)
        return midi_invalid_object;
    jack_client_t* jack = clients[port->client].jack;
    if (!jack)
        return midi_refused;
    if (port->destConnected.load(std::memory_order_relaxed))
        jack_disconnect(jack, port->fullName, port->connectedName);
    const bool connected = Connect(jack, port->fullName, name) == 0;
    CopyName(port->connectedName, name);
    port->destConnected.store(connected, std::memory_order_release);
    port->connectedDest.store(dest, std::memory_order_release);
    return connected ? 0 : midi_refused;
}

jack_client_t* OpenClient(Client& client, jack_status_t* status) {
    RouteJackMessages();
    // No server is started for us; a name already taken gets JACK's unique variant of it.
    QuietJack(true);
    // A JACK server starting or stopping on the same machine, even another one, can make one
    // attempt fail as if there were no server: a few attempts before we say so.
    // Opened again after the server went away, a client asks for the name it had first, so
    // that its ports keep their full names, and takes what it gets when that is taken.
    jack_client_t* jack = nullptr;
    if (client.name[0] != '\0') {
        jack = jack_client_open(client.name,
                                static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), status);
        if (!jack && (*status & (JackServerFailed | JackServerError)))
            return nullptr;
    }
    for (int attempt = 0; attempt < open_attempts && !jack; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        jack = jack_client_open(client.requestedName, JackNoStartServer, status);
        if (!(*status & (JackServerFailed | JackServerError)))
            break;
    }
    if (!jack)
        return nullptr;
    CopyName(client.name, jack_get_client_name(jack));
    client.freewheeling.store(false, std::memory_order_relaxed);
    client.serverGone.store(false, std::memory_order_relaxed);
    client.callbacks = CallbackLine{};
    jack_on_shutdown(jack, Shutdown, &client);
    if (jack_set_process_callback(jack, Process, &client) != 0 ||
        jack_set_freewheel_callback(jack, Freewheel, &client) != 0 ||
        jack_set_port_registration_callback(jack, PortRegistered, &client) != 0) {
        jack_client_close(jack);
        return nullptr;
    }
    return jack;
}

bool RegisterPort(Port& port, Client& client) {
    port.jackPort =
        jack_port_register(client.jack, port.shortName, JACK_DEFAULT_MIDI_TYPE,
                           IsInput(port.kind) ? JackPortIsInput : JackPortIsOutput, 0);
    if (!port.jackPort)
        return false;
    CopyName(port.fullName, jack_port_name(port.jackPort));
    return true;
}

OSStatus ClientCreate(const char* name, MIDIClientRef* outClient) {
    if (!outClient)
        return midi_bad_argument;
    *outClient = 0;
    if (!name)
        return midi_bad_argument;
    std::lock_guard<std::mutex> lock(registry);
    Client* client = nullptr;
    for (Client& candidate : clients)
        if (!candidate.jack && candidate.handle.load(std::memory_order_relaxed) == 0) {
            client = &candidate;
            break;
        }
    if (!client)
        return midi_no_room;
    client->slot = static_cast<int>(client - clients);
    CopyName(client->requestedName, name);
    client->name[0] = '\0';
    jack_status_t status{};
    jack_client_t* jack = OpenClient(*client, &status);
    if (!jack) {
        // The process is about to report this and end: libjack's goodbyes stay quiet too.
        if (status & (JackServerFailed | JackServerError))
            return midi_no_system;
        QuietJack(false);
        return midi_refused;
    }
    QuietJack(false);
    client->jack = jack; // before the process callbacks start, which read it
    if (jack_activate(jack) != 0) {
        jack_client_close(jack);
        client->jack = nullptr;
        return midi_refused;
    }
    // The thread that keeps connections, and brings the clients back after the server.
    midi_follow::Start(FollowConnections);
    ++client->generation;
    const MIDIClientRef ref = Encode(Kind::client, client->generation, client->slot);
    client->handle.store(ref, std::memory_order_seq_cst);
    *outClient = ref;
    return 0;
}

OSStatus ClientDispose(MIDIClientRef ref) {
    std::lock_guard<std::mutex> lock(registry);
    Client* client = LiveClient(ref);
    if (!client)
        return midi_invalid_object;
    client->handle.store(0, std::memory_order_seq_cst);
    for (Port& port : ports)
        if (port.client == client->slot) {
            RetirePort(port);
            StopProcessing(port, *client);
        }
    // Deactivating ends the process callbacks before anything they use is freed. A client
    // whose server has gone away is only closed: there is no one to ask.
    if (client->jack) {
        if (!client->serverGone.load(std::memory_order_relaxed))
            jack_deactivate(client->jack);
        jack_client_close(client->jack); // unregisters the client's ports
    }
    for (Port& port : ports)
        if (port.client == client->slot) {
            FreePortBuffers(port);
            port.jackPort = nullptr;
            port.client = -1;
        }
    client->jack = nullptr;
    return 0;
}

OSStatus OutputPortCreate(MIDIClientRef client, const char* name, MIDIPortRef* outPort) {
    return CreatePort(client, name, Kind::output_port, nullptr, nullptr, outPort);
}

OSStatus InputPortCreate(MIDIClientRef client, const char* name, MIDIReadProc readProc,
                         void* refCon, MIDIPortRef* outPort) {
    return CreatePort(client, name, Kind::input_port, readProc, refCon, outPort);
}

OSStatus DestinationCreate(MIDIClientRef client, const char* name, MIDIReadProc readProc,
                           void* refCon, MIDIEndpointRef* outDest) {
    return CreatePort(client, name, Kind::destination, readProc, refCon, outDest);
}

OSStatus SourceCreate(MIDIClientRef client, const char* name, MIDIEndpointRef* outSrc) {
    return CreatePort(client, name, Kind::source, nullptr, nullptr, outSrc);
}

OSStatus EndpointDispose(MIDIEndpointRef ref) {
    std::lock_guard<std::mutex> lock(registry);
    Port* port = LivePort(ref);
    // Virtual endpoints only: a port goes with its client.
    if (!port || (port->kind != Kind::destination && port->kind != Kind::source))
        return midi_invalid_object;
    Client& client = clients[port->client];
    RetirePort(*port);
    const bool reachable = client.jack && port->jackPort && !client.serverGone.load();
    // Disconnected first, so that no one reads the output buffer the process thread stops
    // clearing.
    if (reachable)
        jack_port_disconnect(client.jack, port->jackPort);
    StopProcessing(*port, client);
    if (reachable)
        jack_port_unregister(client.jack, port->jackPort);
    FreePortBuffers(*port);
    port->jackPort = nullptr;
    port->client = -1;
    return 0;
}

ItemCount NumberOfSources() {
    return Count(sourceList, true);
}
ItemCount NumberOfDestinations() {
    return Count(destinationList, false);
}
MIDIEndpointRef Source(ItemCount index) {
    return Entry(sourceList, true, index);
}
MIDIEndpointRef Destination(ItemCount index) {
    return Entry(destinationList, false, index);
}

OSStatus ObjectGetName(MIDIObjectRef ref, std::string* outName) {
    if (!outName)
        return midi_bad_argument;
    std::lock_guard<std::mutex> lock(registry);
    if (Client* client = LiveClient(ref)) {
        *outName = client->name;
        return 0;
    }
    if (Port* port = LivePort(ref)) {
        *outName = port->fullName;
        return 0;
    }
    if (Foreign* entry = LiveForeign(ref)) {
        *outName = entry->name;
        return 0;
    }
    return midi_invalid_object;
}

OSStatus PortConnectSource(MIDIPortRef portRef, MIDIEndpointRef source, void* connRefCon) {
    std::lock_guard<std::mutex> lock(registry);
    Port* port = LivePort(portRef);
    if (!port || port->kind != Kind::input_port)
        return midi_invalid_object;
    const char* name = EndpointName(source, true);
    if (!name)
        return midi_invalid_object;
    jack_client_t* jack = clients[port->client].jack;
    if (!jack || Connect(jack, name, port->fullName) != 0)
        return midi_refused;
    port->connRefCon.store(connRefCon, std::memory_order_relaxed);
    // Kept: when a port of this name appears again, it is connected again.
    bool known = false;
    for (std::size_t i = 0; i < port->followedCount; ++i)
        known = known || std::strcmp(port->followed[i], name) == 0;
    if (!known && port->followedCount < max_followed)
        CopyName(port->followed[port->followedCount++], name);
    return 0;
}

} // namespace midi_jack
