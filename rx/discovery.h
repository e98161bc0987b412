// Frames for the special node IDs: broadcast MIDI, and the answer to discovery requests.
#pragma once

#include <cstdint>

#include "frame.h"

// Called by handleetherin for every frame whose node ID begins with ff, after gPacketList
// holds its payload. Plays broadcast frames; answers a discovery request (payload of at most
// 3 bytes) with the two announce frames.
void handlecontrol(const NodeId& node, const std::uint8_t* payload, int n);

// Sends one reply-writer frame on "en0": its own address lookup, and the reply socket, opened
// at the first reply and kept (bound to "en0" again each time). Only the low 8 bits of each
// node byte are used.
void sendframe(unsigned n, const std::uint8_t* payload, int node1, int node2, int node3, int node4);
