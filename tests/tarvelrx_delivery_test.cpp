// Frames in, MIDI out: which frames tarvelrx plays, and that their payloads arrive whole.
// Two receivers capture the same link, one with its own node ID and one with the default, and
// every case is followed by a broadcast marker that both must play next.
#include <gtest/gtest.h>

#include "netns.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr NodeId other_node{0x80, 0x00, 0x00, 0x02};
constexpr NodeId unknown_special{0xff, 0xff, 0xff, 0xfd};
constexpr NodeId special_zero{0xff, 0x00, 0x00, 0x00};

struct DeliveryCase {
    const char* name;
    Bytes frame;
    std::vector<Bytes> playedByOwnNode; // by the receiver run with -r 80:00:00:01
    std::vector<Bytes> playedByDefault; // by the receiver run without -r
};

std::vector<DeliveryCase> Cases() {
    const Bytes note{0x90, 0x3c, 0x64};
    const Bytes sysex39 = SysEx(39, 1), sysex40 = SysEx(40, 2), sysex75 = SysEx(75, 3);
    const Bytes sysex300 = SysEx(300, 4), sysex1475 = SysEx(1475, 5), sysex1489 = SysEx(1489, 6);
    return {
        {"own_60_byte_frame_length_byte_3", TarvelFrame(own_node, note, 60, 3), {note}, {}},
        {"own_64_byte_frame_length_byte_39", TarvelFrame(own_node, sysex39, 64, 39), {sysex39}, {}},
        // Past 64 bytes the frame's length decides, whatever the length byte says.
        {"own_65_byte_frame_length_byte_3", TarvelFrame(own_node, sysex40, 65, 3), {sysex40}, {}},
        {"own_100_byte_frame", TarvelFrame(own_node, sysex75, 100), {sysex75}, {}},
        {"own_300_byte_payload", TransmitFrame(own_node, sysex300), {sysex300}, {}},
        {"own_1475_byte_payload", TransmitFrame(own_node, sysex1475), {sysex1475}, {}},
        {"broadcast", TransmitFrame(BROADCAST_NODE, note), {note}, {note}},
        {"broadcast_1475_byte_payload",
         TransmitFrame(BROADCAST_NODE, sysex1475),
         {sysex1475},
         {sysex1475}},
        {"other_node", TransmitFrame(other_node, note), {}, {}},
        {"ff_ff_ff_fd", TransmitFrame(unknown_special, note), {}, {}},
        {"ff_00_00_00", TransmitFrame(special_zero, note), {}, {}},
        {"discovery_request", TransmitFrame(DISCOVERY_NODE, {}), {}, {}},
        {"shorter_than_a_header", TarvelFrame(own_node, note, 20), {}, {}},
        {"header_only", TarvelFrame(own_node, {}, 25, 0), {}, {}},
        {"length_byte_claims_more_than_60_bytes", TarvelFrame(own_node, note, 60, 36), {}, {}},
        {"length_byte_claims_more_than_64_bytes", TarvelFrame(own_node, note, 64, 40), {}, {}},
        // Only foreign senders make frames over 1500 bytes; the capture keeps 1500 of them.
        {"longer_than_1500_bytes", TransmitFrame(own_node, sysex1489), {}, {}},
    };
}

TEST(Delivery, TableOfFrames) {
    // Synchronous, so that an xrun of a busy machine drops no MIDI inside the server.
    TestJackServer jack(true);
    if (!jack.ready())
        GTEST_SKIP() << "no JACK server: " << jack.error();
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        GTEST_SKIP() << "no test network: " << net.error();
    const int tap = net.OpenPacketSocket(net.a(), "tvt0");
    ASSERT_GE(tap, 0) << net.error();

    std::string why;
    auto ownRx = StartReceiver(net.b(), {"-i", "en0", "-r", own_node_text}, "1\n", &why);
    ASSERT_TRUE(ownRx) << why;
    auto defaultRx = StartReceiver(net.b(), {}, "1\n", &why);
    ASSERT_TRUE(defaultRx) << why;
    MidiObserver ownMidi("own"), defaultMidi("default");
    ASSERT_TRUE(ownMidi.ConnectFrom("RX - 80:00:00:01", 5s));
    ASSERT_TRUE(defaultMidi.ConnectFrom("RX - ff:ff:ff:ff", 5s));
    ASSERT_TRUE(WaitUntilDelivering(tap, ownMidi, 10s));
    ASSERT_TRUE(WaitUntilDelivering(tap, defaultMidi, 10s));
    ownMidi.Clear(); // the probes that were sent while waiting for the other receiver

    int markerValue = 0;
    for (const DeliveryCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Bytes marker = Marker(++markerValue);
        ASSERT_TRUE(SendFrame(tap, c.frame));
        ASSERT_TRUE(SendFrame(tap, TransmitFrame(BROADCAST_NODE, marker)));

        std::vector<Bytes> expectedOwn = c.playedByOwnNode, expectedDefault = c.playedByDefault;
        expectedOwn.push_back(marker);
        expectedDefault.push_back(marker);
        const auto own = ownMidi.ReceiveThrough(marker, 5s);
        const auto byDefault = defaultMidi.ReceiveThrough(marker, 5s);
        ASSERT_TRUE(own) << "the receiver with its own node ID stopped delivering";
        ASSERT_TRUE(byDefault) << "the receiver with the default node ID stopped delivering";
        EXPECT_EQ(*own, expectedOwn);
        EXPECT_EQ(*byDefault, expectedDefault);
    }
    EXPECT_EQ(ownRx->out, "");
    EXPECT_EQ(defaultRx->out, "");
}

} // namespace
