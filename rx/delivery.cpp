// Frame-to-MIDI delivery: every captured frame becomes one MIDI packet stamped with the host
// time, played when the frame is addressed to this node.
#include "delivery.h"

#include <span>

#include "discovery.h"

std::uint8_t rxn1 = 0xff, rxn2 = 0xff, rxn3 = 0xff, rxn4 = 0xff;

MIDIPortRef gOutPort = 0;
MIDIEndpointRef gDest = 0;
int gUseVirtualSource = 0;
MIDIClientRef gVirtualClient = 0;
MIDIEndpointRef gVirtualSource = 0;
RxPacketList gPacketList;

void PlayPacketList() {
    if (gUseVirtualSource)
        MIDIReceived(gVirtualSource, gPacketList.list());
    else
        MIDISend(gOutPort, gDest, gPacketList.list());
}

void handleetherin(u_char* /*user*/, const pcap_pkthdr* header, const u_char* bytes) {
    MIDIPacket* first = MIDIPacketListInit(gPacketList.list());
    // Short frames, frames cut by the capture and frames whose length byte claims more than
    // they hold are dropped here: nothing is ever read past the captured bytes.
    const auto received = ReadFrame(std::span(bytes, header->caplen), header->len);
    // Frames over 1500 bytes are not Tarvel frames, whatever their type says.
    if (!received || received->payload.size() > frame::max_payload_bytes)
        return;
    const std::span<const std::uint8_t> payload = received->payload;

    // The list is filled before the node ID is looked at: handlecontrol plays it as it is.
    MIDIPacketListAdd(gPacketList.list(), RxPacketList::size, first, AudioGetCurrentHostTime(),
                      payload.size(), payload.data());

    const NodeId& node = received->node;
    if (node[0] == 0xff) {
        handlecontrol(node, payload.data(), static_cast<int>(payload.size()));
        return;
    }
    if (node == NodeId{rxn1, rxn2, rxn3, rxn4})
        PlayPacketList();
}
