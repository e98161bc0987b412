// MIDI in, Tarvel frames out: one frame per packet, sent from the MIDI system's thread.
#include "handlemidiin.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>

#include "ethernet_address.h"
#include "frame.h"
#include "node_id.h"
#include "raw_socket.h"

// A packet longer than one frame's payload goes out as consecutive frames of at most 1500
// bytes, each by the transmit writer's rule; a receiver joins the pieces of a system
// exclusive message again.
static void SendPacket(FrameBuffer& frame, const std::uint8_t* bytes, std::size_t length) {
    do {
        const std::size_t piece = std::min(length, frame::max_payload_bytes);
        const std::size_t frameLength = PutTransmitPayload(frame, {bytes, piece});
        SendRawFrame(frame.data(), frameLength);
        bytes += piece;
        length -= piece;
    } while (length > 0);
}

void handlemidiin(const MIDIPacketList* list, void*, void*) {
    // MIDI can reach the virtual destination long before start-up opens the socket. The
    // acquire load pairs with the socket's release store, which follows the address lookup,
    // so once fd is ready MACAddress and saddr are complete too.
    if (fd.load(std::memory_order_acquire) < 0)
        return;

    // Cleared once per call: in a 64-byte frame the bytes after the payload are zeros or
    // what a longer packet of this list left there; no receiver reads them.
    FrameBuffer frame{};
    WriteFrameHeader(frame, MACAddress, {txn1, txn2, txn3, txn4});

    const MIDIPacket* packet = &list->packet[0];
    for (std::uint32_t i = 0; i < list->numPackets; ++i) {
        SendPacket(frame, MIDIPacketBytes(packet), packet->length);
        packet = MIDIPacketNext(packet);
    }
}
