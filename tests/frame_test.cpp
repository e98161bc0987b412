// Frame writers and reader: layout, both length rules, and the reader's checks.
#include "frame.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Expected at bytes 6 to 11 of every written frame.
const MacAddress source{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// Expected at bytes 14 to 17, the node ID field.
const NodeId node{0x80, 0x00, 0x00, 0x01};

// Bytes 1, 2, 3 and so on, so the first 255 are nonzero and can be told apart from zero padding;
// the uint8_t count wraps to 0 after 255.
std::vector<std::uint8_t> Payload(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
    return bytes;
}

// Layout: six ff bytes of Ethernet destination, the source, ethertype 11 99, the node ID, six more
// ff bytes, and the length byte at 24.
TEST(FrameHeader, WritesEveryHeaderByte) {
    FrameBuffer f{};
    WriteFrameHeader(f, source, node);
    const std::uint8_t expected[24] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x11,
                                       0x22, 0x33, 0x44, 0x55, 0x11, 0x99, 0x80, 0x00,
                                       0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), f.begin()));
    // The buffer starts zeroed, so a zero here shows the header writer left byte 24 alone.
    EXPECT_EQ(f[24], 0) << "the header writer leaves the length byte to the payload writers";
}

// The frame length and length byte expected from each writer for an n-byte payload.
struct WriterCase {
    std::size_t n;
    std::size_t transmitLength;
    std::uint8_t transmitLengthByte;
    std::size_t replyLength;
    std::uint8_t replyLengthByte;
};

void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.n;
}

class FrameWriters : public ::testing::TestWithParam<WriterCase> {};

// Each writer starts from a fresh zeroed buffer, so any padding left over from another payload
// cannot hide a wrong length.
TEST_P(FrameWriters, LengthRulesPaddingAndReader) {
    const WriterCase c = GetParam();
    const std::vector<std::uint8_t> payload = Payload(c.n);

    struct Writer {
        std::size_t (*put)(FrameBuffer&, std::span<const std::uint8_t>);
        std::size_t length;
        std::uint8_t lengthByte;
    };
    for (const Writer w : {Writer{PutTransmitPayload, c.transmitLength, c.transmitLengthByte},
                           Writer{PutReplyPayload, c.replyLength, c.replyLengthByte}}) {
        FrameBuffer f{};
        WriteFrameHeader(f, source, node);
        const std::size_t length = w.put(f, payload);
        EXPECT_EQ(length, w.length);
        EXPECT_EQ(f[24], w.lengthByte);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f.begin() + 25));
        // Padding runs from the end of the payload to the returned length.
        for (std::size_t i = 25 + c.n; i < length; ++i)
            ASSERT_EQ(f[i], 0) << "padding byte " << i;

        // The capture kept the whole frame: the captured size equals the wire length.
        const auto read = ReadFrame(std::span(f.data(), length), length);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->node, node);
        EXPECT_EQ(read->payload.size(), c.n);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), read->payload.begin()));
    }
}

// Transmit frames are max(64, 25 + n) bytes, with length byte n up to 39 and 255 beyond; n = 40
// gives 65 bytes. Reply frames are max(60, 25 + n) bytes, with length byte n mod 256: n = 36 gives
// 61 bytes, and n = 1475 gives byte 195. The reader uses that byte only up to 64 bytes, so the
// wrapped value never misleads it.
INSTANTIATE_TEST_SUITE_P(
    PayloadLengths, FrameWriters,
    ::testing::Values(WriterCase{0, 64, 0, 60, 0}, WriterCase{3, 64, 3, 60, 3},
                      WriterCase{35, 64, 35, 60, 35}, WriterCase{36, 64, 36, 61, 36},
                      WriterCase{39, 64, 39, 64, 39}, WriterCase{40, 65, 255, 65, 40},
                      WriterCase{262, 287, 255, 287, 6}, WriterCase{263, 288, 255, 288, 7},
                      WriterCase{1475, 1500, 255, 1500, 1475 % 256}),
    [](const auto& info) { return std::string("n").append(std::to_string(info.param.n)); });

// The transmit writer does not clear old bytes past a shorter payload. After a 3-byte payload and
// then a 1-byte one, bytes 26 and 27 still hold the first payload's bytes, and only the length
// byte of 1 marks them as unused.
TEST(FrameWriters, TransmitPaddingKeepsBytesOfALongerEarlierPayload) {
    FrameBuffer f{};
    WriteFrameHeader(f, source, node);
    const std::uint8_t first[] = {0x90, 0x3c, 0x64};
    const std::uint8_t second[] = {0xf8};
    PutTransmitPayload(f, first);
    EXPECT_EQ(PutTransmitPayload(f, second), 64u);
    EXPECT_EQ(f[24], 1);
    EXPECT_EQ(f[25], 0xf8);
    EXPECT_EQ(f[26], 0x3c);
    EXPECT_EQ(f[27], 0x64);
}

struct ReadCase {
    const char* name;
    std::size_t wireLength;
    std::size_t captured; // bytes the capture kept
    std::uint8_t lengthByte;
    // A value of -1 means ReadFrame must return nothing.
    long expected; // payload length, or -1 for a dropped frame
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FrameReader, PayloadLengthOrDrop) {
    const ReadCase c = GetParam();
    // At least 25 bytes, so byte 24 can be set even when fewer are passed; ReadFrame sees only the
    // first captured bytes.
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(c.captured, 25), 0xaa);
    bytes[24] = c.lengthByte;
    const auto read = ReadFrame(std::span(bytes.data(), c.captured), c.wireLength);
    if (c.expected < 0) {
        EXPECT_FALSE(read.has_value());
    } else {
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(static_cast<long>(read->payload.size()), c.expected);
        // The payload is a view into the caller's buffer at offset 25, not a copy.
        EXPECT_EQ(read->payload.data(), bytes.data() + 25);
    }
}

// Up to 64 bytes the length byte counts; beyond, it is wire length minus 25 (100 gives 75). Frames
// are dropped when the byte claims past the end (25 + 36 = 61 > 60), when they are under 25 bytes,
// or when the capture kept fewer bytes than the wire carried (1500 of 1600).
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReader,
    ::testing::Values(ReadCase{"sixty_bytes_length_three", 60, 60, 3, 3},
                      ReadCase{"sixty_four_bytes_length_39", 64, 64, 39, 39},
                      ReadCase{"sixty_five_bytes_ignores_length_byte", 65, 65, 3, 40},
                      ReadCase{"hundred_bytes", 100, 100, 255, 75},
                      ReadCase{"largest_frame", 1500, 1500, 255, 1475},
                      ReadCase{"header_only", 25, 25, 0, 0},
                      ReadCase{"shorter_than_header", 24, 24, 0, -1},
                      ReadCase{"fourteen_bytes", 14, 14, 0, -1},
                      ReadCase{"length_byte_claims_past_frame", 60, 60, 36, -1},
                      ReadCase{"length_byte_255_in_short_frame", 64, 64, 255, -1},
                      ReadCase{"cut_by_capture", 1600, 1500, 255, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A 64-byte frame, so the length byte decides the payload length. Lengths 0 to 3 to the discovery
// node count as a request; 4 does not.
TEST(FrameReader, DiscoveryRequestIsThreeBytesOrLessToDiscoveryNode) {
    std::uint8_t bytes[64]{};
    std::copy(DISCOVERY_NODE.begin(), DISCOVERY_NODE.end(), bytes + 14);
    for (std::uint8_t lengthByte = 0; lengthByte <= 4; ++lengthByte) {
        bytes[24] = lengthByte;
        const auto read = ReadFrame(bytes, 64);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(IsDiscoveryRequest(*read), lengthByte <= 3) << int(lengthByte);
    }
    // Changing the node ID's last byte leaves a readable frame that is no request.
    bytes[17] = 0xfd;
    bytes[24] = 0;
    EXPECT_FALSE(IsDiscoveryRequest(*ReadFrame(bytes, 64)));
}

} // namespace
