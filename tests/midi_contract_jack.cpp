// The contract suite's fixture over JACK: a server of the run's own with the dummy driver, and
// helper JACK clients as the other applications. Then what only JACK does: where in the cycle
// a packet plays, the read callback on the real-time process thread, the port's ring, and the
// names JACK gives.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.h"
#include "midi_contract.h"
#include "run_program.h"

using namespace std::chrono_literals;

namespace {

// Synchronous (-S -t 500): this machine's frequent xruns then cost time, not MIDI, and the
// content of every case can be judged.
JackServer server;
bool started = false;
std::string failure;

bool Start(std::string* why) {
    if (!started && failure.empty()) {
        server.synchronous = true;
        if (!JackdInstalled())
            failure = "jackd is not installed (scripts/install-deps test installs it)";
        else
            started = StartJackServer(server, &failure);
    }
    *why = failure;
    return started;
}

void Stop() {
    StopJackServer(server);
    started = false;
}

HelperClient& Helper(const ForeignApp& app) {
    return *static_cast<HelperClient*>(app.system);
}

bool Open(ForeignApp& app, const AppOptions&, std::string* why) {
    auto* helper = new HelperClient;
    if (!StartHelper(*helper, app.name.c_str(), why)) {
        delete helper;
        return false;
    }
    app.system = helper;
    return true;
}

void Close(ForeignApp& app) {
    if (!app.system)
        return;
    StopHelper(Helper(app));
    delete &Helper(app);
    app.system = nullptr;
}

std::string OutName(const ForeignApp& app) {
    return HelperOutName(Helper(app));
}

std::string InName(const ForeignApp& app) {
    return HelperInName(Helper(app));
}

bool Connect(ForeignApp& app, const std::string& from, const std::string& to) {
    return HelperConnect(Helper(app), from, to);
}

// All in the next cycle, in order.
bool Play(ForeignApp& app, const std::vector<Bytes>& messages) {
    std::vector<HelperOutgoing> outgoing;
    for (const Bytes& m : messages)
        outgoing.push_back({0, m});
    return HelperSend(Helper(app), outgoing);
}

std::vector<Bytes> Heard(ForeignApp& app, std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<Bytes> messages;
    for (const HelperEvent& e : HelperWaitFor(Helper(app), count, timeout))
        messages.push_back(e.bytes);
    return messages;
}

void Flood(ForeignApp& app, bool on) {
    HelperFlood(Helper(app), on ? 16 : 0);
}

// Over how many cycles what it heard was spread.
std::string Note(ForeignApp& app) {
    std::size_t cycles = 0;
    jack_nframes_t last = 0;
    for (const HelperEvent& e : Helper(app).got) {
        const jack_nframes_t cycle = e.frame / jack_test_period;
        cycles += cycles == 0 || cycle != last;
        last = cycle;
    }
    return "it heard them in " + std::to_string(cycles) + " cycles";
}

} // namespace

const MidiBackend jack_backend = {
    .name = "jack",
    .start = Start,
    .stop = Stop,
    .open = Open,
    .close = Close,
    .outName = OutName,
    .inName = InName,
    .connect = Connect,
    .play = Play,
    .heard = Heard,
    .flood = Flood,
    .note = Note,
    // An event is stamped with its place in the cycle that brought it, which began up to a
    // period before the helper was asked to play it; a second period for the clock's filter.
    .stampLeadNs = 2'000'000'000ull * jack_test_period / jack_test_rate,
    .burstMessages = 4000,
    .burstSysexEvery = 100,
};

// ---- what only JACK does ------------------------------------------------------------------

namespace {

constexpr MIDITimeStamp period_ns = 1'000'000'000ull * jack_test_period / jack_test_rate;

class JackOnly : public MidiLayer {};

// A server of its own for a case that judges timing, not synchronous: there a client late
// for its cycle is an xrun the log shows, and a case whose timing a pause spoiled can tell.
// The process is pointed back at the run's server afterwards.
struct TimingServer {
    JackServer jack;
    std::string why;
    bool ready = StartJackServer(jack, &why);
    ~TimingServer() {
        StopJackServer(jack);
        setenv("JACK_DEFAULT_SERVER", server.name.c_str(), 1);
    }
};

// Packets stamped apart come out the same distance apart, each one period after its stamp.
TEST_P(JackOnly, SourcePlaysEachPacketOnePeriodAfterItsTimeStamp) {
    TimingServer timing;
    ASSERT_TRUE(timing.ready) << timing.why;
    MIDIClientRef client = 0;
    ASSERT_EQ(MIDIClientCreate("Tarvel", nullptr, nullptr, &client), 0);
    HelperClient helper;
    std::string why;
    ASSERT_TRUE(StartHelper(helper, "listener", &why)) << why;
    // Both gone before the server, whatever the outcome.
    struct Leave {
        MIDIClientRef client;
        HelperClient& helper;
        ~Leave() {
            MIDIClientDispose(client);
            StopHelper(helper);
        }
    } leave{client, helper};
    MIDIEndpointRef source = 0;
    ASSERT_EQ(MIDISourceCreate(client, "RX", &source), 0);
    ASSERT_TRUE(HelperConnect(helper, NameOf(source), HelperInName(helper)));
    std::this_thread::sleep_for(20ms); // the connection reaches the process graph

    // The helper records JACK frame times; map them to host time through JACK's clock.
    const MIDITimeStamp start = AudioGetCurrentHostTime() + 20'000'000;
    constexpr int count = 12;
    constexpr MIDITimeStamp gap_ns = 1'100'000; // not a whole number of frames or periods
    std::vector<Bytes> packets;
    for (int i = 0; i < count; ++i)
        packets.push_back({0xb0, 0x07, static_cast<std::uint8_t>(i)});
    PacketListOf list = BuildPacketList(packets, 0);
    MIDIPacket* packet = &list.list()->packet[0];
    for (int i = 0; i < count; ++i, packet = const_cast<MIDIPacket*>(MIDIPacketNext(packet)))
        packet->timeStamp = start + i * gap_ns;
    const int xrunsBefore = XrunsLogged(timing.jack);
    ASSERT_EQ(MIDIReceived(source, list.list()), 0);
    const auto& got = HelperWaitFor(helper, count, 5s);
    if (XrunsLogged(timing.jack) != xrunsBefore)
        GTEST_SKIP() << "JACK xruns while the packets played: their timing cannot be judged";
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count));

    // Spacing in frames: the cycles are placed on a steady line at the nominal rate.
    const double nsPerFrame = 1e9 / jack_test_rate;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(got[i].bytes[2], i);
        EXPECT_NEAR(static_cast<double>(got[i].frame - got[0].frame) * nsPerFrame,
                    static_cast<double>(i * gap_ns), 1.5 * nsPerFrame)
            << "message " << i;
    }
    // The latency itself is not judged here: JACK maps frames to its clock through its own
    // filter, which strays by tens of milliseconds on a machine that pauses. The placement one
    // period after the stamp is midi_jack_cycle_clock_test's, and jack_stall_test compares the
    // latency with a direct connection's.
}

// Events of one cycle are stamped at their offsets in it, and handed over on JACK's process
// thread, real-time where the server is.
TEST_P(JackOnly, ReadCallbackRunsOnTheProcessThreadWithStampsAtTheEventsOffsets) {
    const MIDIClientRef client = NewClient("Tarvel");
    Recorder recorder;
    MIDIEndpointRef dest = 0;
    ASSERT_EQ(MIDIDestinationCreate(client, "TX", Record, &recorder, &dest), 0);
    ForeignApp* app = OpenApp("keyboard");
    ASSERT_TRUE(app);
    HelperClient& helper = Helper(*app);
    ASSERT_TRUE(HelperConnect(helper, HelperOutName(helper), NameOf(dest)));

    struct Policy {
        std::atomic<int> value{-1};
    } policy;
    ASSERT_TRUE(HelperSend(helper, {{0, {0x90, 0x3c, 0x64}}, {48, {0x80, 0x3c, 0x00}}}));
    const auto got = WaitForPackets(recorder, 2);
    ASSERT_EQ(got.size(), 2u);
    // Offsets 0 and 48 of one cycle: 48 frames apart (1 ms), give or take the clock filter.
    EXPECT_NEAR(static_cast<double>(got[1].time - got[0].time) / 1000.0, 1000.0, 30.0);

    // The policy of the thread that calls the read callbacks, asked from a read callback.
    MIDIEndpointRef probe = 0;
    ASSERT_EQ(MIDIDestinationCreate(
                  client, "probe",
                  [](const MIDIPacketList*, void* refCon, void*) {
                      int p = 0;
                      sched_param param;
                      pthread_getschedparam(pthread_self(), &p, &param);
                      static_cast<Policy*>(refCon)->value.store(p);
                  },
                  &policy, &probe),
              0);
    ASSERT_TRUE(HelperConnect(helper, HelperOutName(helper), NameOf(probe)));
    ASSERT_TRUE(HelperSend(helper, {{0, {0xf8}}}));
    ASSERT_TRUE(WaitUntil([&] { return policy.value.load() != -1; }, 5s));
    if (server.realtime) {
        EXPECT_EQ(policy.value.load(), SCHED_FIFO) << "JACK's real-time process thread";
    }
}

// A full ring drops the packet, counts it and says so; what follows a drop never joins bytes
// from before it.
TEST_P(JackOnly, FullRingDropsCountsAndNeverJoinsAcrossTheGap) {
    const MIDIDropCounts before = DropCounts();
    const MIDIClientRef client = NewClient("Tarvel");
    MIDIEndpointRef source = 0;
    ASSERT_EQ(MIDISourceCreate(client, "RX", &source), 0);
    ForeignApp* app = OpenApp("listener");
    ASSERT_TRUE(app);
    ASSERT_TRUE(backend().connect(*app, NameOf(source), backend().inName(*app)));

    // Running-status note-ons, stamped ahead so that they wait in the ring until it is full.
    const MIDITimeStamp start = AudioGetCurrentHostTime() + 300'000'000;
    ASSERT_EQ(MIDIReceived(source, BuildPacketList({{0x90, 0x3c, 0x64}}, start).list()), 0);
    std::size_t queued = 1;
    OSStatus status = 0;
    for (int i = 1; i < 100000 && status == 0; ++i) {
        status = MIDIReceived(source, BuildPacketList({{0x3e, 0x64}}, start + i * 40'000u).list());
        if (status == 0)
            ++queued;
    }
    ASSERT_EQ(status, midi_queue_full);
    // Also dropped: a new status byte. Had it arrived, the next data bytes would be a note-off.
    EXPECT_EQ(MIDIReceived(source, BuildPacketList({{0x80}}, start).list()), midi_queue_full);
    EXPECT_EQ(DropsSince(before).queue, 2u);

    const std::vector<Bytes> got = backend().heard(*app, queued, 10s);
    ASSERT_EQ(got.size(), queued);
    EXPECT_EQ(got[1], (Bytes{0x90, 0x3e, 0x64}));
    ASSERT_EQ(MIDIReceived(source, BuildPacketList({{0x3c, 0x00, 0xb0, 0x07, 0x10}},
                                                   AudioGetCurrentHostTime())
                                       .list()),
              0);
    const std::vector<Bytes> all = backend().heard(*app, queued + 1, 5s);
    ASSERT_EQ(all.size(), queued + 1);
    EXPECT_EQ(all.back(), (Bytes{0xb0, 0x07, 0x10}))
        << "3c 00 must not become a note-on under the running status from before the drop";
    const MIDIDropCounts drops = DropsSince(before);
    EXPECT_EQ(drops.jackBuffer + drops.alsaPool + drops.input, 0u) << Describe(drops);
    std::printf("full ring: %zu packets queued, then %s\n", queued, Describe(drops).c_str());
}

// The public calls, in another process: JACK gives a second client of a taken name a unique
// variant of it.
TEST_P(JackOnly, TwoProcessesBothOpenTarvel) {
    const MIDIClientRef client = NewClient("Tarvel");
    EXPECT_EQ(NameOf(client), "Tarvel");
    const ProgramResult other = RunProgram({MIDI_CLIENT_HELPER_PATH, server.name, "Tarvel"});
    EXPECT_TRUE(other.exited);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, "Tarvel-01\n") << "JACK's unique variant of the taken name";
}

// Where there is no sequencer, JACK is the only MIDI system: without a server the first
// client fails with status 1 and one line, and libjack's and libasound's own say nothing.
TEST_P(JackOnly, NoMidiSystemFailsWithStatusOneAndOneLine) {
    const std::string nowhere = "tarvel-test-no-server-" + std::to_string(getpid());
    const ProgramResult r = RunProgram({MIDI_CLIENT_HELPER_PATH, nowhere, "Tarvel"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, midi_no_system);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "No MIDI system reachable: the ALSA sequencer (/dev/snd/seq) cannot be opened and "
              "no JACK server \"" +
                  nowhere + "\" is running\n");
}

INSTANTIATE_TEST_SUITE_P(Here, JackOnly, ::testing::ValuesIn(BackendsHere("jack")), BackendName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(JackOnly);

} // namespace
