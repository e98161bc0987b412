// The raw frame socket on a real veth pair: frames arrive whole, binds fail where they must, and
// a process without CAP_NET_RAW gets the open message.
#include "raw_socket.h"

#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "capture_output.h"
#include "frame.h"
#include "netns.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> TestFrame(std::size_t length) {
    FrameBuffer buffer{};
    WriteFrameHeader(buffer, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x80, 0x00, 0x00, 0x01});
    buffer[frame::length_byte_offset] = 0xff;
    for (std::size_t i = frame::payload_offset; i < length; ++i)
        buffer[i] = static_cast<std::uint8_t>(i * 7);
    return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)};
}

class RawSocket : public ::testing::Test {
  protected:
    void TearDown() override { CloseRawSocket(); }
};

// Both minimum lengths and the largest frame, sent on one end, compared whole at the other.
TEST_F(RawSocket, FramesArriveByteForByte) {
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        GTEST_SKIP() << net.error();
    const int tap = net.OpenPacketSocket(net.b(), "en0");
    ASSERT_GE(tap, 0) << net.error();

    RawSocketOpen opened = RawSocketOpen::not_opened;
    CapturedOutput printed;
    RunInNamespace(net.a(),
                   [&] { printed = CaptureOutput([&] { opened = OpenRawSocket("tvt0"); }); });
    ASSERT_EQ(opened, RawSocketOpen::bound);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_GE(fd.load(), 0);
    EXPECT_EQ(saddr.sll_ifindex, InterfaceIndex(net.a(), "tvt0"));

    for (const std::size_t length :
         {frame::reply_min_frame_bytes, frame::transmit_min_frame_bytes, frame::max_frame_bytes}) {
        const std::vector<std::uint8_t> sent = TestFrame(length);
        SendRawFrame(sent.data(), sent.size());
        EXPECT_EQ(ReceiveFrame(tap, 2s), sent) << length << "-byte frame";
    }

    // The socket only sends: a frame arriving on its interface is not queued on it.
    const std::vector<std::uint8_t> incoming = TestFrame(64);
    ASSERT_TRUE(SendFrame(tap, incoming));
    std::this_thread::sleep_for(50ms);
    std::uint8_t buffer[64];
    EXPECT_EQ(recv(fd.load(), buffer, sizeof buffer, MSG_DONTWAIT), -1);

    // Closed, nothing more goes out, and the descriptor reads -1 again.
    CloseRawSocket();
    EXPECT_EQ(fd.load(), -1);
    SendRawFrame(incoming.data(), incoming.size());
    EXPECT_EQ(ReceiveFrame(tap, 100ms), std::nullopt);
}

// An unknown name and a 16-byte one fail the bind with its message; the kernel's longest name,
// 15 bytes, binds. After a failed bind the socket stays open for a send that goes nowhere.
TEST_F(RawSocket, BindNeedsAnInterfaceTheKernelKnows) {
    const std::string longest = "tvt456789abcdef"; // 15 bytes
    TestNetwork net(longest, "en0");
    if (!net.ready())
        GTEST_SKIP() << net.error();
    struct Case {
        const char* name;
        RawSocketOpen expected;
    };
    const Case cases[] = {
        {"tvt9", RawSocketOpen::not_bound},
        {"tvt456789abcdef0", RawSocketOpen::not_bound}, // 16 bytes: one past the kernel's limit
        {"", RawSocketOpen::not_bound},
        {longest.c_str(), RawSocketOpen::bound},
    };
    for (const Case& c : cases) {
        RawSocketOpen opened = RawSocketOpen::not_opened;
        CapturedOutput printed;
        RunInNamespace(net.a(), [&] {
            printed = CaptureOutput([&] {
                opened = OpenRawSocket(c.name);
                const std::vector<std::uint8_t> frame = TestFrame(60);
                SendRawFrame(frame.data(), frame.size());
            });
        });
        EXPECT_EQ(opened, c.expected) << '"' << c.name << '"';
        EXPECT_EQ(printed.err,
                  c.expected == RawSocketOpen::bound ? "" : "Error binding raw Ethernet socket!\n")
            << '"' << c.name << '"';
        EXPECT_EQ(printed.out, "");
        EXPECT_GE(fd.load(), 0) << '"' << c.name << '"';
        CloseRawSocket();
    }
}

// The receive client keeps one socket and binds it again for every reply: the frames follow
// the interface named last, a bind that fails reports and sends nothing anywhere, and the
// descriptor stays the same throughout.
TEST_F(RawSocket, BindingAgainMovesTheSocketToTheNamedInterface) {
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        GTEST_SKIP() << net.error();
    ASSERT_TRUE(net.AddVeth(net.a(), "tvt1", net.b(), "en1")) << net.error();
    const int tap0 = net.OpenPacketSocket(net.b(), "en0");
    const int tap1 = net.OpenPacketSocket(net.b(), "en1");
    ASSERT_GE(tap0, 0) << net.error();
    ASSERT_GE(tap1, 0) << net.error();
    const std::vector<std::uint8_t> frame = TestFrame(60);

    struct Step {
        const char* name;
        RawSocketOpen expected;
        int arrivesAt; // the tap that sees the frame, or -1
    };
    const Step steps[] = {
        {"tvt0", RawSocketOpen::bound, tap0},
        {"tvt1", RawSocketOpen::bound, tap1},
        {"tvt9", RawSocketOpen::not_bound, -1},
        {"tvt0", RawSocketOpen::bound, tap0},
    };
    int descriptor = -1;
    for (const Step& step : steps) {
        RawSocketOpen bound = RawSocketOpen::not_opened;
        CapturedOutput printed;
        RunInNamespace(net.a(), [&] {
            printed = CaptureOutput([&] {
                bound = BindRawSocket(step.name);
                SendRawFrame(frame.data(), frame.size());
            });
        });
        EXPECT_EQ(bound, step.expected) << step.name;
        EXPECT_EQ(printed.err, step.expected == RawSocketOpen::bound
                                   ? ""
                                   : "Error binding raw Ethernet socket!\n")
            << step.name;
        if (descriptor < 0)
            descriptor = fd.load();
        EXPECT_EQ(fd.load(), descriptor) << "a new socket for " << step.name;
        for (const int tap : {tap0, tap1})
            EXPECT_EQ(ReceiveFrame(tap, tap == step.arrivesAt ? 2000ms : 50ms).has_value(),
                      tap == step.arrivesAt)
                << step.name;
    }
}

// Capabilities belong to each thread, so one thread can give up CAP_NET_RAW for the test.
TEST_F(RawSocket, WithoutCapNetRawTheOpenFailsOnStandardOutput) {
    RawSocketOpen opened = RawSocketOpen::bound;
    bool dropped = false;
    CapturedOutput printed;
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0)
            return;
        data[CAP_TO_INDEX(CAP_NET_RAW)].effective &= ~CAP_TO_MASK(CAP_NET_RAW);
        if (syscall(SYS_capset, &header, data) != 0)
            return;
        dropped = true;
        printed = CaptureOutput([&] { opened = OpenRawSocket("lo"); });
    }).join();
    ASSERT_TRUE(dropped) << "cannot drop CAP_NET_RAW";
    EXPECT_EQ(opened, RawSocketOpen::not_opened);
    EXPECT_EQ(printed.out, "Error opening raw Ethernet socket!\n");
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(fd.load(), -1);
}

} // namespace
