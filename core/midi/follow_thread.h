// The thread of the MIDI services that keeps the connections the user chose: told when a port
// appears (or woken when the JACK server goes away), it reconnects what was lost, off the data
// paths. Each MIDI system hands it its own work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace midi_follow {

// A port that appeared, as its MIDI system names it briefly (JACK's port id, the sequencer's
// address); the work looks up its full name.
using Token = std::uint32_t;

// Does the MIDI system's work for the ports that appeared since the last call (or, when
// `everything` is true, for every port: some announcements were lost); returns how many
// milliseconds until it wants to run again without being told anything, or -1 to wait.
// Called on the follow thread only.
using Work = int (*)(const Token* appeared, std::size_t count, bool everything);

// Starts the thread the first time; later calls do nothing. False when the system refused a
// thread (the reason is printed).
bool Start(Work work);

// Tells the thread that a port appeared. Never waits: when the thread is busy with the list,
// the port is not listed and the next work looks at everything instead.
void Announce(Token appeared);

// Wakes the thread; safe on any thread, real-time and signal handlers included: it never
// blocks, locks or allocates.
void Wake();

// Both may be called from a MIDI system's notice thread, which that system may cancel while
// it closes a client: neither can then be cancelled half way, holding what it had taken.

} // namespace midi_follow
