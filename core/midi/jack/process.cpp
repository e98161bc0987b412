// The JACK process callback: hands each cycle's input to the read callbacks, plays the
// records queued on the output ports, and keeps the cycle's place on both clocks.
#include "internal.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "../follow_thread.h"
#include "../drops.h"
#include "midi_stream.h"

namespace midi_jack {

// True on the JACK process threads of this process's clients, where nothing may wait on
// the registry or the server.
constinit thread_local bool onProcessThread = false;

namespace {

// The cycle's place on both clocks, read once as its callback begins.
CycleClock ReadCycleClock(Client& client, jack_nframes_t nframes) {
    JackCycleTimes times;
    times.callbackNs = static_cast<std::int64_t>(jack_get_time()) * 1000;
    times.hostNs = static_cast<std::int64_t>(AudioGetCurrentHostTime());
    times.start = jack_last_frame_time(client.jack);
    return PlaceCycle(times, nframes, jack_get_sample_rate(client.jack), client.callbacks);
}

void DeliverInput(Port& port, const CycleClock& clock) {
    void* buffer = jack_port_get_buffer(port.jackPort, clock.nframes);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    if (count == 0 || !port.readProc)
        return;
    auto* list = reinterpret_cast<MIDIPacketList*>(port.inputList);
    void* connRefCon = port.connRefCon.load(std::memory_order_relaxed);
    MIDIPacket* packet = MIDIPacketListInit(list);
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0)
            continue;
        const MIDITimeStamp time = HostTimeOfFrame(clock, event.time);
        MIDIPacket* added =
            MIDIPacketListAdd(list, input_list_bytes, packet, time, event.size, event.buffer);
        if (!added && list->numPackets > 0) {
            port.readProc(list, port.readProcRefCon, connRefCon);
            packet = MIDIPacketListInit(list);
            added =
                MIDIPacketListAdd(list, input_list_bytes, packet, time, event.size, event.buffer);
        }
        if (!added) {
            midi_drops::Count(midi_drops::input);
            continue;
        }
        packet = added;
    }
    if (list->numPackets > 0)
        port.readProc(list, port.readProcRefCon, connRefCon);
}

struct EventWriter {
    void* buffer;
    jack_nframes_t offset;
    std::size_t written; // events in the buffer this cycle
};

// Takes a message while the cycle's buffer has room for it; a message that does not fit an
// empty buffer never will and is dropped, counted. Asked first, JACK never refuses a write
// (a refused write would print from this thread).
bool WriteEvent(void* context, const std::uint8_t* message, std::size_t length) {
    auto& writer = *static_cast<EventWriter*>(context);
    if (jack_midi_max_event_size(writer.buffer) < length) {
        if (writer.written > 0)
            return false; // the next cycle takes it
        midi_drops::Count(midi_drops::jackBuffer);
        return true;
    }
    jack_midi_event_write(writer.buffer, writer.offset, message, length);
    ++writer.written;
    return true;
}

// Splits the first record's bytes from `from` on into the buffer; how many it took (fewer than
// are left when the buffer is full).
std::size_t SplitRecord(Port& port, std::size_t length, std::size_t from, EventWriter& writer) {
    jack_ringbuffer_data_t parts[2];
    jack_ringbuffer_get_read_vector(port.ring, parts);
    // The record's bytes follow its header; either may wrap around the ring's end.
    std::size_t at = sizeof(RecordHeader) + from;
    std::size_t left = length - from, taken = 0;
    for (const jack_ringbuffer_data_t& part : parts) {
        if (left == 0)
            break;
        if (at >= part.len) {
            at -= part.len;
            continue;
        }
        const std::size_t n = std::min(part.len - at, left);
        const std::size_t took = SplitMidiStream(
            port.splitter, reinterpret_cast<const std::uint8_t*>(part.buf) + at, n, WriteEvent,
            &writer);
        taken += took;
        if (took < n)
            break;
        left -= n;
        at = 0;
    }
    return taken;
}

// Plays every record that is due, in order. What does not fit in this cycle's buffer waits for
// the next cycle, from the byte where it stopped: nothing is lost for want of room.
void PlayOutput(Port& port, const CycleClock& clock) {
    EventWriter writer{jack_port_get_buffer(port.jackPort, clock.nframes), 0, 0};
    jack_midi_clear_buffer(writer.buffer);
    for (;;) {
        const std::size_t available = jack_ringbuffer_read_space(port.ring);
        RecordHeader header;
        if (available < sizeof header)
            break;
        jack_ringbuffer_peek(port.ring, reinterpret_cast<char*>(&header), sizeof header);
        if (available < sizeof header + header.length)
            break;
        if (port.playedOfRecord == 0) { // a record begun in an earlier cycle is due at once
            jack_nframes_t offset = 0;
            if (!DueThisCycle(clock, header.timeStamp, &offset))
                break; // due in a later cycle: it stays in the ring
            writer.offset = std::max(writer.offset, offset); // JACK wants events in time order
            if (header.afterDrop)
                ResetMidiStream(port.splitter); // never join bytes across a lost packet
        }
        port.playedOfRecord += SplitRecord(port, header.length, port.playedOfRecord, writer);
        if (port.playedOfRecord < header.length)
            break; // the buffer is full
        jack_ringbuffer_read_advance(port.ring, sizeof header + header.length);
        port.playedOfRecord = 0;
    }
}

void ClearOutput(Port& port, jack_nframes_t nframes) {
    jack_midi_clear_buffer(jack_port_get_buffer(port.jackPort, nframes));
}

} // namespace

int Process(jack_nframes_t nframes, void* arg) {
    Client& client = *static_cast<Client*>(arg);
    client.cycles.fetch_add(1, std::memory_order_seq_cst);
    onProcessThread = true;
    const bool freewheeling = client.freewheeling.load(std::memory_order_relaxed);
    const CycleClock clock = ReadCycleClock(client, nframes);
    // Input first, so that a read callback that hands its packets straight to a virtual
    // source of this client has them played in the next cycle, one period later.
    for (Port& port : ports)
        if (port.processingClient.load(std::memory_order_seq_cst) == client.slot &&
            IsInput(port.kind) && !freewheeling)
            DeliverInput(port, clock);
    for (Port& port : ports) {
        if (port.processingClient.load(std::memory_order_seq_cst) != client.slot ||
            !IsOutput(port.kind))
            continue;
        if (freewheeling)
            ClearOutput(port, nframes);
        else
            PlayOutput(port, clock);
    }
    client.cycles.fetch_add(1, std::memory_order_seq_cst);
    return 0;
}

void Freewheel(int starting, void* arg) {
    static_cast<Client*>(arg)->freewheeling.store(starting != 0, std::memory_order_relaxed);
}

void Shutdown(void* arg) {
    static_cast<Client*>(arg)->serverGone.store(true, std::memory_order_relaxed);
    midi_follow::Wake(); // it opens the client again once a server runs
}

} // namespace midi_jack
