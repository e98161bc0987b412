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

// A kernel driver's port (a hardware MIDI port, a virtual raw MIDI device) passes on only what
// reaches it along a subscription, and drops events that are merely addressed to it. So the
// first send to a destination subscribes the output port to it, in place of the previous
// destination: the one step of send that is not real-time, once per destination. Events then
// go along that subscription, which the follow thread makes again when a device of the same
// name comes back (perhaps under another client number). Where the subscription is not ours
// to make (someone made it already, or the destination refuses it), events go by address: an
// application's port takes them either way.
void SubscribeOutput(Port& p, MIDIEndpointRef dest, snd_seq_addr_t address) {
    std::lock_guard<std::mutex> lock(alsa.registry);
    snd_seq_t* seq = alsa.clients[p.client].seq;
    if (p.subscribedByUs)
        snd_seq_disconnect_to(seq, p.id, p.lastDest.client, p.lastDest.port);
    p.subscribedByUs = snd_seq_connect_to(seq, p.id, address.client, address.port) == 0;
    p.lastDest = address;
    std::string name;
    FullName(seq, address, &name);
    std::snprintf(p.destName, sizeof p.destName, "%s", name.c_str());
    p.sendingTo = dest;
    if (p.subscribedByUs && !alsa.announced) {
        HearAnnouncements(p.client);
        StopInput(); // the input thread reads the new hidden port from now on
        StartInput();
    }
}

} // namespace

OSStatus Send(MIDIPortRef port, MIDIEndpointRef dest, const MIDIPacketList* list) {
    Port* p = PortOf(port);
    snd_seq_addr_t address;
    if (list == nullptr)
        return midi_bad_argument;
    if (p == nullptr || p->role != Role::output ||
        !EndpointAddress(dest, Role::destination, &address))
        return midi_invalid_object;
    if (p->sendingTo != dest)
        SubscribeOutput(*p, dest, address);
    return SendList(*p, p->subscribedByUs ? nullptr : &address, list);
}

OSStatus Received(MIDIEndpointRef source, const MIDIPacketList* list) {
    Port* p = PortOf(source);
    if (list == nullptr)
        return midi_bad_argument;
    if (p == nullptr || p->role != Role::source)
        return midi_invalid_object;
    return SendList(*p, nullptr, list);
}

} // namespace midi_alsa
