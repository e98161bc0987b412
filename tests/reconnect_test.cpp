// Ports and servers that go away and come back, under JACK, while MIDI flows through both
// programs: a keyboard (a helper client) plays into tarveltx, which the user chose as its
// source, and tarvelrx plays to a synthesizer (another helper client) chosen as its
// destination. The keyboard or the synthesizer closes and opens again under the same name, or
// the JACK server is replaced by a new one of the same name: MIDI flows again by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.h"
#include "netns.h"
#include "tarvelrx_fixture.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Controller messages that carry a sequence number: b0 | bits 14-17, bits 7-13, bits 0-6.
Bytes Numbered(unsigned n) {
    return {static_cast<std::uint8_t>(0xb0 | (n >> 14 & 0x0f)),
            static_cast<std::uint8_t>(n >> 7 & 0x7f), static_cast<std::uint8_t>(n & 0x7f)};
}

// The sequence number of a message that is one of ours, whole; -1 otherwise.
long NumberOf(const std::vector<std::uint8_t>& m) {
    if (m.size() != 3 || (m[0] & 0xf0) != 0xb0 || m[1] > 0x7f || m[2] > 0x7f)
        return -1;
    return long{m[0] & 0x0f} << 14 | long{m[1]} << 7 | m[2];
}

int CountThreads(int pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/task", error);
    return error ? -1
                 : static_cast<int>(std::distance(entries, std::filesystem::directory_iterator{}));
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Reconnect : public testing::Test {
  protected:
    void SetUp() override {
        if (!jack.ready())
            GTEST_SKIP() << "no JACK server: " << jack.error();
        if (!net.ready())
            GTEST_SKIP() << "no test network: " << net.error();
        StartHelpers();
        std::string why;
        rx = StartAndChoose(InNamespace(net.b(), {TARVELRX_PATH, "-i", "en0", "-r", own_node_text}),
                            menu_prompt, menu_closed, "synth:in", &why);
        ASSERT_TRUE(rx) << "tarvelrx: " << why;
        tx = StartAndChoose(InNamespace(net.a(), {TARVELTX_PATH, "-i", "tvt0", "-t", own_node_text}),
                            transmit_prompt, transmit_menu_closed, "keyboard:out", &why);
        ASSERT_TRUE(tx) << "tarveltx: " << why;
        ASSERT_LT(PlayUntilHeard(10s), 10s) << "no MIDI through both programs at the start";
    }

    // The helpers first, while the server runs smoothly; then the programs, each as a user
    // ends it. A client killed in the middle of a cycle holds up a synchronous server.
    void TearDown() override {
        StopHelper(keyboard);
        StopHelper(synth);
        for (auto [program, signal] : {std::pair{rx.get(), SIGINT}, std::pair{tx.get(), SIGTERM}})
            if (program) {
                program->Signal(signal);
                program->WaitForExit(5s);
            }
    }

    void StartHelpers() {
        std::string why;
        ASSERT_TRUE(StartHelper(keyboard, "keyboard", &why)) << why;
        ASSERT_TRUE(StartHelper(synth, "synth", &why)) << why;
        keyboard.got.clear();
        synth.got.clear();
        heard = 0;
    }

    // Plays numbered messages on the keyboard every 20 ms until the synthesizer hears one, at
    // most `limit`; returns how long that took (limit when nothing came). Everything heard
    // must be one of our messages, whole, each once and in order.
    Clock::duration PlayUntilHeard(Clock::duration limit) {
        const auto start = Clock::now();
        const std::size_t before = synth.got.size();
        while (Clock::now() - start < limit) {
            HelperSend(keyboard, {{0, Numbered(next++)}});
            if (HelperWaitFor(synth, before + 1, 20ms).size() > before) {
                const auto took = Clock::now() - start;
                CheckHeard();
                return took;
            }
        }
        return limit;
    }

    void CheckHeard() {
        const auto& got = HelperWaitFor(synth, synth.got.size() + 1000, 50ms); // the rest
        for (; heard < got.size(); ++heard) {
            const long n = NumberOf(got[heard].bytes);
            EXPECT_GE(n, 0) << "not one of ours, or not whole: message " << heard;
            EXPECT_GT(n, last) << "repeated or out of order: message " << heard;
            last = std::max(last, n);
        }
    }

    TestJackServer jack{true}; // synchronous: this machine's xruns cost time, not MIDI
    TestNetwork net{"tvt0", "en0"};
    HelperClient keyboard, synth;
    std::unique_ptr<RunningProgram> rx, tx;
    unsigned next = 0;
    long last = -1;
    std::size_t heard = 0;
};

enum class Comes { source, destination };

class PortComesBack : public Reconnect, public testing::WithParamInterface<Comes> {};

TEST_P(PortComesBack, MidiFlowsAgainWithinASecondOfItsReturn) {
    HelperClient& client = GetParam() == Comes::source ? keyboard : synth;
    const char* name = GetParam() == Comes::source ? "keyboard" : "synth";
    for (int round = 0; round < 3; ++round) {
        StopHelper(client);
        std::this_thread::sleep_for(300ms);
        std::string why;
        ASSERT_TRUE(StartHelper(client, name, &why)) << why;
        client.got.clear();
        if (&client == &synth)
            heard = 0;
        // Its ports are there once StartHelper returns.
        const auto took = PlayUntilHeard(5s);
        EXPECT_LT(took, 1s) << "round " << round << ": MIDI came back after "
                            << std::chrono::duration<double>(took).count() << " s";
        std::printf("round %d: first message through %.0f ms after %s came back\n", round,
                    std::chrono::duration<double, std::milli>(took).count(), name);
    }
    // Nothing else was printed by either program.
    EXPECT_EQ(rx->err.find("JACK server"), std::string::npos) << rx->err;
    EXPECT_EQ(tx->err.find("JACK server"), std::string::npos) << tx->err;
}

INSTANTIATE_TEST_SUITE_P(Client, PortComesBack, testing::Values(Comes::source, Comes::destination),
                         [](const testing::TestParamInfo<Comes>& info) {
                             return info.param == Comes::source ? "ChosenSource"
                                                                : "ChosenDestination";
                         });

// The JACK server goes and a new one of the same name starts, twenty times: each time both
// programs say so in two lines, open their clients again under the same names, and MIDI flows
// through the same ports; their descriptors and threads do not pile up.
TEST_F(Reconnect, BothProgramsComeBackWithEachNewServerOfTheSameName) {
    const std::string gone = "JACK server \"" + jack.name() + "\" has gone away; waiting for it";
    const std::string back = "JACK server \"" + jack.name() + "\" is back; MIDI ports open again";
    const auto tarvelPorts = [this] {
        std::vector<std::string> names;
        const char** ports = jack_get_ports(keyboard.client, "Tarvel", nullptr, 0);
        for (std::size_t i = 0; ports && ports[i]; ++i)
            names.push_back(ports[i]);
        jack_free(ports);
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> portsBefore = tarvelPorts();
    ASSERT_FALSE(portsBefore.empty());
    int rxFiles = 0, txFiles = 0, rxThreads = 0, txThreads = 0;
    for (std::size_t restart = 1; restart <= 20; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        StopHelper(keyboard);
        StopHelper(synth);
        const std::size_t rxSaid = rx->err.size(), txSaid = tx->err.size();
        ASSERT_TRUE(jack.Restart()) << jack.error();
        ASSERT_TRUE(rx->WaitForError(back, 15s, rxSaid)) << rx->err;
        ASSERT_TRUE(tx->WaitForError(back, 15s, txSaid)) << tx->err;
        StartHelpers();
        ASSERT_LT(PlayUntilHeard(10s), 10s) << "no MIDI after the restart";
        EXPECT_EQ(tarvelPorts(), portsBefore);
        if (restart == 1) {
            rxFiles = CountOpenDescriptors(rx->pid);
            txFiles = CountOpenDescriptors(tx->pid);
            rxThreads = CountThreads(rx->pid);
            txThreads = CountThreads(tx->pid);
        }
    }
    EXPECT_EQ(CountOpenDescriptors(rx->pid), rxFiles);
    EXPECT_EQ(CountOpenDescriptors(tx->pid), txFiles);
    EXPECT_EQ(CountThreads(rx->pid), rxThreads);
    EXPECT_EQ(CountThreads(tx->pid), txThreads);
    for (RunningProgram* program : {rx.get(), tx.get()}) {
        EXPECT_EQ(Occurrences(program->err, gone), 20u) << program->err;
        EXPECT_EQ(Occurrences(program->err, back), 20u);
    }
    // Ctrl-C still ends tarvelrx as always.
    rx->Signal(SIGINT);
    ASSERT_TRUE(rx->WaitForExit(10s));
    EXPECT_EQ(rx->exitStatus, 0);
    EXPECT_TRUE(rx->err.ends_with("\nExiting\n"));
}

} // namespace
