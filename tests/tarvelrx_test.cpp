// tarvelrx as a user meets it: the destination menu byte for byte, the choice of the virtual
// source or another application's destination, and how the program ends.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "netns.h"
#include "run_program.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;

namespace {

const std::string banner_top = "===============================================\n"
                               "|| Tarvel OS X Reciever Client alpha 0.4 ||\n";
const std::string banner_rule =
    "||============================================================================||\n"
    "||  Send received Tarvel data to:\n"
    "||\n";
const std::string menu_rule =
    "||----------------------------------------------------------------------------||\n";
const std::string scheduling_refused = "Failed to change priority.\nset_realtime () failed.\n";

std::string Banner(const char* nodeId, const char* interfaceName) {
    return banner_top + "|| Node ID: [" + nodeId + "]  Interface: [" + interfaceName + "]  ||\n" +
           banner_rule;
}

// One namespace pair with tarvelrx's side named en0, and a JACK server for both programs.
class Receiver : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!jack.ready())
            GTEST_SKIP() << "no JACK server: " << jack.error();
        if (!net.ready())
            GTEST_SKIP() << "no test network: " << net.error();
        tap = net.OpenPacketSocket(net.a(), "tvt0");
        ASSERT_GE(tap, 0) << net.error();
    }

    std::unique_ptr<RunningProgram> Start(const std::vector<std::string>& args,
                                          const std::string& reply) {
        std::string why;
        auto rx = StartReceiver(net.b(), args, reply, &why);
        EXPECT_TRUE(rx) << why;
        return rx;
    }

    // tarvelrx with the own node ID, its menu answered with its virtual source, which plays to
    // the observer; null when a step fails.
    std::unique_ptr<RunningProgram> StartPlayingTo(MidiObserver& observer) {
        std::string why;
        auto rx = StartAndChoose(InNamespace(net.b(), {TARVELRX_PATH, "-r", own_node_text}),
                                 menu_prompt, menu_closed, ReceiveDevice(own_node_text), &why);
        if (!rx || !observer.ConnectFrom(ReceiveDevice(own_node_text), 5s) ||
            !WaitUntilDelivering(tap, observer, 10s)) {
            ADD_FAILURE() << "tarvelrx does not play to the observer: " << why;
            return nullptr;
        }
        return rx;
    }

    TestJackServer jack;
    TestNetwork net{"tvt0", "en0"};
    int tap = -1;
};

TEST_F(Receiver, MenuWithoutDestinationsOffersOnlyTheVirtualSource) {
    auto rx = Start({"-i", "en0", "-r", own_node_text}, "5\n1\n");
    ASSERT_TRUE(rx);
    MidiObserver observer("observer");
    ASSERT_TRUE(observer.ready()) << observer.error();
    ASSERT_TRUE(observer.ConnectFrom("Tarvel Virtual Device: RX - 80:00:00:01", 5s));
    ASSERT_TRUE(WaitUntilDelivering(tap, observer, 10s));

    const Bytes note{0x90, 0x3c, 0x64};
    SendFrame(tap, TransmitFrame(own_node, note));
    const auto got = observer.ReceiveThrough(note, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1u);

    rx->Signal(SIGINT);
    ASSERT_TRUE(rx->WaitForExit(5s));
    EXPECT_EQ(rx->exitStatus, 0);
    EXPECT_EQ(rx->err, Banner(own_node_text, "en0") +
                           "||  [1] Tarvel Virtual Device: RX - 80:00:00:01\n||\n" + menu_rule +
                           menu_prompt + "||\n||  The number must be smaller than 1\n" +
                           menu_prompt + menu_closed + scheduling_refused + "\nExiting\n");
    EXPECT_EQ(rx->out, "");
}

TEST_F(Receiver, MenuListsOtherApplicationsDestinationsAndPlaysToTheChosenOne) {
    MidiObserver first("first"), second("second"), third("third");
    for (MidiObserver* o : {&first, &second, &third})
        ASSERT_TRUE(o->ready()) << o->error();

    // Default node ID, so the banner and the device name show ff:ff:ff:ff.
    auto toSecond = Start({}, "5\n2\n");
    ASSERT_TRUE(toSecond);
    auto toVirtual = Start({"-r", own_node_text}, "4\n");
    ASSERT_TRUE(toVirtual);
    MidiObserver fromVirtual("from-virtual");
    ASSERT_TRUE(fromVirtual.ConnectFrom("RX - 80:00:00:01", 5s));
    ASSERT_TRUE(WaitUntilDelivering(tap, second, 10s));
    ASSERT_TRUE(WaitUntilDelivering(tap, fromVirtual, 10s));
    first.Clear();
    second.Clear();
    third.Clear();

    // Broadcast reaches both programs: one plays it to the second helper, one through its
    // virtual source; the other helpers get nothing.
    const Bytes note{0x90, 0x40, 0x70};
    SendFrame(tap, TransmitFrame(BROADCAST_NODE, note));
    EXPECT_TRUE(second.ReceiveThrough(note, 5s));
    EXPECT_TRUE(fromVirtual.ReceiveThrough(note, 5s));
    EXPECT_TRUE(first.ReceiveCount(1, 200ms).empty());
    EXPECT_TRUE(third.ReceiveCount(1, 200ms).empty());

    for (RunningProgram* rx : {toSecond.get(), toVirtual.get()}) {
        rx->Signal(SIGINT);
        ASSERT_TRUE(rx->WaitForExit(5s));
        EXPECT_EQ(rx->exitStatus, 0);
    }
    const std::string entries = "||  [1] " + first.port() + "\n||  [2] " + second.port() +
                                "\n||  [3] " + third.port() + "\n";
    const std::string bound = "||\n||  The number must be smaller than 4\n";
    EXPECT_EQ(toSecond->err, Banner("ff:ff:ff:ff", "en0") + entries +
                                 "||  [4] Tarvel Virtual Device: RX - ff:ff:ff:ff\n||\n" +
                                 menu_rule + menu_prompt + bound + menu_prompt + menu_closed +
                                 scheduling_refused + "\nExiting\n");
    EXPECT_EQ(toVirtual->err, Banner(own_node_text, "en0") + entries +
                                  "||  [4] Tarvel Virtual Device: RX - 80:00:00:01\n||\n" +
                                  menu_rule + menu_prompt + menu_closed + scheduling_refused +
                                  "\nExiting\n");
}

TEST_F(Receiver, InterruptAtTheMenuEndsTheProgramWithoutExiting) {
    RunningProgram rx(InNamespace(net.b(), {TARVELRX_PATH}));
    ASSERT_TRUE(rx.WaitForError(menu_prompt, 10s)) << rx.err;
    rx.Signal(SIGINT);
    ASSERT_TRUE(rx.WaitForExit(5s));
    EXPECT_EQ(rx.termSignal, SIGINT);
    EXPECT_EQ(rx.err.find("Exiting"), std::string::npos);
}

TEST_F(Receiver, InterfaceThatDoesNotExistEndsAfterTheMenu) {
    const ProgramResult run =
        RunProgram(InNamespace(net.b(), {TARVELRX_PATH, "-i", "nosuch0"}), "1\n", 10s);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    const std::string opening = Banner("ff:ff:ff:ff", "nosuch0") +
                                "||  [1] Tarvel Virtual Device: RX - ff:ff:ff:ff\n||\n" +
                                menu_rule + menu_prompt + menu_closed + scheduling_refused +
                                "Error opening Ethernet interface: nosuch0: ";
    ASSERT_EQ(run.err.substr(0, opening.size()), opening);
    EXPECT_GT(run.err.size(), opening.size() + 1); // libpcap's own words follow
    EXPECT_EQ(run.err.back(), '\n');
    EXPECT_EQ(run.err.find('\n', opening.size()), run.err.size() - 1);
}

TEST_F(Receiver, InterfaceRemovedWhileCapturingIsAReadError) {
    MidiObserver observer("observer");
    auto rx = StartPlayingTo(observer);
    ASSERT_TRUE(rx);

    ASSERT_TRUE(net.RemoveInterface(net.b(), "en0"));
    ASSERT_TRUE(rx->WaitForExit(5s)) << rx->err;
    EXPECT_EQ(rx->exitStatus, 1);
    const std::size_t started = rx->err.find(scheduling_refused);
    ASSERT_NE(started, std::string::npos) << rx->err;
    const std::string said = rx->err.substr(started + scheduling_refused.size());
    const std::string message = "Error reading from Ethernet interface: ";
    ASSERT_EQ(said.substr(0, message.size()), message) << said;
    EXPECT_GT(said.size(), message.size() + 1);
    EXPECT_EQ(said.find('\n'), said.size() - 1);
    EXPECT_EQ(said.find("Exiting"), std::string::npos);
}

// A link that goes down (a cable pulled) and comes back: the capture waits it out and plays on.
TEST_F(Receiver, LinkDownAndUpAgainCaptureGoesOn) {
    MidiObserver observer("observer");
    auto rx = StartPlayingTo(observer);
    ASSERT_TRUE(rx);

    ASSERT_TRUE(net.Run(net.b(), {IpProgram(), "link", "set", "en0", "down"}));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(net.Run(net.b(), {IpProgram(), "link", "set", "en0", "up"}));
    EXPECT_TRUE(WaitUntilDelivering(tap, observer, 10s)) << rx->err;
    EXPECT_FALSE(rx->WaitForExit(10ms)) << rx->err;
    EXPECT_EQ(rx->err.find("Error"), std::string::npos) << rx->err;
}

// The capture thread sleeps until a frame it plays or answers arrives: neither an idle link
// nor frames for other nodes wake it. Counted, not timed: a paused machine adds no wake-ups.
TEST_F(Receiver, CaptureSleepsThroughAnIdleLinkAndOtherNodesFrames) {
    MidiObserver observer("observer");
    auto rx = StartPlayingTo(observer);
    ASSERT_TRUE(rx);

    // tarvelrx captures on its main thread, whose ID is the process ID.
    const long before = ThreadWakeups(rx->pid, rx->pid);
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(1s);
    const Bytes foreign = TransmitFrame(NodeId{0x80, 0x00, 0x00, 0x02}, Bytes{0x90, 0x3c, 0x64});
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(SendFrame(tap, foreign));
        std::this_thread::sleep_for(1ms); // one at a time, so that each could wake it
    }
    // Once the marker is played, every frame before it has reached tarvelrx or been dropped.
    const Bytes marker = Marker(1);
    ASSERT_TRUE(SendFrame(tap, TransmitFrame(own_node, marker)));
    const auto got = observer.ReceiveThrough(marker, 10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1u);
    // With a 1 ms read time-out it would wake about 1,000 times in the idle second alone, and
    // once for each frame without the node ID in the kernel's filter.
    EXPECT_LT(ThreadWakeups(rx->pid, rx->pid) - before, 50);
}

struct InterruptCase {
    const char* name;
    bool virtualSource; // else a helper's destination
    bool midiFlowing;
};

void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptWhileCapturing : public Receiver,
                                public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptWhileCapturing, PrintsExitingOnceAndEndsWithStatusZero) {
    const InterruptCase& c = GetParam();
    MidiObserver helper("helper");
    ASSERT_TRUE(helper.ready()) << helper.error();
    // The helper's input port is the only destination: entry 1; the virtual source is 2.
    auto rx = Start({"-r", own_node_text}, c.virtualSource ? "2\n" : "1\n");
    ASSERT_TRUE(rx);
    if (c.virtualSource) {
        ASSERT_TRUE(helper.ConnectFrom("RX - 80:00:00:01", 5s));
    }
    ASSERT_TRUE(WaitUntilDelivering(tap, helper, 10s));

    std::atomic<bool> stop{false};
    std::thread flood;
    if (c.midiFlowing) {
        flood = std::thread([&] {
            // At most 2 s of notes, one every 100 us; the interrupt comes well before the end.
            const Bytes frame = TransmitFrame(own_node, Bytes{0x90, 0x3c, 0x64});
            for (int i = 0; i < 20000 && !stop.load(std::memory_order_relaxed); ++i) {
                SendFrame(tap, frame);
                std::this_thread::sleep_for(100us);
            }
        });
        ASSERT_FALSE(helper.ReceiveCount(20, 5s).empty());
    }
    rx->Signal(SIGINT);
    const bool ended = rx->WaitForExit(5s);
    stop.store(true, std::memory_order_relaxed);
    if (flood.joinable())
        flood.join();
    ASSERT_TRUE(ended) << rx->err;
    EXPECT_TRUE(rx->exited) << "signal " << rx->termSignal;
    EXPECT_EQ(rx->exitStatus, 0);
    const std::string exiting = "\nExiting\n";
    ASSERT_GE(rx->err.size(), exiting.size());
    EXPECT_EQ(rx->err.substr(rx->err.size() - exiting.size()), exiting);
    EXPECT_EQ(rx->err.find(exiting), rx->err.size() - exiting.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptWhileCapturing,
                         ::testing::Values(InterruptCase{"virtual_source_idle", true, false},
                                           InterruptCase{"destination_idle", false, false},
                                           InterruptCase{"virtual_source_flowing", true, true},
                                           InterruptCase{"destination_flowing", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no MIDI system the receiver would capture and deliver nothing: it says so and ends
// before its menu, with status 1.
TEST(TarvelrxWithoutMidi, ReportsTheMidiClientAndEnds) {
    if (access("/dev/snd/seq", F_OK) == 0)
        GTEST_SKIP() << "an ALSA sequencer is there; it cannot be made unreachable here";
    const std::string absent = "JACK_DEFAULT_SERVER=tarvel-absent-" + std::to_string(getpid());
    const ProgramResult run = RunProgram({"env", absent, TARVELRX_PATH, "-i", "lo"}, "1\n");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string line = "No MIDI system reachable: ";
    const std::string report = "Error creating MIDI client: 1\n";
    EXPECT_EQ(run.err.substr(0, line.size()), line) << run.err;
    ASSERT_GE(run.err.size(), report.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - report.size()), report) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
}

// Frames flood in while the JACK server is stopped: the queue to JACK fills and the rest is
// dropped. Nothing goes in silence: asked with SIGUSR1, tarvelrx says what it dropped and where,
// and what it played plus what it counted is every frame sent. It plays on afterwards.
TEST(DropReport, OnSigusr1ItAccountsForEveryFrame) {
    // Synchronous: a cycle late after the stall is late, not skipped with its MIDI inside the
    // server, where nothing could count it.
    TestJackServer jack(true);
    if (!jack.ready())
        GTEST_SKIP() << "no JACK server: " << jack.error();
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        GTEST_SKIP() << "no test network: " << net.error();
    const int tap = net.OpenPacketSocket(net.a(), "tvt0");
    ASSERT_GE(tap, 0) << net.error();
    MidiObserver observer("observer");
    ASSERT_TRUE(observer.ready()) << observer.error();
    std::string why;
    auto rx = StartAndChoose(InNamespace(net.b(), {TARVELRX_PATH, "-r", own_node_text}),
                             menu_prompt, menu_closed, ReceiveDevice(own_node_text), &why);
    ASSERT_TRUE(rx) << why;
    ASSERT_TRUE(observer.ConnectFrom(ReceiveDevice(own_node_text), 5s));
    ASSERT_TRUE(WaitUntilDelivering(tap, observer, 10s));
    const std::string none = "Dropped since start: capture 0, MIDI queue 0, JACK buffer 0, ALSA "
                             "pool 0, MIDI input 0, send 0\n";
    std::size_t said = rx->err.size();
    rx->Signal(SIGUSR1);
    ASSERT_TRUE(rx->WaitForError(none, 5s, said)) << rx->err.substr(said);

    // Far more than the queue holds (about 6,900 short packets), sent while the server stands,
    // at 10,000 frames a second: the network and the capture keep up, the queue cannot.
    constexpr int frames = 12000;
    std::thread stall([&] { jack.Stall(2000ms); });
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(start + i * 100us);
        const Bytes message{static_cast<std::uint8_t>(0xb0 | (i >> 14 & 0x0f)),
                            static_cast<std::uint8_t>(i >> 7 & 0x7f),
                            static_cast<std::uint8_t>(i & 0x7f)};
        ASSERT_TRUE(SendFrame(tap, TransmitFrame(own_node, message)));
    }
    stall.join();
    std::size_t heard = 0; // until nothing more has come for a second
    for (std::size_t more = 1; more > 0; heard += more)
        more = observer.ReceiveCount(frames, 1s).size();

    said = rx->err.size();
    rx->Signal(SIGUSR1);
    ASSERT_TRUE(rx->WaitForError("send ", 5s, said)) << rx->err.substr(said);
    unsigned long long capture = 0, queue = 0, jackBuffer = 0, alsaPool = 0, input = 0, send = 0;
    ASSERT_EQ(std::sscanf(rx->err.c_str() + said,
                          "Dropped since start: capture %llu, MIDI queue %llu, JACK buffer %llu, "
                          "ALSA pool %llu, MIDI input %llu, send %llu",
                          &capture, &queue, &jackBuffer, &alsaPool, &input, &send),
              6)
        << rx->err.substr(said);
    std::printf("%d frames: %zu played, dropped: capture %llu, MIDI queue %llu, JACK buffer %llu\n",
                frames, heard, capture, queue, jackBuffer);
    EXPECT_GT(queue, 0u);
    EXPECT_EQ(jackBuffer + alsaPool + input + send, 0u);
    EXPECT_EQ(heard + capture + queue, static_cast<std::size_t>(frames)) << "lost in silence";
    EXPECT_TRUE(WaitUntilDelivering(tap, observer, 10s)) << "it no longer plays";
    rx->Signal(SIGINT);
    EXPECT_TRUE(rx->WaitForExit(5s));
}

} // namespace
