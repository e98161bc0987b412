// The data paths of the MIDI services over JACK, MIDISend and MIDIReceived: any thread, one
// producer per port. Each packet becomes one record in the port's ring.
#include "internal.h"

#include "../drops.h"

#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace midi_jack {
namespace {

Port* AcquirePort(MIDIObjectRef ref, Kind kind) {
    if (KindOf(ref) != kind || SlotOf(ref) >= max_ports)
        return nullptr;
    Port& port = ports[SlotOf(ref)];
    port.users.fetch_add(1, std::memory_order_seq_cst);
    if (port.handle.load(std::memory_order_seq_cst) != ref) {
        port.users.fetch_sub(1, std::memory_order_release);
        return nullptr;
    }
    return &port;
}

void ReleasePort(Port& port) {
    port.users.fetch_sub(1, std::memory_order_release);
}

void CopyIntoRing(const jack_ringbuffer_data_t (&parts)[2], std::size_t at, const void* from,
                  std::size_t n) {
    const auto* bytes = static_cast<const char*>(from);
    if (at < parts[0].len) {
        const std::size_t first = std::min(n, parts[0].len - at);
        std::memcpy(parts[0].buf + at, bytes, first);
        bytes += first;
        n -= first;
        at = 0;
    } else {
        at -= parts[0].len;
    }
    if (n > 0)
        std::memcpy(parts[1].buf + at, bytes, n);
}

// One packet, one record, one commit: the process thread never sees half of it.
bool QueuePacket(Port& port, const MIDIPacket* packet) {
    RecordHeader header{};
    std::memcpy(&header.timeStamp, packet, sizeof header.timeStamp);
    header.length = packet->length;
    header.afterDrop = port.gap ? 1 : 0;
    const std::size_t total = sizeof header + header.length;
    if (jack_ringbuffer_write_space(port.ring) < total)
        return false;
    jack_ringbuffer_data_t parts[2];
    jack_ringbuffer_get_write_vector(port.ring, parts);
    CopyIntoRing(parts, 0, &header, sizeof header);
    CopyIntoRing(parts, sizeof header, MIDIPacketBytes(packet), header.length);
    jack_ringbuffer_write_advance(port.ring, total);
    port.gap = false;
    return true;
}

OSStatus QueuePackets(Port& port, const MIDIPacketList* list) {
    OSStatus status = 0;
    const MIDIPacket* packet = &list->packet[0];
    for (std::uint32_t i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        if (QueuePacket(port, packet))
            continue;
        midi_drops::Count(midi_drops::queue);
        port.gap = true;
        status = midi_queue_full;
    }
    return status;
}

} // namespace

OSStatus Send(MIDIPortRef portRef, MIDIEndpointRef dest, const MIDIPacketList* list) {
    if (!list)
        return midi_bad_argument;
    if (dest == 0)
        return midi_invalid_object;
    Port* port = AcquirePort(portRef, Kind::output_port);
    if (!port)
        return midi_invalid_object;
    if (port->connectedDest.load(std::memory_order_acquire) != dest) {
        // A read callback cannot connect: it would wait on the server inside a cycle, and on
        // a dispose that waits for that cycle to end.
        if (onProcessThread) {
            ReleasePort(*port);
            return midi_refused;
        }
        // The first send to a destination connects to it: the one step here that is not
        // real-time, once per destination. The port is let go meanwhile, so that dispose never
        // waits on it.
        ReleasePort(*port);
        const OSStatus connected = ConnectOutput(portRef, dest);
        if (connected != 0 && connected != midi_refused)
            return connected; // no destination at all: nothing is kept
        port = AcquirePort(portRef, Kind::output_port);
        if (!port)
            return midi_invalid_object;
    }
    // Refused, and not (yet) connected by the follow thread: nothing to play to. No send asks
    // the server again.
    if (!port->destConnected.load(std::memory_order_acquire)) {
        ReleasePort(*port);
        return midi_refused;
    }
    const OSStatus status = QueuePackets(*port, list);
    ReleasePort(*port);
    return status;
}

OSStatus Received(MIDIEndpointRef source, const MIDIPacketList* list) {
    if (!list)
        return midi_bad_argument;
    Port* port = AcquirePort(source, Kind::source);
    if (!port)
        return midi_invalid_object;
    const OSStatus status = QueuePackets(*port, list);
    ReleasePort(*port);
    return status;
}

} // namespace midi_jack
