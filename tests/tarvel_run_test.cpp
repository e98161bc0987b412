// tarvel-run against both real programs: a JACK server of the test's own with the dummy driver
// is the MIDI system, helper JACK clients are the other ports, and the programs run in two
// namespaces joined by a veth pair, tvt0 in a and en0 in b.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "netns.h"
#include "run_program.h"
#include "tarvelrx_fixture.h"

namespace {

using namespace std::chrono_literals;

// Printed by both programs right after the menu reply, never before it.
constexpr char scheduling_refused[] = "Failed to change priority.\nset_realtime () failed.\n";
constexpr char receiver_device[] = "Tarvel Virtual Device: RX - 80:00:00:01";
constexpr char transmitter_device[] = "Tarvel Virtual Device: TX - 80:00:00:01";
const Bytes note{0x90, 0x3c, 0x64};

std::vector<std::string> Launcher(const std::vector<std::string>& options,
                                  const std::vector<std::string>& program) {
    std::vector<std::string> argv{TARVEL_RUN_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

const std::vector<std::string> receiver_on_en0{TARVELRX_PATH, "-i", "en0", "-r", own_node_text};
const std::vector<std::string> receiver_on_tvt0{TARVELRX_PATH, "-i", "tvt0", "-r", own_node_text};
const std::vector<std::string> transmitter_on_tvt0{TARVELTX_PATH, "-i", "tvt0", "-t",
                                                   own_node_text};

struct Entry {
    int number;
    std::string name;
};

// The entries of every menu printed so far, in order.
std::vector<Entry> Entries(const std::string& err) {
    std::vector<Entry> entries;
    const std::regex line("\\|\\|  \\[([0-9]+)\\] ([^\n]*)\n");
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
        entries.push_back({std::stoi((*it)[1].str()), (*it)[2].str()});
    return entries;
}

// The number the launcher answered, as it shows it after the prompt; 0 when none.
int Answer(const std::string& err) {
    std::smatch found;
    static const std::regex answer("bind to: ([0-9]+)\n");
    return std::regex_search(err, found, answer) ? std::stoi(found[1].str()) : 0;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::vector<pid_t> Children(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/children");
    std::vector<pid_t> children;
    for (pid_t child; list >> child;)
        children.push_back(child);
    return children;
}

bool Gone(pid_t pid) {
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

bool HasBytes(const std::vector<HelperEvent>& events, const Bytes& bytes) {
    for (const HelperEvent& e : events)
        if (e.bytes == bytes)
            return true;
    return false;
}

// The payload of a frame from the transmit writer (one packet of a few bytes).
Bytes Payload(const Bytes& frame) {
    if (frame.size() < 25 || frame[24] > frame.size() - 25)
        return {};
    return Bytes(frame.begin() + 25, frame.begin() + 25 + frame[24]);
}

class TarvelRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!jack.ready())
            GTEST_SKIP() << jack.error();
        if (!net.ready())
            GTEST_SKIP() << "no test network: " << net.error();
        aEnd = net.OpenPacketSocket(net.a(), "tvt0");
        bEnd = net.OpenPacketSocket(net.b(), "en0");
        ASSERT_GE(aEnd, 0);
        ASSERT_GE(bEnd, 0);
    }

    void TearDown() override {
        // As a service stop does it; the server is stopped once the programs have left it.
        for (auto& program : programs) {
            program->Signal(SIGTERM);
            program->WaitForExit(5s);
        }
        programs.clear();
        for (auto& helper : helpers)
            StopHelper(*helper);
        helpers.clear();
    }

    HelperClient& AddHelper(const std::string& name) {
        helpers.push_back(std::make_unique<HelperClient>());
        std::string why;
        EXPECT_TRUE(StartHelper(*helpers.back(), name.c_str(), &why)) << why;
        return *helpers.back();
    }

    RunningProgram& Start(const std::string& ns, const std::vector<std::string>& argv) {
        programs.push_back(std::make_unique<RunningProgram>(InNamespace(ns, argv)));
        return *programs.back();
    }

    // Sends marker frames from the packet socket until the helper's input has one.
    bool Delivers(int from, HelperClient& helper) {
        const Bytes marker = Marker(1);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            SendFrame(from, TransmitFrame(own_node, marker));
            if (HasBytes(HelperWaitFor(helper, helper.got.size() + 1, 50ms), marker))
                return true;
        }
        return false;
    }

    // Plays MIDI from the helper's output, once a cycle, until tarveltx sends it to the wire:
    // the frame that carried it, or nothing.
    std::optional<Bytes> SentFrom(HelperClient& helper, const Bytes& message) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            HelperSend(helper, {{0, message}});
            if (std::optional<Bytes> frame = ReceiveFrame(bEnd, 50ms); frame && Payload(*frame) == message)
                return frame;
        }
        return std::nullopt;
    }

    TestJackServer jack;
    TestNetwork net{"tvt0", "en0"};
    int aEnd = -1; // injects frames that tarvelrx on en0 in b captures
    int bEnd = -1; // captures what leaves tvt0 in a, injects what arrives there
    std::vector<std::unique_ptr<HelperClient>> helpers;
    std::vector<std::unique_ptr<RunningProgram>> programs;
};

// On one machine tarvelrx lists tarveltx's virtual destination before its own virtual source:
// answering with it would send every note received out again.
TEST_F(TarvelRun, ReceiverVirtualIsItsOwnEntryWhenTheTransmittersIsListedFirst) {
    AddHelper("tvsynth");
    RunningProgram& tx = Start(net.a(), transmitter_on_tvt0);
    ASSERT_TRUE(tx.WaitForError(transmit_prompt, 10s)) << tx.err;

    RunningProgram& run = Start(net.b(), Launcher({"--virtual"}, receiver_on_en0));
    ASSERT_TRUE(run.WaitForError(scheduling_refused, 10s)) << run.err;
    const std::vector<Entry> entries = Entries(run.err);
    ASSERT_GE(entries.size(), 3u) << run.err;
    EXPECT_EQ(entries.back().name, receiver_device);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end() - 1, [](const Entry& e) {
        return e.name.starts_with(transmitter_device);
    })) << run.err;
    EXPECT_EQ(Answer(run.err), entries.back().number) << run.err;

    MidiObserver observer("tvobserver");
    ASSERT_TRUE(observer.ConnectFrom(receiver_device, 5s)) << observer.error();
    EXPECT_TRUE(WaitUntilDelivering(aEnd, observer, 10s)) << run.err;
}

// tarveltx lists tarvelrx's virtual source first; answering with it would make a loop: every
// note that tarvelrx plays would go out on the wire again.
TEST_F(TarvelRun, TransmitterVirtualIsItsOwnEntryWhenTheReceiversIsListedFirst) {
    std::string why;
    std::unique_ptr<RunningProgram> rx = StartAndChoose(
        InNamespace(net.a(), receiver_on_tvt0), menu_prompt, menu_closed, receiver_device, &why);
    ASSERT_TRUE(rx) << why;
    HelperClient& keys = AddHelper("tvkeys");

    RunningProgram& run = Start(net.a(), Launcher({"--virtual"}, transmitter_on_tvt0));
    ASSERT_TRUE(run.WaitForError(scheduling_refused, 10s)) << run.err;
    const std::vector<Entry> entries = Entries(run.err);
    ASSERT_GE(entries.size(), 3u) << run.err;
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end() - 1, [](const Entry& e) {
        return e.name.starts_with(receiver_device);
    })) << run.err;
    EXPECT_EQ(entries.back().name, transmitter_device);
    EXPECT_EQ(Answer(run.err), entries.back().number) << run.err;

    const std::string destination = std::string(transmitter_device) + ":" + transmitter_device;
    ASSERT_TRUE(HelperConnect(keys, HelperOutName(keys), destination));
    ASSERT_TRUE(SentFrom(keys, note)) << run.err;

    // What tarvelrx plays out of its virtual source must not come back onto the wire.
    MidiObserver observer("tvobserver");
    ASSERT_TRUE(observer.ConnectFrom(receiver_device, 5s)) << observer.error();
    ASSERT_TRUE(WaitUntilDelivering(bEnd, observer, 10s)) << rx->err;
    const Bytes last{0x90, 0x40, 0x64};
    std::optional<Bytes> frame;
    while ((frame = ReceiveFrame(bEnd, 3s)) && Payload(*frame) != note) {
    }
    ASSERT_TRUE(HelperSend(keys, {{0, last}}));
    while ((frame = ReceiveFrame(bEnd, 3s)) && Payload(*frame) != last)
        ASSERT_NE(Payload(*frame), Bytes({0xbf, 0x7f, 0x7f})) << "tarvelrx's MIDI sent again";
    EXPECT_TRUE(frame) << "the last note was not sent";
}

TEST_F(TarvelRun, ReceiverPlaysIntoThePortNamed) {
    HelperClient& synth = AddHelper("tvsynth");
    HelperClient& microfreak = AddHelper("tvmicrofreak");
    RunningProgram& run = Start(net.b(), Launcher({"--port", "MicroFreak"}, receiver_on_en0));
    ASSERT_TRUE(run.WaitForError(scheduling_refused, 10s)) << run.err;
    EXPECT_TRUE(Delivers(aEnd, microfreak)) << run.err;
    EXPECT_TRUE(HelperWaitFor(synth, 1, 0ms).empty());
}

TEST_F(TarvelRun, TransmitterListensToThePortNamed) {
    HelperClient& synth = AddHelper("tvsynth");
    HelperClient& microfreak = AddHelper("tvmicrofreak");
    RunningProgram& run = Start(net.a(), Launcher({"--port", "MicroFreak"}, transmitter_on_tvt0));
    ASSERT_TRUE(run.WaitForError(scheduling_refused, 10s)) << run.err;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!jack_port_connected(microfreak.out))
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << run.err;
    // The first frame on the wire is the chosen port's, not the other's played before it.
    ASSERT_TRUE(HelperSend(synth, {{0, {0x90, 0x30, 0x01}}}));
    std::this_thread::sleep_for(20ms);
    const std::optional<Bytes> frame = SentFrom(microfreak, note);
    ASSERT_TRUE(frame) << run.err;
    EXPECT_FALSE(jack_port_connected(synth.out));
}

// The synthesizer is switched on after the receiver started.
TEST_F(TarvelRun, WaitsForAPortThatAppearsLater) {
    AddHelper("tvsynth");
    RunningProgram& run =
        Start(net.b(), Launcher({"--port", "tvlate", "--wait", "1"}, receiver_on_en0));
    ASSERT_TRUE(run.WaitForError("tarvel-run: no port matching \"tvlate\" yet (start 1); "
                                 "starting tarvelrx again in 1 s\n",
                                 15s))
        << run.err;
    HelperClient& late = AddHelper("tvlate");
    ASSERT_TRUE(run.WaitForError(scheduling_refused, 15s)) << run.err;
    const std::vector<Entry> entries = Entries(run.err);
    const auto chosen = std::find_if(entries.rbegin(), entries.rend(),
                                     [](const Entry& e) { return e.name == "tvlate:in"; });
    ASSERT_NE(chosen, entries.rend()) << run.err;
    EXPECT_EQ(Answer(run.err), chosen->number) << run.err;
    EXPECT_TRUE(Delivers(aEnd, late)) << run.err;
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> options;
    int status;
    std::string lastLine;
};

class NeverAnotherChoice : public TarvelRun, public ::testing::WithParamInterface<RefusalCase> {};

// A name that picks no port, or more than one, is never answered with another entry.
TEST_P(NeverAnotherChoice, NoAnswerAndNoConnection) {
    const RefusalCase& c = GetParam();
    HelperClient& synth = AddHelper("tvsynth");
    HelperClient& microfreak = AddHelper("tvmicrofreak");
    RunningProgram& run = Start(net.b(), Launcher(c.options, receiver_on_en0));
    ASSERT_TRUE(run.WaitForExit(30s)) << run.err;
    EXPECT_EQ(run.exitStatus, c.status) << run.err;
    EXPECT_EQ(Answer(run.err), 0) << run.err;
    EXPECT_EQ(run.err.find(scheduling_refused), std::string::npos) << run.err;
    ASSERT_GE(run.err.size(), c.lastLine.size());
    EXPECT_EQ(run.err.substr(run.err.size() - c.lastLine.size()), c.lastLine) << run.err;
    EXPECT_FALSE(jack_port_connected(synth.in));
    EXPECT_FALSE(jack_port_connected(microfreak.in));
    // The same menu each time is shown once.
    EXPECT_EQ(Count(run.err, "Send received Tarvel data to:"), 1u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    TarvelRun, NeverAnotherChoice,
    ::testing::Values(
        RefusalCase{"unknown_port",
                    {"--port", "tvabsent", "--wait", "1", "--tries", "3"},
                    69,
                    "tarvel-run: no port matching \"tvabsent\" yet (start 2); starting tarvelrx "
                    "again in 1 s\ntarvel-run: no port matching \"tvabsent\" after 3 starts; "
                    "giving up\n"},
        RefusalCase{"several_ports",
                    {"--port", "TV"},
                    78,
                    "tarvel-run: 2 ports match \"TV\": [1] tvsynth:in, [2] tvmicrofreak:in; give "
                    "more of the name\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Everything the program prints after the answer reaches tarvel-run's standard error as it is,
// and its exit status is tarvel-run's: here tarvelrx answers discovery on a machine without
// en0, then is interrupted.
TEST_F(TarvelRun, ProgramsOutputAndStatusPassUnchanged) {
    AddHelper("tvsynth");
    RunningProgram& run = Start(net.a(), Launcher({"--virtual"}, receiver_on_tvt0));
    ASSERT_TRUE(run.WaitForError(scheduling_refused, 10s)) << run.err;
    MidiObserver observer("tvobserver");
    ASSERT_TRUE(observer.ConnectFrom(receiver_device, 5s)) << observer.error();
    ASSERT_TRUE(WaitUntilDelivering(bEnd, observer, 10s)) << run.err;

    const std::size_t before = run.err.size();
    const char bindError[] = "Error binding raw Ethernet socket!\n";
    ASSERT_TRUE(SendFrame(bEnd, TransmitFrame(DISCOVERY_NODE, std::vector<std::uint8_t>{0x01})));
    ASSERT_TRUE(run.WaitForError(std::string(bindError) + bindError, 10s, before)) << run.err;
    run.Signal(SIGINT);
    ASSERT_TRUE(run.WaitForExit(10s));
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    const std::string rule =
        "||----------------------------------------------------------------------------||\n";
    EXPECT_EQ(run.err,
              "===============================================\n"
              "|| Tarvel OS X Reciever Client alpha 0.4 ||\n"
              "|| Node ID: [80:00:00:01]  Interface: [tvt0]  ||\n"
              "||============================================================================||\n"
              "||  Send received Tarvel data to:\n"
              "||\n"
              "||  [1] tvsynth:in\n"
              "||  [2] " +
                  std::string(receiver_device) + "\n||\n" + rule + menu_prompt + "2\n" +
                  menu_closed + scheduling_refused + bindError + bindError + "\nExiting\n");
    EXPECT_EQ(run.out, "");
}

// A signal the program answers without ending, here tarvelrx's report of what it dropped, is
// passed on, and tarvel-run does not end on it either: not while the program runs, nor while it
// waits to start it again.
TEST_F(TarvelRun, ReportSignalReachesTheProgramAndEndsNothing) {
    RunningProgram& run = Start(net.b(), Launcher({"--virtual"}, receiver_on_en0));
    ASSERT_TRUE(run.WaitForError(scheduling_refused, 10s)) << run.err;
    const std::size_t before = run.err.size();
    run.Signal(SIGUSR1);
    EXPECT_TRUE(run.WaitForError("Dropped since start: capture ", 5s, before)) << run.err;
    EXPECT_FALSE(run.WaitForExit(200ms)) << run.err;

    RunningProgram& waiting =
        Start(net.b(), Launcher({"--port", "tvabsent", "--wait", "60"}, receiver_on_en0));
    ASSERT_TRUE(waiting.WaitForError(" yet (start 1)", 10s)) << waiting.err;
    waiting.Signal(SIGUSR1);
    EXPECT_FALSE(waiting.WaitForExit(500ms)) << waiting.err;

    run.Signal(SIGINT);
    ASSERT_TRUE(run.WaitForExit(10s));
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
}

struct EndCase {
    const char* name;
    bool receiver; // in namespace a on tvt0 either way
    std::vector<std::string> wrapper;
    std::vector<std::string> arguments;
};

class EndsAsTheProgram : public TarvelRun, public ::testing::WithParamInterface<EndCase> {};

// Run alone with the menu answered, and through tarvel-run: the same output on both streams
// (tarvel-run shows its answer after the prompt) and the same exit status.
TEST_P(EndsAsTheProgram, SameOutputSameStatus) {
    const EndCase& c = GetParam();
    std::vector<std::string> program{c.receiver ? TARVELRX_PATH : TARVELTX_PATH};
    program.insert(program.end(), c.arguments.begin(), c.arguments.end());
    std::vector<std::string> alone = c.wrapper, launched = c.wrapper;
    alone.insert(alone.end(), program.begin(), program.end());
    const std::vector<std::string> withLauncher = Launcher({"--virtual"}, program);
    launched.insert(launched.end(), withLauncher.begin(), withLauncher.end());

    const ProgramResult direct = RunProgram(InNamespace(net.a(), alone), "1\n");
    const ProgramResult run = RunProgram(InNamespace(net.a(), launched));
    ASSERT_TRUE(direct.exited) << direct.err;
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_NE(direct.status, 0);
    EXPECT_EQ(run.status, direct.status);
    EXPECT_EQ(run.out, direct.out);
    std::string expected = direct.err;
    if (const std::size_t at = expected.find("bind to: "); at != std::string::npos)
        expected.insert(at + 9, "1\n");
    EXPECT_EQ(run.err, expected);
}

INSTANTIATE_TEST_SUITE_P(
    TarvelRun, EndsAsTheProgram,
    ::testing::Values(
        // Root without CAP_NET_RAW: the message on standard output.
        EndCase{"transmitter_without_capability",
                false,
                {"setpriv", "--bounding-set", "-net_raw", "--inh-caps", "-net_raw"},
                {"-i", "tvt0"}},
        EndCase{"transmitter_unknown_interface", false, {}, {"-i", "nosuch0"}},
        EndCase{"receiver_unknown_interface", true, {}, {"-i", "nosuch0"}},
        // Ended before any menu.
        EndCase{"receiver_help", true, {}, {"-h"}},
        EndCase{"receiver_reserved_node", true, {}, {"-r", "ff:00:00:01"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SignalCase {
    const char* name;
    bool receiver;
    std::vector<std::string> options;
    int signal;
    bool exitsZero; // else ends by the signal
};

class SignalReachesTheProgram : public TarvelRun, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalReachesTheProgram, AndTarvelRunEndsAsItDid) {
    const SignalCase& c = GetParam();
    std::unique_ptr<MidiObserver> observer;
    RunningProgram& run =
        c.receiver ? Start(net.b(), Launcher(c.options, receiver_on_en0))
                   : Start(net.a(), Launcher(c.options, transmitter_on_tvt0));
    ASSERT_TRUE(run.WaitForError(c.options[0] == "--virtual" ? scheduling_refused : " yet (start 1)",
                                 10s))
        << run.err;
    if (c.receiver && c.options[0] == "--virtual") {
        // Interrupted in its capture loop, where tarvelrx handles SIGINT.
        observer = std::make_unique<MidiObserver>("tvobserver");
        ASSERT_TRUE(observer->ConnectFrom(receiver_device, 5s));
        ASSERT_TRUE(WaitUntilDelivering(aEnd, *observer, 10s)) << run.err;
    }
    const std::vector<pid_t> children = Children(run.pid);
    run.Signal(c.signal);
    ASSERT_TRUE(run.WaitForExit(10s)) << run.err;
    if (c.exitsZero) {
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_TRUE(run.err.ends_with("\nExiting\n")) << run.err;
    } else {
        EXPECT_EQ(run.termSignal, c.signal) << run.err;
    }
    for (pid_t child : children)
        EXPECT_TRUE(Gone(child)) << "program " << child << " still runs";
}

INSTANTIATE_TEST_SUITE_P(
    TarvelRun, SignalReachesTheProgram,
    ::testing::Values(SignalCase{"receiver_interrupted", true, {"--virtual"}, SIGINT, true},
                      SignalCase{"receiver_terminated", true, {"--virtual"}, SIGTERM, false},
                      SignalCase{"transmitter_interrupted", false, {"--virtual"}, SIGINT, false},
                      SignalCase{"transmitter_terminated", false, {"--virtual"}, SIGTERM, false},
                      SignalCase{"terminated_while_waiting_for_the_port",
                                 true,
                                 {"--port", "tvabsent", "--wait", "60"},
                                 SIGTERM,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
