// The MIDI services over the ALSA sequencer. Every client is a sequencer client of its own
// (one snd_seq_t, non-blocking), every port or endpoint a sequencer port of it.
//
// Threads. Set-up, listing and dispose run on the caller's thread (the programs' main
// thread). Send and received run on the caller's thread too and touch only their port's
// encoder and event and their client's output buffer. Input (input ports and virtual
// destinations) is read by one thread of the layer, which polls every client that has an
// input and calls the read procs. That thread works from its own copy of the routes; every
// change to them (an input created, connected or disposed) stops and joins it, changes the
// tables, and starts it again, so it never sees a table being written nor a client being
// closed. Events wait in the kernel meanwhile; none is lost.
//
// Handles: 4 bits of kind, then for our own objects 12 bits of slot and 16 of generation (a
// disposed handle stays invalid), for other applications' ports their sequencer address.
#include "midi_alsa.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "midi_alsa_codec.h"

namespace {

constexpr std::size_t max_clients = 16;
constexpr std::size_t max_ports = 64;
constexpr std::size_t max_connections = 16; // sources connected to one input port
constexpr std::size_t max_listed = 256;     // sources or destinations in one listing

// Our clients take events of up to input_packet_bytes and more: the kernel's queue for our
// input holds input_pool_events cells (its largest), and the input buffer the largest event
// such a queue can hand over. The output buffer holds many events of one packet list; when
// it fills it is drained, without waiting.
constexpr int input_pool_events = 2000;
constexpr std::size_t input_buffer_bytes = 64 * 1024;
constexpr std::size_t output_buffer_bytes = 32 * 1024;

constexpr OSStatus status_ok = 0;

enum class Kind : std::uint32_t { none = 0, client = 1, port = 2, foreign = 3 };

enum class Role : std::uint8_t {
    output,      // our output port: MIDISend
    input,       // our input port: read proc, connected to sources
    destination, // virtual destination: read proc, others write to it
    source,      // virtual source: MIDIReceived, others read from it
};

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
    std::size_t connectionCount = 0;
    bool sentBefore = false;     // output: has sent to lastDest
    bool subscribedByUs = false; // output: the subscription to lastDest is ours
    snd_seq_addr_t lastDest = {};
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
    std::size_t seqCount = 0;
    pollfd fds[1 + 4 * max_clients] = {};
    nfds_t fdCount = 0;
    std::atomic<std::uint64_t> overruns{0}; // input lost in the kernel's queues
};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

struct Listing {
    snd_seq_addr_t ports[max_listed] = {};
    std::size_t count = 0;
};

struct AlsaState {
    Client clients[max_clients];
    Port ports[max_ports];
    InputThread input;
    Listing sources;
    Listing destinations;
    std::atomic<std::uint64_t> dropped{0}; // events that could not be sent
    std::atomic<bool> quiet{false};        // library messages hidden (probing)
    bool errorHandlerSet = false;
};

AlsaState alsa;

// --- library messages ------------------------------------------------------------------

void PrintLibraryMessage(const char* file, int line, const char* function, int err, const char* fmt,
                         ...) {
    (void)file;
    (void)line;
    if (alsa.quiet.load(std::memory_order_relaxed))
        return;
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (err != 0)
        std::fprintf(stderr, "ALSA: %s: %s: %s\n", function, text, snd_strerror(err));
    else
        std::fprintf(stderr, "ALSA: %s: %s\n", function, text);
}

void RouteLibraryMessages() {
    if (alsa.errorHandlerSet)
        return;
    snd_lib_error_set_handler(PrintLibraryMessage);
    alsa.errorHandlerSet = true;
}

// One line for a set-up step that failed, with the library's text.
void ReportFailure(const char* operation, const char* name, int err) {
    std::fprintf(stderr, "ALSA sequencer: cannot %s \"%s\": %s\n", operation, name,
                 snd_strerror(err));
}

OSStatus StatusOf(int alsaError) {
    return alsaError < 0 ? -alsaError : alsaError;
}

snd_seq_t* OpenSequencer(bool quiet) {
    RouteLibraryMessages();
    alsa.quiet.store(quiet, std::memory_order_relaxed);
    snd_seq_t* seq = nullptr;
    const int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    alsa.quiet.store(false, std::memory_order_relaxed);
    return err < 0 ? nullptr : seq;
}

// --- handles ---------------------------------------------------------------------------

constexpr std::uint32_t kind_shift = 28;
constexpr std::uint32_t slot_shift = 16;
constexpr std::uint32_t slot_mask = 0xfff;
constexpr std::uint32_t generation_mask = 0xffff;

MIDIObjectRef MakeHandle(Kind kind, std::size_t slot, std::uint16_t generation) {
    return (static_cast<std::uint32_t>(kind) << kind_shift) |
           (static_cast<std::uint32_t>(slot) << slot_shift) | generation;
}

MIDIObjectRef MakeForeignHandle(snd_seq_addr_t address) {
    return (static_cast<std::uint32_t>(Kind::foreign) << kind_shift) |
           (static_cast<std::uint32_t>(address.client) << 8) | address.port;
}

Kind KindOf(MIDIObjectRef handle) {
    return static_cast<Kind>(handle >> kind_shift);
}

std::uint16_t NextGeneration(std::uint16_t generation) {
    return static_cast<std::uint16_t>(generation == generation_mask ? 1 : generation + 1);
}

Client* ClientOf(MIDIClientRef handle) {
    if (KindOf(handle) != Kind::client)
        return nullptr;
    const std::size_t slot = (handle >> slot_shift) & slot_mask;
    if (slot >= max_clients)
        return nullptr;
    Client& c = alsa.clients[slot];
    return c.used && c.generation == (handle & generation_mask) ? &c : nullptr;
}

Port* PortOf(MIDIObjectRef handle) {
    if (KindOf(handle) != Kind::port)
        return nullptr;
    const std::size_t slot = (handle >> slot_shift) & slot_mask;
    if (slot >= max_ports)
        return nullptr;
    Port& p = alsa.ports[slot];
    return p.used && p.generation == (handle & generation_mask) ? &p : nullptr;
}

bool IsOurClient(int id) {
    for (const Client& c : alsa.clients)
        if (c.used && c.id == id)
            return true;
    return false;
}

snd_seq_addr_t AddressOf(const Port& p) {
    snd_seq_addr_t a;
    a.client = static_cast<unsigned char>(alsa.clients[p.client].id);
    a.port = static_cast<unsigned char>(p.id);
    return a;
}

// The sequencer address an endpoint handle stands for: another application's port, or one
// of our virtual endpoints of the given role.
bool EndpointAddress(MIDIEndpointRef handle, Role role, snd_seq_addr_t* address) {
    if (KindOf(handle) == Kind::foreign) {
        address->client = static_cast<unsigned char>((handle >> 8) & 0xff);
        address->port = static_cast<unsigned char>(handle & 0xff);
        return (handle & 0x0fff0000) == 0;
    }
    const Port* p = PortOf(handle);
    if (p == nullptr || p->role != role)
        return false;
    *address = AddressOf(*p);
    return true;
}

// --- input thread ----------------------------------------------------------------------

MIDITimeStamp NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<MIDITimeStamp>(ts.tv_sec) * 1000000000u +
           static_cast<MIDITimeStamp>(ts.tv_nsec);
}

struct Delivery {
    const Route* route;
    void* connRefCon;
};

void CallReadProc(void* context, const MIDIPacketList* list) {
    const auto* d = static_cast<const Delivery*>(context);
    d->route->readProc(list, d->route->refCon, d->connRefCon);
}

void HandleEvent(const snd_seq_event_t* event, MIDITimeStamp now) {
    InputThread& in = alsa.input;
    for (std::size_t i = 0; i < in.routeCount; ++i) {
        const Route& r = in.routes[i];
        if (r.client != event->dest.client || r.port != event->dest.port)
            continue;
        Delivery d{&r, nullptr};
        for (std::size_t k = 0; k < r.connectionCount; ++k)
            if (r.connections[k].source.client == event->source.client &&
                r.connections[k].source.port == event->source.port)
                d.connRefCon = r.connections[k].connRefCon;
        DecodeEventToLists(r.decoder, event, now, r.list, input_list_bytes, CallReadProc, &d);
        return;
    }
}

void ReadAllEvents(snd_seq_t* seq) {
    for (;;) {
        snd_seq_event_t* event = nullptr;
        const int err = snd_seq_event_input(seq, &event);
        if (err == -ENOSPC) { // the kernel's queue ran over; read on
            alsa.input.overruns.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (err < 0 || event == nullptr)
            return;
        HandleEvent(event, NowNs());
    }
}

void* InputLoop(void*) {
    InputThread& in = alsa.input;
    while (!in.stop.load(std::memory_order_acquire)) {
        if (poll(in.fds, in.fdCount, -1) < 0 && errno != EINTR)
            break;
        if (in.stop.load(std::memory_order_acquire))
            break;
        for (std::size_t i = 0; i < in.seqCount; ++i)
            ReadAllEvents(in.seqs[i]);
    }
    return nullptr;
}

void StopInput() {
    InputThread& in = alsa.input;
    if (!in.running)
        return;
    in.stop.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    while (write(in.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    pthread_join(in.thread, nullptr);
    in.running = false;
    std::uint64_t drained = 0;
    while (read(in.wakeFd, &drained, sizeof drained) < 0 && errno == EINTR) {
    }
}

// Builds the routes from the port table and starts the thread when there is any input.
OSStatus StartInput() {
    InputThread& in = alsa.input;
    in.routeCount = 0;
    in.seqCount = 0;
    for (const Port& p : alsa.ports) {
        if (!p.used || (p.role != Role::input && p.role != Role::destination))
            continue;
        Route& r = in.routes[in.routeCount++];
        r.client = alsa.clients[p.client].id;
        r.port = p.id;
        r.readProc = p.readProc;
        r.refCon = p.refCon;
        r.decoder = p.decoder;
        r.list = p.list;
        std::copy(std::begin(p.connections), std::end(p.connections), std::begin(r.connections));
        r.connectionCount = p.connectionCount;
        snd_seq_t* seq = alsa.clients[p.client].seq;
        bool known = false;
        for (std::size_t i = 0; i < in.seqCount; ++i)
            known = known || in.seqs[i] == seq;
        if (!known)
            in.seqs[in.seqCount++] = seq;
    }
    if (in.routeCount == 0)
        return status_ok;

    if (in.wakeFd < 0) {
        in.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (in.wakeFd < 0)
            return errno;
    }
    in.fds[0] = {in.wakeFd, POLLIN, 0};
    in.fdCount = 1;
    for (std::size_t i = 0; i < in.seqCount; ++i) {
        const int room = static_cast<int>(std::size(in.fds) - in.fdCount);
        const int n = snd_seq_poll_descriptors(in.seqs[i], &in.fds[in.fdCount], room, POLLIN);
        if (n > 0)
            in.fdCount += static_cast<nfds_t>(n);
    }
    in.stop.store(false, std::memory_order_relaxed);
    // The thread starts after every write above: pthread_create orders them before it.
    const int err = pthread_create(&in.thread, nullptr, InputLoop, nullptr);
    if (err != 0) {
        std::fprintf(stderr, "ALSA sequencer: cannot start the MIDI input thread: %s\n",
                     std::strerror(err));
        return err;
    }
    in.running = true;
    return status_ok;
}

// --- ports -----------------------------------------------------------------------------

void FreePort(Port& p) {
    if (p.encoder != nullptr)
        snd_midi_event_free(p.encoder);
    if (p.decoder != nullptr)
        snd_midi_event_free(p.decoder);
    std::free(p.list);
    const std::uint16_t generation = p.generation;
    p = Port{};
    p.generation = generation;
}

// The port is deleted from the sequencer first, then its memory freed; the caller has
// stopped the input thread when the port has an input.
void DeletePort(Port& p) {
    const Client& c = alsa.clients[p.client];
    if (c.seq != nullptr && p.id >= 0)
        snd_seq_delete_simple_port(c.seq, p.id);
    FreePort(p);
}

OSStatus CreatePort(MIDIClientRef clientRef, const char* name, Role role, MIDIReadProc readProc,
                    void* refCon, MIDIObjectRef* outRef) {
    if (outRef != nullptr)
        *outRef = 0;
    Client* c = ClientOf(clientRef);
    if (c == nullptr || name == nullptr || outRef == nullptr)
        return EINVAL;
    const bool hasInput = role == Role::input || role == Role::destination;
    if (hasInput && readProc == nullptr)
        return EINVAL;

    std::size_t slot = 0;
    while (slot < max_ports && alsa.ports[slot].used)
        ++slot;
    if (slot == max_ports)
        return ENOSPC;
    Port& p = alsa.ports[slot];
    p.client = static_cast<std::size_t>(c - alsa.clients);
    p.role = role;
    std::snprintf(p.name, sizeof p.name, "%s", name);
    p.readProc = readProc;
    p.refCon = refCon;

    // Others subscribe only to the virtual endpoints; our own ports are connected by us.
    unsigned int caps = 0;
    switch (role) {
    case Role::output:
        caps = SND_SEQ_PORT_CAP_READ;
        break;
    case Role::input:
        caps = SND_SEQ_PORT_CAP_WRITE;
        break;
    case Role::destination:
        caps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
        break;
    case Role::source:
        caps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
        break;
    }

    p.used = true; // so that FreePort below keeps the slot's generation moving
    if (hasInput) {
        p.decoder = NewMidiDecoder();
        p.list = static_cast<MIDIPacketList*>(std::malloc(input_list_bytes));
        if (p.decoder == nullptr || p.list == nullptr) {
            FreePort(p);
            return ENOMEM;
        }
    } else {
        p.encoder = NewMidiEncoder();
        if (p.encoder == nullptr) {
            FreePort(p);
            return ENOMEM;
        }
    }

    if (hasInput)
        StopInput();
    const int id = snd_seq_create_simple_port(
        c->seq, p.name, caps, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (id < 0) {
        ReportFailure("create port", p.name, id);
        FreePort(p);
        if (hasInput)
            StartInput();
        return StatusOf(id);
    }
    p.id = id;
    p.generation = NextGeneration(p.generation);
    if (hasInput) {
        const OSStatus started = StartInput();
        if (started != status_ok) {
            DeletePort(p);
            return started;
        }
    }
    *outRef = MakeHandle(Kind::port, slot, p.generation);
    return status_ok;
}

// Sends one finished event from a port; it goes out when the output buffer is drained.
struct Sending {
    snd_seq_t* seq;
    int port;
    snd_seq_addr_t dest;
    bool toSubscribers;
};

bool QueueEvent(void* context, snd_seq_event_t* event) {
    const auto* s = static_cast<const Sending*>(context);
    snd_seq_ev_set_source(event, s->port);
    if (s->toSubscribers)
        snd_seq_ev_set_subs(event);
    else
        snd_seq_ev_set_dest(event, s->dest.client, s->dest.port);
    snd_seq_ev_set_direct(event);
    // Copies the event, and the bytes of a system exclusive, into the output buffer that
    // was sized at creation: nothing is allocated. A full buffer is drained first.
    if (snd_seq_event_output(s->seq, event) < 0) {
        snd_seq_drop_output_buffer(s->seq);
        alsa.dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

OSStatus SendList(Port& p, const snd_seq_addr_t* dest, const MIDIPacketList* list) {
    snd_seq_t* seq = alsa.clients[p.client].seq;
    Sending s{seq, p.id, {}, dest == nullptr};
    if (dest != nullptr)
        s.dest = *dest;
    std::size_t refused = EncodePacketList(p.encoder, list, &p.event, QueueEvent, &s);
    const int drained = snd_seq_drain_output(seq);
    if (drained != 0) { // the kernel took none or only part of it: never wait, drop
        snd_seq_drop_output_buffer(seq);
        alsa.dropped.fetch_add(1, std::memory_order_relaxed);
        ++refused;
    }
    return refused == 0 ? status_ok : EAGAIN;
}

// --- listing ---------------------------------------------------------------------------

// A sequencer to ask: one of our clients, or a short-lived one when there is none.
snd_seq_t* QuerySequencer(bool* temporary) {
    for (const Client& c : alsa.clients)
        if (c.used) {
            *temporary = false;
            return c.seq;
        }
    *temporary = true;
    return OpenSequencer(true);
}

void TakeListing(Listing& listing, unsigned int wanted) {
    listing.count = 0;
    bool temporary = false;
    snd_seq_t* seq = QuerySequencer(&temporary);
    if (seq == nullptr)
        return;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        const int id = snd_seq_client_info_get_client(client);
        // The System client holds the timer and the announce port, not MIDI.
        if (id == SND_SEQ_CLIENT_SYSTEM || IsOurClient(id))
            continue;
        if (temporary && id == snd_seq_client_id(seq))
            continue;
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0) {
            const unsigned int caps = snd_seq_port_info_get_capability(port);
            if ((caps & wanted) != wanted || (caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0)
                continue;
            if (listing.count == max_listed)
                break;
            listing.ports[listing.count++] = *snd_seq_port_info_get_addr(port);
        }
    }
    if (temporary)
        snd_seq_close(seq);
}

MIDIEndpointRef Listed(const Listing& listing, ItemCount index) {
    return index < listing.count ? MakeForeignHandle(listing.ports[index]) : 0;
}

} // namespace

namespace midi_alsa {

bool SequencerAvailable() {
    snd_seq_t* seq = OpenSequencer(true);
    if (seq == nullptr)
        return false;
    snd_seq_close(seq);
    return true;
}

OSStatus ClientCreate(const char* name, MIDIClientRef* outClient) {
    if (outClient != nullptr)
        *outClient = 0;
    if (name == nullptr || outClient == nullptr)
        return EINVAL;
    std::size_t slot = 0;
    while (slot < max_clients && alsa.clients[slot].used)
        ++slot;
    if (slot == max_clients)
        return ENOSPC;

    snd_seq_t* seq = nullptr;
    RouteLibraryMessages();
    int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    if (err < 0) {
        ReportFailure("open the sequencer for client", name, err);
        return StatusOf(err);
    }
    // Buffers and the kernel's input queue are sized once, here, for the largest event.
    if ((err = snd_seq_set_client_name(seq, name)) < 0 ||
        (err = snd_seq_set_output_buffer_size(seq, output_buffer_bytes)) < 0 ||
        (err = snd_seq_set_input_buffer_size(seq, input_buffer_bytes)) < 0 ||
        (err = snd_seq_set_client_pool_input(seq, input_pool_events)) < 0) {
        ReportFailure("set up client", name, err);
        snd_seq_close(seq);
        return StatusOf(err);
    }

    Client& c = alsa.clients[slot];
    c.used = true;
    c.generation = NextGeneration(c.generation);
    c.seq = seq;
    c.id = snd_seq_client_id(seq);
    std::snprintf(c.name, sizeof c.name, "%s", name);
    *outClient = MakeHandle(Kind::client, slot, c.generation);
    return status_ok;
}

OSStatus ClientDispose(MIDIClientRef client) {
    if (client == 0)
        return status_ok;
    Client* c = ClientOf(client);
    if (c == nullptr)
        return EINVAL;
    const std::size_t slot = static_cast<std::size_t>(c - alsa.clients);
    // The input thread lets go of the client before any of it is freed.
    StopInput();
    for (Port& p : alsa.ports)
        if (p.used && p.client == slot)
            DeletePort(p);
    snd_seq_close(c->seq);
    const std::uint16_t generation = c->generation;
    *c = Client{};
    c->generation = generation;
    return StartInput();
}

OSStatus OutputPortCreate(MIDIClientRef client, const char* name, MIDIPortRef* outPort) {
    return CreatePort(client, name, Role::output, nullptr, nullptr, outPort);
}

OSStatus InputPortCreate(MIDIClientRef client, const char* name, MIDIReadProc readProc,
                         void* refCon, MIDIPortRef* outPort) {
    return CreatePort(client, name, Role::input, readProc, refCon, outPort);
}

OSStatus DestinationCreate(MIDIClientRef client, const char* name, MIDIReadProc readProc,
                           void* refCon, MIDIEndpointRef* outDest) {
    return CreatePort(client, name, Role::destination, readProc, refCon, outDest);
}

OSStatus SourceCreate(MIDIClientRef client, const char* name, MIDIEndpointRef* outSrc) {
    return CreatePort(client, name, Role::source, nullptr, nullptr, outSrc);
}

OSStatus EndpointDispose(MIDIEndpointRef endpoint) {
    if (endpoint == 0)
        return status_ok;
    Port* p = PortOf(endpoint);
    if (p == nullptr || (p->role != Role::destination && p->role != Role::source))
        return EINVAL;
    if (p->role == Role::source) {
        DeletePort(*p);
        return status_ok;
    }
    StopInput();
    DeletePort(*p);
    return StartInput();
}

ItemCount NumberOfSources() {
    TakeListing(alsa.sources, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    return static_cast<ItemCount>(alsa.sources.count);
}

ItemCount NumberOfDestinations() {
    TakeListing(alsa.destinations, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    return static_cast<ItemCount>(alsa.destinations.count);
}

MIDIEndpointRef Source(ItemCount index) {
    return Listed(alsa.sources, index);
}

MIDIEndpointRef Destination(ItemCount index) {
    return Listed(alsa.destinations, index);
}

OSStatus ObjectGetName(MIDIObjectRef object, std::string* outName) {
    if (outName == nullptr)
        return EINVAL;
    if (const Client* c = ClientOf(object)) {
        *outName = c->name;
        return status_ok;
    }
    if (const Port* p = PortOf(object)) {
        *outName = std::string(alsa.clients[p->client].name) + ":" + p->name;
        return status_ok;
    }
    snd_seq_addr_t address;
    if (KindOf(object) != Kind::foreign || !EndpointAddress(object, Role::source, &address))
        return EINVAL;

    // Asked now, not remembered from the listing: the name the sequencer shows today. It is
    // the client's name and the port's name exactly as aconnect -l quotes them (trailing
    // blanks of kernel drivers kept), joined by ':' as in the "client:port" of the tools.
    bool temporary = false;
    snd_seq_t* seq = QuerySequencer(&temporary);
    if (seq == nullptr)
        return ENODEV;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    int err = snd_seq_get_any_client_info(seq, address.client, client);
    if (err >= 0)
        err = snd_seq_get_any_port_info(seq, address.client, address.port, port);
    if (err >= 0)
        *outName = std::string(snd_seq_client_info_get_name(client)) + ":" +
                   snd_seq_port_info_get_name(port);
    if (temporary)
        snd_seq_close(seq);
    return StatusOf(err);
}

OSStatus PortConnectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon) {
    Port* p = PortOf(port);
    snd_seq_addr_t address;
    if (p == nullptr || p->role != Role::input || !EndpointAddress(source, Role::source, &address))
        return EINVAL;

    StopInput();
    std::size_t k = 0;
    while (k < p->connectionCount && (p->connections[k].source.client != address.client ||
                                      p->connections[k].source.port != address.port))
        ++k;
    const bool known = k < p->connectionCount;
    OSStatus status = status_ok;
    if (!known && p->connectionCount == max_connections) {
        status = ENOSPC;
    } else {
        const int err =
            snd_seq_connect_from(alsa.clients[p->client].seq, p->id, address.client, address.port);
        if (err < 0 && err != -EBUSY) { // EBUSY: connected already
            ReportFailure("connect source to port", p->name, err);
            status = StatusOf(err);
        } else {
            p->connections[k] = {address, connRefCon};
            if (!known)
                ++p->connectionCount;
        }
    }
    const OSStatus started = StartInput();
    return status != status_ok ? status : started;
}

// A kernel driver's port (a hardware MIDI port, a virtual raw MIDI device) passes on only what
// reaches it along a subscription, and drops events that are merely addressed to it. So the
// first send to a destination subscribes the output port to it, in place of the previous
// destination: the one step of send that is not real-time, once per destination. Events still
// go by address, so they reach the destination once, subscribed or not; an application's port
// takes them either way, which is why a refused subscription is no failure.
void SubscribeOutput(Port& p, snd_seq_addr_t dest) {
    if (p.sentBefore && p.lastDest.client == dest.client && p.lastDest.port == dest.port)
        return;
    snd_seq_t* seq = alsa.clients[p.client].seq;
    if (p.subscribedByUs)
        snd_seq_disconnect_to(seq, p.id, p.lastDest.client, p.lastDest.port);
    // EBUSY: someone made this subscription already; it is theirs to keep.
    p.subscribedByUs = snd_seq_connect_to(seq, p.id, dest.client, dest.port) == 0;
    p.lastDest = dest;
    p.sentBefore = true;
}

OSStatus Send(MIDIPortRef port, MIDIEndpointRef dest, const MIDIPacketList* list) {
    Port* p = PortOf(port);
    snd_seq_addr_t address;
    if (p == nullptr || p->role != Role::output || list == nullptr ||
        !EndpointAddress(dest, Role::destination, &address))
        return EINVAL;
    SubscribeOutput(*p, address);
    return SendList(*p, &address, list);
}

OSStatus Received(MIDIEndpointRef source, const MIDIPacketList* list) {
    Port* p = PortOf(source);
    if (p == nullptr || p->role != Role::source || list == nullptr)
        return EINVAL;
    return SendList(*p, nullptr, list);
}

} // namespace midi_alsa
