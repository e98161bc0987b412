// Frame-to-MIDI delivery: the capture callback and the state that start-up fixes for it.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>

#include "frame.h"
#include "midi.h"

// Own node ID, first to last byte; ff ff ff ff unless -r gave one.
extern std::uint8_t rxn1, rxn2, rxn3, rxn4;

// Written by start-up before the capture opens, then only read on the capture thread.
extern MIDIPortRef gOutPort;
extern MIDIEndpointRef gDest;
extern int gUseVirtualSource; // non-zero: play through gVirtualSource
extern MIDIClientRef gVirtualClient;
extern MIDIEndpointRef gVirtualSource;

// The one packet list, refilled for every frame; it holds the largest payload a frame carries.
using RxPacketList = MIDIPacketListStorage<MIDIPacketListBytesFor(frame::max_payload_bytes)>;
extern RxPacketList gPacketList;

// Plays gPacketList through the virtual source or to gDest; the result is ignored.
void PlayPacketList();

// The per-frame callback of the capture loop. Real-time path: it allocates nothing, takes no
// lock and prints nothing (discovery replies aside, see handlecontrol).
void handleetherin(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
