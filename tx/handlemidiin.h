// MIDI in, Tarvel frames out: the transmit client's whole data path.
#pragma once

#include "midi.h"

// The read callback of the input port and of the virtual destination, run on the MIDI
// system's thread. Every packet of the list leaves at once as one frame to txn1..txn4 (a
// packet longer than a frame holds as several frames, in order). Nothing is sent while no
// socket is ready. Allocates nothing, locks nothing, prints nothing; the contexts are unused.
void handlemidiin(const MIDIPacketList* list, void* readProcRefCon, void* srcConnRefCon);
