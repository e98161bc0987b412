// Keeping the connections the user chose over JACK. A port of a remembered name that appears
// again is connected again; when the server goes away, the clients, ports and virtual endpoints
// are opened again under the same names as soon as a server of that name runs, and connected
// as before. All of it on the follow thread (../follow_thread.h) with `registry` held; the data
// paths go on meanwhile and lose what cannot be played.
#include "internal.h"

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "../follow_thread.h"
#include "midi_stream.h"

namespace midi_jack {
namespace {

// How often a gone server is looked for.
constexpr int server_retry_ms = 500;
// How long the other clients' notices of a server gone are waited for: libjack must be done
// with a client's shutdown before the client is closed, or the close can hang in libjack.
constexpr MIDITimeStamp notice_wait_ns = 2'000'000'000;
constexpr MIDITimeStamp notice_settle_ns = 200'000'000;
constexpr int notice_poll_ms = 50;

bool waitingForServer = false; // follow thread
MIDITimeStamp lostSince = 0;   // follow thread: when the first notice came

const char* ServerName() {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return name && *name ? name : "default";
}

bool IsLive(const Client& client) {
    return client.handle.load(std::memory_order_relaxed) != 0;
}

bool AnyClientLost() {
    for (const Client& client : clients)
        if (IsLive(client) && (!client.jack || client.serverGone.load(std::memory_order_relaxed)))
            return true;
    return false;
}

// True while some client that is still open has not had its notice yet.
bool NoticesPending() {
    for (const Client& client : clients)
        if (IsLive(client) && client.jack && !client.serverGone.load(std::memory_order_acquire))
            return true;
    return false;
}

// Every client is closed, which ends libjack's threads and descriptors for them; their ports
// keep their handles, rings and names. All our clients use the one server: when it has gone
// away for one, it has for all, also for one whose notice never came.
void CloseLostClients() {
    for (Client& client : clients) {
        if (!IsLive(client) || !client.jack)
            continue;
        jack_client_close(client.jack);
        client.jack = nullptr;
        for (Port& port : ports)
            if (port.client == client.slot)
                port.jackPort = nullptr;
    }
}

// What was queued while nothing could play is stale now: it goes, whole records at a time.
// Safe here because no process callback runs for the port's client, so the follow thread is
// the ring's only reader.
void DiscardQueued(Port& port) {
    jack_ringbuffer_read_advance(port.ring, jack_ringbuffer_read_space(port.ring));
    ResetMidiStream(port.splitter);
    port.playedOfRecord = 0;
}

// Opens every closed client again, with its ports, and activates it; false while no server
// answers.
bool ReopenClients() {
    for (Client& client : clients) {
        if (!IsLive(client) || client.jack)
            continue;
        jack_status_t status{};
        jack_client_t* jack = OpenClient(client, &status);
        if (!jack)
            return false;
        client.jack = jack;
        for (Port& port : ports) {
            if (port.client != client.slot || port.handle.load(std::memory_order_relaxed) == 0)
                continue;
            if (IsOutput(port.kind))
                DiscardQueued(port);
            RegisterPort(port, client); // a refused port stays silent, as at its creation
        }
        if (jack_activate(jack) != 0) {
            jack_client_close(jack);
            client.jack = nullptr;
            return false;
        }
    }
    return true;
}

bool ConnectedTo(jack_port_t* own, const char* other) {
    return jack_port_connected_to(own, other) != 0;
}

// The connections made by MIDISend and MIDIPortConnectSource to a port of this name (every
// name when null), made again if that port exists now and is not connected.
void KeepConnections(const char* appeared) {
    const auto wanted = [appeared](const char* name) {
        return name[0] != '\0' && (!appeared || std::strcmp(name, appeared) == 0);
    };
    for (Port& port : ports) {
        if (port.handle.load(std::memory_order_relaxed) == 0 || !port.jackPort)
            continue;
        jack_client_t* jack = clients[port.client].jack;
        if (!jack)
            continue;
        if (port.kind == Kind::output_port && wanted(port.connectedName) &&
            jack_port_by_name(jack, port.connectedName) &&
            !ConnectedTo(port.jackPort, port.connectedName) &&
            Connect(jack, port.fullName, port.connectedName) == 0)
            port.destConnected.store(true, std::memory_order_release);
        for (std::size_t i = 0; port.kind == Kind::input_port && i < port.followedCount; ++i)
            if (wanted(port.followed[i]) && jack_port_by_name(jack, port.followed[i]) &&
                !ConnectedTo(port.jackPort, port.followed[i]))
                Connect(jack, port.followed[i], port.fullName);
    }
}

} // namespace

int FollowConnections(const midi_follow::Token* appeared, std::size_t count, bool everything) {
    std::lock_guard<std::mutex> lock(registry);
    if (AnyClientLost()) {
        if (!waitingForServer) {
            std::fprintf(stderr, "JACK server \"%s\" has gone away; waiting for it to run again\n",
                         ServerName());
            waitingForServer = true;
            lostSince = AudioGetCurrentHostTime();
        }
        // libjack's notice threads finish their own work on the way out first: closing a
        // client stops its threads, and one stopped half way can leave libjack locked.
        const MIDITimeStamp since = AudioGetCurrentHostTime() - lostSince;
        if (since < notice_settle_ns || (NoticesPending() && since < notice_wait_ns))
            return notice_poll_ms;
        // libjack's messages about a server that is not there (yet) stay quiet.
        QuietJack(true);
        CloseLostClients();
        if (!ReopenClients())
            return server_retry_ms;
        QuietJack(false);
        waitingForServer = false;
        std::fprintf(stderr, "JACK server \"%s\" is back; MIDI ports open again\n", ServerName());
        everything = true;
    }
    if (everything) {
        KeepConnections(nullptr);
        return -1;
    }
    // Only the ports that appeared: a connection the user took away from a port that stayed
    // is left alone.
    const Client* client = FirstLiveClient();
    for (std::size_t i = 0; client && i < count; ++i)
        if (jack_port_t* port = jack_port_by_id(client->jack, appeared[i]))
            KeepConnections(jack_port_name(port));
    return -1;
}

void PortRegistered(jack_port_id_t port, int registered, void*) {
    if (registered)
        midi_follow::Announce(port);
}

} // namespace midi_jack
