// The capture's filter, run by libpcap's own filter machine (the program the kernel gets) over
// frames made byte by byte: it passes exactly the Tarvel frames that handleetherin plays or
// answers, those to the own node ID and those to a node ID starting with ff.
#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "tarvelrx_fixture.h"

namespace {

struct FilterCase {
    const char* name;
    Bytes frame;
    bool passesOwn;     // through the filter of a receiver with -r 80:00:00:01
    bool passesDefault; // through that of a receiver without -r (ff:ff:ff:ff)
};

Bytes WithEthertype(Bytes frame, std::uint16_t type) {
    frame[frame::ethertype_offset] = static_cast<std::uint8_t>(type >> 8);
    frame[frame::ethertype_offset + 1] = static_cast<std::uint8_t>(type & 0xff);
    return frame;
}

bool Passes(const std::string& filter, const Bytes& frame) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, capture_snapshot_bytes);
    bpf_program program;
    EXPECT_EQ(pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0)
        << pcap_geterr(dead);
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    const bool passed = pcap_offline_filter(&program, &header, frame.data()) != 0;
    pcap_freecode(&program);
    pcap_close(dead);
    return passed;
}

TEST(CaptureFilter, PassesFramesToTheOwnNodeAndToNodesStartingWithFfOnly) {
    const Bytes note{0x90, 0x3c, 0x64};
    const std::vector<FilterCase> cases{
        {"own_node", TransmitFrame(own_node, note), true, false},
        {"own_node_1500_bytes", TransmitFrame(own_node, SysEx(1475, 1)), true, false},
        {"broadcast", TransmitFrame(BROADCAST_NODE, note), true, true},
        {"discovery", TransmitFrame(DISCOVERY_NODE, {}), true, true},
        {"ff_00_00_00", TransmitFrame(NodeId{0xff, 0x00, 0x00, 0x00}, note), true, true},
        // One byte off the own node ID, in each place, and the ID's bytes reversed.
        {"first_byte_differs", TransmitFrame(NodeId{0x81, 0x00, 0x00, 0x01}, note), false, false},
        {"second_byte_differs", TransmitFrame(NodeId{0x80, 0x01, 0x00, 0x01}, note), false, false},
        {"third_byte_differs", TransmitFrame(NodeId{0x80, 0x00, 0x01, 0x01}, note), false, false},
        {"last_byte_differs", TransmitFrame(NodeId{0x80, 0x00, 0x00, 0x02}, note), false, false},
        {"reversed", TransmitFrame(NodeId{0x01, 0x00, 0x00, 0x80}, note), false, false},
        {"fe_ff_ff_ff", TransmitFrame(NodeId{0xfe, 0xff, 0xff, 0xff}, note), false, false},
        {"own_node_other_ethertype", WithEthertype(TransmitFrame(own_node, note), 0x0800), false,
         false},
        {"broadcast_other_ethertype", WithEthertype(TransmitFrame(BROADCAST_NODE, note), 0x1198),
         false, false},
        // Too short to hold a node ID: handleetherin drops it as too short for a header.
        {"cut_inside_the_node_id", TarvelFrame(BROADCAST_NODE, {}, 17), false, false},
    };
    const std::string ownFilter = CaptureFilter(own_node);
    const std::string defaultFilter = CaptureFilter(BROADCAST_NODE);
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Passes(ownFilter, c.frame), c.passesOwn);
        EXPECT_EQ(Passes(defaultFilter, c.frame), c.passesDefault);
    }
}

// The Ethernet type is still the filter's first term: on a link without Ethernet headers it
// does not compile, and the start-up says "Error calling pcap_compile" as it always did.
TEST(CaptureFilter, DoesNotCompileForALinkWithoutEthernetHeaders) {
    pcap_t* dead = pcap_open_dead(DLT_RAW, capture_snapshot_bytes);
    bpf_program program;
    EXPECT_EQ(
        pcap_compile(dead, &program, CaptureFilter(own_node).c_str(), 1, PCAP_NETMASK_UNKNOWN),
        PCAP_ERROR);
    pcap_close(dead);
}

} // namespace
