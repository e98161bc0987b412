// Addressing and discovery across a segment of many nodes: eighteen receivers (80:00:00:01 to
// 80:00:00:10, and two on the default node ID) and two transmitters (one to 80:00:00:05, one
// to broadcast), each in a namespace of its own on one bridge, all on one JACK server.
//
// Everything is judged by content: the JACK server runs synchronous, so an xrun of this busy
// machine makes MIDI late instead of lost, and every check ends at a broadcast marker that
// each receiver must play after whatever came before it, however long that takes.
#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "jack_server.h"
#include "netns.h"
#include "options.h"
#include "segment.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr std::size_t addressed_receivers = 16;
constexpr std::size_t receiver_05 = 4; // 80:00:00:05, the fifth
constexpr auto generous = 30s;

SegmentPlan EighteenReceivers() {
    SegmentPlan plan;
    plan.transmitTo = {"80:00:00:05", ""};
    for (std::size_t i = 1; i <= addressed_receivers; ++i)
        plan.receiveAs.push_back(
            FormatNodeId(NodeId{0x80, 0x00, 0x00, static_cast<std::uint8_t>(i)}));
    plan.receiveAs.insert(plan.receiveAs.end(), {"", ""});
    return plan;
}

// A system exclusive message of `bytes` bytes that names its stream and number: f0 7d, stream,
// number (two 7-bit bytes), filler, f7. Every one fits a single frame.
Bytes Numbered(std::uint8_t stream, std::size_t number, std::size_t bytes) {
    Bytes m(bytes);
    m[0] = 0xf0;
    m[1] = 0x7d;
    m[2] = stream;
    m[3] = static_cast<std::uint8_t>(number >> 7 & 0x7f);
    m[4] = static_cast<std::uint8_t>(number & 0x7f);
    for (std::size_t i = 5; i + 1 < bytes; ++i)
        m[i] = static_cast<std::uint8_t>((number * 31 + i) & 0x7f);
    m[bytes - 1] = 0xf7;
    return m;
}

// The messages of the record that belong to the stream, in the order they came.
std::vector<Bytes> OfStream(const std::vector<Bytes>& record, const std::vector<Bytes>& stream) {
    std::vector<Bytes> mine;
    for (const Bytes& m : record)
        if (std::find(stream.begin(), stream.end(), m) != stream.end())
            mine.push_back(m);
    return mine;
}

class ManyNodes : public ::testing::Test {
  protected:
    void SetUp() override {
        if (segment.unavailable())
            GTEST_SKIP() << segment.error();
        ASSERT_TRUE(segment.ready()) << segment.error();
        ASSERT_TRUE(observer.ready()) << observer.error();
        for (std::size_t i = 0; i < segment.receivers(); ++i)
            ASSERT_TRUE(observer.ConnectFrom(segment.receiver(i).port, 5s, i));
        for (std::size_t t = 0; t < players.size(); ++t) {
            std::string why;
            ASSERT_TRUE(StartHelper(players[t], ("player" + std::to_string(t + 1)).c_str(), &why))
                << why;
            ASSERT_TRUE(
                HelperConnect(players[t], HelperOutName(players[t]), segment.transmitter(t).port));
        }
        ASSERT_TRUE(WaitUntilDelivering(segment.tap(), observer, generous))
            << "not every receiver plays a broadcast frame";
        // A transmitter sends once its menu is answered and its socket is open.
        ASSERT_TRUE(PlayUntilHeard(0, Marker(1), receiver_05)) << "80:00:00:05 hears nothing";
        ASSERT_TRUE(PlayUntilHeard(1, Marker(2), 0)) << "the broadcasting one is not heard";
    }

    void TearDown() override {
        for (HelperClient& p : players)
            StopHelper(p);
    }

    bool PlayUntilHeard(std::size_t player, const Bytes& message, std::size_t receiver) {
        for (const auto deadline = std::chrono::steady_clock::now() + generous;
             std::chrono::steady_clock::now() < deadline;) {
            HelperSend(players[player], {{0, message}});
            if (observer.ReceiveThrough(message, 100ms, receiver)) {
                std::this_thread::sleep_for(200ms); // the others still on their way
                observer.Clear();
                return true;
            }
        }
        return false;
    }

    // What each receiver plays up to its message `last` (or each of them), taken out of the
    // record; a receiver that misses one gives what it did play.
    std::vector<Bytes> Through(std::size_t receiver, const std::vector<Bytes>& lasts) {
        std::vector<Bytes> record;
        for (const Bytes& last : lasts)
            if (std::find(record.begin(), record.end(), last) == record.end())
                if (auto got = observer.ReceiveThrough(last, generous, receiver))
                    record.insert(record.end(), got->begin(), got->end());
        return record;
    }

    // A broadcast marker from the tap, then what every receiver played before it: once it is
    // played, whatever reached the receiver before the marker has been played or dropped.
    std::vector<std::vector<Bytes>> BeforeMarker() {
        const Bytes marker = Marker(++markers);
        SendFrame(segment.tap(), TransmitFrame(BROADCAST_NODE, marker));
        std::vector<std::vector<Bytes>> records;
        for (std::size_t i = 0; i < segment.receivers(); ++i) {
            auto got = observer.ReceiveThrough(marker, generous, i);
            EXPECT_TRUE(got) << "receiver " << segment.receiver(i).nodeText << " stopped playing";
            if (got)
                got->pop_back();
            records.push_back(got.value_or(std::vector<Bytes>{}));
        }
        return records;
    }

    Segment segment{EighteenReceivers()};
    MidiObserver observer{"observer", "", segment.receivers()};
    std::array<HelperClient, 2> players;
    int markers = 10;
};

TEST_F(ManyNodes, AddressingDiscoveryAndTwoTransmittersAtOnce) {
    ASSERT_EQ(segment.receiver(receiver_05).nodeText, "80:00:00:05");

    {
        SCOPED_TRACE("a message to 80:00:00:05 comes out of that receiver only, once");
        const Bytes note{0x90, 0x45, 0x33};
        HelperSend(players[0], {{0, note}});
        EXPECT_EQ(Through(receiver_05, {note}), std::vector<Bytes>{note});
        const auto after = BeforeMarker();
        for (std::size_t i = 0; i < after.size(); ++i)
            EXPECT_TRUE(after[i].empty())
                << segment.receiver(i).nodeText << " played " << after[i].size() << " more";
    }
    {
        SCOPED_TRACE("a broadcast comes out of all eighteen, each once");
        const Bytes note{0x91, 0x46, 0x34};
        HelperSend(players[1], {{0, note}});
        for (std::size_t i = 0; i < segment.receivers(); ++i)
            EXPECT_EQ(Through(i, {note}), std::vector<Bytes>{note}) << segment.receiver(i).nodeText;
        const auto after = BeforeMarker();
        for (std::size_t i = 0; i < after.size(); ++i)
            EXPECT_TRUE(after[i].empty())
                << segment.receiver(i).nodeText << " played " << after[i].size() << " more";
    }
    {
        SCOPED_TRACE("a discovery request is answered by two frames from every receiver");
        while (ReceiveFrame(segment.tap(), 100ms)) {
        } // the transmitters' frames so far
        ASSERT_TRUE(SendFrame(segment.tap(), TransmitFrame(DISCOVERY_NODE, {})));
        // Once every receiver has played the marker, each has answered the request before it.
        for (const auto& played : BeforeMarker())
            EXPECT_TRUE(played.empty());
        std::map<MacAddress, std::vector<Bytes>> bySource;
        std::size_t frames = 0;
        while (auto frame = ReceiveFrame(segment.tap(), 500ms)) {
            ++frames;
            MacAddress source;
            std::copy_n(frame->begin() + frame::source_offset, source.size(), source.begin());
            bySource[source].push_back(*frame);
        }
        EXPECT_EQ(frames, 2 * segment.receivers());
        for (std::size_t i = 0; i < segment.receivers(); ++i) {
            const auto address = InterfaceAddress(segment.receiver(i).ns, "en0");
            ASSERT_TRUE(address);
            EXPECT_EQ(bySource[*address],
                      (std::vector<Bytes>{AnnounceFrame(*address, ANNOUNCE_TRANSMIT_TEXT),
                                          AnnounceFrame(*address, ANNOUNCE_RECEIVE_TEXT)}))
                << segment.receiver(i).nodeText;
        }
    }
    {
        SCOPED_TRACE("two transmitters at once: both streams arrive whole at 80:00:00:05");
        // Stream 1 through the transmitter to 80:00:00:05, stream 2 through the broadcasting
        // one, a message of each in the same JACK cycle, from 6 bytes up to 1,206.
        constexpr std::size_t messages = 60;
        std::vector<Bytes> toOne, toAll;
        for (std::size_t n = 0; n < messages; ++n) {
            toOne.push_back(Numbered(1, n, 6 + n * 97 % 1201));
            toAll.push_back(Numbered(2, n, 6 + (n * 53 + 600) % 1201));
        }
        for (std::size_t n = 0; n < messages; ++n) {
            HelperSend(players[0], {{0, toOne[n]}});
            HelperSend(players[1], {{0, toAll[n]}});
            std::this_thread::sleep_for(1ms);
        }
        std::vector<std::vector<Bytes>> records;
        for (std::size_t i = 0; i < segment.receivers(); ++i)
            records.push_back(i == receiver_05 ? Through(i, {toOne.back(), toAll.back()})
                                               : Through(i, {toAll.back()}));
        const auto after = BeforeMarker();
        for (std::size_t i = 0; i < segment.receivers(); ++i) {
            SCOPED_TRACE(segment.receiver(i).nodeText);
            EXPECT_TRUE(after[i].empty()) << after[i].size() << " more";
            if (i != receiver_05) {
                EXPECT_EQ(records[i], toAll);
                continue;
            }
            // Every message whole and once, each stream in its order, nothing else.
            EXPECT_EQ(OfStream(records[i], toOne), toOne);
            EXPECT_EQ(OfStream(records[i], toAll), toAll);
            EXPECT_EQ(records[i].size(), 2 * messages);
            std::size_t switches = 0;
            for (std::size_t k = 1; k < records[i].size(); ++k)
                switches += records[i][k][2] != records[i][k - 1][2];
            std::printf("80:00:00:05 played the two streams with %zu changes between them\n",
                        switches);
        }
    }
    EXPECT_TRUE(segment.running());
}

} // namespace
