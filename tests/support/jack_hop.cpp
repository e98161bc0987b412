// Two JACK clients joined by a ring inside this process (see jack_hop.h).
#include "jack_hop.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

// One MIDI event of at most eight bytes as ProcessIn copied it; size is the event's own length,
// never more than eight, because longer events are skipped.
struct Message {
    std::uint8_t bytes[8];
    std::size_t size;
};

// Since 2^64 is a multiple of 4096, w % ring_size keeps naming the same slot even after the
// free-running counters wrap around size_t.
constexpr std::size_t ring_size = 4096; // a power of two

} // namespace

struct JackHop::State {
    jack_client_t* in = nullptr;
    jack_client_t* out = nullptr;
    jack_port_t* inPort = nullptr;
    jack_port_t* outPort = nullptr;
    // One writer (hop-in's process thread), one reader (hop-out's).
    std::array<Message, ring_size> ring{};
    // Counters of messages ever written and read, never reset; written - read is how many wait in
    // the ring, and ProcessIn keeps that at most ring_size.
    std::atomic<std::size_t> written{0};
    std::atomic<std::size_t> read{0};

    static int ProcessIn(jack_nframes_t nframes, void* arg) {
        State& s = *static_cast<State*>(arg);
        void* buffer = jack_port_get_buffer(s.inPort, nframes);
        std::size_t w = s.written.load(std::memory_order_relaxed);
        // Acquire pairs with ProcessOut's release store, so a slot hop-out has not yet passed on
        // is never overwritten here.
        const std::size_t r = s.read.load(std::memory_order_acquire);
        const std::uint32_t count = jack_midi_get_event_count(buffer);
        // Once the ring is full, the remaining events of this cycle are not taken; so are events
        // whose read fails.
        for (std::uint32_t i = 0; i < count && w - r < ring_size; ++i) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, buffer, i) != 0 || e.size > sizeof(Message::bytes))
                continue;
            Message& m = s.ring[w % ring_size];
            std::memcpy(m.bytes, e.buffer, e.size);
            m.size = e.size;
            ++w;
        }
        // Release makes the copied bytes visible to hop-out before it sees the new count.
        s.written.store(w, std::memory_order_release);
        return 0;
    }

    static int ProcessOut(jack_nframes_t nframes, void* arg) {
        State& s = *static_cast<State*>(arg);
        void* buffer = jack_port_get_buffer(s.outPort, nframes);
        // Cleared every cycle, so what was written last cycle is not played again.
        jack_midi_clear_buffer(buffer);
        std::size_t r = s.read.load(std::memory_order_relaxed);
        const std::size_t w = s.written.load(std::memory_order_acquire);
        for (; r != w; ++r) {
            const Message& m = s.ring[r % ring_size];
            // All events go at frame 0 of the cycle; r stops at the first one that did not fit, so
            // the order is kept across cycles.
            if (jack_midi_event_write(buffer, 0, m.bytes, m.size) != 0)
                break; // the buffer is full: the rest next cycle
        }
        s.read.store(r, std::memory_order_release);
        return 0;
    }
};

JackHop::JackHop() : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.in = jack_client_open("hop-in", JackNoStartServer, nullptr);
    s.out = jack_client_open("hop-out", JackNoStartServer, nullptr);
    // If only one client opened, it stays open until the destructor closes it.
    if (!s.in || !s.out) {
        error_ = "cannot open the hop's JACK clients";
        return;
    }
    s.inPort = jack_port_register(s.in, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    s.outPort = jack_port_register(s.out, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!s.inPort || !s.outPort || jack_set_process_callback(s.in, State::ProcessIn, &s) != 0 ||
        jack_set_process_callback(s.out, State::ProcessOut, &s) != 0 || jack_activate(s.in) != 0 ||
        jack_activate(s.out) != 0)
        error_ = "cannot start the hop's JACK clients";
}

// Closes whichever clients opened; the process callbacks stop before state_, which they point
// into, is freed after this body.
JackHop::~JackHop() {
    State& s = *state_;
    for (jack_client_t* client : {s.in, s.out})
        if (client)
            jack_client_close(client);
}
