// The byte-stream splitter: a table of streams and the messages they must give, and the same
// streams cut at every position.
#include "midi_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "midi_lists.h"

namespace {

using Messages = std::vector<Bytes>;

bool Collect(void* context, const std::uint8_t* message, std::size_t length) {
    // Takes every message, so the splitter never stops early.
    static_cast<Messages*>(context)->emplace_back(message, message + length);
    return true;
}

// The splitter's message buffer is 8 KiB: keep it off the test's stack.
Messages Split(const std::vector<Bytes>& chunks) {
    auto splitter = std::make_unique<MidiStreamSplitter>();
    Messages out;
    // One splitter serves all chunks, so a message begun in one chunk can end in the next.
    for (const Bytes& chunk : chunks)
        SplitMidiStream(*splitter, chunk.data(), chunk.size(), Collect, &out);
    return out;
}

struct SplitCase {
    std::string name;
    // Each chunk is passed to SplitMidiStream in its own call.
    std::vector<Bytes> chunks; // the packets, fed one after the other
    Messages expected;
};

// Lets the test framework show a failing case by its name instead of its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<SplitCase> Cases() {
    const Bytes longest = SysEx(max_sysex_bytes);
    const Bytes tooLong = SysEx(max_sysex_bytes + 1);
    // In these cases running status repeats the last channel status for bare data bytes. Real-time
    // bytes come out at once, even in the middle of another message, which then still completes:
    // for example 90 f8 3c gives f8 before the note. A new status drops an unfinished message, as
    // in 90 3c 80 3c 00, which gives only 80 3c 00.
    return {
        {"OneMessage", {{0x90, 0x3c, 0x64}}, {{0x90, 0x3c, 0x64}}},
        {"SeveralMessagesInOnePacket",
         {{0x90, 0x3c, 0x64, 0xc1, 0x05, 0xe2, 0x00, 0x40, 0xd3, 0x7f}},
         {{0x90, 0x3c, 0x64}, {0xc1, 0x05}, {0xe2, 0x00, 0x40}, {0xd3, 0x7f}}},
        {"RunningStatusThreeBytes",
         {{0x90, 0x3c, 0x64, 0x3e, 0x64, 0x40, 0x00}},
         {{0x90, 0x3c, 0x64}, {0x90, 0x3e, 0x64}, {0x90, 0x40, 0x00}}},
        {"RunningStatusTwoBytes",
         {{0xc0, 0x01, 0x02, 0x03}},
         {{0xc0, 0x01}, {0xc0, 0x02}, {0xc0, 0x03}}},
        {"RunningStatusAcrossPackets",
         {{0xb0, 0x07, 0x10}, {0x07, 0x20}, {0x07}, {0x30}},
         {{0xb0, 0x07, 0x10}, {0xb0, 0x07, 0x20}, {0xb0, 0x07, 0x30}}},
        {"SystemCommonLengthsAndEndOfRunningStatus",
         {{0x90, 0x3c, 0x64, 0xf1, 0x23, 0x3e, 0x64, 0xf2, 0x01, 0x02, 0xf3, 0x05, 0xf6, 0x11}},
         {{0x90, 0x3c, 0x64}, {0xf1, 0x23}, {0xf2, 0x01, 0x02}, {0xf3, 0x05}, {0xf6}}},
        {"UndefinedSystemCommonDropped",
         {{0xf4, 0x01, 0xf5, 0x02, 0x03, 0x80, 0x3c, 0x00}},
         {{0x80, 0x3c, 0x00}}},
        {"RealTimeBetweenMessages",
         {{0xf8, 0x90, 0x3c, 0x64, 0xfa, 0x80, 0x3c, 0x00, 0xfc}},
         {{0xf8}, {0x90, 0x3c, 0x64}, {0xfa}, {0x80, 0x3c, 0x00}, {0xfc}}},
        {"RealTimeInsideMessageKeepsIt",
         {{0x90, 0xf8, 0x3c, 0xfe, 0x64, 0x3e, 0xff, 0x00}},
         {{0xf8}, {0xfe}, {0x90, 0x3c, 0x64}, {0xff}, {0x90, 0x3e, 0x00}}},
        {"RealTimeInsideSysex",
         {{0xf0, 0x7d, 0xf8, 0x01, 0xfe, 0x02, 0xf7}},
         {{0xf8}, {0xfe}, {0xf0, 0x7d, 0x01, 0x02, 0xf7}}},
        {"SysexInOnePacket",
         {{0xf0, 0x7d, 0x54, 0x61, 0x72, 0xf7, 0x90, 0x3c, 0x64}},
         {{0xf0, 0x7d, 0x54, 0x61, 0x72, 0xf7}, {0x90, 0x3c, 0x64}}},
        {"SysexAcrossThreePackets",
         {{0xf0, 0x7d, 0x01}, {0x02, 0x03, 0xf8, 0x04}, {0x05, 0xf7}},
         {{0xf8}, {0xf0, 0x7d, 0x01, 0x02, 0x03, 0x04, 0x05, 0xf7}}},
        {"SysexEndsRunningStatus",
         {{0x90, 0x3c, 0x64, 0xf0, 0x01, 0xf7, 0x3e, 0x64}},
         {{0x90, 0x3c, 0x64}, {0xf0, 0x01, 0xf7}}},
        {"LongestSysexDelivered", {longest}, {longest}},
        {"OverLongSysexDroppedWholeThenResync",
         {Join({tooLong, {0x90, 0x3c, 0x64}})},
         {{0x90, 0x3c, 0x64}}},
        {"OverLongSysexWithoutEndResyncsAtStatus",
         {Join({Bytes(tooLong.begin(), tooLong.end() - 1), {0x11, 0x22, 0x80, 0x3c, 0x00}})},
         {{0x80, 0x3c, 0x00}}},
        {"SysexInterruptedByStatusDropped",
         {{0xf0, 0x7d, 0x01, 0x02}, {0x90, 0x3c, 0x64}},
         {{0x90, 0x3c, 0x64}}},
        {"IncompleteMessageInterruptedDropped",
         {{0x90, 0x3c, 0x80, 0x3c, 0x00, 0xf2, 0x01, 0xc0, 0x07}},
         {{0x80, 0x3c, 0x00}, {0xc0, 0x07}}},
        {"IncompleteMessageAtEndHeldBack", {{0x90, 0x3c}}, {}},
        {"StrayDataBytesDropped",
         {{0x3c, 0x64, 0x90, 0x3c, 0x64}, {0xf6, 0x01, 0x02}},
         {{0x90, 0x3c, 0x64}, {0xf6}}},
        {"StrayEndOfSysexDropped", {{0xf7, 0x01, 0x90, 0x3c, 0x64}}, {{0x90, 0x3c, 0x64}}},
        {"EmptyPacket", {{}}, {}},
    };
}

class MidiStreamTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(MidiStreamTable, GivesWholeMessages) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(Split(c.chunks), c.expected);
}

// The same stream cut into two packets at every position, and into single bytes, gives the
// same messages as in one piece: the splitter's state carries everything across calls.
TEST_P(MidiStreamTable, SameMessagesWhereverTheStreamIsCut) {
    const SplitCase& c = GetParam();
    Bytes whole;
    for (const Bytes& chunk : c.chunks)
        whole.insert(whole.end(), chunk.begin(), chunk.end());
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        // Cuts run from 0 to the full size, so each case is also fed with an empty first or second
        // packet.
        const Messages got = Split({Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)),
                                    Bytes(whole.begin() + static_cast<long>(cut), whole.end())});
        ASSERT_EQ(got, c.expected) << "cut at " << cut;
    }
    std::vector<Bytes> singles;
    for (std::uint8_t b : whole)
        singles.push_back({b});
    // Feeding one byte per call forces every message to be assembled across calls.
    EXPECT_EQ(Split(singles), c.expected);
}

// A sink with room for a few messages at a time, as a JACK cycle's buffer: each refusal stops
// the splitter, and the bytes it did not take are fed again with new room, as the next cycle
// does. Whatever the room, the same messages come out, in the same order, none twice.
struct Room {
    // How many more messages the sink accepts in the current cycle.
    std::size_t left = 0;
    Messages out;
};

bool TakeWhileRoom(void* context, const std::uint8_t* message, std::size_t length) {
    auto& room = *static_cast<Room*>(context);
    // Returning false here is what makes SplitMidiStream stop and report fewer bytes taken.
    if (room.left == 0)
        return false;
    --room.left;
    room.out.emplace_back(message, message + length);
    return true;
}

TEST_P(MidiStreamTable, RefusedMessagesComeOutWhenFedAgain) {
    const SplitCase& c = GetParam();
    for (std::size_t perCycle : {1u, 2u, 3u}) {
        auto splitter = std::make_unique<MidiStreamSplitter>();
        Room room;
        for (const Bytes& chunk : c.chunks)
            for (std::size_t done = 0, cycles = 0; done < chunk.size() || cycles == 0; ++cycles) {
                ASSERT_LT(cycles, chunk.size() + 2) << "no progress";
                room.left = perCycle;
                // Only the bytes not yet taken are fed again, and the return value advances `done`
                // past those the splitter consumed.
                done += SplitMidiStream(*splitter, chunk.data() + done, chunk.size() - done,
                                        TakeWhileRoom, &room);
            }
        // Equal to the single-pass result means no refused message was lost or delivered twice.
        EXPECT_EQ(room.out, c.expected) << perCycle << " a cycle";
    }
}

// Each instance takes its case's name as the test name.
INSTANTIATE_TEST_SUITE_P(Streams, MidiStreamTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(MidiStream, ResetForgetsHalfMessageAndRunningStatus) {
    auto splitter = std::make_unique<MidiStreamSplitter>();
    Messages out;
    // This leaves running status 0x90 set and a system exclusive message open when the reset
    // comes.
    const Bytes first = {0x90, 0x3c, 0x64, 0xf0, 0x01};
    SplitMidiStream(*splitter, first.data(), first.size(), Collect, &out);
    ResetMidiStream(*splitter);
    const Bytes second = {0x02, 0xf7, 0x3e, 0x64, 0xc0, 0x01};
    // After the reset, 02 f7 and 3e 64 are stray bytes with no running status, so they are dropped
    // and only c0 01 is delivered.
    SplitMidiStream(*splitter, second.data(), second.size(), Collect, &out);
    EXPECT_EQ(out, (Messages{{0x90, 0x3c, 0x64}, {0xc0, 0x01}}));
}

} // namespace
