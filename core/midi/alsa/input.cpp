// The input thread of the MIDI services over the ALSA sequencer: it polls every client that
// has an input and hands the events, as packet lists, to the read procs.
#include "internal.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "../drops.h"
#include "codec.h"

namespace midi_alsa {

constinit thread_local bool onInputThread = false;

namespace {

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
        if (r.readProc == nullptr) { // the sequencer's news, for the follow thread
            if (event->type == SND_SEQ_EVENT_PORT_START)
                midi_follow::Announce(TokenOf(event->data.addr));
            return;
        }
        Delivery d{&r, nullptr};
        for (std::size_t k = 0; k < r.connectionCount; ++k)
            if (r.connections[k].source.client == event->source.client &&
                r.connections[k].source.port == event->source.port)
                d.connRefCon = r.connections[k].connRefCon;
        DecodeEventToLists(r.decoder, event, now, r.list, input_list_bytes, CallReadProc, &d);
        return;
    }
}

bool IsRealTime(const snd_seq_event_t* event) {
    switch (event->type) {
    case SND_SEQ_EVENT_START:
    case SND_SEQ_EVENT_CONTINUE:
    case SND_SEQ_EVENT_STOP:
    case SND_SEQ_EVENT_CLOCK:
    case SND_SEQ_EVENT_TICK:
    case SND_SEQ_EVENT_RESET:
    case SND_SEQ_EVENT_SENSING:
        return true;
    default:
        return false;
    }
}

// A piece of a system exclusive message after its first (a kernel MIDI driver sends a long
// one in pieces).
bool ContinuesSysex(const snd_seq_event_t* event) {
    return event->type == SND_SEQ_EVENT_SYSEX && snd_seq_ev_is_variable(event) &&
           (event->data.ext.len == 0 || *static_cast<const std::uint8_t*>(event->data.ext.ptr) != 0xf0);
}

// When the kernel's queue runs over it throws away everything it held. The rest of a system
// exclusive message whose beginning went with it is skipped until the next message starts,
// so that nothing is joined across the loss. `afterLoss` is kept per client between reads.
void ReadAllEvents(snd_seq_t* seq, bool& afterLoss) {
    for (;;) {
        snd_seq_event_t* event = nullptr;
        const int err = snd_seq_event_input(seq, &event);
        if (err == -ENOSPC) { // the kernel's queue ran over; read on
            midi_drops::Count(midi_drops::input);
            afterLoss = true;
            continue;
        }
        if (err < 0 || event == nullptr)
            return;
        if (afterLoss) {
            if (ContinuesSysex(event))
                continue;
            if (event->type == SND_SEQ_EVENT_SYSEX ||
                (!IsRealTime(event) && event->type < SND_SEQ_EVENT_CLIENT_START))
                afterLoss = false; // the start of a message
        }
        HandleEvent(event, AudioGetCurrentHostTime());
    }
}

void* InputLoop(void*) {
    onInputThread = true;
    InputThread& in = alsa.input;
    while (!in.stop.load(std::memory_order_acquire)) {
        if (poll(in.fds, in.fdCount, -1) < 0 && errno != EINTR)
            break;
        if (in.stop.load(std::memory_order_acquire))
            break;
        for (std::size_t i = 0; i < in.seqCount; ++i)
            ReadAllEvents(in.seqs[i], in.afterLoss[i]);
    }
    return nullptr;
}

} // namespace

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
        if (!p.used ||
            (p.role != Role::input && p.role != Role::destination && p.role != Role::announcements))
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
        if (!known) {
            in.afterLoss[in.seqCount] = false;
            in.seqs[in.seqCount++] = seq;
        }
    }
    if (in.routeCount == 0)
        return status_ok;

    if (in.wakeFd < 0) {
        in.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (in.wakeFd < 0)
            return midi_no_room;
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
        return midi_no_room;
    }
    in.running = true;
    return status_ok;
}

} // namespace midi_alsa
