// The whole system: MIDI played into tarveltx's virtual destination in one namespace comes
// out of tarvelrx's virtual source in the other, complete and in order. Once with a JACK
// server per namespace (two machines), once with both programs on one server (one machine).
#include <algorithm>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "netns.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> WithServer(const std::string& server, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "JACK_DEFAULT_SERVER=" + server});
    return argv;
}

void CarryMidi(const TestJackServer& txServer, const TestJackServer& rxServer) {
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        GTEST_SKIP() << "no test network: " << net.error();

    std::string why;
    auto rx = StartAndChoose(
        InNamespace(net.b(),
                    WithServer(rxServer.name(), {TARVELRX_PATH, "-i", "en0", "-r", own_node_text})),
        menu_prompt, menu_closed, ReceiveDevice(own_node_text), &why);
    ASSERT_TRUE(rx) << "tarvelrx: " << why;
    auto tx = StartAndChoose(
        InNamespace(net.a(), WithServer(txServer.name(),
                                        {TARVELTX_PATH, "-i", "tvt0", "-t", own_node_text})),
        transmit_prompt, transmit_menu_closed, TransmitDevice(own_node_text), &why);
    ASSERT_TRUE(tx) << "tarveltx: " << why;

    // libjack reaches one server per process: the player is a process of its own.
    MidiObserver observer("observer", rxServer.name());
    ASSERT_TRUE(observer.ready()) << observer.error();
    ASSERT_TRUE(observer.ConnectFrom("Tarvel Virtual Device: RX - 80:00:00:01", 5s));
    RunningProgram player(
        {MIDI_PLAYER_HELPER_PATH, txServer.name(), "Tarvel Virtual Device: TX - 80:00:00:01"});
    ASSERT_TRUE(player.WaitForError("ready\n", 10s)) << player.err;
    const auto play = [&](const Bytes& message) {
        std::string line;
        for (std::uint8_t b : message) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x ", b);
            line += hex;
        }
        player.Write(line + "\n");
    };

    // tarveltx opens its socket just after its menu: play until the first marker comes through.
    bool through = false;
    for (int attempt = 0; attempt < 100 && !through; ++attempt) {
        play(Marker(attempt));
        through = !observer.ReceiveCount(1, 100ms).empty();
    }
    ASSERT_TRUE(through) << "nothing came through; tarveltx said: " << tx->err;
    std::this_thread::sleep_for(200ms);
    observer.Clear();
    const auto xrunsReported = [&] {
        return txServer.XrunsReported() + (&rxServer != &txServer ? rxServer.XrunsReported() : 0);
    };
    const int xrunsBefore = xrunsReported();

    std::vector<Bytes> sent{{0x90, 0x3c, 0x64}};
    play(sent.back());
    for (int i = 0; i < 1000; ++i) {
        sent.push_back({static_cast<std::uint8_t>(0xb0 | i % 16), static_cast<std::uint8_t>(i / 16),
                        static_cast<std::uint8_t>(i % 128)});
        play(sent.back());
        std::this_thread::sleep_for(1ms);
    }
    sent.push_back(SysEx(1000, 9));
    play(sent.back());
    player.CloseInput();

    const std::vector<Bytes> received = observer.ReceiveCount(sent.size(), 10s);
    EXPECT_EQ(SentInOrder(sent, received, xrunsReported() - xrunsBefore), "");
}

TEST(TwoPrograms, CarryMidiBetweenTwoMachines) {
    TestJackServer transmitSide, receiveSide;
    if (!transmitSide.ready() || !receiveSide.ready())
        GTEST_SKIP() << "no JACK servers: " << transmitSide.error() << receiveSide.error();
    CarryMidi(transmitSide, receiveSide);
}

TEST(TwoPrograms, CarryMidiOnOneMachineWithOneServer) {
    TestJackServer jack;
    if (!jack.ready())
        GTEST_SKIP() << "no JACK server: " << jack.error();
    CarryMidi(jack, jack);
}


// One machine runs both programs on one interface, both for every node (broadcast): tarvelrx
// captures only frames that arrive from the wire, so what the machine's own tarveltx sends never
// comes out of its tarvelrx, while a far end's frames do. The far end is a packet socket on the
// other end of the veth, which also sees the machine's frames leave.
TEST(TwoPrograms, OnOneInterfaceTheFarEndIsHeardButNotTheOwnTransmitter) {
    TestJackServer jack;
    if (!jack.ready())
        GTEST_SKIP() << "no JACK server: " << jack.error();
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        GTEST_SKIP() << "no test network: " << net.error();
    const int farEnd = net.OpenPacketSocket(net.a(), "tvt0");
    ASSERT_GE(farEnd, 0) << net.error();

    const std::string rxDevice = "Tarvel Virtual Device: RX - ff:ff:ff:ff";
    const std::string txDevice = "Tarvel Virtual Device: TX - ff:ff:ff:ff";
    std::string why;
    auto rx = StartAndChoose(InNamespace(net.b(), {TARVELRX_PATH, "-i", "en0"}), menu_prompt,
                             menu_closed, rxDevice, &why);
    ASSERT_TRUE(rx) << "tarvelrx: " << why;
    auto tx = StartAndChoose(InNamespace(net.b(), {TARVELTX_PATH, "-i", "en0"}), transmit_prompt,
                             transmit_menu_closed, txDevice, &why);
    ASSERT_TRUE(tx) << "tarveltx: " << why;
    MidiObserver heard("heard");
    ASSERT_TRUE(heard.ready()) << heard.error();
    ASSERT_TRUE(heard.ConnectFrom(rxDevice, 10s));
    HelperClient keyboard;
    ASSERT_TRUE(StartHelper(keyboard, "keyboard", &why)) << why;
    struct Closer {
        HelperClient& client;
        ~Closer() { StopHelper(client); }
    } closer{keyboard};
    ASSERT_TRUE(ConnectMatchingPort(keyboard.client, keyboard.out, txDevice, false, 10s));
    ASSERT_TRUE(WaitUntilDelivering(farEnd, heard, 10s)) << "the far end is not heard";

    // Plays on the machine's keyboard until the far end sees the frame: tarveltx sends, and once
    // the frame is on the wire tarvelrx has had its chance to capture it on the way out.
    const auto playUntilOnTheWire = [&](const Bytes& message, std::chrono::milliseconds timeout) {
        const Bytes frame = TransmitFrame(BROADCAST_NODE, message);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        EXPECT_TRUE(HelperSend(keyboard, {{0, message}}));
        while (std::chrono::steady_clock::now() < deadline) {
            const std::optional<Bytes> got = ReceiveFrame(farEnd, 100ms);
            // The far end's socket sees what arrives there; the frame carries the machine's
            // source address, so only payload and node are compared.
            if (got && got->size() == frame.size() &&
                std::equal(got->begin() + 12, got->end(), frame.begin() + 12))
                return true;
        }
        return false;
    };
    // tarveltx opens its socket after its menu.
    bool sending = false;
    for (int attempt = 0; attempt < 50 && !sending; ++attempt)
        sending = playUntilOnTheWire(Marker(attempt), 200ms);
    ASSERT_TRUE(sending) << "tarveltx sends nothing: " << tx->err;

    // The machine's own messages and the far end's, taking turns; then a fence from the far end.
    std::vector<Bytes> farMessages;
    for (int i = 0; i < 50; ++i) {
        const Bytes own{0x90, static_cast<std::uint8_t>(i), 0x01};
        ASSERT_TRUE(playUntilOnTheWire(own, 5s)) << "message " << i << " did not leave";
        farMessages.push_back({0xb1, 0x10, static_cast<std::uint8_t>(i)});
        ASSERT_TRUE(SendFrame(farEnd, TransmitFrame(BROADCAST_NODE, farMessages.back())));
    }
    const Bytes fence{0xbf, 0x7e, 0x7f};
    ASSERT_TRUE(SendFrame(farEnd, TransmitFrame(BROADCAST_NODE, fence)));
    const std::optional<std::vector<Bytes>> got = heard.ReceiveThrough(fence, 10s);
    ASSERT_TRUE(got) << "the far end's fence did not come through";
    farMessages.push_back(fence);
    std::size_t notFromTheFarEnd = 0;
    for (const Bytes& m : *got)
        notFromTheFarEnd += std::find(farMessages.begin(), farMessages.end(), m) == farMessages.end();
    if (notFromTheFarEnd > 0)
        FAIL() << "tarvelrx played " << notFromTheFarEnd << " of " << got->size()
               << " messages that the far end did not send: its own machine's frames";
    EXPECT_EQ(*got, farMessages) << "the far end's MIDI, whole and in order";
}

} // namespace
