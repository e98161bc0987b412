// The data paths of the MIDI services over the ALSA sequencer, MIDISend and MIDIReceived:
// each packet list becomes events in the client's output buffer, drained without waiting.
// An output port is subscribed to the destination it sends to, at the first send there.
#include "midi_alsa_internal.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>

#include "midi_alsa_codec.h"

namespace midi_alsa {
namespace {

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

} // namespace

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
