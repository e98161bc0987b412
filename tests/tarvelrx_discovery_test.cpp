// Discovery requests and their answers on the wire: which frames are answered, the two
// announce frames byte for byte, the interface they leave on, and no descriptors left behind.
#include <gtest/gtest.h>

#include "ethernet_address.h"
#include "netns.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;

namespace {

// The address a lookup inside the namespace gives: the source of every reply from there.
std::optional<MacAddress> FirstEthernetAddress(const std::string& ns) {
    std::optional<MacAddress> found;
    RunInNamespace(ns, [&] {
        EthernetIterator iterator = 0;
        MacAddress address{};
        if (FindEthernetInterfaces(&iterator) == 0 && GetMACAddress(iterator, address.data()) == 0)
            found = address;
    });
    return found;
}

// Frames that have arrived on the socket by now.
std::vector<Bytes> Drain(int socket) {
    std::vector<Bytes> frames;
    while (auto f = ReceiveFrame(socket, 100ms))
        frames.push_back(*f);
    return frames;
}

class Discovery : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!jack.ready())
            GTEST_SKIP() << "no JACK server: " << jack.error();
        if (!net.ready())
            GTEST_SKIP() << "no test network: " << net.error();
        tap = net.OpenPacketSocket(net.a(), "tvt0");
        ASSERT_GE(tap, 0) << net.error();
    }

    // Starts tarvelrx in b playing to the observer (its menu's only destination), and waits
    // until it is capturing.
    void StartReceiver(const std::vector<std::string>& args, int injector) {
        std::string why;
        rx = ::StartReceiver(net.b(), args, "1\n", &why);
        ASSERT_TRUE(rx) << why;
        ASSERT_TRUE(WaitUntilDelivering(injector, midi, 10s));
    }

    // Sends a broadcast marker after what was sent and waits until it is played: by then
    // tarvelrx has handled, and answered, every frame before it.
    void WaitUntilHandled(int injector) {
        const Bytes marker = Marker(++markers);
        ASSERT_TRUE(SendFrame(injector, TransmitFrame(BROADCAST_NODE, marker)));
        ASSERT_TRUE(midi.ReceiveThrough(marker, 5s));
    }

    // Synchronous, so that an xrun of a busy machine drops no marker inside the server.
    TestJackServer jack{true};
    TestNetwork net{"tvt0", "en0"};
    MidiObserver midi{"observer"};
    std::unique_ptr<RunningProgram> rx;
    int tap = -1;
    int markers = 0;
};

struct RequestCase {
    const char* name;
    Bytes frame;
    bool answered;
};

TEST_F(Discovery, RequestsUpToThreeBytesGetTheTwoAnnounceFrames) {
    ASSERT_NO_FATAL_FAILURE(StartReceiver({"-i", "en0", "-r", own_node_text}, tap));
    const auto source = FirstEthernetAddress(net.b());
    ASSERT_TRUE(source);
    const std::vector<Bytes> announce{AnnounceFrame(*source, ANNOUNCE_TRANSMIT_TEXT),
                                      AnnounceFrame(*source, ANNOUNCE_RECEIVE_TEXT)};
    ASSERT_EQ(announce[0].size(), 60u);

    const Bytes four{1, 2, 3, 4};
    const std::vector<RequestCase> cases{
        {"0_bytes", TransmitFrame(DISCOVERY_NODE, {}), true},
        {"1_byte", TransmitFrame(DISCOVERY_NODE, Bytes{1}), true},
        {"2_bytes", TransmitFrame(DISCOVERY_NODE, Bytes{1, 2}), true},
        {"3_bytes", TransmitFrame(DISCOVERY_NODE, Bytes{1, 2, 3}), true},
        {"3_bytes_in_60", TarvelFrame(DISCOVERY_NODE, Bytes{1, 2, 3}, 60, 3), true},
        {"4_bytes", TransmitFrame(DISCOVERY_NODE, four), false},
        // Longer than 64 bytes: its payload is at least 40 bytes, whatever the length byte.
        {"65_byte_frame", TarvelFrame(DISCOVERY_NODE, {}, 65, 0), false},
        {"announce_frame", AnnounceFrame(*source, ANNOUNCE_TRANSMIT_TEXT), false},
        {"broadcast", TransmitFrame(BROADCAST_NODE, Bytes{0x90, 0x3c, 0x64}), false},
        {"ff_ff_ff_fd", TransmitFrame(NodeId{0xff, 0xff, 0xff, 0xfd}, {}), false},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SendFrame(tap, c.frame));
        ASSERT_NO_FATAL_FAILURE(WaitUntilHandled(tap));
        EXPECT_EQ(Drain(tap), c.answered ? announce : std::vector<Bytes>{});
    }
    EXPECT_EQ(rx->out, "");
}

TEST_F(Discovery, RepliesLeaveOnEn0WhenCapturingOnAnotherInterface) {
    ASSERT_TRUE(net.AddVeth(net.a(), "tvt1", net.b(), "en1")) << net.error();
    const int other = net.OpenPacketSocket(net.a(), "tvt1");
    ASSERT_GE(other, 0);
    ASSERT_NO_FATAL_FAILURE(StartReceiver({"-i", "en1"}, other));
    const auto source = FirstEthernetAddress(net.b());
    ASSERT_TRUE(source);

    ASSERT_TRUE(SendFrame(other, TransmitFrame(DISCOVERY_NODE, {})));
    ASSERT_NO_FATAL_FAILURE(WaitUntilHandled(other));
    EXPECT_EQ(Drain(tap), (std::vector<Bytes>{AnnounceFrame(*source, ANNOUNCE_TRANSMIT_TEXT),
                                              AnnounceFrame(*source, ANNOUNCE_RECEIVE_TEXT)}));
    EXPECT_TRUE(Drain(other).empty());
}

TEST_F(Discovery, WithoutEn0EveryReplyReportsTheBindAndCaptureGoesOn) {
    TestNetwork elsewhere("tvt0", "eth7");
    ASSERT_TRUE(elsewhere.ready()) << elsewhere.error();
    const int injector = elsewhere.OpenPacketSocket(elsewhere.a(), "tvt0");
    ASSERT_GE(injector, 0);
    std::string why;
    rx = ::StartReceiver(elsewhere.b(), {"-i", "eth7"}, "1\n", &why);
    ASSERT_TRUE(rx) << why;
    ASSERT_TRUE(WaitUntilDelivering(injector, midi, 10s));
    for (int request = 0; request < 3; ++request)
        ASSERT_TRUE(SendFrame(injector, TransmitFrame(DISCOVERY_NODE, {})));
    ASSERT_NO_FATAL_FAILURE(WaitUntilHandled(injector));

    // One message for each of the six replies, and nothing else after the start-up's own.
    const std::string bindFailure = "Error binding raw Ethernet socket!\n";
    const std::string started = "set_realtime () failed.\n";
    ASSERT_TRUE(rx->WaitForError(std::string(started) + bindFailure, 5s));
    std::string sixFailures;
    for (int reply = 0; reply < 6; ++reply)
        sixFailures += bindFailure;
    rx->WaitForError(sixFailures, 2s);
    EXPECT_EQ(rx->err.substr(rx->err.find(started) + started.size()), sixFailures);
    EXPECT_EQ(rx->out, "");
    EXPECT_TRUE(Drain(injector).empty());
}

TEST_F(Discovery, TenThousandRequestsLeaveTheDescriptorCountUnchanged) {
    ASSERT_NO_FATAL_FAILURE(StartReceiver({}, tap));
    // The reply socket is opened by the first reply and kept: count from there.
    const Bytes request = TransmitFrame(DISCOVERY_NODE, {});
    ASSERT_TRUE(SendFrame(tap, request));
    ASSERT_TRUE(ReceiveFrame(tap, 5s));
    ASSERT_TRUE(ReceiveFrame(tap, 5s));
    ASSERT_NO_FATAL_FAILURE(WaitUntilHandled(tap));
    const int descriptors = CountOpenDescriptors(rx->pid);
    ASSERT_GT(descriptors, 0);

    constexpr int requests = 10000, batch = 50;
    int replies = 0;
    for (int sent = 0; sent < requests; sent += batch) {
        for (int i = 0; i < batch; ++i)
            ASSERT_TRUE(SendFrame(tap, request));
        const int wanted = 2 * (sent + batch);
        while (replies < wanted && ReceiveFrame(tap, 5s))
            ++replies;
        ASSERT_EQ(replies, wanted) << "requests went unanswered";
    }
    // Count once a later frame has been handled, so that the last reply is finished too.
    ASSERT_NO_FATAL_FAILURE(WaitUntilHandled(tap));
    EXPECT_EQ(CountOpenDescriptors(rx->pid), descriptors);
    EXPECT_FALSE(rx->WaitForError("Error", 100ms)) << rx->err;
}

} // namespace
