// The MIDI services' common part: the choice of MIDI system and the dispatch of every call to
// it. Packet lists and the host clock are in packet_list.cpp.
#include "midi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "alsa/alsa.h"
#include "drops.h"
#include "jack/jack.h"

namespace {

// `none` means no client has been created yet; once a client is created the value becomes alsa or
// jack and never goes back.
enum class MidiSystem : int { none, alsa, jack };

// Chosen once, by the first client creation; read by every call after that.
std::atomic<MidiSystem> chosenSystem{MidiSystem::none};
// The atomic is asserted lock-free, so every dispatched call reads the chosen system without
// taking choiceMutex.
static_assert(std::atomic<MidiSystem>::is_always_lock_free);
// Serialises ChooseSystem, so that two threads creating their first clients at once cannot each
// probe and store a different system.
std::mutex choiceMutex;

MidiSystem System() {
    // The acquire load pairs with the release store in ChooseSystem: a caller that sees alsa or
    // jack also sees every write made before the choice was stored.
    return chosenSystem.load(std::memory_order_acquire);
}

MidiSystem ChooseSystem() {
    std::lock_guard<std::mutex> lock(choiceMutex);
    // A relaxed load is enough here, because the mutex already orders this read after any earlier
    // store.
    MidiSystem system = chosenSystem.load(std::memory_order_relaxed);
    if (system == MidiSystem::none) {
        // JACK is picked whenever the ALSA sequencer cannot be opened, without checking that a
        // JACK server runs. The choice is kept even then, and a missing server shows up as
        // midi_no_system from midi_jack::ClientCreate.
        system = midi_alsa::SequencerAvailable() ? MidiSystem::alsa : MidiSystem::jack;
        chosenSystem.store(system, std::memory_order_release);
    }
    return system;
}

void ReportNoMidiSystem() {
    // An unset or empty JACK_DEFAULT_SERVER is reported as "default".
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    std::fprintf(stderr,
                 "No MIDI system reachable: the ALSA sequencer (/dev/snd/seq) cannot be opened "
                 "and no JACK server \"%s\" is running\n",
                 server && *server ? server : "default");
}

} // namespace

OSStatus MIDIClientCreate(const char* name, MIDINotifyProc, void*, MIDIClientRef* outClient) {
    // The handle is cleared before dispatch, so a caller that passes a pointer finds 0 on every
    // failure.
    if (outClient)
        *outClient = 0;
    if (ChooseSystem() == MidiSystem::alsa)
        return midi_alsa::ClientCreate(name, outClient);
    const OSStatus status = midi_jack::ClientCreate(name, outClient);
    // Only the no-system failure prints the message; any other status from the JACK client
    // creation is returned silently.
    if (status == midi_no_system) {
        ReportNoMidiSystem();
        return midi_no_system;
    }
    return status;
}

// Every other call goes to the system the first client chose; before that there is nothing
// to reach.
#define MIDI_DISPATCH(call, fallback)                                                              \
    switch (System()) {                                                                            \
    case MidiSystem::alsa:                                                                         \
        return midi_alsa::call;                                                                    \
    case MidiSystem::jack:                                                                         \
        return midi_jack::call;                                                                    \
    case MidiSystem::none:                                                                         \
        break;                                                                                     \
    }                                                                                              \
    return fallback

OSStatus MIDIClientDispose(MIDIClientRef client) {
    // A zero handle is a successful no-op, even before any system has been chosen.
    if (client == 0)
        return 0;
    MIDI_DISPATCH(ClientDispose(client), midi_no_system);
}

OSStatus MIDIOutputPortCreate(MIDIClientRef client, const char* portName, MIDIPortRef* outPort) {
    if (outPort)
        *outPort = 0;
    MIDI_DISPATCH(OutputPortCreate(client, portName, outPort), midi_no_system);
}

OSStatus MIDIInputPortCreate(MIDIClientRef client, const char* portName, MIDIReadProc readProc,
                             void* refCon, MIDIPortRef* outPort) {
    if (outPort)
        *outPort = 0;
    MIDI_DISPATCH(InputPortCreate(client, portName, readProc, refCon, outPort), midi_no_system);
}

OSStatus MIDIDestinationCreate(MIDIClientRef client, const char* name, MIDIReadProc readProc,
                               void* refCon, MIDIEndpointRef* outDest) {
    if (outDest)
        *outDest = 0;
    MIDI_DISPATCH(DestinationCreate(client, name, readProc, refCon, outDest), midi_no_system);
}

OSStatus MIDISourceCreate(MIDIClientRef client, const char* name, MIDIEndpointRef* outSrc) {
    if (outSrc)
        *outSrc = 0;
    MIDI_DISPATCH(SourceCreate(client, name, outSrc), midi_no_system);
}

OSStatus MIDIEndpointDispose(MIDIEndpointRef endpoint) {
    if (endpoint == 0)
        return 0;
    MIDI_DISPATCH(EndpointDispose(endpoint), midi_no_system);
}

ItemCount MIDIGetNumberOfSources() {
    // Before any client exists, listings report 0 endpoints and 0 handles rather than an error.
    MIDI_DISPATCH(NumberOfSources(), 0);
}
ItemCount MIDIGetNumberOfDestinations() {
    MIDI_DISPATCH(NumberOfDestinations(), 0);
}
MIDIEndpointRef MIDIGetSource(ItemCount index) {
    MIDI_DISPATCH(Source(index), 0);
}
MIDIEndpointRef MIDIGetDestination(ItemCount index) {
    MIDI_DISPATCH(Destination(index), 0);
}

OSStatus MIDIObjectGetName(MIDIObjectRef object, std::string* outName) {
    MIDI_DISPATCH(ObjectGetName(object, outName), midi_no_system);
}

OSStatus MIDIPortConnectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon) {
    MIDI_DISPATCH(PortConnectSource(port, source, connRefCon), midi_no_system);
}

// A send before any client has been created fails with midi_no_system.
OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef dest, const MIDIPacketList* list) {
    MIDI_DISPATCH(Send(port, dest, list), midi_no_system);
}

OSStatus MIDIReceived(MIDIEndpointRef source, const MIDIPacketList* list) {
    MIDI_DISPATCH(Received(source, list), midi_no_system);
}

#undef MIDI_DISPATCH

namespace midi_drops {
// Each counter only grows; for example, queue is raised by one for each packet the JACK send path
// could not fit into a port's ring.
std::atomic<std::uint64_t> queue{0};
std::atomic<std::uint64_t> jackBuffer{0};
std::atomic<std::uint64_t> alsaPool{0};
std::atomic<std::uint64_t> input{0};
} // namespace midi_drops

void MIDIGetDropCounts(MIDIDropCounts* counts) {
    if (!counts)
        return;
    // Each counter is loaded on its own, so the four values are not one snapshot: a drop counted
    // between two loads appears in the later fields only.
    counts->queue = midi_drops::queue.load(std::memory_order_relaxed);
    counts->jackBuffer = midi_drops::jackBuffer.load(std::memory_order_relaxed);
    counts->alsaPool = midi_drops::alsaPool.load(std::memory_order_relaxed);
    counts->input = midi_drops::input.load(std::memory_order_relaxed);
}
