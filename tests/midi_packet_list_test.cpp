// Packet lists: the layout, filling to the exact capacity and never a byte past it; the host
// clock.
#include "midi.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

// Fill value for every byte past the list; any of them changed afterwards means a call wrote
// beyond the size it was given.
constexpr std::uint8_t guard = 0xa5;

// A list of `size` bytes followed by guard bytes that no call may touch.
struct GuardedList {
    // The buffer is the list's `size` bytes plus 64 guard bytes, and the list area starts as guard
    // bytes too, so only what the list functions write differs.
    explicit GuardedList(std::size_t size) : size(size), bytes(size + 64, guard) {}
    // Views the start of the byte buffer as the list, so tests can compare raw bytes with what the
    // functions wrote.
    MIDIPacketList* list() { return reinterpret_cast<MIDIPacketList*>(bytes.data()); }
    // Checks only the bytes from `size` to the end, the area no call may write.
    bool guardIntact() const {
        for (std::size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != guard)
                return false;
        return true;
    }
    std::size_t size;
    std::vector<std::uint8_t> bytes;
};

// Bytes counting up from `first`, wrapping through the cast; for example Data(3, 0x7f) gives 7f 80
// 81. A different `first` per packet makes each packet's contents distinct.
std::vector<std::uint8_t> Data(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> d(n);
    for (std::size_t i = 0; i < n; ++i)
        d[i] = static_cast<std::uint8_t>(first + i);
    return d;
}

// The expected bytes put the count, time stamp and length low byte first, with the second packet
// starting right after the first packet's last data byte and no alignment gap.
TEST(MidiPacketList, LayoutHasNoPadding) {
    GuardedList g(sizeof(MIDIPacketList));
    MIDIPacketList* list = g.list();
    MIDIPacket* p = MIDIPacketListInit(list);
    const std::uint8_t note[] = {0x90, 0x3c, 0x64};
    // Every byte of this stamp differs, so the expected bytes show the order they are stored in:
    // 0x08 comes first.
    p = MIDIPacketListAdd(list, g.size, p, 0x0102030405060708u, sizeof note, note);
    ASSERT_NE(p, nullptr);
    const std::uint8_t cc[] = {0xb0, 0x07};
    p = MIDIPacketListAdd(list, g.size, p, 0x1111111111111111u, sizeof cc, cc);
    ASSERT_NE(p, nullptr);

    const std::uint8_t expected[] = {2,    0,    0,    0,                            // count
                                     0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // time stamp
                                     3,    0,    0x90, 0x3c, 0x64, // length, bytes
                                     0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                     2,    0,    0xb0, 0x07};
    EXPECT_EQ(std::memcmp(g.bytes.data(), expected, sizeof expected), 0);
    // The returned pointer is the second packet: 4 count bytes plus 8 stamp, 2 length and 3 data
    // bytes puts it at offset 17.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(p), g.bytes.data() + 17);

    const MIDIPacket* first = &list->packet[0];
    EXPECT_EQ(first->length, 3);
    // Stepping from the first packet past its header and 3 data bytes must land on the same offset
    // 17 that the add returned.
    EXPECT_EQ(MIDIPacketNext(first), p);
    EXPECT_TRUE(g.guardIntact());
}

// Lists of several sizes filled with packets of several lengths: every add that fits succeeds,
// the first that does not returns none and leaves the list as it was, and nothing is written
// past the size given.
TEST(MidiPacketList, FillsToExactCapacityThenRefuses) {
    // Each list is sized so the packets fill it to the last byte. Zero-length packets check that a
    // header alone still takes room.
    for (std::size_t packetBytes : {0u, 1u, 3u, 7u, 100u}) {
        for (std::size_t packets : {1u, 2u, 5u}) {
            const std::size_t size =
                midi_packet_list_header_bytes + packets * (midi_packet_header_bytes + packetBytes);
            GuardedList g(size);
            MIDIPacketList* list = g.list();
            MIDIPacket* p = MIDIPacketListInit(list);
            for (std::size_t i = 0; i < packets; ++i) {
                const auto data = Data(packetBytes, static_cast<std::uint8_t>(i));
                // Packet i gets time stamp i, which the walk below checks.
                p = MIDIPacketListAdd(list, size, p, i, data.size(), data.data());
                ASSERT_NE(p, nullptr) << packetBytes << " bytes, packet " << i;
            }
            // The snapshot covers the guard bytes too, so the comparison below proves the refused
            // add wrote nothing anywhere.
            const std::vector<std::uint8_t> before(g.bytes.begin(), g.bytes.end());
            const auto one = Data(1, 0x7f);
            EXPECT_EQ(MIDIPacketListAdd(list, size, p, 99, 1, one.data()), nullptr);
            if (packetBytes == 0) {
                // With empty packets even a zero-byte add still needs a header, so it must also be
                // refused when the list is full.
                EXPECT_EQ(MIDIPacketListAdd(list, size, p, 99, 0, nullptr), nullptr);
            }
            EXPECT_EQ(g.bytes, before) << "a refused add changed the list";
            EXPECT_EQ(list->numPackets, packets);
            EXPECT_TRUE(g.guardIntact()) << packetBytes << " bytes x " << packets;

            const MIDIPacket* q = &list->packet[0];
            for (std::size_t i = 0; i < packets; ++i, q = MIDIPacketNext(q)) {
                MIDITimeStamp stamp;
                // The stamp is copied out byte by byte because packets are packed without padding,
                // so a stamp can sit at an unaligned offset such as 17.
                std::memcpy(&stamp, q, sizeof stamp);
                EXPECT_EQ(stamp, i);
                ASSERT_EQ(q->length, packetBytes);
                const auto data = Data(packetBytes, static_cast<std::uint8_t>(i));
                EXPECT_TRUE(std::equal(data.begin(), data.end(), MIDIPacketBytes(q)));
            }
        }
    }
}

TEST(MidiPacketList, OneByteShortRefusesAndWritesNothing) {
    // One byte less than MIDIPacketListBytesFor(3): the add must fail, leave the count at zero and
    // write nothing past the list.
    const std::size_t size = MIDIPacketListBytesFor(3) - 1;
    GuardedList g(size);
    MIDIPacket* p = MIDIPacketListInit(g.list());
    const std::uint8_t note[] = {0x90, 0x3c, 0x64};
    EXPECT_EQ(MIDIPacketListAdd(g.list(), size, p, 1, sizeof note, note), nullptr);
    EXPECT_EQ(g.list()->numPackets, 0u);
    EXPECT_TRUE(g.guardIntact());
}

TEST(MidiPacketList, HoldsTheLargestFramePayload) {
    constexpr std::size_t largest = 1475;
    MIDIPacketListStorage<MIDIPacketListBytesFor(largest)> storage;
    MIDIPacket* p = MIDIPacketListInit(storage.list());
    const auto data = Data(largest, 0);
    // A list sized by MIDIPacketListBytesFor for `largest` bytes must take a packet of exactly
    // that length.
    EXPECT_NE(MIDIPacketListAdd(storage.list(), storage.size, p, 1, data.size(), data.data()),
              nullptr);
    // The list is emptied first, so the next refusal comes from the length alone and not from the
    // packet already added. Because the data pointer is null, the add must refuse on the length
    // without reading the data.
    p = MIDIPacketListInit(storage.list());
    EXPECT_EQ(MIDIPacketListAdd(storage.list(), storage.size, p, 1, largest + 1, nullptr), nullptr);
}

TEST(MidiPacketList, RefusesWhatCannotBeAPacket) {
    // 70000 bytes leave room for 65536 data bytes, so the refusal below comes from the 16-bit
    // length field (65535 at most), not from lack of space.
    GuardedList g(70000);
    MIDIPacket* p = MIDIPacketListInit(g.list());
    const auto big = Data(65536, 0);
    EXPECT_EQ(MIDIPacketListAdd(g.list(), g.size, p, 1, big.size(), big.data()), nullptr)
        << "the byte count is 16 bits";
    // A nonzero length with null data is refused.
    EXPECT_EQ(MIDIPacketListAdd(g.list(), g.size, p, 1, 3, nullptr), nullptr);
    // A current packet outside the list is refused rather than followed.
    const std::uint8_t note[] = {0x90, 0x3c, 0x64};
    // This add succeeds first, so the later refusal is due only to the current packet lying in
    // another buffer.
    ASSERT_NE(MIDIPacketListAdd(g.list(), g.size, p, 1, sizeof note, note), nullptr);
    std::array<std::uint8_t, 32> elsewhere{};
    EXPECT_EQ(MIDIPacketListAdd(g.list(), g.size, reinterpret_cast<MIDIPacket*>(elsewhere.data()),
                                1, sizeof note, note),
              nullptr);
    EXPECT_TRUE(g.guardIntact());
}

TEST(HostTime, IsTheMonotonicClockInNanoseconds) {
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    // The host time is read between two monotonic clock reads, so in nanoseconds it must fall
    // between them.
    const MIDITimeStamp now = AudioGetCurrentHostTime();
    clock_gettime(CLOCK_MONOTONIC, &after);
    const auto ns = [](const timespec& t) {
        return static_cast<MIDITimeStamp>(t.tv_sec) * 1000000000u +
               static_cast<MIDITimeStamp>(t.tv_nsec);
    };
    EXPECT_LE(ns(before), now);
    EXPECT_LE(now, ns(after));
}

} // namespace
