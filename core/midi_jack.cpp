// The MIDI services over JACK: clients and ports as JACK clients and MIDI ports, the process
// callback that hands input to the read callbacks and plays queued output, endpoint lists.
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
#include "midi_jack.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "midi_stream.h"

namespace midi_jack {
namespace {

constexpr std::size_t max_clients = 8;
constexpr std::size_t max_ports = 64;
constexpr std::size_t max_foreign = 256;
// A ring holds about 8000 three-byte packets, or 80 of the largest frame payload.
constexpr std::size_t ring_bytes = 128 * 1024;
// A cycle's input, one packet per event; a JACK MIDI buffer is at most 32 KiB, and a cycle
// that does not fit is delivered in several calls.
constexpr std::size_t input_list_bytes = 64 * 1024;
constexpr std::size_t name_bytes = 384; // JACK's full port names are at most 320 bytes
// A packet stamped further ahead than this is played at once, so that a wrong clock cannot
// hold back the port's queue.
constexpr std::int64_t horizon_ns = 1'000'000'000;

enum class Kind : std::uint32_t {
    client = 1,
    input_port,          // the program's own input port: JACK input, read callback
    output_port,         // the program's own output port: JACK output, MIDISend
    destination,         // virtual destination: JACK input, read callback
    source,              // virtual source: JACK output, MIDIReceived
    foreign_source,      // another client's MIDI output port
    foreign_destination, // another client's MIDI input port
};

MIDIObjectRef Encode(Kind kind, std::uint32_t generation, std::size_t slot) {
    return static_cast<std::uint32_t>(kind) << 28 | (generation & 0xfff) << 16 |
           static_cast<std::uint32_t>(slot);
}
Kind KindOf(MIDIObjectRef ref) {
    return static_cast<Kind>(ref >> 28);
}
std::size_t SlotOf(MIDIObjectRef ref) {
    return ref & 0xffff;
}

bool IsInput(Kind kind) {
    return kind == Kind::input_port || kind == Kind::destination;
}
bool IsOutput(Kind kind) {
    return kind == Kind::output_port || kind == Kind::source;
}

struct Client {
    std::atomic<MIDIClientRef> handle{0};
    jack_client_t* jack = nullptr; // registry; the process thread gets the Client itself
    std::uint32_t generation = 0;
    int slot = -1;
    std::atomic<std::uint64_t> cycles{0}; // odd while the process callback runs
    std::atomic<bool> freewheeling{false};
    std::atomic<bool> serverGone{false};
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
    jack_port_t* jackPort = nullptr;               // registry
    char fullName[name_bytes] = {};                // registry: "client:port"
    MIDIReadProc readProc = nullptr;               // input kinds
    void* readProcRefCon = nullptr;                // input kinds
    std::atomic<void*> connRefCon{nullptr};        // input port: of the last source connected
    std::uint8_t* inputList = nullptr;             // input kinds: process thread
    jack_ringbuffer_t* ring = nullptr;             // output kinds: producer to process thread
    bool gap = false;                              // output kinds: producer
    std::atomic<MIDIEndpointRef> connectedDest{0}; // output port: producer
    char connectedName[name_bytes] = {};           // output port: registry
    MidiStreamSplitter splitter;                   // output kinds: process thread
    std::atomic<std::uint64_t> queueDrops{0};
    std::atomic<std::uint64_t> eventWriteFailures{0};
    std::atomic<std::uint64_t> inputDrops{0};
};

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

std::mutex registry;
Client clients[max_clients];
Port ports[max_ports];
Foreign foreign[max_foreign];
Snapshot sourceList, destinationList;
std::uint64_t listings = 0;

static_assert(std::atomic<MIDIObjectRef>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);

// libjack's own messages go to standard error, never standard output (which the programs keep
// for one message of their own). While a client is being opened they are held back: a missing
// server makes libjack print several lines, then more at exit, and the caller reports the
// failure in one line of its own.
std::atomic<bool> jackQuiet{false};

void PrintJackMessage(const char* message) {
    if (!jackQuiet.load(std::memory_order_relaxed))
        std::fprintf(stderr, "JACK: %s\n", message);
}

std::int64_t MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void SleepBriefly() {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// ---- Process thread ----

// The cycle's place on both clocks. JACK's clock is CLOCK_MONOTONIC_RAW, the host time is
// CLOCK_MONOTONIC; their offset is read once per cycle.
struct CycleClock {
    jack_nframes_t start;   // frame time of the cycle's first frame
    jack_nframes_t nframes; // frames in the cycle
    std::int64_t startNs;   // the cycle's first frame on JACK's clock
    double nsPerFrame;      // as JACK's clock filter measures it this cycle
    std::int64_t periodNs;  // one period at the nominal rate: the added latency
    std::int64_t offsetNs;  // JACK's clock minus the host time
};

CycleClock ReadCycleClock(jack_client_t* jack, jack_nframes_t nframes) {
    CycleClock clock{};
    clock.nframes = nframes;
    const double rate = jack_get_sample_rate(jack);
    clock.periodNs = static_cast<std::int64_t>(nframes * 1e9 / rate);
    jack_time_t startUs = 0, nextUs = 0;
    float periodUs = 0;
    if (jack_get_cycle_times(jack, &clock.start, &startUs, &nextUs, &periodUs) != 0 ||
        nextUs <= startUs) {
        clock.start = jack_last_frame_time(jack);
        startUs = jack_frames_to_time(jack, clock.start);
        nextUs = startUs + static_cast<jack_time_t>(clock.periodNs / 1000);
    }
    clock.startNs = static_cast<std::int64_t>(startUs) * 1000;
    clock.nsPerFrame = static_cast<double>(nextUs - startUs) * 1000.0 / nframes;
    const std::int64_t jackNow = static_cast<std::int64_t>(jack_get_time()) * 1000;
    clock.offsetNs = jackNow - MonotonicNs();
    return clock;
}

MIDITimeStamp HostTimeOfFrame(const CycleClock& clock, jack_nframes_t offset) {
    const auto jackNs = clock.startNs + static_cast<std::int64_t>(offset * clock.nsPerFrame);
    return static_cast<MIDITimeStamp>(std::max<std::int64_t>(jackNs - clock.offsetNs, 0));
}

// Where a packet stamped `timeStamp` plays: one period after its time, at the matching frame
// of this cycle; false when that frame lies in a later cycle.
bool DueThisCycle(const CycleClock& clock, MIDITimeStamp timeStamp, jack_nframes_t* offset) {
    const std::int64_t due =
        static_cast<std::int64_t>(timeStamp) + clock.offsetNs + clock.periodNs - clock.startNs;
    if (due <= 0 || due > horizon_ns + clock.periodNs) {
        *offset = 0; // late (or absurdly early): at once
        return true;
    }
    const auto frame = static_cast<std::int64_t>(static_cast<double>(due) / clock.nsPerFrame + 0.5);
    if (frame >= clock.nframes)
        return false;
    *offset = static_cast<jack_nframes_t>(frame);
    return true;
}

void DeliverInput(Port& port, const CycleClock& clock) {
    void* buffer = jack_port_get_buffer(port.jackPort, clock.nframes);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    if (count == 0 || !port.readProc)
        return;
    auto* list = reinterpret_cast<MIDIPacketList*>(port.inputList);
    void* connRefCon = port.connRefCon.load(std::memory_order_relaxed);
    MIDIPacket* packet = MIDIPacketListInit(list);
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0)
            continue;
        const MIDITimeStamp time = HostTimeOfFrame(clock, event.time);
        MIDIPacket* added =
            MIDIPacketListAdd(list, input_list_bytes, packet, time, event.size, event.buffer);
        if (!added && list->numPackets > 0) {
            port.readProc(list, port.readProcRefCon, connRefCon);
            packet = MIDIPacketListInit(list);
            added =
                MIDIPacketListAdd(list, input_list_bytes, packet, time, event.size, event.buffer);
        }
        if (!added) {
            port.inputDrops.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        packet = added;
    }
    if (list->numPackets > 0)
        port.readProc(list, port.readProcRefCon, connRefCon);
}

struct EventWriter {
    void* buffer;
    jack_nframes_t offset;
    Port* port;
};

void WriteEvent(void* context, const std::uint8_t* message, std::size_t length) {
    auto& writer = *static_cast<EventWriter*>(context);
    if (jack_midi_event_write(writer.buffer, writer.offset, message, length) != 0)
        writer.port->eventWriteFailures.fetch_add(1, std::memory_order_relaxed);
}

void SplitRingBytes(Port& port, std::size_t length, EventWriter& writer) {
    jack_ringbuffer_data_t parts[2];
    jack_ringbuffer_get_read_vector(port.ring, parts);
    const std::size_t first = std::min(parts[0].len, length);
    SplitMidiStream(port.splitter, reinterpret_cast<const std::uint8_t*>(parts[0].buf), first,
                    WriteEvent, &writer);
    if (first < length)
        SplitMidiStream(port.splitter, reinterpret_cast<const std::uint8_t*>(parts[1].buf),
                        length - first, WriteEvent, &writer);
    jack_ringbuffer_read_advance(port.ring, length);
}

void PlayOutput(Port& port, const CycleClock& clock) {
    EventWriter writer{jack_port_get_buffer(port.jackPort, clock.nframes), 0, &port};
    jack_midi_clear_buffer(writer.buffer);
    for (;;) {
        const std::size_t available = jack_ringbuffer_read_space(port.ring);
        RecordHeader header;
        if (available < sizeof header)
            break;
        jack_ringbuffer_peek(port.ring, reinterpret_cast<char*>(&header), sizeof header);
        jack_nframes_t offset = 0;
        if (available < sizeof header + header.length ||
            !DueThisCycle(clock, header.timeStamp, &offset))
            break; // due in a later cycle: it stays in the ring
        writer.offset = std::max(writer.offset, offset); // JACK wants events in time order
        if (header.afterDrop)
            ResetMidiStream(port.splitter); // never join bytes across a lost packet
        jack_ringbuffer_read_advance(port.ring, sizeof header);
        SplitRingBytes(port, header.length, writer);
    }
}

void ClearOutput(Port& port, jack_nframes_t nframes) {
    jack_midi_clear_buffer(jack_port_get_buffer(port.jackPort, nframes));
}

int Process(jack_nframes_t nframes, void* arg) {
    Client& client = *static_cast<Client*>(arg);
    client.cycles.fetch_add(1, std::memory_order_seq_cst);
    const bool freewheeling = client.freewheeling.load(std::memory_order_relaxed);
    const CycleClock clock = ReadCycleClock(client.jack, nframes);
    // Input first, so that a read callback that hands its packets straight to a virtual
    // source of this client has them played in the next cycle, one period later.
    for (Port& port : ports)
        if (port.processingClient.load(std::memory_order_seq_cst) == client.slot &&
            IsInput(port.kind) && !freewheeling)
            DeliverInput(port, clock);
    for (Port& port : ports) {
        if (port.processingClient.load(std::memory_order_seq_cst) != client.slot ||
            !IsOutput(port.kind))
            continue;
        if (freewheeling)
            ClearOutput(port, nframes);
        else
            PlayOutput(port, clock);
    }
    client.cycles.fetch_add(1, std::memory_order_seq_cst);
    return 0;
}

void Freewheel(int starting, void* arg) {
    static_cast<Client*>(arg)->freewheeling.store(starting != 0, std::memory_order_relaxed);
}

void Shutdown(void* arg) {
    static_cast<Client*>(arg)->serverGone.store(true, std::memory_order_relaxed);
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

// The full JACK name of an endpoint: another client's port, or one of our own.
const char* EndpointName(MIDIEndpointRef ref, bool source) {
    if (Foreign* entry = LiveForeign(ref))
        return (KindOf(ref) == Kind::foreign_source) == source ? entry->name : nullptr;
    if (Port* port = LivePort(ref))
        return (source ? IsOutput(port->kind) : IsInput(port->kind)) ? port->fullName : nullptr;
    return nullptr;
}

void CopyName(char (&to)[name_bytes], const char* from) {
    std::snprintf(to, sizeof to, "%s", from);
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
        return bad_argument;
    *out = 0;
    if (!name)
        return bad_argument;
    std::lock_guard<std::mutex> lock(registry);
    Client* client = LiveClient(clientRef);
    if (!client)
        return invalid_object;
    Port* port = nullptr;
    for (Port& candidate : ports)
        if (!candidate.jackPort && candidate.handle.load(std::memory_order_relaxed) == 0) {
            port = &candidate;
            break;
        }
    if (!port)
        return no_room;

    if (IsInput(kind)) {
        port->inputList = new (std::nothrow) std::uint8_t[input_list_bytes];
        if (!port->inputList)
            return no_room;
        std::memset(port->inputList, 0, input_list_bytes); // touch every page now
        mlock(port->inputList, input_list_bytes);          // best effort, like the ring's
    } else {
        port->ring = jack_ringbuffer_create(ring_bytes);
        if (!port->ring)
            return no_room;
        std::memset(port->ring->buf, 0, port->ring->size);
        jack_ringbuffer_mlock(port->ring);
    }
    port->jackPort = jack_port_register(client->jack, name, JACK_DEFAULT_MIDI_TYPE,
                                        IsInput(kind) ? JackPortIsInput : JackPortIsOutput, 0);
    if (!port->jackPort) {
        FreePortBuffers(*port);
        return jack_refused;
    }
    CopyName(port->fullName, jack_port_name(port->jackPort));
    port->kind = kind;
    port->client = client->slot;
    port->readProc = readProc;
    port->readProcRefCon = refCon;
    port->connRefCon.store(nullptr, std::memory_order_relaxed);
    port->gap = false;
    port->connectedDest.store(0, std::memory_order_relaxed);
    port->connectedName[0] = '\0';
    ResetMidiStream(port->splitter);
    port->queueDrops.store(0, std::memory_order_relaxed);
    port->eventWriteFailures.store(0, std::memory_order_relaxed);
    port->inputDrops.store(0, std::memory_order_relaxed);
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

Client* FirstLiveClient() {
    for (Client& client : clients)
        if (client.handle.load(std::memory_order_relaxed) != 0)
            return &client;
    return nullptr;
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

int Connect(jack_client_t* jack, const char* from, const char* to) {
    const int result = jack_connect(jack, from, to);
    return result == EEXIST ? 0 : result;
}

// Connects an output port to the destination that MIDISend names; once per destination.
OSStatus ConnectOutput(MIDIPortRef portRef, MIDIEndpointRef dest) {
    std::lock_guard<std::mutex> lock(registry);
    Port* port = LivePort(portRef);
    if (!port || port->kind != Kind::output_port)
        return invalid_object;
    if (port->connectedDest.load(std::memory_order_relaxed) == dest)
        return 0;
    const char* name = EndpointName(dest, false);
    if (!name)
        return invalid_object;
    jack_client_t* jack = clients[port->client].jack;
    if (port->connectedName[0] != '\0')
        jack_disconnect(jack, port->fullName, port->connectedName);
    port->connectedName[0] = '\0';
    port->connectedDest.store(0, std::memory_order_relaxed);
    if (Connect(jack, port->fullName, name) != 0)
        return jack_refused;
    CopyName(port->connectedName, name);
    port->connectedDest.store(dest, std::memory_order_relaxed);
    return 0;
}

// ---- Data paths: any thread, one producer per port ----

Port* AcquirePort(MIDIObjectRef ref, Kind kind) {
    if (KindOf(ref) != kind || SlotOf(ref) >= max_ports)
        return nullptr;
    Port& port = ports[SlotOf(ref)];
    port.users.fetch_add(1, std::memory_order_seq_cst);
    if (port.handle.load(std::memory_order_seq_cst) != ref) {
        port.users.fetch_sub(1, std::memory_order_release);
        return nullptr;
    }
    return &port;
}

void ReleasePort(Port& port) {
    port.users.fetch_sub(1, std::memory_order_release);
}

void CopyIntoRing(const jack_ringbuffer_data_t (&parts)[2], std::size_t at, const void* from,
                  std::size_t n) {
    const auto* bytes = static_cast<const char*>(from);
    if (at < parts[0].len) {
        const std::size_t first = std::min(n, parts[0].len - at);
        std::memcpy(parts[0].buf + at, bytes, first);
        bytes += first;
        n -= first;
        at = 0;
    } else {
        at -= parts[0].len;
    }
    if (n > 0)
        std::memcpy(parts[1].buf + at, bytes, n);
}

// One packet, one record, one commit: the process thread never sees half of it.
bool QueuePacket(Port& port, const MIDIPacket* packet) {
    RecordHeader header{};
    std::memcpy(&header.timeStamp, packet, sizeof header.timeStamp);
    header.length = packet->length;
    header.afterDrop = port.gap ? 1 : 0;
    const std::size_t total = sizeof header + header.length;
    if (jack_ringbuffer_write_space(port.ring) < total)
        return false;
    jack_ringbuffer_data_t parts[2];
    jack_ringbuffer_get_write_vector(port.ring, parts);
    CopyIntoRing(parts, 0, &header, sizeof header);
    CopyIntoRing(parts, sizeof header, MIDIPacketBytes(packet), header.length);
    jack_ringbuffer_write_advance(port.ring, total);
    port.gap = false;
    return true;
}

OSStatus QueuePackets(Port& port, const MIDIPacketList* list) {
    OSStatus status = 0;
    const MIDIPacket* packet = &list->packet[0];
    for (std::uint32_t i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        if (QueuePacket(port, packet))
            continue;
        port.queueDrops.fetch_add(1, std::memory_order_relaxed);
        port.gap = true;
        status = queue_full;
    }
    return status;
}

} // namespace

OSStatus ClientCreate(const char* name, MIDIClientRef* outClient) {
    if (!outClient)
        return bad_argument;
    *outClient = 0;
    if (!name)
        return bad_argument;
    std::lock_guard<std::mutex> lock(registry);
    Client* client = nullptr;
    for (Client& candidate : clients)
        if (!candidate.jack) {
            client = &candidate;
            break;
        }
    if (!client)
        return no_room;
    static bool messagesRouted = false;
    if (!messagesRouted) {
        jack_set_error_function(PrintJackMessage);
        jack_set_info_function(PrintJackMessage);
        messagesRouted = true;
    }

    // No server is started for us; a name already taken gets JACK's unique variant of it.
    jackQuiet.store(true, std::memory_order_relaxed);
    jack_status_t status{};
    jack_client_t* jack = jack_client_open(name, JackNoStartServer, &status);
    if (!jack) {
        // The process is about to report this and end: libjack's goodbyes stay quiet too.
        if (status & (JackServerFailed | JackServerError))
            return server_unreachable;
        jackQuiet.store(false, std::memory_order_relaxed);
        return jack_refused;
    }
    jackQuiet.store(false, std::memory_order_relaxed);

    client->jack = jack;
    client->slot = static_cast<int>(client - clients);
    client->freewheeling.store(false, std::memory_order_relaxed);
    client->serverGone.store(false, std::memory_order_relaxed);
    jack_on_shutdown(jack, Shutdown, client);
    if (jack_set_process_callback(jack, Process, client) != 0 ||
        jack_set_freewheel_callback(jack, Freewheel, client) != 0 || jack_activate(jack) != 0) {
        jack_client_close(jack);
        client->jack = nullptr;
        return jack_refused;
    }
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
        return invalid_object;
    client->handle.store(0, std::memory_order_seq_cst);
    for (Port& port : ports)
        if (port.jackPort && port.client == client->slot) {
            RetirePort(port);
            StopProcessing(port, *client);
        }
    // Deactivating ends the process callbacks before anything they use is freed.
    jack_deactivate(client->jack);
    jack_client_close(client->jack); // unregisters the client's ports
    for (Port& port : ports)
        if (port.jackPort && port.client == client->slot) {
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
    if (!port)
        return invalid_object;
    Client& client = clients[port->client];
    RetirePort(*port);
    // Disconnected first, so that no one reads the output buffer the process thread stops
    // clearing.
    jack_port_disconnect(client.jack, port->jackPort);
    StopProcessing(*port, client);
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
        return bad_argument;
    std::lock_guard<std::mutex> lock(registry);
    if (Client* client = LiveClient(ref)) {
        *outName = jack_get_client_name(client->jack);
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
    return invalid_object;
}

OSStatus PortConnectSource(MIDIPortRef portRef, MIDIEndpointRef source, void* connRefCon) {
    std::lock_guard<std::mutex> lock(registry);
    Port* port = LivePort(portRef);
    if (!port || port->kind != Kind::input_port)
        return invalid_object;
    const char* name = EndpointName(source, true);
    if (!name)
        return invalid_object;
    if (Connect(clients[port->client].jack, name, port->fullName) != 0)
        return jack_refused;
    port->connRefCon.store(connRefCon, std::memory_order_relaxed);
    return 0;
}

OSStatus Send(MIDIPortRef portRef, MIDIEndpointRef dest, const MIDIPacketList* list) {
    if (!list || dest == 0)
        return bad_argument;
    Port* port = AcquirePort(portRef, Kind::output_port);
    if (!port)
        return invalid_object;
    if (port->connectedDest.load(std::memory_order_relaxed) != dest) {
        // The first send to a destination connects to it: the one step here that is not
        // real-time. The port is let go meanwhile, so that dispose never waits on it.
        ReleasePort(*port);
        if (const OSStatus status = ConnectOutput(portRef, dest))
            return status;
        port = AcquirePort(portRef, Kind::output_port);
        if (!port)
            return invalid_object;
    }
    const OSStatus status = QueuePackets(*port, list);
    ReleasePort(*port);
    return status;
}

OSStatus Received(MIDIEndpointRef source, const MIDIPacketList* list) {
    if (!list)
        return bad_argument;
    Port* port = AcquirePort(source, Kind::source);
    if (!port)
        return invalid_object;
    const OSStatus status = QueuePackets(*port, list);
    ReleasePort(*port);
    return status;
}

OSStatus GetPortCounters(MIDIObjectRef ref, PortCounters* out) {
    if (!out)
        return bad_argument;
    std::lock_guard<std::mutex> lock(registry);
    Port* port = LivePort(ref);
    if (!port)
        return invalid_object;
    out->queueDrops = port->queueDrops.load(std::memory_order_relaxed);
    out->eventWriteFailures = port->eventWriteFailures.load(std::memory_order_relaxed);
    out->inputDrops = port->inputDrops.load(std::memory_order_relaxed);
    return 0;
}

} // namespace midi_jack
