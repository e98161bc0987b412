// Both programs on a real JACK server allocate nothing, on any of their threads (JACK's process
// and notification threads, the MIDI layer's follow thread, tarvelrx's capture), while MIDI of
// every shape the data paths take flows through them: short messages, several messages in one
// packet, running status, real-time bytes inside system exclusive, and system exclusive longer
// than one frame. The counting library is preloaded into each program (allocation_count.h).
//
// Threads that allocate at times by design (libjack's when ports register or connect, the
// follow thread when a port appears, the discovery replies) are kept out of the window, not
// excused: every port, connection and the first MIDI come before it opens, and nothing asks
// for discovery meanwhile.
#include <gtest/gtest.h>

#include <thread>

#include "allocation_count.h"
#include "netns.h"
#include "tarvelrx_fixture.h"

namespace {

using namespace std::chrono_literals;

// One round: what the studio client plays (one JACK event, so one packet, each) and what must
// come out of tarvelrx as whole messages.
struct Round {
    std::vector<Bytes> played;
    std::vector<Bytes> heard;
};

Round ShapesRound(int n) {
    const auto v = static_cast<std::uint8_t>(n & 0x7f);
    const auto channel = static_cast<std::uint8_t>(n & 0x0f);
    Round r;
    const auto add = [&r](Bytes played, std::vector<Bytes> heard) {
        r.played.push_back(std::move(played));
        r.heard.insert(r.heard.end(), heard.begin(), heard.end());
    };
    add({0x90, 0x3c, v}, {{0x90, 0x3c, v}});
    add({0x3e, v}, {{0x90, 0x3e, v}}); // running status, carried over from the packet before
    add({0x80, 0x3c, 0x00, 0x80, 0x3e, 0x00}, {{0x80, 0x3c, 0x00}, {0x80, 0x3e, 0x00}});
    add({static_cast<std::uint8_t>(0xc0 | channel), v}, {{static_cast<std::uint8_t>(0xc0 | channel), v}});
    add({0xf8}, {{0xf8}});
    add({0xf0, 0x7d, 0x01, 0xf8, v, 0xf7}, {{0xf8}, {0xf0, 0x7d, 0x01, v, 0xf7}});
    // Two frames on the wire, joined again by tarvelrx's side of the MIDI layer.
    const Bytes dump = SysEx(frame::max_payload_bytes + 100, v);
    add(dump, {dump});
    add({static_cast<std::uint8_t>(0xe0 | channel), v, 0x40},
        {{static_cast<std::uint8_t>(0xe0 | channel), v, 0x40}});
    return r;
}

struct Patch {
    const char* name;
    bool ownEndpoints; // each program's own virtual endpoint, else the studio's ports chosen
};

void PrintTo(const Patch& patch, std::ostream* out) {
    *out << patch.name;
}

class ProgramsAllocateNothing : public ::testing::TestWithParam<Patch> {
  protected:
    void TearDown() override { StopHelper(studio); }

    // Plays the events in the next cycle and waits until as many messages as they make have
    // come back; what came.
    std::vector<Bytes> PlayRound(const Round& round) {
        std::vector<HelperOutgoing> out;
        for (const Bytes& event : round.played)
            out.push_back({0, event});
        const std::size_t from = studio.got.size();
        EXPECT_TRUE(HelperSend(studio, out));
        HelperWaitFor(studio, from + round.heard.size(), 3s);
        std::vector<Bytes> heard;
        for (std::size_t i = from; i < studio.got.size(); ++i)
            heard.push_back(studio.got[i].bytes);
        return heard;
    }

    TestJackServer jack;
    HelperClient studio; // plays into tarveltx and hears tarvelrx; closed before the server
};

TEST_P(ProgramsAllocateNothing, OnAnyThreadWhileMidiFlows) {
    const Patch& patch = GetParam();
    if (!jack.ready())
        GTEST_SKIP() << "no JACK server: " << jack.error();
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        GTEST_SKIP() << "no test network: " << net.error();
    ProgramAllocations rxCount, txCount;
    ASSERT_TRUE(rxCount.ready() && txCount.ready()) << rxCount.error() << txCount.error();
    std::string why;
    ASSERT_TRUE(StartHelper(studio, "studio", &why)) << why;

    const std::string rxDevice = std::string("Tarvel Virtual Device: RX - ") + own_node_text;
    const std::string txDevice = std::string("Tarvel Virtual Device: TX - ") + own_node_text;
    auto rx = StartAndChoose(
        InNamespace(net.b(), rxCount.Preloaded({TARVELRX_PATH, "-i", "en0", "-r", own_node_text})),
        menu_prompt, menu_closed, patch.ownEndpoints ? rxDevice : HelperInName(studio), &why);
    ASSERT_TRUE(rx) << "tarvelrx: " << why;
    auto tx = StartAndChoose(
        InNamespace(net.a(), txCount.Preloaded({TARVELTX_PATH, "-i", "tvt0", "-t", own_node_text})),
        transmit_prompt, transmit_menu_closed,
        patch.ownEndpoints ? txDevice : HelperOutName(studio), &why);
    ASSERT_TRUE(tx) << "tarveltx: " << why;
    ASSERT_TRUE(rxCount.counting() && txCount.counting())
        << "the counting library is not loaded in both programs";
    if (patch.ownEndpoints) {
        ASSERT_TRUE(ConnectMatchingPort(studio.client, studio.out, txDevice, false, 10s));
        ASSERT_TRUE(ConnectMatchingPort(studio.client, studio.in, rxDevice, true, 10s));
    }

    // tarveltx opens its socket after its menu: play until the first marker comes through.
    bool through = false;
    for (int attempt = 0; attempt < 100 && !through; ++attempt) {
        ASSERT_TRUE(HelperSend(studio, {{0, Marker(attempt)}}));
        through = !HelperWaitFor(studio, 1, 100ms).empty();
    }
    ASSERT_TRUE(through) << "nothing came through; tarveltx:\n" << tx->err << "\ntarvelrx:\n"
                         << rx->err;
    std::this_thread::sleep_for(200ms); // markers still on their way
    HelperWaitFor(studio, SIZE_MAX, 0ms);
    // Every shape once before the window, so that nothing is counted for a first time.
    EXPECT_EQ(SentInOrder(ShapesRound(0).heard, PlayRound(ShapesRound(0)), 0), "");
    const int xrunsBefore = jack.XrunsReported();

    rxCount.OpenWindow();
    txCount.OpenWindow();
    std::vector<Bytes> sent, heard;
    for (int n = 1; n <= 100; ++n) {
        const Round round = ShapesRound(n);
        const std::vector<Bytes> back = PlayRound(round);
        sent.insert(sent.end(), round.heard.begin(), round.heard.end());
        heard.insert(heard.end(), back.begin(), back.end());
    }
    const long rxAllocations = rxCount.CloseWindow();
    const long txAllocations = txCount.CloseWindow();

    EXPECT_EQ(SentInOrder(sent, heard, jack.XrunsReported() - xrunsBefore), "");
    EXPECT_EQ(txAllocations, 0) << "tarveltx: " << txCount.Describe();
    EXPECT_EQ(rxAllocations, 0) << "tarvelrx: " << rxCount.Describe();
    std::printf("%zu messages through both programs; allocations: tarveltx %ld, tarvelrx %ld "
                "(%ld and %ld before)\n",
                heard.size(), txAllocations, rxAllocations, txCount.total() - txAllocations,
                rxCount.total() - rxAllocations);
}

INSTANTIATE_TEST_SUITE_P(
    Patches, ProgramsAllocateNothing,
    ::testing::Values(Patch{"own_virtual_endpoints", true},
                      Patch{"ports_chosen_in_the_menus", false}),
    [](const ::testing::TestParamInfo<Patch>& info) { return info.param.name; });

} // namespace
