// MIDI bytes and packet lists for the tests of the MIDI layer.
#pragma once

#include <cstdint>
#include <vector>

#include "midi.h"

using Bytes = std::vector<std::uint8_t>;

// A packet list in 8-byte aligned storage of the size it needs, built by MIDIPacketListAdd.
struct PacketListOf {
    std::vector<std::uint64_t> words;
    MIDIPacketList* list() { return reinterpret_cast<MIDIPacketList*>(words.data()); }
    const MIDIPacketList* list() const {
        return reinterpret_cast<const MIDIPacketList*>(words.data());
    }
};

// One packet per entry, each stamped `time`.
PacketListOf BuildPacketList(const std::vector<Bytes>& packets, MIDITimeStamp time);

// The parts one after another.
Bytes Join(const std::vector<Bytes>& parts);

// A system exclusive message of exactly `bytes` bytes (at least 2), its data from seed on.
Bytes SysEx(std::size_t bytes, std::uint8_t seed = 0);
