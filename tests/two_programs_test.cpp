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

// JACK drops the MIDI of a cycle in which a client did not finish in time (an xrun), or hands
// a stale port buffer on again; a loaded machine has some. A message may be missing or repeated
// only when a server reported an xrun during the run; what arrives must still be what was
// sent, in order, each message whole.
void ExpectSentInOrder(const std::vector<Bytes>& sent, const std::vector<Bytes>& received,
                       int xruns) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (xruns > 0 && next > 0 && received[i] == sent[next - 1])
            continue;
        while (next < sent.size() && sent[next] != received[i])
            ++next;
        ASSERT_LT(next, sent.size()) << "message " << i << " was not sent, or came out of order";
        ++next;
    }
    if (xruns == 0)
        EXPECT_EQ(received.size(), sent.size()) << "lost with no JACK xrun";
    else
        std::printf("%zu of %zu messages arrived; the JACK servers reported %d xruns\n",
                    received.size(), sent.size(), xruns);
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
    ExpectSentInOrder(sent, received, xrunsReported() - xrunsBefore);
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

} // namespace
