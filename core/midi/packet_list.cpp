// Packet lists and the host clock: the part of the MIDI services that needs no MIDI system.
#include "midi.h"

#include <time.h>

#include <cstdint>
#include <cstring>

MIDIPacket* MIDIPacketListInit(MIDIPacketList* list) {
    list->numPackets = 0;
    return &list->packet[0];
}

MIDIPacket* MIDIPacketListAdd(MIDIPacketList* list, std::size_t listSize, MIDIPacket* curPacket,
                              MIDITimeStamp time, std::size_t nData, const std::uint8_t* data) {
    if (!list || !curPacket || (nData > 0 && !data) || nData > UINT16_MAX)
        return nullptr;
    // The new packet goes where the first one starts, or right after the current one. The
    // caller's pointer is checked against the list, so that no slot, however wrong, makes us
    // write outside [list, list + listSize).
    const auto base = reinterpret_cast<std::uintptr_t>(list);
    const std::uintptr_t first = base + midi_packet_list_header_bytes;
    std::uintptr_t at = first;
    if (list->numPackets > 0) {
        const auto current = reinterpret_cast<std::uintptr_t>(curPacket);
        if (current < first || current - base + midi_packet_header_bytes > listSize)
            return nullptr;
        at = reinterpret_cast<std::uintptr_t>(MIDIPacketNext(curPacket));
    }
    if (at - base > listSize || listSize - (at - base) < midi_packet_header_bytes + nData)
        return nullptr;

    auto* bytes = reinterpret_cast<std::uint8_t*>(at);
    const auto length = static_cast<std::uint16_t>(nData);
    std::memcpy(bytes, &time, sizeof time);
    std::memcpy(bytes + sizeof time, &length, sizeof length);
    if (nData > 0)
        std::memcpy(bytes + midi_packet_header_bytes, data, nData);
    ++list->numPackets;
    return reinterpret_cast<MIDIPacket*>(bytes);
}

MIDITimeStamp AudioGetCurrentHostTime() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<MIDITimeStamp>(now.tv_sec) * 1000000000u +
           static_cast<MIDITimeStamp>(now.tv_nsec);
}
