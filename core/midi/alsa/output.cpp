// The data paths of the MIDI services over the ALSA sequencer, MIDISend and MIDIReceived:
// each packet list becomes events, each handed to the sequencer at once, never waiting.
// An output port is subscribed to the destination it sends to, at the first send there.
#include "internal.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "../drops.h"
#include "codec.h"

namespace midi_alsa {
namespace {

// Sends one finished event from a port.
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
    // Each event is handed to the sequencer on its own: copied into the client's output buffer
    // (sized at creation, so nothing is allocated; libasound's direct output would allocate
    // for every system exclusive) and drained at once, never waiting. An event the sequencer
    // cannot take now (its pool, or the receiver's, is full) is dropped alone, counted, and
    // the buffer is empty again: nothing else is thrown away with it, and nothing is left
    // behind to go out late with some later send.
    if (snd_seq_event_output(s->seq, event) < 0 || snd_seq_drain_output(s->seq) != 0) {
        snd_seq_drop_output_buffer(s->seq);
        midi_drops::Count(midi_drops::alsaPool);
        return false;
    }
    return true;
}

OSStatus SendList(Port& p, const snd_seq_addr_t* dest, const MIDIPacketList* list) {
    snd_seq_t* seq = alsa.clients[p.client].seq;
    Sending s{seq, p.id, {}, dest == nullptr};
    if (dest != nullptr)
        s.dest = *dest;
    const std::size_t refused = EncodePacketList(p.encoder, list, &p.event, QueueEvent, &s);
    return refused == 0 ? status_ok : midi_queue_full;
}

// The port, held so that dispose waits until it is let go; null when the handle is not one of
// a live port.
Port* AcquirePort(MIDIObjectRef handle) {
    if (KindOf(handle) != Kind::port)
        return nullptr;
    const std::size_t slot = SlotOf(handle);
    if (slot >= max_ports)
        return nullptr;
    alsa.users[slot].fetch_add(1, std::memory_order_seq_cst);
    if (alsa.liveHandles[slot].load(std::memory_order_seq_cst) != handle) {
        alsa.users[slot].fetch_sub(1, std::memory_order_release);
        return nullptr;
    }
    return &alsa.ports[slot];
}

void ReleasePort(const Port& p) {
    alsa.users[static_cast<std::size_t>(&p - alsa.ports)].fetch_sub(1, std::memory_order_release);
}

// A kernel driver's port (a hardware MIDI port, a virtual raw MIDI device) passes on only what
// reaches it along a subscription, and drops events that are merely addressed to it. So the
// first send to a destination subscribes the output port to it, in place of the previous
// destination: the one step of send that is not real-time, once per destination. Events then
// go along that subscription, which the follow thread makes again when a device of the same
// name comes back (perhaps under another client number). Where the subscription is not ours
// to make (someone made it already, or the destination refuses it), events go by address: an
// application's port takes them either way. A destination that is gone is refused, and so is
// a port that takes no MIDI.
OSStatus SubscribeOutput(MIDIPortRef port, MIDIEndpointRef dest) {
    std::lock_guard<std::mutex> lock(alsa.registry);
    Port* p = PortOf(port);
    snd_seq_addr_t address;
    if (p == nullptr || p->role != Role::output ||
        !EndpointAddress(dest, Role::destination, &address))
        return midi_invalid_object;
    snd_seq_t* seq = alsa.clients[p->client].seq;
    const OSStatus offered =
        CheckOffered(seq, dest, address, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    if (offered != status_ok)
        return offered;
    if (p->subscribedByUs)
        snd_seq_disconnect_to(seq, p->id, p->lastDest.client, p->lastDest.port);
    p->subscribedByUs = snd_seq_connect_to(seq, p->id, address.client, address.port) == 0;
    p->lastDest = address;
    std::string name;
    FullName(seq, address, &name);
    std::snprintf(p->destName, sizeof p->destName, "%s", name.c_str());
    p->sendingTo = dest;
    if (p->subscribedByUs && !alsa.announced) {
        HearAnnouncements(p->client);
        StopInput(); // the input thread reads the new hidden port from now on
        StartInput();
    }
    return status_ok;
}

} // namespace

OSStatus Send(MIDIPortRef port, MIDIEndpointRef dest, const MIDIPacketList* list) {
    if (list == nullptr)
        return midi_bad_argument;
    if (dest == 0)
        return midi_invalid_object;
    Port* p = AcquirePort(port);
    if (p == nullptr)
        return midi_invalid_object;
    if (p->role != Role::output) {
        ReleasePort(*p);
        return midi_invalid_object;
    }
    if (p->sendingTo != dest) {
        // A read proc cannot subscribe: that stops and starts the thread it runs on.
        ReleasePort(*p);
        if (onInputThread)
            return midi_refused;
        // The port is let go meanwhile, so that dispose never waits on a subscription.
        const OSStatus subscribed = SubscribeOutput(port, dest);
        if (subscribed != status_ok)
            return subscribed;
        p = AcquirePort(port);
        if (p == nullptr)
            return midi_invalid_object;
    }
    const OSStatus status = SendList(*p, p->subscribedByUs ? nullptr : &p->lastDest, list);
    ReleasePort(*p);
    return status;
}

OSStatus Received(MIDIEndpointRef source, const MIDIPacketList* list) {
    if (list == nullptr)
        return midi_bad_argument;
    Port* p = AcquirePort(source);
    if (p == nullptr)
        return midi_invalid_object;
    const OSStatus status = p->role == Role::source ? SendList(*p, nullptr, list) : midi_invalid_object;
    ReleasePort(*p);
    return status;
}

} // namespace midi_alsa
