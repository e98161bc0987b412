// handlemidiin driven directly with packet lists: the frames are read off the other end of a
// veth pair, whole and in order; and that the real send path allocates nothing.
#include "handlemidiin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "allocation_count.h"
#include "ethernet_address.h"
#include "netns.h"
#include "node_id.h"
#include "raw_socket.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr MacAddress source{0x02, 0x54, 0x56, 0x00, 0x00, 0x01};

// A packet list laid out as the MIDI services hand it over: the count, then every packet's
// time stamp, byte count and bytes, back to back.
struct PacketList {
    alignas(8) std::uint8_t bytes[8192] = {};
    std::size_t used = midi_packet_list_header_bytes;

    PacketList(std::initializer_list<Bytes> packets) {
        for (const Bytes& data : packets)
            Add(data);
    }
    void Add(const Bytes& data) {
        MIDIPacket* packet = reinterpret_cast<MIDIPacket*>(bytes + used);
        packet->timeStamp = 12345;
        packet->length = static_cast<std::uint16_t>(data.size());
        std::copy(data.begin(), data.end(), bytes + used + midi_packet_header_bytes);
        used += midi_packet_header_bytes + data.size();
        ++list()->numPackets;
    }
    MIDIPacketList* list() { return reinterpret_cast<MIDIPacketList*>(bytes); }
};

// Bytes 0 to 23 of every frame of this suite.
Bytes Header(const NodeId& node) {
    Bytes header(6, 0xff);
    header.insert(header.end(), source.begin(), source.end());
    header.insert(header.end(), {0x11, 0x99});
    header.insert(header.end(), node.begin(), node.end());
    header.insert(header.end(), 6, 0xff);
    return header;
}

// Length byte, payload, and the padding bytes as given, after the header.
Bytes Frame(const NodeId& node, std::uint8_t lengthByte, const Bytes& payload,
            const Bytes& padding = {}) {
    Bytes frame = Header(node);
    frame.push_back(lengthByte);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.insert(frame.end(), padding.begin(), padding.end());
    if (frame.size() < 64)
        frame.resize(64, 0);
    return frame;
}

Bytes Sysex(std::size_t n) {
    Bytes bytes(n);
    bytes.front() = 0xf0;
    for (std::size_t i = 1; i + 1 < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i % 0x80);
    bytes.back() = 0xf7;
    return bytes;
}

// The socket of handlemidiin in namespace a on "tvt0"; frames are captured in b on "en0".
class HandleMidiIn : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!net.ready())
            GTEST_SKIP() << "no test network: " << net.error();
        tap = net.OpenPacketSocket(net.b(), "en0");
        ASSERT_GE(tap, 0);
        MACAddress = source;
        txn1 = 0x80, txn2 = 0x00, txn3 = 0x00, txn4 = 0x01;
        OpenSocket();
    }
    void TearDown() override { CloseRawSocket(); }

    void OpenSocket() {
        RawSocketOpen opened = RawSocketOpen::not_opened;
        ASSERT_TRUE(RunInNamespace(net.a(), [&] { opened = OpenRawSocket("tvt0"); }));
        ASSERT_EQ(opened, RawSocketOpen::bound);
    }

    std::vector<Bytes> Receive(std::size_t count) {
        std::vector<Bytes> frames;
        while (frames.size() < count) {
            std::optional<Bytes> frame = ReceiveFrame(tap, 2s);
            if (!frame)
                break;
            frames.push_back(*frame);
        }
        return frames;
    }

    // A frame sent after the call under test: the first frame captured shows whether that
    // call sent anything, without waiting for something not to arrive.
    void ExpectNextFrameIsMarker() {
        PacketList marker{{0xfe}};
        handlemidiin(marker.list(), nullptr, nullptr);
        const std::vector<Bytes> frames = Receive(1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], Frame(node(), 1, {0xfe}));
    }

    NodeId node() const { return {txn1, txn2, txn3, txn4}; }

    TestNetwork net{"tvt0", "en0"};
    int tap = -1;
};

TEST_F(HandleMidiIn, EmptyListSendsNothing) {
    PacketList empty{};
    handlemidiin(empty.list(), nullptr, nullptr);
    ExpectNextFrameIsMarker();
}

TEST_F(HandleMidiIn, NothingSentBeforeTheSocketIsReady) {
    CloseRawSocket();
    PacketList note{{0x90, 0x3c, 0x64}};
    errno = 0;
    handlemidiin(note.list(), nullptr, nullptr);
    EXPECT_EQ(errno, 0) << "a system call was made without a socket";
    OpenSocket();
    ExpectNextFrameIsMarker();
}

// Every packet is one 64-byte frame, in list order; the buffer is cleared once per call, so
// bytes of the longer first packet stay behind the shorter ones.
TEST_F(HandleMidiIn, ShortPacketsKeepEarlierBytesInThePadding) {
    PacketList list{{0x90, 0x3c, 0x64}, {0xf8}, {0xc0, 0x05}};
    handlemidiin(list.list(), nullptr, nullptr);
    const std::vector<Bytes> frames = Receive(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], Frame(node(), 3, {0x90, 0x3c, 0x64}));
    EXPECT_EQ(frames[1], Frame(node(), 1, {0xf8}, {0x3c, 0x64}));
    EXPECT_EQ(frames[2], Frame(node(), 2, {0xc0, 0x05}, {0x64}));
}

struct Piece {
    std::size_t first; // offset of the piece in the packet
    std::size_t bytes;
    std::uint8_t lengthByte;
    std::size_t frameLength;
};

struct SizeCase {
    const char* name;
    std::size_t packetBytes;
    std::vector<Piece> pieces;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class PacketSizes : public HandleMidiIn, public ::testing::WithParamInterface<SizeCase> {};

// A packet up to 1475 bytes is one frame by the transmit writer's rule; a longer one leaves as
// frames of 1475 payload bytes and a last one with the rest, in order.
TEST_P(PacketSizes, FramesByTheTransmitRule) {
    const SizeCase& c = GetParam();
    const Bytes packet = c.packetBytes == 0 ? Bytes{} : Sysex(c.packetBytes);
    PacketList list{packet};
    handlemidiin(list.list(), nullptr, nullptr);
    const std::vector<Bytes> frames = Receive(c.pieces.size());
    ASSERT_EQ(frames.size(), c.pieces.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Piece& p = c.pieces[i];
        SCOPED_TRACE(i);
        ASSERT_EQ(frames[i].size(), p.frameLength);
        EXPECT_EQ(Bytes(frames[i].begin(), frames[i].begin() + 24), Header(node()));
        EXPECT_EQ(frames[i][24], p.lengthByte);
        EXPECT_EQ(Bytes(frames[i].begin() + 25, frames[i].begin() + 25 + p.bytes),
                  Bytes(packet.begin() + p.first, packet.begin() + p.first + p.bytes));
    }
    ExpectNextFrameIsMarker();
}

INSTANTIATE_TEST_SUITE_P(
    HandleMidiIn, PacketSizes,
    ::testing::Values(
        SizeCase{"empty", 0, {{0, 0, 0, 64}}}, SizeCase{"b39", 39, {{0, 39, 39, 64}}},
        SizeCase{"b40", 40, {{0, 40, 255, 65}}}, SizeCase{"b1475", 1475, {{0, 1475, 255, 1500}}},
        SizeCase{"b1476", 1476, {{0, 1475, 255, 1500}, {1475, 1, 1, 64}}},
        SizeCase{"b2950", 2950, {{0, 1475, 255, 1500}, {1475, 1475, 255, 1500}}},
        SizeCase{
            "b3000", 3000, {{0, 1475, 255, 1500}, {1475, 1475, 255, 1500}, {2950, 50, 255, 75}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandleMidiIn, AllocatesNothing) {
    PacketList list{{0x90, 0x3c, 0x64}, {0xf8}, Sysex(40), Sysex(3000)};
    // The counter sees an allocation: this binary is linked with the counting library.
    ASSERT_EQ(AllocationsDuring([] { ::operator delete(::operator new(8)); }), 1);
    EXPECT_EQ(AllocationsDuring([&] { handlemidiin(list.list(), nullptr, nullptr); }), 0)
        << DescribeCountedAllocations();
    EXPECT_EQ(Receive(6).size(), 6u);
}

} // namespace
