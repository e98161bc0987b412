// What the MIDI services dropped, by cause (MIDIDropCounts in midi.h): counted by the data
// paths of either system without a lock, read by MIDIGetDropCounts on any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace midi_drops {

extern std::atomic<std::uint64_t> queue;      // packets with no room in their port's queue
extern std::atomic<std::uint64_t> jackBuffer; // messages no JACK cycle's buffer can hold
extern std::atomic<std::uint64_t> alsaPool;   // events the ALSA sequencer refused
extern std::atomic<std::uint64_t> input;      // incoming MIDI lost before a read callback
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

inline void Count(std::atomic<std::uint64_t>& cause, std::uint64_t n = 1) {
    cause.fetch_add(n, std::memory_order_relaxed);
}

} // namespace midi_drops
