// The destination node ID of every frame the transmit client sends.
#pragma once

#include <cstdint>

// First to last byte; ff:ff:ff:ff until the -t option sets them, fixed before any MIDI client
// exists, so the MIDI thread reads them without synchronisation.
extern std::uint8_t txn1, txn2, txn3, txn4;
