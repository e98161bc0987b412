// Keeping the connections the user chose over the ALSA sequencer. The sequencer announces every
// port that starts; one whose full name ("client:port") is that of a source an input port was
// connected to, or of the destination an output port sends to, is subscribed again, whatever
// client number it came back with. All of it on the follow thread (../follow_thread.h) with
// `registry` held; only the ports that appeared are looked at, so a connection the user took
// away from a port that stayed is left alone.
#include "internal.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace midi_alsa {
namespace {

snd_seq_t* AnySequencer() {
    for (const Client& c : alsa.clients)
        if (c.used)
            return c.seq;
    return nullptr;
}

// Subscribes again what was made to a port of this name, now at this address. True when an
// input port's routes have changed.
bool Follow(snd_seq_addr_t address, const std::string& name) {
    bool routesChanged = false;
    for (Port& p : alsa.ports) {
        if (!p.used)
            continue;
        snd_seq_t* seq = alsa.clients[p.client].seq;
        if (p.role == Role::output && p.subscribedByUs && name == p.destName &&
            snd_seq_connect_to(seq, p.id, address.client, address.port) == 0)
            p.lastDest = address;
        for (std::size_t k = 0; p.role == Role::input && k < p.connectionCount; ++k) {
            if (name != p.followed[k])
                continue;
            const int err = snd_seq_connect_from(seq, p.id, address.client, address.port);
            Connection& c = p.connections[k];
            if ((err == 0 || err == -EBUSY) &&
                (c.source.client != address.client || c.source.port != address.port)) {
                c.source = address;
                routesChanged = true;
            }
        }
    }
    return routesChanged;
}

// Every port the sequencer shows, for when announcements were lost.
bool FollowEverything(snd_seq_t* seq) {
    bool routesChanged = false;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        const int id = snd_seq_client_info_get_client(client);
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0)
            if (Follow(*snd_seq_port_info_get_addr(port), JoinedName(client, port)))
                routesChanged = true;
    }
    return routesChanged;
}

} // namespace

int FollowConnections(const midi_follow::Token* appeared, std::size_t count, bool everything) {
    std::lock_guard<std::mutex> lock(alsa.registry);
    snd_seq_t* seq = AnySequencer();
    if (seq == nullptr)
        return -1;
    bool routesChanged = false;
    if (everything) {
        routesChanged = FollowEverything(seq);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            snd_seq_addr_t address;
            address.client = static_cast<unsigned char>(appeared[i] >> 8);
            address.port = static_cast<unsigned char>(appeared[i] & 0xff);
            std::string name;
            if (FullName(seq, address, &name))
                routesChanged = Follow(address, name) || routesChanged;
        }
    }
    // The input thread takes the sources' new addresses (for their read contexts).
    if (routesChanged) {
        StopInput();
        StartInput();
    }
    return -1;
}

} // namespace midi_alsa
