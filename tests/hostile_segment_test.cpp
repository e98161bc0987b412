// A hostile segment: tens of thousands of random Tarvel frames of every length, to random node
// IDs with random length bytes, from the other end of the link. tarvelrx must keep running,
// play exactly what the reading rule gives for frames to its node or to broadcast, answer
// exactly the discovery requests among them, and still deliver a known message afterwards.
//
// How played MIDI is compared: on JACK the MIDI layer cuts each packet's byte stream into
// whole messages, carrying running status and unfinished messages over to the next packet.
// The test predicts that by passing the payloads the rule says are played, in order, through
// a splitter of its own (the same splitter, which its table test and fuzz target check on
// their own), and compares what arrives at the virtual source message by message, byte for
// byte. Most played payloads are made of whole messages, which the splitter hands on
// unchanged; a quarter are random bytes. The frames go out in rounds, each as fast as the
// socket takes them, each closed by a broadcast marker that must arrive after exactly the
// predicted messages: a round stays within what one JACK cycle carries (32 KiB), and the JACK
// server runs synchronous, so a loss can only be the receiver's fault.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "midi_stream.h"
#include "netns.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;

namespace {

using Rng = std::mt19937;

// What a round may put into a JACK cycle's MIDI buffer (32 KiB), counting each message with
// room for JACK's own record of it; and frames per round, well within the capture's buffer.
// Random payloads cut into many small messages (every byte from f8 on is one), so a round's
// size is counted in messages, not payload bytes.
constexpr std::size_t round_midi_bytes = 16 * 1024;
constexpr std::size_t midi_event_overhead_bytes = 16;
constexpr std::size_t round_frames = 96;

std::size_t Uniform(Rng& rng, std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}
std::uint8_t RandomByte(Rng& rng) {
    return static_cast<std::uint8_t>(rng());
}
std::uint8_t DataByte(Rng& rng) {
    return static_cast<std::uint8_t>(rng() & 0x7f);
}

// Whole MIDI messages that fill exactly n bytes.
Bytes WholeMessages(std::size_t n, Rng& rng) {
    Bytes out;
    while (out.size() < n) {
        const std::size_t left = n - out.size();
        const std::size_t kind = Uniform(rng, 0, 9);
        if (left >= 2 && kind < 2) {
            const Bytes sysex =
                SysEx(Uniform(rng, 2, std::min<std::size_t>(left, 600)), DataByte(rng));
            out.insert(out.end(), sysex.begin(), sysex.end());
        } else if (left >= 3 && kind < 7) {
            static constexpr std::uint8_t three[] = {0x80, 0x90, 0xa0, 0xb0, 0xe0, 0xf2};
            const std::uint8_t status = three[Uniform(rng, 0, 5)];
            out.push_back(status == 0xf2 ? status : status | (rng() & 0x0f));
            out.push_back(DataByte(rng));
            out.push_back(DataByte(rng));
        } else if (left >= 2 && kind < 9) {
            static constexpr std::uint8_t two[] = {0xc0, 0xd0, 0xf1, 0xf3};
            const std::uint8_t status = two[Uniform(rng, 0, 3)];
            out.push_back(status < 0xf0 ? status | (rng() & 0x0f) : status);
            out.push_back(DataByte(rng));
        } else {
            // Real-time bytes and tune request stand alone.
            static constexpr std::uint8_t one[] = {0xf6, 0xf8, 0xfa, 0xfb, 0xfc, 0xfe, 0xff};
            out.push_back(one[Uniform(rng, 0, 6)]);
        }
    }
    return out;
}

NodeId PickNode(Rng& rng) {
    const std::size_t r = Uniform(rng, 0, 99);
    if (r < 30)
        return own_node;
    if (r < 55)
        return BROADCAST_NODE;
    if (r < 70)
        return DISCOVERY_NODE;
    if (r < 80) { // one byte away from the own node or a special one
        NodeId near = Uniform(rng, 0, 1) ? own_node : BROADCAST_NODE;
        near[Uniform(rng, 0, 3)] ^= static_cast<std::uint8_t>(1u << Uniform(rng, 0, 7));
        return near;
    }
    NodeId any{RandomByte(rng), RandomByte(rng), RandomByte(rng), RandomByte(rng)};
    if (r < 90)
        any[0] = 0xff;
    return any;
}

// The reading rule, written out here on its own: the payload a receiver plays for this frame
// as it arrives whole, if any.
std::optional<Bytes> PlayedPayload(const Bytes& frame) {
    const std::size_t length = frame.size();
    if (length < 25 || length > 1500 || frame[12] != 0x11 || frame[13] != 0x99)
        return std::nullopt;
    const std::size_t n = length <= 64 ? frame[24] : length - 25;
    if (25 + n > length)
        return std::nullopt;
    const NodeId node{frame[14], frame[15], frame[16], frame[17]};
    if (node != own_node && node != BROADCAST_NODE)
        return std::nullopt;
    return Bytes(frame.begin() + 25, frame.begin() + 25 + static_cast<long>(n));
}

bool AsksForDiscovery(const Bytes& frame) {
    return frame.size() >= 25 && frame.size() <= 64 && frame[12] == 0x11 && frame[13] == 0x99 &&
           NodeId{frame[14], frame[15], frame[16], frame[17]} == DISCOVERY_NODE && frame[24] <= 3 &&
           25u + frame[24] <= frame.size();
}

// A random frame of the given length: random bytes under a header whose fields are each
// random or plausible, and, where the rule will play it, mostly whole messages as payload.
Bytes HostileFrame(std::size_t length, Rng& rng) {
    Bytes f(length);
    for (std::uint8_t& b : f)
        b = RandomByte(rng);
    if (Uniform(rng, 0, 9) < 8)
        std::fill_n(f.begin(), 6, 0xff);
    if (Uniform(rng, 0, 49) != 0) { // else some other ethertype, for the filter to drop
        f[12] = 0x11;
        f[13] = 0x99;
    }
    const NodeId node = PickNode(rng);
    for (std::size_t i = 0; i < 4 && 14 + i < length; ++i)
        f[14 + i] = node[i];
    if (length > 24 && Uniform(rng, 0, 1))
        f[24] = static_cast<std::uint8_t>(Uniform(rng, 0, std::min<std::size_t>(length - 25, 255)));
    if (const auto payload = PlayedPayload(f); payload && Uniform(rng, 0, 3) != 0) {
        const Bytes whole = WholeMessages(payload->size(), rng);
        std::copy(whole.begin(), whole.end(), f.begin() + 25);
    }
    return f;
}

// Every length from 14 to the longest once, then random lengths, a third of them up to 64
// bytes where the length byte counts; shuffled.
std::vector<std::size_t> Lengths(std::size_t longest, std::size_t count, Rng& rng) {
    std::vector<std::size_t> lengths;
    for (std::size_t l = 14; l <= longest; ++l)
        lengths.push_back(l);
    while (lengths.size() < count)
        lengths.push_back(Uniform(rng, 0, 2) == 0 ? Uniform(rng, 14, 64)
                                                  : Uniform(rng, 65, longest));
    std::shuffle(lengths.begin(), lengths.end(), rng);
    return lengths;
}

// Sends one frame, waiting while the socket's queue is full; false after a second of that.
bool SendPatiently(int socket, const Bytes& frame) {
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!SendFrame(socket, frame)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

std::size_t MidiBytes(const std::vector<Bytes>& messages) {
    std::size_t bytes = 0;
    for (const Bytes& m : messages)
        bytes += midi_event_overhead_bytes + m.size();
    return bytes;
}

bool Collect(void* context, const std::uint8_t* message, std::size_t length) {
    static_cast<std::vector<Bytes>*>(context)->emplace_back(message, message + length);
    return true;
}

std::string Hex(const Bytes& bytes, std::size_t limit = 24) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x ", bytes[i]);
        text += hex;
    }
    return text + (bytes.size() > limit ? "... (" + std::to_string(bytes.size()) + " bytes)" : "");
}

std::string FirstDifference(const std::vector<Bytes>& got, const std::vector<Bytes>& expected) {
    for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i)
        if (i >= got.size() || i >= expected.size() || got[i] != expected[i])
            return "first difference at message " + std::to_string(i) + ": got " +
                   (i < got.size() ? Hex(got[i]) : "nothing") + ", expected " +
                   (i < expected.size() ? Hex(expected[i]) : "nothing");
    return "no difference";
}

void RunHostileSegment(int mtu, std::size_t longest, std::size_t count) {
    // Synchronous, so that an xrun of a busy machine costs time but drops no MIDI inside the
    // server: every round is judged.
    TestJackServer jack(true);
    if (!jack.ready())
        GTEST_SKIP() << "no JACK server: " << jack.error();
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        GTEST_SKIP() << "no test network: " << net.error();
    if (mtu != 1500) {
        ASSERT_TRUE(
            net.Run(net.a(), {IpProgram(), "link", "set", "tvt0", "mtu", std::to_string(mtu)}));
        ASSERT_TRUE(
            net.Run(net.b(), {IpProgram(), "link", "set", "en0", "mtu", std::to_string(mtu)}));
    }
    const int tap = net.OpenPacketSocket(net.a(), "tvt0");
    ASSERT_GE(tap, 0) << net.error();
    const auto replySource = InterfaceAddress(net.b(), "en0");
    ASSERT_TRUE(replySource);

    std::string why;
    auto rx = StartReceiver(net.b(), {"-i", "en0", "-r", own_node_text}, "1\n", &why);
    ASSERT_TRUE(rx) << why;
    MidiObserver midi("observer");
    ASSERT_TRUE(midi.ConnectFrom("RX - 80:00:00:01", 5s)) << midi.error();
    ASSERT_TRUE(WaitUntilDelivering(tap, midi, 10s));

    // The receiver's splitter has seen the probes: controller messages, so running status bf.
    auto model = std::make_unique<MidiStreamSplitter>();
    std::vector<Bytes> expected;
    const Bytes probe{0xbf, 0x7f, 0x7f};
    SplitMidiStream(*model, probe.data(), probe.size(), Collect, &expected);
    expected.clear();

    Rng rng(20260508 + static_cast<unsigned>(mtu));
    const std::vector<std::size_t> lengths = Lengths(longest, count, rng);
    const Bytes announceTransmit = AnnounceFrame(*replySource, ANNOUNCE_TRANSMIT_TEXT);
    const Bytes announceReceive = AnnounceFrame(*replySource, ANNOUNCE_RECEIVE_TEXT);
    std::size_t next = 0, rounds = 0, played = 0, requests = 0, replies = 0;
    while (next < lengths.size() || rounds == 0) {
        std::size_t roundFrames = 0;
        std::vector<Bytes> roundPlayed; // for the message on failure
        while (next < lengths.size() && MidiBytes(expected) < round_midi_bytes &&
               roundFrames < round_frames) {
            const Bytes frame = HostileFrame(lengths[next++], rng);
            ASSERT_TRUE(SendPatiently(tap, frame))
                << "cannot send a " << frame.size() << "-byte frame";
            ++roundFrames;
            requests += AsksForDiscovery(frame);
            if (const auto payload = PlayedPayload(frame)) {
                SplitMidiStream(*model, payload->data(), payload->size(), Collect, &expected);
                roundPlayed.push_back(frame);
                ++played;
            }
        }
        const Bytes marker = Marker(static_cast<int>(++rounds % 2048));
        ASSERT_TRUE(SendPatiently(tap, TransmitFrame(BROADCAST_NODE, marker)));
        SplitMidiStream(*model, marker.data(), marker.size(), Collect, &expected);

        const auto late = midi.ReceiveThrough(expected.back(), 8s);
        ASSERT_TRUE(late) << "tarvelrx stopped delivering in round " << rounds
                          << "; standard error: " << rx->err;
        if (*late != expected) {
            std::string frames;
            for (const Bytes& f : roundPlayed)
                frames += "\n  " + Hex(f, 40);
            FAIL() << "round " << rounds << ": " << late->size() << " messages, expected "
                   << expected.size() << "; " << FirstDifference(*late, expected)
                   << "\nframes played in the round:" << frames;
        }
        expected.clear();

        // Every discovery request of the round is answered by the two announce frames, in order.
        while (auto reply = ReceiveFrame(tap, 0ms)) {
            ASSERT_EQ(*reply, replies % 2 == 0 ? announceTransmit : announceReceive);
            ++replies;
        }
    }
    // Replies still on their way after the last marker.
    while (replies < 2 * requests)
        if (auto reply = ReceiveFrame(tap, 1s))
            ++replies;
        else
            break;
    EXPECT_EQ(replies, 2 * requests);

    // Afterwards a known message to the own node arrives, and nothing with it.
    const Bytes known{0x90, 0x3c, 0x64};
    ASSERT_TRUE(SendPatiently(tap, TransmitFrame(own_node, known)));
    const auto got = midi.ReceiveThrough(known, 5s);
    EXPECT_TRUE(got && *got == std::vector<Bytes>{known})
        << "the known message: " << (got ? FirstDifference(*got, {known}) : "nothing arrived");
    EXPECT_FALSE(rx->WaitForExit(100ms)) << "tarvelrx ended: " << rx->err;
    EXPECT_EQ(rx->out, "");
    std::printf("%zu frames of 14 to %zu bytes in %zu rounds: %zu played, %zu discovery requests; "
                "%d JACK xruns\n",
                lengths.size(), longest, rounds, played, requests, jack.XrunsReported());
}

TEST(HostileSegment, RandomFramesOfEveryLengthUpTo1514Bytes) {
    RunHostileSegment(1500, 1514, 20000);
}

TEST(HostileSegment, RandomFramesOfEveryLengthUpTo9014BytesOnAJumboLink) {
    RunHostileSegment(9000, 9014, 12000);
}

} // namespace
