// Fuzzes handleetherin with arbitrary bytes and arbitrary captured and wire lengths. The receive
// path's own sources are built into this program alone; the MIDI and network calls they make
// are answered here, by a recorder, so every packet played and every reply frame sent is
// checked against the reading rule, and nothing reaches a MIDI system or a network.
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delivery.h"
#include "ethernet_address.h"
#include "frame.h"
#include "midi.h"
#include "raw_socket.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Played {
    bool throughSource; // MIDIReceived, else MIDISend
    MIDIObjectRef first, second;
    std::uint32_t packets;
    MIDITimeStamp timeStamp;
    Bytes bytes; // of the first packet
};

struct Recorder {
    std::vector<Played> played;
    std::vector<Bytes> sent; // reply frames
    int lookups = 0;
    int binds = 0;
    std::string socketInterface;
};
Recorder record;

constexpr MacAddress own_address{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr MIDIPortRef out_port = 0x30000001;
constexpr MIDIEndpointRef destination = 0x70000002;
constexpr MIDIEndpointRef virtual_source = 0x50000003;

void Record(bool throughSource, MIDIObjectRef first, MIDIObjectRef second,
            const MIDIPacketList* list) {
    Played p{throughSource, first, second, list->numPackets, 0, {}};
    if (list->numPackets > 0) {
        const MIDIPacket* packet = &list->packet[0];
        p.timeStamp = packet->timeStamp;
        p.bytes.assign(MIDIPacketBytes(packet), MIDIPacketBytes(packet) + packet->length);
    }
    record.played.push_back(std::move(p));
}

// The reading rule as the receiver applies it, written out on its own: the payload length
// from the length byte up to 64 bytes on the wire, from the wire length beyond; frames shorter
// than a header, cut by the capture, claiming more than they hold or longer than 1500 bytes
// give nothing.
bool ReadByRule(const Bytes& captured, std::size_t wireLength, NodeId* node, Bytes* payload) {
    if (wireLength < 25 || captured.size() < wireLength || wireLength > 1500)
        return false;
    const std::size_t n = wireLength <= 64 ? captured[24] : wireLength - 25;
    if (25 + n > wireLength)
        return false;
    std::copy_n(captured.begin() + 14, 4, node->begin());
    payload->assign(captured.begin() + 25, captured.begin() + 25 + static_cast<long>(n));
    return true;
}

Bytes Announce(const char* text) {
    Bytes f(60, 0);
    std::fill_n(f.begin(), 6, 0xff);
    std::copy(own_address.begin(), own_address.end(), f.begin() + 6);
    f[12] = 0x11;
    f[13] = 0x99;
    std::copy(DISCOVERY_NODE.begin(), DISCOVERY_NODE.end(), f.begin() + 14);
    std::fill_n(f.begin() + 18, 6, 0xff);
    const std::size_t n = std::strlen(text);
    f[24] = static_cast<std::uint8_t>(n);
    std::memcpy(f.data() + 25, text, n);
    return f;
}

void Check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

// ---- The MIDI and network calls of the receive path, answered here ----

OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef dest, const MIDIPacketList* list) {
    Record(false, port, dest, list);
    return 0;
}

OSStatus MIDIReceived(MIDIEndpointRef source, const MIDIPacketList* list) {
    Record(true, source, 0, list);
    return 0;
}

MacAddress MACAddress{};
std::atomic<int> fd{-1};
sockaddr_ll saddr{};

void LookUpMACAddress() {
    ++record.lookups;
    MACAddress = own_address;
}

RawSocketOpen BindRawSocket(const char* interfaceName) {
    ++record.binds;
    record.socketInterface = interfaceName;
    fd.store(1000, std::memory_order_release);
    return RawSocketOpen::bound;
}

void SendRawFrame(const std::uint8_t* frame, std::size_t length) {
    Check(fd.load(std::memory_order_acquire) >= 0);
    record.sent.emplace_back(frame, frame + length);
}

// Input: a byte of settings (bit 0: own node ID 80:00:00:01 rather than the default
// ff:ff:ff:ff; bit 1: play through the virtual source), two bytes of wire length (big-endian),
// then the captured bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const NodeId own = data[0] & 1 ? NodeId{0x80, 0x00, 0x00, 0x01} : BROADCAST_NODE;
    rxn1 = own[0], rxn2 = own[1], rxn3 = own[2], rxn4 = own[3];
    gUseVirtualSource = data[0] & 2 ? 1 : 0;
    gOutPort = out_port;
    gDest = destination;
    gVirtualSource = virtual_source;
    const std::size_t wireLength = std::size_t{data[1]} << 8 | data[2];
    // Exactly the captured bytes on the heap, so that AddressSanitizer sees any read past them.
    const Bytes captured(data + 3, data + size);
    auto* bytes = static_cast<u_char*>(std::malloc(captured.empty() ? 1 : captured.size()));
    if (!captured.empty())
        std::memcpy(bytes, captured.data(), captured.size());
    pcap_pkthdr header{};
    header.caplen = static_cast<bpf_u_int32>(captured.size());
    header.len = static_cast<bpf_u_int32>(wireLength);

    record = Recorder{};
    const MIDITimeStamp before = AudioGetCurrentHostTime();
    handleetherin(nullptr, &header, bytes);
    const MIDITimeStamp after = AudioGetCurrentHostTime();
    std::free(bytes);

    NodeId node{};
    Bytes payload;
    const bool read = ReadByRule(captured, wireLength, &node, &payload);
    const bool playable = read && (node == BROADCAST_NODE || (node[0] != 0xff && node == own));
    if (!playable) {
        Check(record.played.empty());
    } else {
        // Played once, as one packet holding exactly the payload, stamped while it was handled.
        Check(record.played.size() == 1);
        const Played& p = record.played[0];
        if (gUseVirtualSource)
            Check(p.throughSource && p.first == virtual_source);
        else
            Check(!p.throughSource && p.first == out_port && p.second == destination);
        Check(p.packets == 1 && p.bytes == payload);
        Check(p.timeStamp >= before && p.timeStamp <= after);
    }

    if (read && node == DISCOVERY_NODE && payload.size() <= 3) {
        Check(record.sent.size() == 2);
        Check(record.sent[0] == Announce(ANNOUNCE_TRANSMIT_TEXT));
        Check(record.sent[1] == Announce(ANNOUNCE_RECEIVE_TEXT));
        // Each reply looks the address up and binds the reply socket to en0 again.
        Check(record.lookups == 2 && record.binds == 2 && record.socketInterface == "en0");
    } else {
        Check(record.sent.empty() && record.lookups == 0 && record.binds == 0);
    }
    return 0;
}
