// Endpoint lists and names of the MIDI services over the ALSA sequencer: other applications'
// ports, as the sequencer shows them when asked.
#include "internal.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace midi_alsa {
namespace {

bool IsOurClient(int id) {
    for (const Client& c : alsa.clients)
        if (c.used && c.id == id)
            return true;
    return false;
}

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

ItemCount NumberOfSources() {
    std::lock_guard<std::mutex> lock(alsa.registry);
    TakeListing(alsa.sources, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    return static_cast<ItemCount>(alsa.sources.count);
}

ItemCount NumberOfDestinations() {
    std::lock_guard<std::mutex> lock(alsa.registry);
    TakeListing(alsa.destinations, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    return static_cast<ItemCount>(alsa.destinations.count);
}

MIDIEndpointRef Source(ItemCount index) {
    std::lock_guard<std::mutex> lock(alsa.registry);
    return Listed(alsa.sources, index);
}

MIDIEndpointRef Destination(ItemCount index) {
    std::lock_guard<std::mutex> lock(alsa.registry);
    return Listed(alsa.destinations, index);
}

OSStatus ObjectGetName(MIDIObjectRef object, std::string* outName) {
    if (outName == nullptr)
        return midi_bad_argument;
    std::lock_guard<std::mutex> lock(alsa.registry);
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
        return midi_invalid_object;

    // Asked now, not remembered from the listing: the name the sequencer shows today.
    bool temporary = false;
    snd_seq_t* seq = QuerySequencer(&temporary);
    if (seq == nullptr)
        return midi_refused;
    const bool found = FullName(seq, address, outName);
    if (temporary)
        snd_seq_close(seq);
    return found ? status_ok : midi_invalid_object; // gone since it was listed
}

} // namespace midi_alsa
