// Both programs end to end on the ALSA sequencer: tarveltx in namespace a takes MIDI from a
// virtual raw MIDI device, tarvelrx in namespace b plays it to another, and the bytes written
// to the first device's node come out of the second's unchanged. The sequencer is the kernel's,
// shared by both namespaces: two machines on one wire, with one MIDI system. Needs the
// snd-seq and snd-virmidi modules (the VM suite, tests/vm/run, loads them); skips without.
// No timing is checked: under emulation the kernel's timing has outliers of milliseconds.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "allocation_count.h"
#include "midi.h"
#include "midi_lists.h"
#include "netns.h"
#include "run_program.h"
#include "running_program.h"
#include "tarvelrx_fixture.h"
#include "virmidi.h"

namespace {

using namespace std::chrono_literals;

// One port as `aconnect -l` lists it, with the addresses of its subscriptions.
struct ListedPort {
    int client = -1;
    std::string clientName;
    int port = -1;
    std::string portName;
    std::vector<std::string> connectingTo;  // "client:port"
    std::vector<std::string> connectedFrom; // "client:port"
};

std::vector<std::string> Addresses(const std::string& text) {
    static const std::regex address("[0-9]+:[0-9]+");
    std::vector<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), address), end; it != end; ++it)
        found.push_back(it->str());
    return found;
}

// Reads the listing of the alsa-utils tool, as a user would look at the sequencer.
std::vector<ListedPort> AconnectList(std::string* text) {
    const ProgramResult listed = RunProgram({"aconnect", "-l"}, "", 10s);
    EXPECT_TRUE(listed.exited && listed.status == 0) << "aconnect -l: " << listed.err;
    *text = listed.out;
    static const std::regex clientLine(R"(^client ([0-9]+): '(.*)' \[.*)");
    static const std::regex portLine(R"(^ +([0-9]+) '(.*)'$)");
    std::vector<ListedPort> ports;
    int client = -1;
    std::string clientName;
    std::istringstream lines(listed.out);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, clientLine)) {
            client = std::stoi(m[1]);
            clientName = m[2];
        } else if (std::regex_match(line, m, portLine)) {
            // The tool pads port names to 16 characters with blanks.
            std::string name = m[2];
            name.erase(name.find_last_not_of(' ') + 1);
            ports.push_back({client, clientName, std::stoi(m[1]), name, {}, {}});
        } else if (!ports.empty() && line.find("Connecting To:") != std::string::npos) {
            ports.back().connectingTo = Addresses(line);
        } else if (!ports.empty() && line.find("Connected From:") != std::string::npos) {
            ports.back().connectedFrom = Addresses(line);
        }
    }
    return ports;
}

const ListedPort* FindPort(const std::vector<ListedPort>& ports, const std::string& clientName,
                           const std::string& portName) {
    for (const ListedPort& p : ports)
        if (p.clientName == clientName && p.portName == portName)
            return &p;
    return nullptr;
}

std::string AddressOf(const ListedPort& p) {
    return std::to_string(p.client) + ":" + std::to_string(p.port);
}

std::string AddressOf(const VirtualRawMidi& v) {
    return std::to_string(v.client) + ":" + std::to_string(v.port);
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string Hex(const Bytes& bytes, std::size_t from, std::size_t count) {
    std::string text;
    char digits[4];
    for (std::size_t i = from; i < bytes.size() && i < from + count; ++i) {
        std::snprintf(digits, sizeof digits, "%02x ", bytes[i]);
        text += digits;
    }
    return text;
}

// Where two byte streams first differ, with the bytes around it.
std::string FirstDifference(const Bytes& got, const Bytes& expected) {
    std::size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i])
        ++i;
    const std::size_t from = i < 8 ? 0 : i - 8;
    return "got " + std::to_string(got.size()) + " of " + std::to_string(expected.size()) +
           " bytes, first difference at byte " + std::to_string(i) +
           "\n  got:      " + Hex(got, from, 24) + "\n  expected: " + Hex(expected, from, 24);
}

// How the programs meet the virtual raw MIDI devices.
struct Patch {
    const char* name;
    const char* node;  // node-ID option of both programs; "" for none (broadcast)
    bool ownEndpoints; // each program's own virtual endpoint, patched with aconnect
};

void PrintTo(const Patch& patch, std::ostream* out) {
    *out << patch.name;
}

class AlsaPrograms : public ::testing::TestWithParam<Patch> {
  protected:
    void SetUp() override {
        devices = FindVirtualRawMidi();
        if (devices.size() < 2)
            GTEST_SKIP() << "no ALSA sequencer with two virtual raw MIDI devices (snd-seq, "
                            "snd-virmidi); tests/vm/run has them";
        net = std::make_unique<TestNetwork>("tvt0", "en0");
        if (!net->ready())
            GTEST_SKIP() << "no test network: " << net->error();
    }

    void TearDown() override {
        if (receiver && !HasFailure()) {
            // Interrupted while capturing, the receiver says goodbye and ends with status 0.
            receiver->Signal(SIGINT);
            EXPECT_TRUE(receiver->WaitForExit(10s)) << receiver->err;
            EXPECT_TRUE(receiver->exited && receiver->exitStatus == 0) << receiver->err;
            EXPECT_NE(receiver->err.find("\nExiting\n"), std::string::npos) << receiver->err;
        }
        transmitter.reset();
    }

    std::string NodeText() const {
        return *GetParam().node != '\0' ? GetParam().node : "ff:ff:ff:ff";
    }
    std::string RxDevice() const { return "Tarvel Virtual Device: RX - " + NodeText(); }
    std::string TxDevice() const { return "Tarvel Virtual Device: TX - " + NodeText(); }

    // Opens the devices (read from the start: the driver passes on nothing to a node that
    // nobody reads), starts both programs as the patch says, each with its allocations counted
    // when a tally is given, and plays until MIDI comes through.
    void StartAndPlayThrough(ProgramAllocations* rxCount = nullptr,
                             ProgramAllocations* txCount = nullptr) {
        const Patch& patch = GetParam();
        played = std::make_unique<RawMidiDevice>(keyboard().node, O_WRONLY);
        heard = std::make_unique<RawMidiDevice>(synth().node, O_RDONLY);
        ASSERT_TRUE(played->ready() && heard->ready()) << keyboard().node << ", " << synth().node;

        std::string why;
        std::vector<std::string> rxArgv{TARVELRX_PATH, "-i", "en0"};
        std::vector<std::string> txArgv{TARVELTX_PATH, "-i", "tvt0"};
        if (*patch.node != '\0') {
            rxArgv.insert(rxArgv.end(), {"-r", patch.node});
            txArgv.insert(txArgv.end(), {"-t", patch.node});
        }
        if (rxCount)
            rxArgv = rxCount->Preloaded(rxArgv);
        if (txCount)
            txArgv = txCount->Preloaded(txArgv);
        receiver = StartAndChoose(InNamespace(net->b(), rxArgv), menu_prompt, menu_closed,
                                  patch.ownEndpoints ? RxDevice() : synth().name, &why);
        ASSERT_TRUE(receiver) << "tarvelrx: " << why;
        transmitter =
            StartAndChoose(InNamespace(net->a(), txArgv), transmit_prompt,
                           transmit_menu_closed, patch.ownEndpoints ? TxDevice() : keyboard().name,
                           &why);
        ASSERT_TRUE(transmitter) << "tarveltx: " << why;

        std::string listing;
        if (patch.ownEndpoints) {
            // The receiver publishes its source once the menu is closed.
            const ListedPort* source = nullptr;
            std::vector<ListedPort> ports;
            for (const auto deadline = std::chrono::steady_clock::now() + 10s;
                 !source && std::chrono::steady_clock::now() < deadline;
                 std::this_thread::sleep_for(20ms)) {
                ports = AconnectList(&listing);
                source = FindPort(ports, RxDevice(), RxDevice());
            }
            ASSERT_TRUE(source) << listing;
            const ListedPort* destination = FindPort(ports, TxDevice(), TxDevice());
            ASSERT_TRUE(destination) << listing;
            for (const auto& [from, to] :
                 {std::pair{AddressOf(keyboard()), AddressOf(*destination)},
                  std::pair{AddressOf(*source), AddressOf(synth())}}) {
                const ProgramResult connected = RunProgram({"aconnect", from, to}, "", 10s);
                ASSERT_TRUE(connected.exited && connected.status == 0)
                    << "aconnect " << from << " " << to << ": " << connected.err;
            }
        }

        // tarveltx opens its socket after its menu: play markers until one comes through.
        bool through = false;
        for (int attempt = 0; attempt < 100 && !through; ++attempt) {
            ASSERT_TRUE(played->Write(Marker(attempt)));
            through = !heard->Read(1, 100ms).empty();
        }
        ASSERT_TRUE(through) << "nothing came through\ntarveltx:\n"
                             << transmitter->err << "\ntarvelrx:\n"
                             << receiver->err;
        // Markers may still be on their way: a fence behind them, of a status no marker has,
        // and once it is read nothing played before it can come any more.
        const Bytes fence{0xbf, 0x77, 0x7f};
        ASSERT_TRUE(played->Write(fence));
        Bytes before;
        const auto fenceDeadline = std::chrono::steady_clock::now() + 10s;
        while (before.size() < fence.size() ||
               !std::equal(fence.rbegin(), fence.rend(), before.rbegin())) {
            const Bytes more = heard->Read(1, 100ms);
            ASSERT_TRUE(!more.empty() || std::chrono::steady_clock::now() < fenceDeadline)
                << "the fence did not come through";
            before.insert(before.end(), more.begin(), more.end());
        }
    }

    // Writes the messages at about the pace of a MIDI cable while a thread reads; what came.
    Bytes PlayAndHear(const std::vector<Bytes>& messages, std::size_t expectedBytes) {
        Bytes got;
        std::thread reader([&] { got = heard->Read(expectedBytes, 30s); });
        for (const Bytes& message : messages) {
            EXPECT_TRUE(played->Write(message));
            std::this_thread::sleep_for(1ms);
        }
        reader.join();
        return got;
    }

    const VirtualRawMidi& keyboard() const { return devices[0]; } // written; the source
    const VirtualRawMidi& synth() const { return devices[1]; }    // the destination; read

    std::vector<VirtualRawMidi> devices;
    std::unique_ptr<TestNetwork> net;
    std::unique_ptr<RawMidiDevice> played, heard;
    std::unique_ptr<RunningProgram> receiver;
    std::unique_ptr<RunningProgram> transmitter;
};

TEST_P(AlsaPrograms, RawMidiBytesComeOutOfTheOtherDeviceUnchanged) {
    const Patch& patch = GetParam();
    StartAndPlayThrough();
    if (HasFatalFailure())
        return;

    // The driver writes running status to the node: every message here has a status other
    // than the one before it, so the bytes compare one for one.
    std::vector<Bytes> sent{{0x90, 0x3c, 0x64}};
    for (int i = 0; i < 1000; ++i)
        sent.push_back({static_cast<std::uint8_t>(0xb0 | i % 16), static_cast<std::uint8_t>(i / 16),
                        static_cast<std::uint8_t>(i % 128)});
    sent.push_back(SysEx(1000, 9));
    const Bytes expected = Join(sent);
    const Bytes got = PlayAndHear(sent, expected.size());
    EXPECT_EQ(got, expected) << FirstDifference(got, expected);
    EXPECT_EQ(Hex(heard->Drain(300ms), 0, 48), "") << "more came than was played";

    // What a user sees of both programs on this machine.
    std::string listing;
    const std::vector<ListedPort> ports = AconnectList(&listing);
    const ListedPort* txPort = FindPort(ports, TxDevice(), TxDevice());
    ASSERT_TRUE(txPort) << listing;
    if (patch.ownEndpoints) {
        const ListedPort* rxPort = FindPort(ports, RxDevice(), RxDevice());
        ASSERT_TRUE(rxPort) << listing;
        EXPECT_TRUE(Has(txPort->connectedFrom, AddressOf(keyboard()))) << listing;
        EXPECT_TRUE(Has(rxPort->connectingTo, AddressOf(synth()))) << listing;
        const ListedPort* input = FindPort(ports, "Tarvel", "Input");
        ASSERT_TRUE(input) << listing;
        EXPECT_EQ(input->connectedFrom.size(), 0u) << "the virtual entry connects nothing";
    } else {
        EXPECT_FALSE(FindPort(ports, RxDevice(), RxDevice())) << "published unasked:\n" << listing;
        const ListedPort* input = FindPort(ports, "Tarvel", "Input");
        const ListedPort* output = FindPort(ports, "Tarvel", "Output port");
        ASSERT_TRUE(input && output) << listing;
        EXPECT_TRUE(Has(input->connectedFrom, AddressOf(keyboard()))) << listing;
        EXPECT_TRUE(Has(output->connectingTo, AddressOf(synth()))) << listing;
    }
}

// One round of every shape the data paths take, as bytes on the device node, written the way
// the driver writes them back (running status where the status repeats; system exclusive
// ends it), so that what comes out compares one for one: system exclusive longer than one
// frame, a real-time byte, notes under running status, and short messages of every length.
std::vector<Bytes> ShapesRound(int n) {
    const auto v = static_cast<std::uint8_t>(n & 0x7f);
    const auto channel = static_cast<std::uint8_t>(n & 0x0f);
    return {SysEx(frame::max_payload_bytes + 100, v),
            {0xf8},
            {0x90, 0x3c, v},
            {0x3e, v},
            {0x40, v},
            {0x80, 0x3c, 0x00},
            {0x3e, 0x00},
            {static_cast<std::uint8_t>(0xc0 | channel), v},
            {static_cast<std::uint8_t>(0xe0 | channel), v, 0x40},
            {0xf0, 0x7d, 0x01, v, 0xf7}};
}

// Both programs allocate nothing, on any of their threads (the MIDI layer's input and follow
// threads, tarvelrx's capture), while MIDI of every shape flows through them; the counting
// library is preloaded into each (allocation_count.h). Everything that allocates by design
// (subscriptions, the follow thread's look at a new port, discovery replies) happens before
// the window or not at all: the window is not made blind to any thread.
TEST_P(AlsaPrograms, AllocateNothingOnAnyThreadWhileMidiFlows) {
    ProgramAllocations rxCount, txCount;
    ASSERT_TRUE(rxCount.ready() && txCount.ready()) << rxCount.error() << txCount.error();
    StartAndPlayThrough(&rxCount, &txCount);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(rxCount.counting() && txCount.counting())
        << "the counting library is not loaded in both programs";
    // Every shape once before the window, so that nothing is counted for a first time.
    const Bytes first = Join(ShapesRound(0));
    const Bytes firstBack = PlayAndHear(ShapesRound(0), first.size());
    ASSERT_EQ(firstBack, first) << FirstDifference(firstBack, first);

    std::vector<Bytes> sent;
    for (int n = 1; n <= 30; ++n)
        for (Bytes& message : ShapesRound(n))
            sent.push_back(std::move(message));
    const Bytes expected = Join(sent);
    rxCount.OpenWindow();
    txCount.OpenWindow();
    const Bytes got = PlayAndHear(sent, expected.size());
    const long rxAllocations = rxCount.CloseWindow();
    const long txAllocations = txCount.CloseWindow();

    EXPECT_EQ(got, expected) << FirstDifference(got, expected);
    EXPECT_EQ(txAllocations, 0) << "tarveltx: " << txCount.Describe();
    EXPECT_EQ(rxAllocations, 0) << "tarvelrx: " << rxCount.Describe();
    std::printf("%zu bytes through both programs; allocations: tarveltx %ld, tarvelrx %ld "
                "(%ld and %ld before)\n",
                got.size(), txAllocations, rxAllocations, txCount.total() - txAllocations,
                rxCount.total() - rxAllocations);
}

// ---- Devices and clients that go away and come back ----

// The virtual raw MIDI driver, unloaded and loaded again as a USB keyboard is unplugged and
// plugged in: its module file, as the VM's init loaded it.
std::string VirtualRawMidiModule() {
    std::ifstream modules("/modules.list");
    for (std::string line; std::getline(modules, line);)
        if (line.find("snd-virmidi") != std::string::npos)
            return line;
    return "";
}

// Unbinds the driver's card devices from it, which takes their sequencer clients (and every
// subscription to them) away; false when there were none.
bool UnplugVirtualRawMidi() {
    const std::filesystem::path driver = "/sys/bus/platform/drivers/snd_virmidi";
    std::vector<std::string> cards;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(driver, error))
        if (entry.path().filename().string().rfind("snd_virmidi.", 0) == 0)
            cards.push_back(entry.path().filename().string());
    for (const std::string& card : cards) {
        std::ofstream unbind(driver / "unbind");
        unbind << card << std::flush;
        if (!unbind)
            return false;
    }
    return !cards.empty();
}

// Plays markers on one device until the other hears one, at most `limit`; how long it took.
std::chrono::steady_clock::duration PlayUntilHeard(RawMidiDevice& played, RawMidiDevice& heard,
                                                   std::chrono::steady_clock::duration limit) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; std::chrono::steady_clock::now() - start < limit; ++n) {
        if (!played.Write(Marker(n % 128)))
            break;
        if (!heard.Read(1, 20ms).empty())
            return std::chrono::steady_clock::now() - start;
    }
    return limit;
}

// tarveltx takes MIDI from the first virtual raw MIDI device and tarvelrx plays to the second,
// both chosen in the menus; then the driver is removed and loaded again. Both programs
// subscribe the devices again, found by their names, and MIDI flows once more.
TEST(AlsaReplug, KernelDeviceRemovedAndLoadedAgain) {
    std::vector<VirtualRawMidi> devices = FindVirtualRawMidi();
    const std::string module = VirtualRawMidiModule();
    if (devices.size() < 2 || module.empty())
        GTEST_SKIP() << "no ALSA sequencer with the snd-virmidi module of the VM suite";
    TestNetwork net("tvt0", "en0");
    ASSERT_TRUE(net.ready()) << net.error();
    const std::string keyboard = devices[0].name, synth = devices[1].name;
    std::string why;
    auto receiver = StartAndChoose(InNamespace(net.b(), {TARVELRX_PATH, "-i", "en0"}),
                                   menu_prompt, menu_closed, synth, &why);
    ASSERT_TRUE(receiver) << "tarvelrx: " << why;
    auto transmitter = StartAndChoose(InNamespace(net.a(), {TARVELTX_PATH, "-i", "tvt0"}),
                                      transmit_prompt, transmit_menu_closed, keyboard, &why);
    ASSERT_TRUE(transmitter) << "tarveltx: " << why;
    {
        RawMidiDevice played(devices[0].node, O_WRONLY), heard(devices[1].node, O_RDONLY);
        ASSERT_LT(PlayUntilHeard(played, heard, 10s), 10s) << "nothing came through at first";
    }

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A subscription to a device's port pins the driver's module, so the devices are
        // unplugged first (unbound from their driver, as a USB keyboard's are when pulled
        // out); then the module is removed and loaded again.
        ASSERT_TRUE(UnplugVirtualRawMidi());
        const ProgramResult removed = RunProgram({"rmmod", "snd_virmidi"}, "", 10s);
        ASSERT_TRUE(removed.exited && removed.status == 0) << removed.err;
        ASSERT_TRUE(FindVirtualRawMidi().empty()) << "the devices are still there";
        const ProgramResult loaded = RunProgram({"insmod", module}, "", 10s);
        ASSERT_TRUE(loaded.exited && loaded.status == 0) << loaded.err;
        const auto back = std::chrono::steady_clock::now();
        while (FindVirtualRawMidi().size() < 2 || access(devices[1].node.c_str(), F_OK) != 0 ||
               access(devices[0].node.c_str(), F_OK) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now() - back, 10s) << "the devices did not return";
            std::this_thread::sleep_for(10ms);
        }
        devices = FindVirtualRawMidi();
        EXPECT_EQ(devices[0].name, keyboard);
        EXPECT_EQ(devices[1].name, synth);
        RawMidiDevice played(devices[0].node, O_WRONLY), heard(devices[1].node, O_RDONLY);
        ASSERT_TRUE(played.ready() && heard.ready());
        const auto took = PlayUntilHeard(played, heard, 10s);
        EXPECT_LT(took, 2s) << "MIDI came back only after "
                            << std::chrono::duration<double>(took).count() << " s";
        std::printf("round %d: first message through %.0f ms after the driver was loaded again\n",
                    round,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              back)
                        .count());
    }
    EXPECT_EQ(transmitter->out, "");
    receiver->Signal(SIGINT);
    ASSERT_TRUE(receiver->WaitForExit(10s));
    EXPECT_EQ(receiver->exitStatus, 0);
}

// An application's sequencer client (here this test's own, through the MIDI layer) that the
// programs were connected to closes and opens again under the same name: it comes back with
// another client number, and both programs connect to it again.
TEST(AlsaReplug, ApplicationClientClosedAndOpenedAgain) {
    if (FindVirtualRawMidi().empty())
        GTEST_SKIP() << "no ALSA sequencer (the VM suite has one)";
    TestNetwork net("tvt0", "en0");
    ASSERT_TRUE(net.ready()) << net.error();

    struct Studio {
        MIDIClientRef client = 0;
        MIDIEndpointRef keys = 0, sound = 0;
        std::mutex mutex;
        std::vector<Bytes> heard;
    } studio;
    const auto open = [&studio] {
        ASSERT_EQ(MIDIClientCreate("Studio", nullptr, nullptr, &studio.client), 0);
        ASSERT_EQ(MIDISourceCreate(studio.client, "keys", &studio.keys), 0);
        ASSERT_EQ(MIDIDestinationCreate(
                      studio.client, "sound",
                      [](const MIDIPacketList* list, void* context, void*) {
                          auto& s = *static_cast<Studio*>(context);
                          std::lock_guard<std::mutex> lock(s.mutex);
                          const MIDIPacket* packet = &list->packet[0];
                          for (std::uint32_t i = 0; i < list->numPackets; ++i) {
                              s.heard.emplace_back(MIDIPacketBytes(packet),
                                                   MIDIPacketBytes(packet) + packet->length);
                              packet = MIDIPacketNext(packet);
                          }
                      },
                      &studio, &studio.sound),
                  0);
    };
    // Plays numbered controllers on keys every 20 ms until sound hears one; how long it took.
    unsigned next = 0;
    const auto playUntilHeard = [&](std::chrono::steady_clock::duration limit) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < limit) {
            const PacketListOf list = BuildPacketList({Marker(static_cast<int>(next++ % 128))},
                                                      AudioGetCurrentHostTime());
            MIDIReceived(studio.keys, list.list());
            std::this_thread::sleep_for(20ms);
            std::lock_guard<std::mutex> lock(studio.mutex);
            if (!studio.heard.empty())
                return std::chrono::steady_clock::now() - start;
        }
        return limit;
    };
    open();
    std::string why;
    auto receiver = StartAndChoose(InNamespace(net.b(), {TARVELRX_PATH, "-i", "en0"}), menu_prompt,
                                   menu_closed, "Studio:sound", &why);
    ASSERT_TRUE(receiver) << "tarvelrx: " << why;
    auto transmitter = StartAndChoose(InNamespace(net.a(), {TARVELTX_PATH, "-i", "tvt0"}),
                                      transmit_prompt, transmit_menu_closed, "Studio:keys", &why);
    ASSERT_TRUE(transmitter) << "tarveltx: " << why;
    ASSERT_LT(playUntilHeard(10s), 10s) << "nothing came through at first";

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(MIDIClientDispose(studio.client), 0);
        std::this_thread::sleep_for(200ms);
        studio.heard.clear();
        open();
        const auto took = playUntilHeard(5s);
        EXPECT_LT(took, 1s) << "MIDI came back only after "
                            << std::chrono::duration<double>(took).count() << " s";
        std::printf("round %d: first message through %.0f ms after the client came back\n",
                    round, std::chrono::duration<double, std::milli>(took).count());
        std::lock_guard<std::mutex> lock(studio.mutex);
        for (const Bytes& m : studio.heard)
            EXPECT_TRUE(m.size() == 3 && m[0] == Marker(0)[0]) << "not whole";
    }
    MIDIClientDispose(studio.client);
    receiver->Signal(SIGINT);
    ASSERT_TRUE(receiver->WaitForExit(10s));
    EXPECT_EQ(receiver->exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Patches, AlsaPrograms,
    ::testing::Values(Patch{"device_ports_chosen_in_the_menus", "", false},
                      Patch{"own_virtual_endpoints_patched_with_aconnect", "80:00:00:01", true}),
    [](const ::testing::TestParamInfo<Patch>& info) { return info.param.name; });

} // namespace
