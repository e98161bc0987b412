// The Wireshark dissector as `cmake --install` installs it: where it goes, and hand-built
// frames read by tshark from a pcap file: the reading rule's edges, the MIDI splitting, the
// node IDs and the malformed frames, each with its fields, MIDI messages, expert infos and
// Info column; the display filters; then random frames of every length, none of which may
// raise a Lua error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dissection.h"
#include "run_program.h"
#include "tarvelrx_fixture.h"

namespace {

// A node ID the dissector names "Reserved node": ff:ff:ff:fd, beside broadcast ff:ff:ff:ff and
// discovery ff:ff:ff:fe; its row expects the payload counted but not played as MIDI.
constexpr NodeId reserved_fd{0xff, 0xff, 0xff, 0xfd};
// A second reserved node ID, this one outside the ff:ff:ff:xx range, which the rows expect to be
// shown the same way as ff:ff:ff:fd.
constexpr NodeId reserved_00{0xff, 0x00, 0x00, 0x00};

// Padding the dissector must report after the payload, e.g. a 3-byte payload in a 64-byte frame
// leaves 64 - 25 header - 3 = 36 zero bytes.
Bytes Zeros(std::size_t n) {
    return Bytes(n, 0);
}

// The bytes of a C string without its terminating NUL, as the payload of an announce frame holds
// them.
Bytes Text(const char* text) {
    return Bytes(text, text + std::strlen(text));
}

// Takes the map by value so each row gets its own copy with the extra field, here tarvel.announce,
// which TarvelFields does not add.
std::map<std::string, std::string> With(std::map<std::string, std::string> fields,
                                        const std::string& name, const std::string& value) {
    fields[name] = value;
    return fields;
}

// One hand-built frame and everything tshark must show for it; the test compares each member
// against one dissected frame in the same position.
struct Row {
    // Shown in the trace of a failing frame, so the failure names the row.
    std::string name;
    // The frame's bytes and how many of them the pcap records as captured; a second value below
    // the frame length, as in CutByTheCapture, truncates it.
    PcapFrame frame;
    // Compared as a whole map, so a field the dissector adds or leaves out fails the row.
    std::map<std::string, std::string> fields;
    // One entry per MIDI message in the order shown; an empty string stands for a group of stray
    // data bytes that yields no status.
    std::vector<std::string> midi;
    // The count must match exactly, while each message is matched only by its prefix.
    std::vector<std::string> experts; // each the start of the expert message in that place
    // The Info column, compared character for character.
    std::string info;
    // The test turns 0 into 100 plus the row index, so it never collides with streams 1 or 2.
    int stream = 0; // frames of one stream share a source address; 0: a stream of its own
};

// The source address of a row's frame: rows of one stream share it, the others differ.
Bytes FromSource(Bytes frame, std::uint8_t source) {
    // A frame too short to hold the last source byte keeps its bytes; only that one byte of the
    // address is changed.
    if (frame.size() > frame::source_offset + 5)
        frame[frame::source_offset + 5] = source;
    return frame;
}

// The dissector shows node IDs as colon-separated hex; the filter test shows own as 80:00:00:01.
const std::string own = own_node_text;
// Note On on channel 1, note 60 (C4), velocity 100: the three bytes most rows carry.
const Bytes note{0x90, 0x3c, 0x64};
// How the dissector lists that Note On in the tarvel.midi tree.
const std::string note_on = "status=0x90 channel=1 note=60 velocity=100";

// The order of the rows is the order of the capture, which matters for streams 1 and 2, whose
// state carries from one of their frames to the next across the other sender's frame.
std::vector<Row> Rows() {
    // 39 bytes exactly fill a 64-byte frame after the 25-byte header, so no padding is left.
    const Bytes sysex39 = SysEx(39, 0x7c); // maker 0x7d
    // One byte more than a 64-byte frame holds, so TransmitFrame makes a 65-byte frame with length
    // byte 255 and the payload is read to the frame's end.
    const Bytes sysex40 = SysEx(40, 0x7c);
    // 25 + 1475 = 1500, the longest frame tarvelrx accepts.
    const Bytes sysex1475 = SysEx(1475, 0x7f); // maker 00 01 02
    // 25 + 1476 = 1501 bytes, one over that limit.
    const Bytes sysex1476 = SysEx(1476, 0x7c);
    // A 325-byte frame; CutByTheCapture records only 100 of its bytes.
    const Bytes sysex300 = SysEx(300, 0x7c);
    // MIDI bytes placed after a length byte of 3, so they lie in the padding and must not be
    // decoded.
    const Bytes inPadding{0x80, 0x3c, 0x00, 0xb0, 0x07, 0x7f};
    // A DigiTech message that Wireshark decodes whole: procedure 0, checksum 0x51.
    const Bytes digitech{0xf0, 0x00, 0x00, 0x10, 0x7f, 0x7f, 0x41, 0x00, 0x51, 0xf7};
    // The DigiTech message with a Timing Clock after its fifth byte: the clock must come out first
    // and the SysEx must still count 10 bytes.
    const Bytes digitechWithClock{0xf0, 0x00, 0x00, 0x10, 0x7f, 0xf8, 0x7f, 0x41, 0x00, 0x51, 0xf7};
    // Running status: after 90 3c 64 the pairs 3e 64 and 40 00 reuse 0x90, and after c1 05 the
    // lone 06 makes a second Program Change, five messages in all.
    const Bytes runningStatus{0x90, 0x3c, 0x64, 0x3e, 0x64, 0x40, 0x00, 0xc1, 0x05, 0x06};
    // Pitch bend is the 14-bit value minus 8192: e0 00 00 gives -8192 and e5 7f 7f gives 16383 -
    // 8192 = 8191; the rest cover channel pressure, poly pressure and Note Off on channel 16.
    const Bytes channel{0xe0, 0x00, 0x00, 0xe5, 0x7f, 0x7f, 0xd3,
                        0x40, 0xa2, 0x3c, 0x14, 0x8f, 0x3c, 0x00};
    // Song Position takes its two data bytes low first: 01 02 gives 1 + 2 * 128 = 257; Tune
    // Request has no data byte.
    const Bytes common{0xf2, 0x01, 0x02, 0xf1, 0x23, 0xf3, 0x05, 0xf6};
    // Traced: 3c 64 is stray data, 90 3c is cut by the 0x80 status, 80 3c 00 is a whole Note Off,
    // f4 and a lone f7 are undefined, 01 is stray again: six entries but only five expert infos,
    // because the Note Off is sound.
    const Bytes dropped{0x3c, 0x64, 0x90, 0x3c, 0x80, 0x3c, 0x00, 0xf4, 0xf7, 0x01};
    // Real-time bytes inside a SysEx are listed before it and not counted in it: 8 bytes less 2
    // gives a 6-byte SysEx.
    const Bytes rtSysex{0xf0, 0x7d, 0x01, 0xf8, 0x02, 0xfe, 0x03, 0xf7};
    // Real-time bytes between the bytes of a Note On leave it whole; the trailing 0xfc comes after
    // it.
    const Bytes rtNote{0x90, 0xf8, 0x3c, 0xfa, 0x64, 0xfc};
    // The row expects these 34 bytes plus one padding byte, a 60-byte frame with the header.
    const Bytes announce = Text(ANNOUNCE_RECEIVE_TEXT);
    // What the dissector can see of the 300-byte SysEx when only 100 bytes are captured: 100 - 25
    // header = 75.
    const Bytes cutBy = Bytes(sysex300.begin(), sysex300.begin() + 75);
    // The start of every expert message for bytes tarvelrx discards.
    const std::string dropNote = "Dropped by the receiver";

    // Each row's stream and expected values follow from its place here; moving a row of stream 1
    // or 2 changes what its neighbours must show.
    return {
        // ---- The reading rule ----
        {"Note64",
         {TransmitFrame(own_node, note)},
         TarvelFields(own, 3, 3, note, Zeros(36), "MIDI"),
         {note_on},
         {},
         own + " MIDI: Note On ch1 C4 vel 100"},
        {"ReplyWriter60",
         {TarvelFrame(own_node, Bytes{0xb0, 0x07, 0x64}, 60)},
         TarvelFields(own, 3, 3, {0xb0, 0x07, 0x64}, Zeros(32), "MIDI"),
         {"status=0xb0 channel=1 controller=7 value=100"},
         {},
         own + " MIDI: Control Change ch1 cc7 val 100"},
        {"EmptyPayload",
         {TransmitFrame(own_node, {})},
         TarvelFields(own, 0, 0, {}, Zeros(39), "MIDI"),
         {},
         {},
         own + " MIDI: no MIDI"},
        {"LengthByte39In64",
         {TransmitFrame(own_node, sysex39)},
         TarvelFields(own, 39, 39, sysex39, {}, "MIDI"),
         {"status=0xf0 sysex_length=39 manufacturer=0x00007d"},
         {},
         own + " MIDI: SysEx 0x7d, 39 bytes"},
        {"LengthByte40In64ClaimsTooMuch",
         {TarvelFrame(own_node, sysex39, 64, 40)},
         TarvelFields(own, 40, 40, sysex39, {}, "MIDI"),
         {},
         {"Length byte 40 claims more payload than the 64-byte frame holds (39 bytes)"},
         own + " MIDI: not decoded, tarvelrx drops the frame [Malformed: length byte too large]"},
        {"LengthByte255In64ClaimsTooMuch",
         {TarvelFrame(own_node, note, 64, 255)},
         TarvelFields(own, 255, 255, Join({note, Zeros(36)}), {}, "MIDI"),
         {},
         {"Length byte 255 claims more payload than the 64-byte frame holds (39 bytes)"},
         own + " MIDI: not decoded, tarvelrx drops the frame [Malformed: length byte too large]"},
        {"LengthByte255In65",
         {TransmitFrame(own_node, sysex40)},
         TarvelFields(own, 255, 40, sysex40, {}, "MIDI"),
         {"status=0xf0 sysex_length=40 manufacturer=0x00007d"},
         {},
         own + " MIDI: SysEx 0x7d, 40 bytes"},
        {"LengthByte3In65ReadByLength",
         {TarvelFrame(own_node, sysex40, 65, 3)},
         TarvelFields(own, 3, 40, sysex40, {}, "MIDI"),
         {"status=0xf0 sysex_length=40 manufacturer=0x00007d"},
         {},
         own + " MIDI: SysEx 0x7d, 40 bytes"},
        {"LengthByte3In64WithMidiInPadding",
         {TarvelFrame(own_node, Join({note, inPadding}), 64, 3)},
         TarvelFields(own, 3, 3, note, Join({inPadding, Zeros(30)}), "MIDI"),
         {note_on},
         {},
         own + " MIDI: Note On ch1 C4 vel 100"},
        {"Frame1500",
         {TransmitFrame(own_node, sysex1475)},
         TarvelFields(own, 255, 1475, sysex1475, {}, "MIDI"),
         {"status=0xf0 sysex_length=1475 manufacturer=0x000102"},
         {},
         own + " MIDI: SysEx 0x000102, 1475 bytes"},

        // ---- Malformed frames: shown as far as they go ----
        {"Frame1501OverTheLimit",
         {TarvelFrame(own_node, sysex1476, 1501)},
         TarvelFields(own, 255, 1476, sysex1476, {}, "MIDI"),
         {},
         {"Frame of 1501 bytes, longer than 1500: tarvelrx drops it"},
         own + " MIDI: not decoded, tarvelrx drops the frame [Malformed: over 1500 bytes]"},
        {"Frame24ShorterThanHeader",
         {TarvelFrame(own_node, {}, 24)},
         {{"tarvel.node", own}, {"tarvel.reserved", "ff:ff:ff:ff:ff:ff"}},
         {},
         {"Frame of 24 bytes, shorter than the 25-byte header: tarvelrx drops it"},
         own + " Malformed: 24-byte frame, shorter than the header"},
        {"Frame20ShorterThanHeader",
         {TarvelFrame(own_node, {}, 20)},
         {{"tarvel.node", own}, {"tarvel.reserved", "ff:ff"}},
         {},
         {"Frame of 20 bytes, shorter than the 25-byte header"},
         own + " Malformed: 20-byte frame, shorter than the header"},
        {"Frame14EthernetHeaderOnly",
         {TarvelFrame(own_node, {}, 14)},
         {},
         {},
         {"Frame of 14 bytes, shorter than the 25-byte header"},
         "Malformed: 14-byte frame, shorter than the header"},
        {"CutByTheCapture",
         {TransmitFrame(own_node, sysex300), 100},
         TarvelFields(own, 255, 300, cutBy, {}, "MIDI"),
         {"status=0xf0 sysex_length=75 manufacturer=0x00007d"},
         {"Only 100 of the frame's 325 bytes were captured"},
         own + " MIDI: SysEx 0x7d (incomplete, 75 bytes so far) [cut by the capture]"},

        // ---- MIDI as the receiver splits it ----
        {"RunningStatus",
         {TransmitFrame(own_node, runningStatus)},
         TarvelFields(own, 10, 10, runningStatus, Zeros(29), "MIDI"),
         {note_on, "status=0x90 channel=1 note=62 velocity=100",
          "status=0x90 channel=1 note=64 velocity=0", "status=0xc1 channel=2 program=5",
          "status=0xc1 channel=2 program=6"},
         {},
         own + " MIDI: Note On ch1 C4 vel 100, Note On ch1 D4 vel 100, Note On ch1 E4 vel 0, "
               "Program Change ch2 prog 5, Program Change ch2 prog 6"},
        {"ChannelMessages",
         {TransmitFrame(own_node, channel)},
         TarvelFields(own, 14, 14, channel, Zeros(25), "MIDI"),
         {"status=0xe0 channel=1 pitch_bend=-8192", "status=0xe5 channel=6 pitch_bend=8191",
          "status=0xd3 channel=4 value=64", "status=0xa2 channel=3 note=60 value=20",
          "status=0x8f channel=16 note=60 velocity=0"},
         {},
         own + " MIDI: Pitch Bend ch1 bend -8192, Pitch Bend ch6 bend 8191, Channel Pressure "
               "ch4 val 64, Poly Pressure ch3 C4 val 20, Note Off ch16 C4 vel 0"},
        {"SystemCommon",
         {TransmitFrame(own_node, common)},
         TarvelFields(own, 8, 8, common, Zeros(31), "MIDI"),
         {"status=0xf2 value=257", "status=0xf1 value=35", "status=0xf3 value=5", "status=0xf6"},
         {},
         own + " MIDI: Song Position val 257, MTC Quarter Frame val 35, Song Select val 5, "
               "Tune Request"},
        {"RealTimeInsideSysex",
         {TransmitFrame(own_node, rtSysex)},
         TarvelFields(own, 8, 8, rtSysex, Zeros(31), "MIDI"),
         {"status=0xf8", "status=0xfe", "status=0xf0 sysex_length=6 manufacturer=0x00007d"},
         {},
         own + " MIDI: Timing Clock, Active Sensing, SysEx 0x7d, 6 bytes"},
        {"RealTimeInsideNote",
         {TransmitFrame(own_node, rtNote)},
         TarvelFields(own, 6, 6, rtNote, Zeros(33), "MIDI"),
         {"status=0xf8", "status=0xfa", note_on, "status=0xfc"},
         {},
         own + " MIDI: Timing Clock, Start, Note On ch1 C4 vel 100, Stop"},
        {"BytesTheReceiverDrops",
         {TransmitFrame(own_node, dropped)},
         TarvelFields(own, 10, 10, dropped, Zeros(29), "MIDI"),
         {"", "status=0x90 channel=1", "status=0x80 channel=1 note=60 velocity=0", "status=0xf4",
          "status=0xf7", ""},
         {dropNote + ": data bytes without a status byte",
          dropNote + ": message cut off by a status byte", dropNote + ": undefined status byte",
          dropNote + ": undefined status byte", dropNote + ": data bytes without a status byte"},
         own + " MIDI: [dropped: stray data x2], [dropped: Note On ch1 (cut, 2 of 3 bytes)], "
               "Note Off ch1 C4 vel 0, [dropped: undefined 0xf4], [dropped: undefined 0xf7], "
               "[dropped: stray data x1]"},
        {"IncompleteAtTheEnd",
         {TransmitFrame(own_node, Bytes{0x90, 0x3c})},
         TarvelFields(own, 2, 2, {0x90, 0x3c}, Zeros(37), "MIDI"),
         {"status=0x90 channel=1"},
         {},
         own + " MIDI: Note On ch1 (incomplete, 2 of 3 bytes)"},
        {"KnownMakerDecodedByWireshark",
         {TransmitFrame(own_node, digitech)},
         TarvelFields(own, 10, 10, digitech, Zeros(29), "MIDI"),
         {"status=0xf0 sysex_length=10 manufacturer=0x000010 +sysex +sysex_digitech"},
         {},
         own + " MIDI: SysEx 0x000010, 10 bytes"},

        {"KnownMakerWithRealTimeInside",
         {TransmitFrame(own_node, digitechWithClock)},
         TarvelFields(own, 11, 11, digitechWithClock, Zeros(28), "MIDI"),
         {"status=0xf8",
          "status=0xf0 sysex_length=10 manufacturer=0x000010 +sysex +sysex_digitech"},
         {},
         own + " MIDI: Timing Clock, SysEx 0x000010, 10 bytes"},

        // ---- A stream over several frames of one sender, another sender between ----
        {"SysexFirstPart",
         {TransmitFrame(own_node, Bytes{0xf0, 0x7d, 0x01, 0x02})},
         TarvelFields(own, 4, 4, {0xf0, 0x7d, 0x01, 0x02}, Zeros(35), "MIDI"),
         {"status=0xf0 sysex_length=4 manufacturer=0x00007d"},
         {},
         own + " MIDI: SysEx 0x7d (incomplete, 4 bytes so far)",
         1},
        {"OtherSenderBetween",
         {TransmitFrame(own_node, note)},
         TarvelFields(own, 3, 3, note, Zeros(36), "MIDI"),
         {note_on},
         {},
         own + " MIDI: Note On ch1 C4 vel 100",
         2},
        {"SysexLastPart",
         {TransmitFrame(own_node, Bytes{0x03, 0x04, 0xf7})},
         TarvelFields(own, 3, 3, {0x03, 0x04, 0xf7}, Zeros(36), "MIDI"),
         {"status=0xf0 sysex_length=7 manufacturer=0x00007d"},
         {},
         own + " MIDI: SysEx 0x7d, 7 bytes",
         1},
        {"RunningStatusIntoTheNextFrame",
         {TransmitFrame(own_node, Bytes{0x3e, 0x00})},
         TarvelFields(own, 2, 2, {0x3e, 0x00}, Zeros(37), "MIDI"),
         {"status=0x90 channel=1 note=62 velocity=0"},
         {},
         own + " MIDI: Note On ch1 D4 vel 0",
         2},

        // ---- Node IDs ----
        {"Broadcast",
         {TransmitFrame(BROADCAST_NODE, note)},
         TarvelFields("ff:ff:ff:ff", 3, 3, note, Zeros(36), "MIDI"),
         {note_on},
         {},
         "ff:ff:ff:ff (Broadcast) MIDI: Note On ch1 C4 vel 100"},
        {"DiscoveryRequestLengthByte3",
         {TarvelFrame(DISCOVERY_NODE, Bytes{1, 2, 3}, 64, 3)},
         TarvelFields("ff:ff:ff:fe", 3, 3, {1, 2, 3}, Zeros(36), "Discovery request"),
         {},
         {},
         "ff:ff:ff:fe (Discovery) Discovery request"},
        {"DiscoveryNodeLengthByte4IsAnnounce",
         {TarvelFrame(DISCOVERY_NODE, Text("abcd"), 64, 4)},
         With(TarvelFields("ff:ff:ff:fe", 4, 4, Text("abcd"), Zeros(35), "Announce"),
              "tarvel.announce", "abcd"),
         {},
         {},
         "ff:ff:ff:fe (Discovery) Announce: abcd"},
        {"AnnounceFrame",
         {AnnounceFrame(injector_address, ANNOUNCE_RECEIVE_TEXT)},
         With(TarvelFields("ff:ff:ff:fe", 34, 34, announce, Zeros(1), "Announce"),
              "tarvel.announce", ANNOUNCE_RECEIVE_TEXT),
         {},
         {},
         std::string("ff:ff:ff:fe (Discovery) Announce: ") + ANNOUNCE_RECEIVE_TEXT},
        {"ReservedFfFfFfFd",
         {TransmitFrame(reserved_fd, note)},
         TarvelFields("ff:ff:ff:fd", 3, 3, note, Zeros(36), "Reserved node"),
         {},
         {},
         "ff:ff:ff:fd Reserved node, 3 payload bytes (no receiver plays it)"},
        {"ReservedFf000000",
         {TransmitFrame(reserved_00, note)},
         TarvelFields("ff:00:00:00", 3, 3, note, Zeros(36), "Reserved node"),
         {},
         {},
         "ff:00:00:00 Reserved node, 3 payload bytes (no receiver plays it)"},
    };
}

// Every test here runs tshark on the installed dissector; without tshark the tests are skipped
// rather than failed.
class WiresharkFrames : public ::testing::Test {
  protected:
    // GTEST_SKIP in SetUp skips the test body as well.
    void SetUp() override {
        if (!TsharkInstalled())
            GTEST_SKIP() << "no tshark: scripts/install-deps installs it";
        // A fatal failure in SetUp keeps the test body from running, so no test reads a missing
        // dissector.
        ASSERT_TRUE(dissector.ready()) << dissector.error();
    }
    // Built with the fixture, before SetUp checks it, and shared by all of a test's tshark runs.
    InstalledDissector dissector;
};

// `cmake --install` with prefix /usr puts the file where Debian's Wireshark loads Lua plugins
// from, so it needs no option there; with another prefix -X lua_script: loads it.
TEST_F(WiresharkFrames, InstalledWhereWiresharkLoadsIt) {
    // With prefix /usr the installed file lands in the folder Wireshark loads Lua plugins from.
    EXPECT_EQ(dissector.usrFile(), dissector.globalLuaFolder() + "/tarvel.lua");
    // Puts -G plugins right after the argv element "tshark", since the command may carry other
    // words before it, and returns tshark's standard output.
    const auto plugins = [](std::vector<std::string> argv) {
        // -G must be tshark's first option.
        const auto tshark = std::find(argv.begin(), argv.end(), "tshark");
        argv.insert(tshark + 1, {"-G", "plugins"});
        return RunProgram(argv, {}, std::chrono::seconds(60)).out;
    };
    // One line of tshark's plugin list, tab-separated: name, version, type, then the path;
    // TARVEL_VERSION is joined to the literals at compile time.
    const std::string listed = "tarvel.lua\t" TARVEL_VERSION "\tlua script\t";
    // tshark must find the plugin without any option.
    EXPECT_NE(plugins(dissector.TsharkFindingIt()).find(listed), std::string::npos);
    // With -X lua_script: the listed path must be the file installed under the other prefix.
    EXPECT_NE(plugins(dissector.TsharkWithScript()).find(listed + dissector.otherPrefixFile()),
              std::string::npos);
}

// All rows in one capture file, in order, so that the rows of one stream meet as they would
// on the wire; one tshark run reads them all.
TEST_F(WiresharkFrames, HandBuiltFramesShowTheirFieldsMessagesAndExpertInfos) {
    const std::vector<Row> rows = Rows();
    std::vector<PcapFrame> frames;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows of stream 0 get 100 + i: with 34 rows that is 100 to 133, so each is unique and
        // fits in one byte.
        const int stream = rows[i].stream ? rows[i].stream : static_cast<int>(100 + i);
        // The captured length goes over unchanged, so a cut row stays cut in the pcap.
        frames.push_back({FromSource(rows[i].frame.bytes, static_cast<std::uint8_t>(stream)),
                          rows[i].frame.captured});
    }
    const std::string pcap = dissector.folder() + "/frames.pcap";
    ASSERT_TRUE(WritePcap(pcap, frames));
    std::string why;
    // One tshark run reads every row, so the stream rows see each other's state.
    const auto dissected = Dissect(dissector.TsharkWithScript(), pcap, &why);
    ASSERT_TRUE(dissected) << why;
    // Without one dissected frame per row the comparison below would pair the wrong frames.
    ASSERT_EQ(dissected->size(), rows.size());

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const DissectedFrame& got = (*dissected)[i];
        SCOPED_TRACE("frame " + std::to_string(i + 1) + ": " + row.name);
        EXPECT_TRUE(got.tarvel);
        EXPECT_EQ(got.luaErrors, std::vector<std::string>{});
        EXPECT_EQ(got.fields, row.fields);
        EXPECT_EQ(got.midi, row.midi);
        // Checked before the prefix loop so that loop never indexes past the dissected experts.
        ASSERT_EQ(got.experts.size(), row.experts.size()) << ::testing::PrintToString(got.experts);
        // rfind from position 0 returns 0 only when the expected text is a prefix of the message.
        for (std::size_t k = 0; k < row.experts.size(); ++k)
            EXPECT_EQ(got.experts[k].rfind(row.experts[k], 0), 0u)
                << "expert info: " << got.experts[k] << "\nexpected: " << row.experts[k];
        EXPECT_EQ(got.info, row.info);
    }
}

// The display filters a user types (those in the README among them) select what they say.
TEST_F(WiresharkFrames, DisplayFiltersSelectByField) {
    // Frames 1 to 6: a Note On and a Control Change to own, a Note On to another node, a discovery
    // request, a length byte of 40 in 64 bytes, and a stray 3c before a Note On.
    const std::vector<PcapFrame> frames{
        PcapFrame{TransmitFrame(own_node, note)},
        PcapFrame{TransmitFrame(own_node, Bytes{0xb0, 0x07, 0x64})},
        PcapFrame{TransmitFrame({0x80, 0x00, 0x00, 0x02}, note)},
        PcapFrame{TransmitFrame(DISCOVERY_NODE, {})},
        PcapFrame{TarvelFrame(own_node, note, 64, 40)},
        PcapFrame{TransmitFrame(own_node, Bytes{0x3c, 0x90, 0x3c, 0x64})}};
    const std::string pcap = dissector.folder() + "/filters.pcap";
    ASSERT_TRUE(WritePcap(pcap, frames));
    // Each filter maps to the comma-joined numbers of the frames it must select; frame 5 matches
    // no MIDI filter because it is not decoded, only its warning.
    const std::map<std::string, std::string> expected{
        {"tarvel", "1,2,3,4,5,6"},
        {"tarvel.node == 80:00:00:01 && tarvel.midi.status == 0x90", "1,6"},
        {"tarvel.node == 80:00:00:01 and tarvel.midi.status == 0x90", "1,6"},
        {"tarvel.midi.status == 0x90", "1,3,6"},
        {"tarvel.midi.controller == 7", "2"},
        {"tarvel.kind == \"Discovery request\"", "4"},
        {"tarvel.node == ff:ff:ff:fe", "4"},
        {"_ws.expert.severity == warning", "5"},
        {"tarvel.midi.dropped", "6"},
    };
    // A separate tshark run per filter, so one failure does not hide the others.
    for (const auto& [filter, numbers] : expected) {
        std::vector<std::string> argv = dissector.TsharkFindingIt();
        // -Y applies the display filter and -T fields -e frame.number prints one selected frame
        // number per line.
        argv.insert(argv.end(), {"-r", pcap, "-Y", filter, "-T", "fields", "-e", "frame.number"});
        const ProgramResult r = RunProgram(argv, {}, std::chrono::seconds(60));
        std::string got = r.out;
        // Lines become commas and the trailing comma is dropped: "1\n6\n" gives "1,6"; no output
        // stays empty.
        std::replace(got.begin(), got.end(), '\n', ',');
        if (!got.empty())
            got.pop_back();
        EXPECT_EQ(got, numbers) << filter << "\n" << r.err;
    }
}

// Frames of every length from 14 to 1600 bytes and as many short ones, with random node IDs,
// length bytes and payloads (half of them MIDI-like), a few senders so that streams carry
// over, and one in ten cut by the capture. tshark must read them all without a Lua error.
TEST_F(WiresharkFrames, RandomFramesOfEveryLengthRaiseNoLuaError) {
    // A fixed seed gives the same frames on every run, so a failure can be repeated.
    std::mt19937 random(16);
    // A number from 0 to n - 1 by modulo.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::vector<NodeId> nodes{own_node, BROADCAST_NODE, DISCOVERY_NODE, reserved_fd};
    // Status bytes, the undefined ones among them; a MIDI-like frame takes one of these for one
    // byte in four and a data byte 0 to 127 otherwise.
    const Bytes midiBytes{0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, 0xf1, 0xf2,
                          0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xfa, 0xfe, 0xff};
    std::vector<PcapFrame> frames;
    // Every length once, then as many again from 14 to 120 bytes, where the reading rule has
    // its edges (25, 60, 64, 65).
    std::vector<std::size_t> lengths;
    // Every length from 14 to 1600 once: 1587 frames.
    for (std::size_t length = 14; length <= 1600; ++length)
        lengths.push_back(length);
    // 1600 more from 14 + 0 to 14 + 106 = 120 bytes.
    for (std::size_t i = 0; i < 1600; ++i)
        lengths.push_back(14 + static_cast<std::size_t>(pick(107)));
    for (const std::size_t length : lengths) {
        // Starts at zeros and is filled at once with random bytes, then partly overwritten by the
        // header.
        Bytes frame(length);
        const bool midiLike = pick(2) == 0;
        for (auto& b : frame)
            b = midiLike && pick(4) == 0 ? midiBytes[pick(static_cast<int>(midiBytes.size()))]
                : midiLike               ? static_cast<std::uint8_t>(pick(128))
                                         : static_cast<std::uint8_t>(pick(256));
        // A real header with a random node ID and length byte: one time in three any value 0 to
        // 255, otherwise 0 to 39, the values that fit a 64-byte frame.
        const Bytes header = TarvelFrame(nodes[pick(static_cast<int>(nodes.size()))], {}, 25,
                                         pick(3) == 0 ? pick(256) : pick(40));
        // A frame shorter than 25 bytes takes only its own length of the header.
        std::copy_n(header.begin(), std::min(length, header.size()), frame.begin());
        // Bytes 14 to 17 are the node ID; overwriting them reaches IDs outside the list above.
        if (pick(8) == 0 && length >= 18) // a node ID of any value
            for (std::size_t k = 14; k < 18; ++k)
                frame[k] = static_cast<std::uint8_t>(pick(256));
        // Three senders, so a stream left open in one frame meets a later frame of the same
        // sender.
        frame[frame::source_offset + 5] = static_cast<std::uint8_t>(pick(3));
        // One frame in ten is cut to a captured length from 14 to its full length: for 100 bytes,
        // 14 + 0..86 gives 14 to 100.
        const std::size_t captured =
            pick(10) == 0 ? 14 + static_cast<std::size_t>(pick(static_cast<int>(length) - 13))
                          : length;
        frames.push_back({frame, captured});
    }
    const std::string pcap = dissector.folder() + "/random.pcap";
    ASSERT_TRUE(WritePcap(pcap, frames));
    std::string why;
    std::size_t read = 0;
    // Returns the frames that raised a Lua error and sets read to the number tshark read.
    const auto withErrors = FramesWithLuaErrors(dissector.TsharkWithScript(), pcap, &read, &why);
    ASSERT_TRUE(withErrors) << why;
    // Every frame must be read, so an early stop of tshark does not pass as a run free of errors.
    EXPECT_EQ(read, frames.size());
    EXPECT_EQ(*withErrors, std::vector<std::string>{});
}

} // namespace
