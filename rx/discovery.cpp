// Discovery replies: each reply looks up the address, binds the reply socket to "en0" again
// and sends one frame. The socket is opened at the first reply and kept: closing a packet
// socket waits for the kernel's network grace period (8 to 20 ms here), which would hold up
// the capture, and the MIDI behind it, twice per request. One socket for the life of the
// process also means a long run of requests leaves no descriptors behind.
#include "discovery.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "delivery.h"
#include "ethernet_address.h"
#include "raw_socket.h"

// Replies always leave on this interface, whatever interface the capture listens on.
static constexpr char reply_interface[] = "en0";

void sendframe(unsigned n, const std::uint8_t* payload, int node1, int node2, int node3,
               int node4) {
    LookUpMACAddress();
    // A socket that cannot be bound still gets the send; one that cannot be opened gets none,
    // and the next reply tries to open one again.
    if (BindRawSocket(reply_interface) != RawSocketOpen::not_opened) {
        FrameBuffer frame{};
        const NodeId node{static_cast<std::uint8_t>(node1), static_cast<std::uint8_t>(node2),
                          static_cast<std::uint8_t>(node3), static_cast<std::uint8_t>(node4)};
        WriteFrameHeader(frame, MACAddress, node);
        const std::size_t bytes = std::min<std::size_t>(n, frame::max_payload_bytes);
        const std::size_t length = PutReplyPayload(frame, std::span(payload, bytes));
        SendRawFrame(frame.data(), length);
    }
}

static void SendAnnounce(const char* text) {
    sendframe(static_cast<unsigned>(std::strlen(text)), reinterpret_cast<const std::uint8_t*>(text),
              DISCOVERY_NODE[0], DISCOVERY_NODE[1], DISCOVERY_NODE[2], DISCOVERY_NODE[3]);
}

void handlecontrol(const NodeId& node, const std::uint8_t* /*payload*/, int n) {
    if (node == BROADCAST_NODE)
        PlayPacketList();
    if (node == DISCOVERY_NODE && n <= static_cast<int>(frame::discovery_max_payload_bytes)) {
        SendAnnounce(ANNOUNCE_TRANSMIT_TEXT);
        SendAnnounce(ANNOUNCE_RECEIVE_TEXT);
    }
}
