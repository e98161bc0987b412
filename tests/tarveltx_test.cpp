// tarveltx end to end: a real JACK server with the dummy driver is the MIDI system, tarveltx
// runs inside namespace a and sends on "tvt0", and its frames are captured whole at "en0" in
// namespace b, the other end of the veth pair.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "jack_server.h"
#include "netns.h"
#include "run_program.h"
#include "running_program.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr char prompt[] = "||\n||  Select the number of the MIDI device to bind to: ";
constexpr char singleRule[] =
    "||----------------------------------------------------------------------------||\n";
// Linux refuses both scheduling requests with the program's own values; start-up goes on.
constexpr char schedulingRefused[] = "Failed to change priority.\nset_realtime () failed.\n";

std::string DeviceName(const std::string& nodeText) {
    return "Tarvel Virtual Device: TX - " + nodeText;
}

// The virtual destination is a port of the client of the same name.
std::string VirtualDestinationPort(const std::string& nodeText) {
    return DeviceName(nodeText) + ":" + DeviceName(nodeText);
}

// Banner and menu up to the prompt, as the program prints them on standard error.
std::string Menu(const std::string& nodeText, const std::string& interfaceName,
                 const std::vector<std::string>& sources) {
    // The node-ID field shows the bytes in lower case: the same as the words typed here.
    std::string menu =
        "===============================================\n"
        "||  Tarvel OS X Transmit Client          ||\n"
        "||  Node ID: [" +
        nodeText + "]  Interface: [" + interfaceName +
        "] ||\n"
        "||============================================================================||\n"
        "||  Broadcast data from device number:\n"
        "||\n";
    int number = 1;
    for (const std::string& source : sources)
        menu += "||  [" + std::to_string(number++) + "] " + source + "\n";
    menu += "||  [" + std::to_string(number) + "] " + DeviceName(nodeText) + "\n";
    menu += "||\n" + std::string(singleRule) + prompt;
    return menu;
}

// A frame as the transmit writer builds it: header, length byte, payload, then the padding
// up to 64 bytes (zero: one packet per call here).
Bytes Frame(const MacAddress& source, const NodeId& node, std::uint8_t lengthByte,
            const Bytes& payload) {
    Bytes frame(6, 0xff);
    frame.insert(frame.end(), source.begin(), source.end());
    frame.insert(frame.end(), {0x11, 0x99});
    frame.insert(frame.end(), node.begin(), node.end());
    frame.insert(frame.end(), 6, 0xff);
    frame.push_back(lengthByte);
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (frame.size() < 64)
        frame.resize(64, 0);
    return frame;
}

Bytes Sysex(std::size_t n, std::uint8_t seed) {
    Bytes bytes(n);
    bytes.front() = 0xf0;
    for (std::size_t i = 1; i + 1 < n; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + seed) % 0x80);
    bytes.back() = 0xf7;
    return bytes;
}

Bytes Slice(const Bytes& bytes, std::size_t first, std::size_t n) {
    return Bytes(bytes.begin() + first, bytes.begin() + first + n);
}

std::string Hex(const Bytes& bytes) {
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(digits, sizeof digits, i % 16 == 15 ? "%02x\n" : "%02x ", bytes[i]);
        text += digits;
    }
    return text;
}

class Tarveltx : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!JackdInstalled())
            GTEST_SKIP() << "jackd is not installed";
        if (!net.ready())
            GTEST_SKIP() << "no test network: " << net.error();
        std::string why;
        ASSERT_TRUE(StartJackServer(jack, &why)) << why;
        tap = net.OpenPacketSocket(net.b(), "en0");
        ASSERT_GE(tap, 0);
        const std::optional<MacAddress> address = InterfaceAddress(net.a(), "tvt0");
        ASSERT_TRUE(address);
        source = *address;
    }

    void TearDown() override {
        program.reset();
        WaitUntilTarveltxLeftJack();
        for (auto& helper : helpers)
            StopHelper(*helper);
        helpers.clear();
        StopJackServer(jack);
    }

    // jackd stopped while it still holds a killed client dies of SIGPIPE and leaves its entry
    // in JACK's registry of servers, which has room for eight; so the server is stopped only
    // once it has dropped the program's clients.
    void WaitUntilTarveltxLeftJack() {
        if (jack.pid <= 0)
            return;
        jack_status_t status;
        jack_client_t* probe = jack_client_open("tvprobe", JackNoStartServer, &status);
        if (!probe)
            return;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        for (;;) {
            const char** ports = jack_get_ports(probe, "^Tarvel", nullptr, 0);
            const bool gone = ports == nullptr;
            jack_free(ports);
            if (gone || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(5ms);
        }
        jack_client_close(probe);
    }

    HelperClient& AddHelper(const std::string& name) {
        helpers.push_back(std::make_unique<HelperClient>());
        std::string why;
        EXPECT_TRUE(StartHelper(*helpers.back(), name.c_str(), &why)) << why;
        return *helpers.back();
    }

    // Starts tarveltx in namespace a and waits for its prompt.
    void Start(const std::vector<std::string>& options) {
        std::vector<std::string> argv{TARVELTX_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        program = std::make_unique<RunningProgram>(InNamespace(net.a(), argv));
        ASSERT_TRUE(program->WaitForError(prompt, 10s)) << program->err;
    }

    // Answers the menu and waits until start-up is done: the socket bound on tvt0 (which
    // publishes it to the MIDI thread) and, for a real source, that source connected.
    void Answer(const std::string& reply, const HelperClient* chosen = nullptr) {
        const std::size_t before = program->err.size();
        ASSERT_TRUE(program->Write(reply));
        ASSERT_TRUE(program->WaitForError(singleRule, 5s, before)) << program->err;
        ASSERT_TRUE(program->WaitForError(schedulingRefused, 5s, before)) << program->err;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!SocketBound() || (chosen && !jack_port_connected(chosen->out))) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << program->err;
            ASSERT_FALSE(program->WaitForExit(5ms)) << program->err;
        }
    }

    // The program's packet socket, as the kernel lists it for namespace a, bound to tvt0.
    bool SocketBound() {
        std::ifstream table("/proc/" + std::to_string(program->pid) + "/net/packet");
        const int index = InterfaceIndex(net.a(), "tvt0");
        std::string line;
        std::getline(table, line); // column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string sk, refCount, type, protocol;
            int boundIndex = 0;
            if (fields >> sk >> refCount >> type >> protocol >> boundIndex && boundIndex == index)
                return true;
        }
        return false;
    }

    // A helper whose output feeds the virtual destination; made after the menu is printed, so
    // it is not one of the listed sources.
    HelperClient& VirtualFeed(const std::string& nodeText) {
        HelperClient& feed = AddHelper("tvfeed");
        EXPECT_TRUE(HelperConnect(feed, HelperOutName(feed), VirtualDestinationPort(nodeText)));
        return feed;
    }

    std::vector<Bytes> Receive(std::size_t count, std::chrono::milliseconds timeout = 3s) {
        std::vector<Bytes> frames;
        while (frames.size() < count) {
            std::optional<Bytes> frame = ReceiveFrame(tap, timeout);
            if (!frame)
                break;
            frames.push_back(*frame);
        }
        return frames;
    }

    TestNetwork net{"tvt0", "en0"};
    JackServer jack;
    int tap = -1;
    MacAddress source{};
    std::vector<std::unique_ptr<HelperClient>> helpers;
    std::unique_ptr<RunningProgram> program;
};

const Bytes note{0x90, 0x3c, 0x64};
const Bytes activeSensing{0xfe};

TEST_F(Tarveltx, WithoutSourcesTheMenuOffersTheVirtualDestinationAlone) {
    Start({"-i", "tvt0"});
    EXPECT_EQ(program->err, Menu("ff:ff:ff:ff", "tvt0", {}));
    Answer("1\n");
    HelperClient& feed = VirtualFeed("ff:ff:ff:ff");
    ASSERT_TRUE(HelperSend(feed, {{0, note}}));
    const std::vector<Bytes> frames = Receive(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Frame(source, BROADCAST_NODE, 3, note));
    EXPECT_EQ(program->err, Menu("ff:ff:ff:ff", "tvt0", {}) + singleRule + schedulingRefused);
}

// MIDI can reach the virtual destination while the menu waits; it is dropped until the socket
// is ready, and the first frame on the wire is the first message after start-up.
TEST_F(Tarveltx, VirtualDestinationExistsWhileTheMenuWaits) {
    Start({"-i", "tvt0", "-t", "80:00:00:00"});
    HelperClient& feed = VirtualFeed("80:00:00:00");
    ASSERT_TRUE(jack_port_connected(feed.out));
    ASSERT_TRUE(HelperSend(feed, {{0, {0x90, 0x30, 0x01}}}));
    std::this_thread::sleep_for(20ms); // some fifteen JACK cycles: the note has been handled
    Answer("1\n");
    ASSERT_TRUE(HelperSend(feed, {{0, note}}));
    const std::vector<Bytes> frames = Receive(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Frame(source, {0x80, 0, 0, 0}, 3, note));
}

struct SourceChoiceCase {
    const char* name;
    std::string replies;
    std::string afterPrompt; // what the replies print before the closing rule
    int heard;               // index of the helper whose MIDI goes out, -1 for none
};

void PrintTo(const SourceChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class SourceChoice : public Tarveltx, public ::testing::WithParamInterface<SourceChoiceCase> {};

// Three sources: the menu lists them by full name before the virtual entry; the chosen
// source is heard, the others are not, and the virtual destination always is.
TEST_P(SourceChoice, OnlyTheChosenSourceIsHeard) {
    const SourceChoiceCase& c = GetParam();
    HelperClient* sources[3];
    for (int i = 0; i < 3; ++i)
        sources[i] = &AddHelper("tvsrc" + std::to_string(i + 1));
    Start({"-i", "tvt0"});
    EXPECT_EQ(program->err,
              Menu("ff:ff:ff:ff", "tvt0", {"tvsrc1:out", "tvsrc2:out", "tvsrc3:out"}));
    Answer(c.replies, c.heard >= 0 ? sources[c.heard] : nullptr);
    EXPECT_EQ(program->err,
              Menu("ff:ff:ff:ff", "tvt0", {"tvsrc1:out", "tvsrc2:out", "tvsrc3:out"}) +
                  c.afterPrompt + singleRule + schedulingRefused);

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(
            HelperSend(*sources[i], {{0, {0x90, static_cast<std::uint8_t>(0x40 + i), 0x64}}}));
    if (c.heard >= 0) {
        const std::vector<Bytes> frames = Receive(1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], Frame(source, BROADCAST_NODE, 3,
                                   {0x90, static_cast<std::uint8_t>(0x40 + c.heard), 0x64}));
    } else {
        std::this_thread::sleep_for(20ms);
    }
    // The next frame is the virtual destination's: no other source got through.
    HelperClient& feed = VirtualFeed("ff:ff:ff:ff");
    ASSERT_TRUE(HelperSend(feed, {{0, activeSensing}}));
    const std::vector<Bytes> frames = Receive(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Frame(source, BROADCAST_NODE, 1, activeSensing));
}

const std::string boundMessage = "||\n||  The number must be smaller than 3\n";

INSTANTIATE_TEST_SUITE_P(
    Tarveltx, SourceChoice,
    ::testing::Values(SourceChoiceCase{"second_source_after_a_number_too_large", "5\n2\n",
                                       boundMessage + prompt, 1},
                      SourceChoiceCase{"virtual_entry_connects_nothing", "4\n", "", -1},
                      SourceChoiceCase{"zero_and_words_ask_again", "0\nthree\n3\n",
                                       std::string(prompt) + prompt, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct FrameCase {
    const char* name;
    bool fromSource;                  // else sent into the virtual destination
    std::vector<std::string> options; // besides -i tvt0
    std::string nodeText;
    NodeId node;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class Frames : public Tarveltx, public ::testing::WithParamInterface<FrameCase> {};

// Every message leaves as the transmit writer's frame, compared whole; a system exclusive
// message longer than one frame holds leaves as consecutive frames.
TEST_P(Frames, EveryMessageByteForByte) {
    const FrameCase& c = GetParam();
    HelperClient* sender = c.fromSource ? &AddHelper("tvsrc") : nullptr;
    std::vector<std::string> options{"-i", "tvt0"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Start(options);
    Answer("1\n", sender);
    if (!sender)
        sender = &VirtualFeed(c.nodeText);

    const Bytes sysex3000 = Sysex(3000, 3);
    struct Expected {
        Bytes message;
        std::vector<Bytes> frames;
    };
    const Bytes sysex39 = Sysex(39, 1), sysex40 = Sysex(40, 2), sysex1475 = Sysex(1475, 4);
    const std::vector<Expected> table{
        {{0xf8}, {Frame(source, c.node, 1, {0xf8})}},
        {note, {Frame(source, c.node, 3, note)}},
        {sysex39, {Frame(source, c.node, 39, sysex39)}},
        {sysex40, {Frame(source, c.node, 255, sysex40)}},
        {sysex1475, {Frame(source, c.node, 255, sysex1475)}},
        {sysex3000,
         {Frame(source, c.node, 255, Slice(sysex3000, 0, 1475)),
          Frame(source, c.node, 255, Slice(sysex3000, 1475, 1475)),
          Frame(source, c.node, 255, Slice(sysex3000, 2950, 50))}},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE(e.message.size());
        ASSERT_TRUE(HelperSend(*sender, {{0, e.message}}));
        const std::vector<Bytes> frames = Receive(e.frames.size());
        ASSERT_EQ(frames.size(), e.frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(frames[i], e.frames[i]) << "frame " << i << ":\n" << Hex(frames[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tarveltx, Frames,
    ::testing::Values(
        FrameCase{"virtual_destination_default_node", false, {}, "ff:ff:ff:ff", BROADCAST_NODE},
        FrameCase{"chosen_source_node_80",
                  true,
                  {"-t", "80:00:00:00"},
                  "80:00:00:00",
                  {0x80, 0x00, 0x00, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::vector<std::string> wrapper; // runs ip netns exec tarveltx
    std::string interfaceName;
    std::string out;
    std::string errAfterScheduling;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class NetworkFailure : public Tarveltx, public ::testing::WithParamInterface<FailureCase> {};

// The menu is shown and answered first; then the socket fails and the program ends.
TEST_P(NetworkFailure, AfterTheMenuStatusOne) {
    const FailureCase& c = GetParam();
    std::vector<std::string> argv = c.wrapper;
    const std::vector<std::string> inside =
        InNamespace(net.a(), {TARVELTX_PATH, "-i", c.interfaceName});
    argv.insert(argv.end(), inside.begin(), inside.end());
    const ProgramResult run = RunProgram(argv, "1\n");
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, Menu("ff:ff:ff:ff", c.interfaceName, {}) + singleRule + schedulingRefused +
                           c.errAfterScheduling);
}

INSTANTIATE_TEST_SUITE_P(
    Tarveltx, NetworkFailure,
    ::testing::Values(
        FailureCase{"unknown_interface", {}, "nosuch0", "", "Error binding raw Ethernet socket!\n"},
        // Root without CAP_NET_RAW: dropped from the bounding and inheritable sets, so the
        // program never gets it.
        FailureCase{"no_raw_socket_capability",
                    {"setpriv", "--bounding-set", "-net_raw", "--inh-caps", "-net_raw"},
                    "tvt0",
                    "Error opening raw Ethernet socket!\n",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tarveltx, EndOfInputEndsWithoutSelection) {
    const ProgramResult run = RunProgram(InNamespace(net.a(), {TARVELTX_PATH, "-i", "tvt0"}));
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, Menu("ff:ff:ff:ff", "tvt0", {}) + "\nNo selection made\n");
}

TEST(TarveltxWithoutMidi, ReportsTheMidiClientAndEnds) {
    if (access("/dev/snd/seq", F_OK) == 0)
        GTEST_SKIP() << "an ALSA sequencer is there; it cannot be made unreachable here";
    const std::string absent = "JACK_DEFAULT_SERVER=tarvel-absent-" + std::to_string(getpid());
    const ProgramResult run = RunProgram({"env", absent, TARVELTX_PATH, "-i", "lo"}, "1\n");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string report = "Error creating MIDI client: 1\n";
    ASSERT_GE(run.err.size(), report.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - report.size()), report) << run.err;
    EXPECT_EQ(run.err.find("Select the number"), std::string::npos) << run.err;
}

} // namespace
