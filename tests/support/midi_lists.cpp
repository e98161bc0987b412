/*
 * Builds MIDI test inputs. BuildPacketList sizes word storage from the packet bytes and fills it
 * with MIDIPacketListInit and MIDIPacketListAdd. Join puts byte runs end to end. SysEx frames a
 * system exclusive message of a chosen length.
 */
#include "midi_lists.h"

#include <stdexcept>

PacketListOf BuildPacketList(const std::vector<Bytes>& packets, MIDITimeStamp time) {
    std::size_t bytes = midi_packet_list_header_bytes;
    for (const Bytes& p : packets)
        bytes += midi_packet_header_bytes + p.size();
    // Dividing by 8 rounds down, and the extra word more than makes up for it, so the words always
    // hold at least `bytes` bytes.
    PacketListOf storage{std::vector<std::uint64_t>(bytes / 8 + 1)};
    MIDIPacket* packet = MIDIPacketListInit(storage.list());
    for (const Bytes& p : packets) {
        packet = MIDIPacketListAdd(storage.list(), storage.words.size() * 8, packet, time, p.size(),
                                   p.data());
        // A null packet means the list did not fit, and the build stops with an exception.
        if (!packet)
            throw std::length_error("packet list storage too small");
    }
    return storage;
}

Bytes Join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes SysEx(std::size_t bytes, std::uint8_t seed) {
    Bytes message(bytes);
    message.front() = 0xf0;
    for (std::size_t i = 1; i + 1 < bytes; ++i)
        message[i] = static_cast<std::uint8_t>((seed + i) & 0x7f);
    message.back() = 0xf7;
    return message;
}
