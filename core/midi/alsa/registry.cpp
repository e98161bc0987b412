// Clients, ports and connections of the MIDI services over the ALSA sequencer, and the
// library's messages. Set-up and dispose run on the caller's thread.
#include "internal.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "codec.h"

namespace midi_alsa {

AlsaState alsa;

namespace {

// Our clients take events of up to input_packet_bytes and more: the kernel's queue for our
// input holds input_pool_events cells (its largest), and the input buffer the largest event
// such a queue can hand over. The output buffer holds one event at a time, the largest a
// system exclusive piece makes: every event is drained as soon as it is made.
constexpr int input_pool_events = 2000;
constexpr std::size_t input_buffer_bytes = 64 * 1024;
constexpr std::size_t output_buffer_bytes = 4 * 1024;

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

} // namespace

OSStatus StatusOf(int alsaError) {
    return alsaError < 0 ? midi_refused : status_ok;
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

Client* ClientOf(MIDIClientRef handle) {
    if (KindOf(handle) != Kind::client)
        return nullptr;
    const std::size_t slot = SlotOf(handle);
    if (slot >= max_clients)
        return nullptr;
    Client& c = alsa.clients[slot];
    return c.used && c.generation == (handle & generation_mask) ? &c : nullptr;
}

Port* PortOf(MIDIObjectRef handle) {
    if (KindOf(handle) != Kind::port)
        return nullptr;
    const std::size_t slot = SlotOf(handle);
    if (slot >= max_ports)
        return nullptr;
    Port& p = alsa.ports[slot];
    return p.used && p.generation == (handle & generation_mask) ? &p : nullptr;
}

namespace {

snd_seq_addr_t AddressOf(const Port& p) {
    snd_seq_addr_t a;
    a.client = static_cast<unsigned char>(alsa.clients[p.client].id);
    a.port = static_cast<unsigned char>(p.id);
    return a;
}

} // namespace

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

namespace {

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

// After this no send or received call is inside the port, and none will get in.
void RetirePort(Port& p) {
    const std::size_t slot = static_cast<std::size_t>(&p - alsa.ports);
    alsa.liveHandles[slot].store(0, std::memory_order_seq_cst);
    while (alsa.users[slot].load(std::memory_order_seq_cst) != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// The port is let go by the data paths, deleted from the sequencer, then its memory freed;
// the caller has stopped the input thread when the port has an input.
void DeletePort(Port& p) {
    RetirePort(p);
    const Client& c = alsa.clients[p.client];
    if (c.seq != nullptr && p.id >= 0)
        snd_seq_delete_simple_port(c.seq, p.id);
    if (p.role == Role::announcements)
        alsa.announced = false;
    FreePort(p);
}

OSStatus CreatePort(MIDIClientRef clientRef, const char* name, Role role, MIDIReadProc readProc,
                    void* refCon, MIDIObjectRef* outRef) {
    if (outRef != nullptr)
        *outRef = 0;
    std::lock_guard<std::mutex> lock(alsa.registry);
    if (name == nullptr || outRef == nullptr)
        return midi_bad_argument;
    Client* c = ClientOf(clientRef);
    if (c == nullptr)
        return midi_invalid_object;
    const bool hasInput = role == Role::input || role == Role::destination;
    if (hasInput && readProc == nullptr)
        return midi_bad_argument;

    std::size_t slot = 0;
    while (slot < max_ports && alsa.ports[slot].used)
        ++slot;
    if (slot == max_ports)
        return midi_no_room;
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
    case Role::announcements:
        return midi_bad_argument; // made by HearAnnouncements only
    }

    p.used = true; // taken from here on; every failure below gives it back with FreePort
    if (hasInput) {
        p.decoder = NewMidiDecoder();
        p.list = static_cast<MIDIPacketList*>(std::malloc(input_list_bytes));
        if (p.decoder == nullptr || p.list == nullptr) {
            FreePort(p);
            return midi_no_room;
        }
    } else {
        p.encoder = NewMidiEncoder();
        if (p.encoder == nullptr) {
            FreePort(p);
            return midi_no_room;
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
    alsa.liveHandles[slot].store(*outRef, std::memory_order_seq_cst);
    return status_ok;
}

} // namespace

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
        return midi_bad_argument;
    std::lock_guard<std::mutex> lock(alsa.registry);
    std::size_t slot = 0;
    while (slot < max_clients && alsa.clients[slot].used)
        ++slot;
    if (slot == max_clients)
        return midi_no_room;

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
    std::lock_guard<std::mutex> lock(alsa.registry);
    Client* c = ClientOf(client);
    if (c == nullptr)
        return midi_invalid_object;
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
    std::lock_guard<std::mutex> lock(alsa.registry);
    Port* p = PortOf(endpoint);
    if (p == nullptr || (p->role != Role::destination && p->role != Role::source))
        return midi_invalid_object;
    if (p->role == Role::source) {
        DeletePort(*p);
        return status_ok;
    }
    StopInput();
    DeletePort(*p);
    return StartInput();
}

OSStatus PortConnectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon) {
    std::lock_guard<std::mutex> lock(alsa.registry);
    Port* p = PortOf(port);
    snd_seq_addr_t address;
    if (p == nullptr || p->role != Role::input || !EndpointAddress(source, Role::source, &address))
        return midi_invalid_object;
    const OSStatus offered = CheckOffered(alsa.clients[p->client].seq, source, address,
                                          SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    if (offered != status_ok)
        return offered;

    StopInput();
    std::size_t k = 0;
    while (k < p->connectionCount && (p->connections[k].source.client != address.client ||
                                      p->connections[k].source.port != address.port))
        ++k;
    const bool known = k < p->connectionCount;
    OSStatus status = status_ok;
    snd_seq_t* seq = alsa.clients[p->client].seq;
    if (!known && p->connectionCount == max_connections) {
        status = midi_no_room;
    } else {
        const int err = snd_seq_connect_from(seq, p->id, address.client, address.port);
        if (err < 0 && err != -EBUSY) { // EBUSY: connected already
            ReportFailure("connect source to port", p->name, err);
            status = StatusOf(err);
        } else {
            p->connections[k] = {address, connRefCon};
            // Kept by name: a replugged device may come back under another client number.
            std::string name;
            FullName(seq, address, &name);
            std::snprintf(p->followed[k], sizeof p->followed[k], "%s", name.c_str());
            if (!known)
                ++p->connectionCount;
            HearAnnouncements(p->client);
        }
    }
    const OSStatus started = StartInput();
    return status != status_ok ? status : started;
}

OSStatus CheckOffered(snd_seq_t* seq, MIDIEndpointRef endpoint, snd_seq_addr_t address,
                      unsigned int caps) {
    snd_seq_port_info_t* port;
    snd_seq_port_info_alloca(&port);
    if (snd_seq_get_any_port_info(seq, address.client, address.port, port) < 0)
        return midi_refused; // gone since it was listed
    // Another application's handle is only an address: that it is a source or a destination
    // is the port's to say.
    if (KindOf(endpoint) == Kind::foreign && (snd_seq_port_info_get_capability(port) & caps) != caps)
        return midi_invalid_object;
    return status_ok;
}

std::string JoinedName(snd_seq_client_info_t* client, snd_seq_port_info_t* port) {
    // As aconnect -l quotes them (trailing blanks of kernel drivers kept), joined by ':' as
    // in the "client:port" of the tools.
    return std::string(snd_seq_client_info_get_name(client)) + ":" +
           snd_seq_port_info_get_name(port);
}

bool FullName(snd_seq_t* seq, snd_seq_addr_t address, std::string* name) {
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    if (snd_seq_get_any_client_info(seq, address.client, client) < 0 ||
        snd_seq_get_any_port_info(seq, address.client, address.port, port) < 0)
        return false;
    *name = JoinedName(client, port);
    return true;
}

// A hidden port (no other application sees or subscribes it) that the sequencer's announce
// port tells of every client and port that starts or ends. The caller restarts the input
// thread, which reads it.
void HearAnnouncements(std::size_t clientSlot) {
    if (alsa.announced)
        return;
    std::size_t slot = 0;
    while (slot < max_ports && alsa.ports[slot].used)
        ++slot;
    if (slot == max_ports || !midi_follow::Start(FollowConnections))
        return;
    Client& c = alsa.clients[clientSlot];
    const int id = snd_seq_create_simple_port(c.seq, "announcements",
                                              SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                              SND_SEQ_PORT_TYPE_APPLICATION);
    if (id < 0) {
        ReportFailure("create port", "announcements", id);
        return;
    }
    const int err =
        snd_seq_connect_from(c.seq, id, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    if (err < 0) {
        ReportFailure("hear the announcements of", c.name, err);
        snd_seq_delete_simple_port(c.seq, id);
        return;
    }
    Port& p = alsa.ports[slot];
    p.used = true;
    p.client = clientSlot;
    p.role = Role::announcements;
    p.id = id;
    std::snprintf(p.name, sizeof p.name, "announcements");
    p.generation = NextGeneration(p.generation); // no handle is given out for it
    alsa.announced = true;
}

} // namespace midi_alsa
