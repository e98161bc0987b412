// handleetherin in this process, on a real JACK server: what it leaves in the packet list, and
// that nothing allocates, on any thread of the process (JACK's included), while it plays frames
// through either delivery path.
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "allocation_count.h"
#include "delivery.h"
#include "tarvelrx_fixture.h"

namespace {

using namespace std::chrono_literals;

// Hands a frame to handleetherin the way the capture loop does.
void Deliver(const Bytes& frame, std::size_t wireLength = 0) {
    pcap_pkthdr header{};
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = static_cast<bpf_u_int32>(wireLength ? wireLength : frame.size());
    handleetherin(nullptr, &header, frame.data());
}

const MIDIPacket& OnlyPacket() {
    return gPacketList.list()->packet[0];
}

Bytes PacketBytes(const MIDIPacket& packet) {
    const std::uint8_t* data = MIDIPacketBytes(&packet);
    return Bytes(data, data + packet.length);
}

class ReceivePath : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        jack = new TestJackServer();
        if (!jack->ready())
            return;
        MIDIClientRef client = 0;
        ASSERT_EQ(MIDIClientCreate("Tarvel", nullptr, nullptr, &client), 0);
        MIDIOutputPortCreate(client, "Output port", &gOutPort);
        MIDIClientCreate("Tarvel Virtual Device: RX - 80:00:00:01", nullptr, nullptr,
                         &gVirtualClient);
        MIDISourceCreate(gVirtualClient, "Tarvel Virtual Device: RX - 80:00:00:01",
                         &gVirtualSource);
        rxn1 = own_node[0], rxn2 = own_node[1], rxn3 = own_node[2], rxn4 = own_node[3];
    }
    static void TearDownTestSuite() {
        MIDIEndpointDispose(gVirtualSource);
        MIDIClientDispose(gVirtualClient);
        delete jack;
    }
    void SetUp() override {
        if (!jack->ready())
            GTEST_SKIP() << "no JACK server: " << jack->error();
    }
    static TestJackServer* jack;
};
TestJackServer* ReceivePath::jack = nullptr;

TEST_F(ReceivePath, EveryFrameLeavesOnePacketStampedWithTheHostTime) {
    gUseVirtualSource = 1;
    const Bytes note{0x90, 0x3c, 0x64};
    // Filled before the node ID is looked at: a frame for another node leaves its payload too.
    for (const NodeId& node : {own_node, BROADCAST_NODE, NodeId{0x80, 0, 0, 2}}) {
        const MIDITimeStamp before = AudioGetCurrentHostTime();
        Deliver(TransmitFrame(node, note));
        const MIDITimeStamp after = AudioGetCurrentHostTime();
        ASSERT_EQ(gPacketList.list()->numPackets, 1u);
        EXPECT_EQ(PacketBytes(OnlyPacket()), note);
        EXPECT_GE(OnlyPacket().timeStamp, before);
        EXPECT_LE(OnlyPacket().timeStamp, after);
    }
    const Bytes longest = SysEx(frame::max_payload_bytes);
    Deliver(TransmitFrame(own_node, longest));
    ASSERT_EQ(gPacketList.list()->numPackets, 1u);
    EXPECT_EQ(PacketBytes(OnlyPacket()), longest);

    // A frame the capture cut is dropped whole, even though its wire length promises more.
    const Bytes cut = TransmitFrame(own_node, SysEx(300));
    Deliver(Bytes(cut.begin(), cut.begin() + 200), cut.size());
    EXPECT_EQ(gPacketList.list()->numPackets, 0u);
}

TEST_F(ReceivePath, PlaysWithoutAllocating) {
    MidiObserver observer("observer");
    ASSERT_TRUE(observer.ready()) << observer.error();
    // The observer's input port is the only destination of other applications.
    ASSERT_EQ(MIDIGetNumberOfDestinations(), 1u);
    gDest = MIDIGetDestination(0);
    ASSERT_NE(gDest, 0u);

    const std::vector<Bytes> frames{
        TransmitFrame(own_node, Bytes{0x90, 0x3c, 0x64}),
        TransmitFrame(BROADCAST_NODE, Bytes{0xb0, 0x07, 0x40}),
        TransmitFrame(own_node, SysEx(300)),
        TransmitFrame(NodeId{0x80, 0, 0, 2}, Bytes{0x90, 0x3c, 0x64}),
        TarvelFrame(own_node, Bytes{0x90}, 20),
        TarvelFrame(own_node, Bytes{0x90, 0x3c, 0x64}, 60, 50),
    };
    for (int useVirtualSource : {1, 0}) {
        SCOPED_TRACE(useVirtualSource ? "virtual source" : "destination");
        gUseVirtualSource = useVirtualSource;
        for (const Bytes& f : frames) // the first round may set things up
            Deliver(f);
        EXPECT_EQ(AllocationsDuring([&] {
                      for (int round = 0; round < 200; ++round)
                          for (const Bytes& f : frames)
                              Deliver(f);
                      // JACK's cycles play what was handed over meanwhile.
                      std::this_thread::sleep_for(30ms);
                  }),
                  0)
            << DescribeCountedAllocations();
    }
    // The destination path really played: the observer got the frames meant for this node.
    EXPECT_FALSE(observer.ReceiveCount(3, 5s).empty());
}

} // namespace
