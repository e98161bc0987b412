// The Wireshark dissector on frames of the real programs: tarveltx in one namespace sends what
// a JACK client plays into its virtual destination, tarvelrx in the other answers a discovery
// request; tcpdump records it all on tarveltx's interface, and tshark, finding the installed
// tarvel.lua by itself, must show every field as it was sent, frame by frame.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dissection.h"
#include "netns.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;

namespace {

// Reads the frames that arrive at the packet socket until one has a payload that ends with
// these bytes; false when none comes within the timeout.
bool WaitForPayload(int socket, const Bytes& payloadEnd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto frame = ReceiveFrame(socket, 100ms);
        if (!frame)
            continue;
        const auto read = ReadFrame(*frame, frame->size());
        if (read && read->payload.size() >= payloadEnd.size() &&
            std::equal(payloadEnd.begin(), payloadEnd.end(),
                       read->payload.end() - static_cast<long>(payloadEnd.size())))
            return true;
    }
    return false;
}

struct Expected {
    std::map<std::string, std::string> fields;
    std::vector<std::string> midi;
    std::string info;
};

// The fields of a frame with this payload and this many bytes of padding.
std::map<std::string, std::string> Fields(const std::string& node, int lengthByte,
                                          const Bytes& payload, std::size_t padding,
                                          const std::string& kind) {
    return TarvelFields(node, lengthByte, payload.size(), payload, Bytes(padding, 0), kind);
}

TEST(WiresharkCapture, FramesOfTheRealProgramsShowAsSent) {
    if (!TsharkInstalled())
        GTEST_SKIP() << "no tshark: scripts/install-deps installs it";
    InstalledDissector dissector;
    ASSERT_TRUE(dissector.ready()) << dissector.error();
    TestJackServer jack(true); // synchronous: a late cycle delays MIDI, never drops it
    if (!jack.ready())
        GTEST_SKIP() << "no JACK server: " << jack.error();
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        GTEST_SKIP() << "no test network: " << net.error();

    std::string why;
    auto rx = StartReceiver(net.b(), {"-i", "en0", "-r", own_node_text}, "1\n", &why);
    ASSERT_TRUE(rx) << why;
    const std::string device = std::string("Tarvel Virtual Device: TX - ") + own_node_text;
    auto tx =
        StartAndChoose(InNamespace(net.a(), {TARVELTX_PATH, "-i", "tvt0", "-t", own_node_text}),
                       transmit_prompt, transmit_menu_closed, device, &why);
    ASSERT_TRUE(tx) << why;
    HelperClient player;
    struct StopAtEnd {
        HelperClient& helper;
        ~StopAtEnd() { StopHelper(helper); }
    } stopPlayer{player};
    ASSERT_TRUE(StartHelper(player, "player", &why)) << why;
    ASSERT_TRUE(HelperConnect(player, HelperOutName(player), device + ":" + device));
    const int atReceiver = net.OpenPacketSocket(net.b(), "en0");
    const int atTransmitter = net.OpenPacketSocket(net.a(), "tvt0");
    ASSERT_GE(atReceiver, 0) << net.error();
    ASSERT_GE(atTransmitter, 0) << net.error();

    // Plays one message and waits until its frames have reached tarvelrx's interface, so the
    // capture holds them in sending order.
    const auto play = [&](const Bytes& message, std::chrono::milliseconds timeout) {
        if (!HelperSend(player, {{0, message}}))
            return false;
        const Bytes tail(message.end() -
                             static_cast<long>(std::min<std::size_t>(message.size(), 3)),
                         message.end());
        return WaitForPayload(atReceiver, tail, timeout);
    };
    // tarveltx opens its socket just after its menu: play until a frame comes through.
    bool through = false;
    for (int attempt = 0; attempt < 50 && !through; ++attempt)
        through = play(Marker(attempt), 200ms);
    ASSERT_TRUE(through) << "tarveltx sends nothing: " << tx->err;
    std::this_thread::sleep_for(200ms);
    while (ReceiveFrame(atReceiver, 10ms) || ReceiveFrame(atTransmitter, 10ms)) {
    }

    const std::string pcap = dissector.folder() + "/programs.pcap";
    RunningProgram tcpdump(
        InNamespace(net.a(), {"tcpdump", "-i", "tvt0", "--immediate-mode", "-U", "-Z", "root", "-w",
                              pcap, "ether", "proto", "0x1199"}));
    ASSERT_TRUE(tcpdump.WaitForError("listening on", 10s)) << tcpdump.err;

    const Bytes noteOn{0x90, 0x3c, 0x64};
    const Bytes controller{0xb0, 0x07, 0x64};
    const Bytes sysex300 = SysEx(300, 0x7c);   // maker 0x7d
    const Bytes sysex3000 = SysEx(3000, 0x7f); // maker 00 01 02, over three frames
    for (const Bytes& message : {noteOn, controller, sysex300, sysex3000})
        ASSERT_TRUE(play(message, 10s))
            << "no frame of the " << message.size() << "-byte message reached tarvelrx";
    ASSERT_TRUE(SendFrame(atTransmitter, TransmitFrame(DISCOVERY_NODE, {})));
    int announces = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         announces < 2 && std::chrono::steady_clock::now() < deadline;) {
        const auto frame = ReceiveFrame(atTransmitter, 100ms);
        if (frame && ReadFrame(*frame, frame->size()) &&
            ReadFrame(*frame, frame->size())->node == DISCOVERY_NODE)
            ++announces;
    }
    ASSERT_EQ(announces, 2) << "tarvelrx did not answer the discovery request: " << rx->err;
    std::this_thread::sleep_for(100ms);
    tcpdump.Signal(SIGINT);
    ASSERT_TRUE(tcpdump.WaitForExit(10s));

    const auto part = [&](std::size_t from, std::size_t count) {
        return Bytes(sysex3000.begin() + static_cast<long>(from),
                     sysex3000.begin() + static_cast<long>(from + count));
    };
    const std::string own = own_node_text;
    const std::string discovery = "ff:ff:ff:fe";
    const Bytes transmitText(ANNOUNCE_TRANSMIT_TEXT,
                             ANNOUNCE_TRANSMIT_TEXT + sizeof ANNOUNCE_TRANSMIT_TEXT - 1);
    const Bytes receiveText(ANNOUNCE_RECEIVE_TEXT,
                            ANNOUNCE_RECEIVE_TEXT + sizeof ANNOUNCE_RECEIVE_TEXT - 1);
    const auto announce = [&](const Bytes& text) {
        auto fields = Fields(discovery, static_cast<int>(text.size()), text, 60 - 25 - text.size(),
                             "Announce");
        fields["tarvel.announce"] = std::string(text.begin(), text.end());
        return Expected{
            fields, {}, "ff:ff:ff:fe (Discovery) Announce: " + fields["tarvel.announce"]};
    };
    const std::vector<Expected> expected{
        {Fields(own, 3, noteOn, 36, "MIDI"),
         {"status=0x90 channel=1 note=60 velocity=100"},
         own + " MIDI: Note On ch1 C4 vel 100"},
        {Fields(own, 3, controller, 36, "MIDI"),
         {"status=0xb0 channel=1 controller=7 value=100"},
         own + " MIDI: Control Change ch1 cc7 val 100"},
        {Fields(own, 255, sysex300, 0, "MIDI"),
         {"status=0xf0 sysex_length=300 manufacturer=0x00007d"},
         own + " MIDI: SysEx 0x7d, 300 bytes"},
        {Fields(own, 255, part(0, 1475), 0, "MIDI"),
         {"status=0xf0 sysex_length=1475 manufacturer=0x000102"},
         own + " MIDI: SysEx 0x000102 (incomplete, 1475 bytes so far)"},
        {Fields(own, 255, part(1475, 1475), 0, "MIDI"),
         {"status=0xf0 sysex_length=2950 manufacturer=0x000102"},
         own + " MIDI: SysEx 0x000102 (incomplete, 2950 bytes so far)"},
        {Fields(own, 255, part(2950, 50), 0, "MIDI"),
         {"status=0xf0 sysex_length=3000 manufacturer=0x000102"},
         own + " MIDI: SysEx 0x000102, 3000 bytes"},
        {Fields(discovery, 0, {}, 39, "Discovery request"),
         {},
         "ff:ff:ff:fe (Discovery) Discovery request"},
        announce(transmitText),
        announce(receiveText),
    };

    auto dissected = Dissect(dissector.TsharkFindingIt(), pcap, &why);
    ASSERT_TRUE(dissected) << why;
    // A marker played before the capture began may have reached the wire after it, late
    // behind a pause of the machine: it is no part of the comparison.
    const std::regex marker("b[0-9a-f]:4d:[0-7][0-9a-f]");
    std::erase_if(*dissected, [&](const DissectedFrame& frame) {
        const auto payload = frame.fields.find("tarvel.payload");
        return payload != frame.fields.end() && std::regex_match(payload->second, marker);
    });
    ASSERT_EQ(dissected->size(), expected.size()) << "tcpdump: " << tcpdump.err;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const DissectedFrame& got = (*dissected)[i];
        EXPECT_TRUE(got.tarvel);
        EXPECT_EQ(got.luaErrors, std::vector<std::string>{});
        EXPECT_EQ(got.experts, std::vector<std::string>{});
        EXPECT_EQ(got.fields, expected[i].fields);
        EXPECT_EQ(got.midi, expected[i].midi);
        EXPECT_EQ(got.info, expected[i].info);
    }
}

} // namespace
