// The MIDI services over a real JACK server (dummy driver): virtual endpoints, ports, endpoint
// lists, timing, full queues, dispose under load, and what the data paths allocate.
#include "midi/jack/jack.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "jack_server.h"
#include "midi/alsa/alsa.h"
#include "run_program.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// One JACK period in nanoseconds, with the multiplication done first in 64-bit unsigned arithmetic
// so that nothing is lost before the division. For example, 64 frames at 48000 Hz gives 64e9 /
// 48000 = 1,333,333 ns, truncated.
constexpr MIDITimeStamp period_ns = 1'000'000'000ull * jack_test_period / jack_test_rate;
// The client name and the endpoint name are both set to this string in several tests, so the full
// JACK port name becomes this string, a colon, and this string again (see the name check in the
// first test).
const std::string tx_name = "Tarvel Virtual Device: TX - 80:00:00:00";
const std::string rx_name = "Tarvel Virtual Device: RX - 80:00:00:00";

// Everything the read callback was given, packet by packet.
struct Received {
    Bytes bytes;
    // The packet's own time stamp, copied byte-wise out of the packet by RecordList.
    MIDITimeStamp time;
    // The thread that ran the callback. Tests compare it with the test thread and with the first
    // packet's thread.
    pthread_t thread;
    // The scheduling policy of that thread. It is checked against SCHED_FIFO only when the server
    // runs real-time.
    int policy;
    void* readProcRefCon;
    // For a virtual destination this is null. For an input port it is the pointer that was passed
    // when the source was connected.
    void* srcConnRefCon;
};

// Shared between the read callback on JACK's process thread and the waiting test thread. The mutex
// guards got. lists counts whole packet lists, not packets.
struct Recorder {
    std::mutex mutex;
    std::vector<Received> got;
    std::atomic<std::size_t> lists{0};
};

// Read callback for tests that record. The readProcRefCon registered with it is cast to a
// Recorder.
void RecordList(const MIDIPacketList* list, void* readProcRefCon, void* srcConnRefCon) {
    auto& recorder = *static_cast<Recorder*>(readProcRefCon);
    int policy = 0;
    sched_param param;
    // The policy is read before the lock is taken, so the value reflects the process thread
    // itself.
    pthread_getschedparam(pthread_self(), &policy, &param);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    const MIDIPacket* packet = &list->packet[0];
    // Packets have variable length, so each one is reached from the previous one through
    // MIDIPacketNext rather than by indexing.
    for (std::uint32_t i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        MIDITimeStamp time;
        // The stamp is read from the packet's leading bytes with memcpy instead of through a typed
        // member access.
        std::memcpy(&time, packet, sizeof time);
        // The bytes are copied out, so nothing recorded refers to the list after the callback
        // returns.
        recorder.got.push_back(
            {Bytes(MIDIPacketBytes(packet), MIDIPacketBytes(packet) + packet->length), time,
             pthread_self(), policy, readProcRefCon, srcConnRefCon});
    }
    recorder.lists.fetch_add(1, std::memory_order_release);
}

// Polls every millisecond and returns a copy of everything recorded. It returns either once at
// least count packets are there or once the deadline has passed, in which case callers see fewer
// and check the size themselves.
std::vector<Received> WaitForPackets(Recorder& recorder, std::size_t count,
                                     std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            // The deadline is checked under the lock, so one last snapshot is always returned,
            // even on timeout.
            if (recorder.got.size() >= count || std::chrono::steady_clock::now() >= deadline)
                return recorder.got;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// A packet list built from (time stamp, bytes) pairs.
struct ListBuilder {
    // Fixed storage of 65536 bytes for the list being built.
    MIDIPacketListStorage<65536> storage;
    // The list is initialised when the builder is made, so Add can be called at once. packet
    // always points at the last packet added.
    MIDIPacket* packet = MIDIPacketListInit(storage.list());
    ListBuilder& Add(MIDITimeStamp time, const Bytes& bytes) {
        // MIDIPacketListAdd either appends a new packet or extends the current one, and it returns
        // null when the storage is full.
        packet = MIDIPacketListAdd(storage.list(), storage.size, packet, time, bytes.size(),
                                   bytes.data());
        // EXPECT, not ASSERT, because this function returns a reference and gtest's ASSERT needs a
        // void function.
        EXPECT_NE(packet, nullptr);
        return *this;
    }
    const MIDIPacketList* list() const { return storage.list(); }
};

// Keeps only each event's bytes, so expectations compare messages and ignore the helper's frame
// times.
std::vector<Bytes> BytesOf(const std::vector<HelperEvent>& events) {
    std::vector<Bytes> all;
    for (const HelperEvent& e : events)
        all.push_back(e.bytes);
    return all;
}

// If the name lookup fails, the failure is recorded and an empty string is returned.
std::string NameOf(MIDIObjectRef ref) {
    std::string name;
    EXPECT_EQ(midi_jack::ObjectGetName(ref, &name), 0);
    return name;
}

// Takes a count function and an indexed getter, so the same code lists either sources or
// destinations.
std::vector<std::string> Names(ItemCount (*count)(), MIDIEndpointRef (*at)(ItemCount)) {
    std::vector<std::string> names;
    const ItemCount n = count();
    for (ItemCount i = 0; i < n; ++i)
        names.push_back(NameOf(at(i)));
    return names;
}

// Returns 0 when no endpoint has that name, which is the same value out-of-range indexes give.
// Callers therefore assert that the result is non-zero.
MIDIEndpointRef FindEndpoint(ItemCount (*count)(), MIDIEndpointRef (*at)(ItemCount),
                             const std::string& name) {
    const ItemCount n = count();
    for (ItemCount i = 0; i < n; ++i)
        if (NameOf(at(i)) == name)
            return at(i);
    return 0;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// One JACK server for the whole suite; each test gets a helper client and disposes of what it
// made.
class MidiJack : public ::testing::Test {
  protected:
    // Starts a single server for every test in the suite. why keeps the reason when the server
    // could not be started or jackd is absent.
    static void SetUpTestSuite() {
        if (JackdInstalled())
            started = StartJackServer(server, &why);
        else
            why = "jackd is not installed";
    }
    static void TearDownTestSuite() { StopJackServer(server); }

    void SetUp() override {
        // A missing jackd skips the test. A jackd that is installed but failed to start fails the
        // test instead.
        if (!JackdInstalled())
            GTEST_SKIP() << "no JACK server to test against: " << why;
        ASSERT_TRUE(started) << why;
        std::string reason;
        // Each test gets a fresh helper client, stopped again in TearDown.
        ASSERT_TRUE(StartHelper(helper, "tarvel-helper", &reason)) << reason;
    }

    // Clients are disposed before the helper is stopped. Dispose status is ignored, because a test
    // may already have disposed of some of them.
    void TearDown() override {
        for (MIDIClientRef client : clients)
            midi_jack::ClientDispose(client);
        StopHelper(helper);
    }

    // Records every client it creates, so TearDown disposes of it. EXPECT rather than ASSERT
    // because the function returns a value.
    MIDIClientRef NewClient(const std::string& name) {
        MIDIClientRef client = 0;
        EXPECT_EQ(midi_jack::ClientCreate(name.c_str(), &client), 0);
        EXPECT_NE(client, 0u);
        clients.push_back(client);
        return client;
    }

    // Static members shared by all tests. They are defined just below the class.
    static JackServer server;
    static bool started;
    static std::string why;
    HelperClient helper;
    std::vector<MIDIClientRef> clients;
};

JackServer MidiJack::server;
bool MidiJack::started = false;
std::string MidiJack::why;

TEST_F(MidiJack, VirtualDestinationReceivesOnTheProcessThreadWithHostTimes) {
    // The client name equals the endpoint name, which produces the doubled JACK name checked
    // below.
    const MIDIClientRef client = NewClient(tx_name);
    EXPECT_EQ(NameOf(client), tx_name);
    Recorder recorder;
    MIDIEndpointRef dest = 0;
    ASSERT_EQ(midi_jack::DestinationCreate(client, tx_name.c_str(), RecordList, &recorder, &dest),
              0);
    // Colons inside the client and port names are kept: JACK takes them as they are.
    const std::string name = NameOf(dest);
    ASSERT_EQ(name, tx_name + ":" + tx_name);
    ASSERT_TRUE(HelperConnect(helper, HelperOutName(helper), name));

    // A system-exclusive message of 8192 bytes: 0xf0, then 0x11 filler, then 0xf7.
    Bytes sysex(8192, 0x11);
    sysex.front() = 0xf0;
    sysex.back() = 0xf7;
    const MIDITimeStamp before = AudioGetCurrentHostTime();
    // Pairs of frame offset and bytes: a note-on at offset 0 and a note-off at offset 48 of the
    // same cycle.
    ASSERT_TRUE(HelperSend(helper, {{0, {0x90, 0x3c, 0x64}}, {48, {0x80, 0x3c, 0x00}}}));
    // The first pair must arrive before the second batch is sent, so each batch's offsets belong
    // to its own cycle.
    ASSERT_EQ(WaitForPackets(recorder, 2).size(), 2u);
    ASSERT_TRUE(HelperSend(helper, {{0, sysex}, {10, {0xf8}}}));
    const std::vector<Received> got = WaitForPackets(recorder, 4);
    const MIDITimeStamp after = AudioGetCurrentHostTime();

    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].bytes, (Bytes{0x90, 0x3c, 0x64}));
    EXPECT_EQ(got[1].bytes, (Bytes{0x80, 0x3c, 0x00}));
    EXPECT_EQ(got[2].bytes, sysex);
    EXPECT_EQ(got[3].bytes, (Bytes{0xf8}));
    for (const Received& r : got) {
        EXPECT_FALSE(pthread_equal(r.thread, pthread_self())) << "not on the caller's thread";
        EXPECT_TRUE(pthread_equal(r.thread, got[0].thread)) << "always the same thread";
        if (server.realtime) {
            EXPECT_EQ(r.policy, SCHED_FIFO) << "JACK's real-time process thread";
        }
        EXPECT_EQ(r.readProcRefCon, &recorder);
        EXPECT_EQ(r.srcConnRefCon, nullptr);
        // The stamp is the start of the cycle plus the event's offset: no earlier than one
        // period before the helper was asked, and no later than the end of that cycle.
        EXPECT_GE(r.time + 2 * period_ns, before);
        EXPECT_LE(r.time, after + period_ns);
    }
    // Offsets 0 and 48 of one cycle: 48 frames apart (1 ms), give or take the clock filter.
    const double apartUs = static_cast<double>(got[1].time - got[0].time) / 1000.0;
    // The second check works the same way: offsets 0 and 10 give 10 frames, which at 48 kHz is 10
    // × 20.83 µs = 208.3 µs.
    EXPECT_NEAR(apartUs, 1000.0, 30.0);
    EXPECT_NEAR(static_cast<double>(got[3].time - got[2].time) / 1000.0, 208.3, 30.0);
}

TEST_F(MidiJack, VirtualSourceDeliversWholeMessagesToAConnectedHelper) {
    MIDIDropCounts dropsBefore;
    // The drop counters are global, so only the change across this test is compared.
    MIDIGetDropCounts(&dropsBefore);
    const MIDIClientRef client = NewClient(rx_name);
    MIDIEndpointRef source = 0;
    ASSERT_EQ(midi_jack::SourceCreate(client, rx_name.c_str(), &source), 0);
    ASSERT_TRUE(HelperConnect(helper, NameOf(source), HelperInName(helper)));

    const MIDITimeStamp now = AudioGetCurrentHostTime();
    ListBuilder list;
    // The four packets must come out as six whole messages: two note-ons spelled out from running
    // status, the clock byte taken out of the middle of the system-exclusive message, and that
    // message joined from three packets.
    list.Add(now, {0x90, 0x3c, 0x64, 0x3e, 0x64}) // running status
        .Add(now, {0xf0, 0x7d, 0x01})             // system exclusive over three packets,
        .Add(now, {0x02, 0xf8, 0x03})             // with a clock inside
        .Add(now, {0x04, 0xf7, 0xc0, 0x05, 0xfe});
    ASSERT_EQ(midi_jack::Received(source, list.list()), 0);

    // Waits for exactly the six expected messages.
    const auto got = BytesOf(HelperWaitFor(helper, 6, 5s));
    const std::vector<Bytes> expected = {{0x90, 0x3c, 0x64},
                                         {0x90, 0x3e, 0x64},
                                         {0xf8},
                                         {0xf0, 0x7d, 0x01, 0x02, 0x03, 0x04, 0xf7},
                                         {0xc0, 0x05},
                                         {0xfe}};
    EXPECT_EQ(got, expected);
    MIDIDropCounts counts;
    MIDIGetDropCounts(&counts);
    // Neither the queue nor JACK's buffer dropped anything while these packets were delivered.
    EXPECT_EQ(counts.queue + counts.jackBuffer, dropsBefore.queue + dropsBefore.jackBuffer);
}

// Packets stamped apart come out the same distance apart, each one period after its stamp.
TEST_F(MidiJack, VirtualSourcePlaysEachPacketOnePeriodAfterItsTimeStamp) {
    const MIDIClientRef client = NewClient(rx_name);
    MIDIEndpointRef source = 0;
    ASSERT_EQ(midi_jack::SourceCreate(client, rx_name.c_str(), &source), 0);
    ASSERT_TRUE(HelperConnect(helper, NameOf(source), HelperInName(helper)));
    // Connecting returns before JACK's process graph uses the connection, so packets sent at once
    // could be lost.
    std::this_thread::sleep_for(20ms); // the connection reaches the process graph

    // The helper records JACK frame times; map them to host time through JACK's clock.
    const MIDITimeStamp start = AudioGetCurrentHostTime() + 20'000'000;
    constexpr int count = 12;
    constexpr MIDITimeStamp gap_ns = 1'100'000; // not a whole number of frames or periods
    ListBuilder list;
    for (int i = 0; i < count; ++i)
        list.Add(start + i * gap_ns, {0xb0, 0x07, static_cast<std::uint8_t>(i)});
    const int xrunsBefore = XrunsLogged(server);
    ASSERT_EQ(midi_jack::Received(source, list.list()), 0);
    const auto& got = HelperWaitFor(helper, count, 5s);
    // An xrun moves the cycle timeline, so the spacing is not judged across one.
    if (XrunsLogged(server) != xrunsBefore)
        GTEST_SKIP() << "JACK xruns while the packets played: their timing cannot be judged";
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count));

    // Spacing in frames: the cycles are placed on a steady line at the nominal rate.
    const double nsPerFrame = 1e9 / jack_test_rate;
    for (int i = 0; i < count; ++i) {
        // The third byte is the packet's index, which shows that the messages kept their order.
        EXPECT_EQ(got[i].bytes[2], i);
        // The frame difference is turned into nanoseconds and must match the stamp gap within 1.5
        // frames. For example, at 48 kHz, i = 3 gives 3.3 ms, which is 158.4 frames.
        EXPECT_NEAR(static_cast<double>(got[i].frame - got[0].frame) * nsPerFrame,
                    static_cast<double>(i * gap_ns), 1.5 * nsPerFrame)
            << "message " << i;
    }
    // The latency itself is not judged here: JACK maps frames to its clock through its own
    // filter, which strays by tens of milliseconds on a machine that pauses. The placement one
    // period after the stamp is midi_jack_cycle_clock_test's, and jack_stall_test compares the
    // latency with a direct connection's.
}

TEST_F(MidiJack, ListsOtherClientsEndpointsByFullNameOnly) {
    HelperClient other;
    std::string reason;
    // A second helper whose client name contains a colon and a space. Its ports must still be
    // listed under their full names.
    ASSERT_TRUE(StartHelper(other, "Other: Device", &reason)) << reason;
    const MIDIClientRef client = NewClient("Tarvel");
    MIDIEndpointRef dest = 0, source = 0;
    MIDIPortRef in = 0, out = 0;
    ASSERT_EQ(midi_jack::DestinationCreate(client, tx_name.c_str(), RecordList, nullptr, &dest), 0);
    ASSERT_EQ(midi_jack::SourceCreate(client, rx_name.c_str(), &source), 0);
    ASSERT_EQ(midi_jack::InputPortCreate(client, "Input", RecordList, nullptr, &in), 0);
    ASSERT_EQ(midi_jack::OutputPortCreate(client, "Output port", &out), 0);
    // Port names are the client name, a colon, then the port name.
    EXPECT_EQ(NameOf(in), "Tarvel:Input");
    EXPECT_EQ(NameOf(out), "Tarvel:Output port");

    const auto sources = Names(midi_jack::NumberOfSources, midi_jack::Source);
    const auto destinations = Names(midi_jack::NumberOfDestinations, midi_jack::Destination);
    EXPECT_TRUE(Contains(sources, "tarvel-helper:out"));
    EXPECT_TRUE(Contains(sources, "Other: Device:out"));
    EXPECT_TRUE(Contains(destinations, "tarvel-helper:in"));
    EXPECT_TRUE(Contains(destinations, "Other: Device:in"));
    // rfind with position 0 tests for a prefix: none of the listed names may begin with the name
    // of this test's own client.
    for (const auto& list : {sources, destinations})
        for (const std::string& name : list)
            EXPECT_NE(name.rfind("Tarvel", 0), 0u) << "our own port listed: " << name;

    const ItemCount n = midi_jack::NumberOfSources();
    // An index equal to the count, or the largest 32-bit index, yields 0 rather than failing.
    EXPECT_EQ(midi_jack::Source(n), 0u);
    EXPECT_EQ(midi_jack::Source(0xffffffffu), 0u);
    EXPECT_EQ(midi_jack::Destination(midi_jack::NumberOfDestinations()), 0u);
    // An endpoint keeps its handle from one listing to the next.
    const MIDIEndpointRef helperOut =
        FindEndpoint(midi_jack::NumberOfSources, midi_jack::Source, "tarvel-helper:out");
    EXPECT_NE(helperOut, 0u);
    EXPECT_EQ(FindEndpoint(midi_jack::NumberOfSources, midi_jack::Source, "tarvel-helper:out"),
              helperOut);

    // Gone from JACK, gone from the next listing.
    StopHelper(other);
    EXPECT_FALSE(
        Contains(Names(midi_jack::NumberOfSources, midi_jack::Source), "Other: Device:out"));
}

TEST_F(MidiJack, ConnectSourceDeliversHelperMidiToAnInputPort) {
    const MIDIClientRef client = NewClient("Tarvel");
    Recorder recorder;
    MIDIPortRef in = 0;
    ASSERT_EQ(midi_jack::InputPortCreate(client, "Input", RecordList, &recorder, &in), 0);
    const MIDIEndpointRef source =
        FindEndpoint(midi_jack::NumberOfSources, midi_jack::Source, HelperOutName(helper));
    ASSERT_NE(source, 0u);
    int connection = 0;
    // The address of connection is passed as the connection's refCon. It comes back as
    // srcConnRefCon in the callback.
    ASSERT_EQ(midi_jack::PortConnectSource(in, source, &connection), 0);
    // Connecting the same source a second time still returns 0.
    EXPECT_EQ(midi_jack::PortConnectSource(in, source, &connection), 0) << "again: harmless";

    ASSERT_TRUE(HelperSend(helper, {{5, {0xb0, 0x07, 0x40}}, {6, {0xc0, 0x01}}}));
    const auto got = WaitForPackets(recorder, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, (Bytes{0xb0, 0x07, 0x40}));
    EXPECT_EQ(got[1].bytes, (Bytes{0xc0, 0x01}));
    EXPECT_EQ(got[0].srcConnRefCon, &connection);

    const MIDIEndpointRef aDestination =
        FindEndpoint(midi_jack::NumberOfDestinations, midi_jack::Destination, HelperInName(helper));
    // A destination, the null handle, and a client passed in place of a port are each refused.
    EXPECT_NE(midi_jack::PortConnectSource(in, aDestination, nullptr), 0);
    EXPECT_NE(midi_jack::PortConnectSource(in, 0, nullptr), 0);
    EXPECT_NE(midi_jack::PortConnectSource(client, source, nullptr), 0);
}

TEST_F(MidiJack, SendDeliversToTheChosenDestinationOnly) {
    HelperClient other;
    std::string reason;
    // A second helper, so that a message sent to one destination can be shown not to reach the
    // other.
    ASSERT_TRUE(StartHelper(other, "tarvel-other", &reason)) << reason;
    const MIDIClientRef client = NewClient("Tarvel");
    MIDIPortRef out = 0;
    ASSERT_EQ(midi_jack::OutputPortCreate(client, "Output port", &out), 0);
    const MIDIEndpointRef first =
        FindEndpoint(midi_jack::NumberOfDestinations, midi_jack::Destination, HelperInName(helper));
    const MIDIEndpointRef second =
        FindEndpoint(midi_jack::NumberOfDestinations, midi_jack::Destination, HelperInName(other));
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);

    ListBuilder one;
    one.Add(AudioGetCurrentHostTime(), {0x90, 0x3c, 0x64});
    ASSERT_EQ(midi_jack::Send(out, first, one.list()), 0);
    EXPECT_EQ(BytesOf(HelperWaitFor(helper, 1, 5s)), (std::vector<Bytes>{{0x90, 0x3c, 0x64}}));

    ListBuilder two;
    two.Add(AudioGetCurrentHostTime(), {0x80, 0x3c, 0x00});
    ASSERT_EQ(midi_jack::Send(out, second, two.list()), 0);
    EXPECT_EQ(BytesOf(HelperWaitFor(other, 1, 5s)), (std::vector<Bytes>{{0x80, 0x3c, 0x00}}));
    // Gives any stray copy time to arrive. The zero-timeout waits below then read what is there
    // without waiting.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(HelperWaitFor(helper, 2, 0ms).size(), 1u) << "the first destination got more";
    EXPECT_EQ(HelperWaitFor(other, 2, 0ms).size(), 1u);

    // A null destination and a null packet list are refused.
    EXPECT_NE(midi_jack::Send(out, 0, one.list()), 0);
    EXPECT_NE(midi_jack::Send(out, first, nullptr), 0);

    // A destination that went away after it was listed: refused, twice, and the port still
    // reaches a destination that is there.
    StopHelper(other);
    // The port's connection to the stopped helper's input still exists on this side, so the packet
    // is queued and 0 is returned.
    EXPECT_EQ(midi_jack::Send(out, second, one.list()), 0) << "already connected: queued";
    // first is kept under a new name: once its helper stops, its handle refers to a port that is
    // no longer there.
    const MIDIEndpointRef gone = first;
    StopHelper(helper);
    // The other helper comes back under the same name. Its input port is looked up again, as a new
    // endpoint.
    ASSERT_TRUE(StartHelper(other, "tarvel-other", &reason)) << reason;
    const int xrunsBefore = XrunsLogged(server);
    const MIDIEndpointRef back =
        FindEndpoint(midi_jack::NumberOfDestinations, midi_jack::Destination, HelperInName(other));
    // Sending to the vanished destination is refused with midi_refused, and the same happens on
    // the second try.
    EXPECT_EQ(midi_jack::Send(out, gone, one.list()), midi_refused);
    EXPECT_EQ(midi_jack::Send(out, gone, one.list()), midi_refused);
    ASSERT_EQ(midi_jack::Send(out, back, two.list()), 0);
    const std::vector<Bytes> got = BytesOf(HelperWaitFor(other, 1, 5s));
    ASSERT_FALSE(got.empty());
    // An xrun can make JACK hand our port's buffer on twice; nothing else may repeat it.
    for (const Bytes& message : got)
        EXPECT_EQ(message, (Bytes{0x80, 0x3c, 0x00}));
    // The exact count is checked only if no xrun was logged, since an xrun can repeat the buffer.
    if (XrunsLogged(server) == xrunsBefore) {
        EXPECT_EQ(got.size(), 1u);
    }
    StopHelper(other);
}

// A full ring drops the packet, counts it and says so; what follows a drop never joins bytes
// from before it.
TEST_F(MidiJack, FullQueueDropsCountsAndNeverJoinsAcrossTheGap) {
    MIDIDropCounts dropsBefore;
    MIDIGetDropCounts(&dropsBefore);
    const MIDIClientRef client = NewClient(rx_name);
    MIDIEndpointRef source = 0;
    ASSERT_EQ(midi_jack::SourceCreate(client, rx_name.c_str(), &source), 0);
    ASSERT_TRUE(HelperConnect(helper, NameOf(source), HelperInName(helper)));

    // Running-status note-ons, stamped ahead so that they wait in the ring until it is full.
    const MIDITimeStamp start = AudioGetCurrentHostTime() + 300'000'000;
    ListBuilder first;
    first.Add(start, {0x90, 0x3c, 0x64});
    ASSERT_EQ(midi_jack::Received(source, first.list()), 0);
    std::size_t queued = 1;
    OSStatus status = 0;
    // Keeps adding packets of running-status data bytes until a status other than 0 comes back.
    // queued counts only the packets that were accepted.
    for (int i = 1; i < 100000 && status == 0; ++i) {
        ListBuilder more;
        // Each packet is 40 µs after the previous one.
        more.Add(start + static_cast<MIDITimeStamp>(i) * 40'000, {0x3e, 0x64});
        status = midi_jack::Received(source, more.list());
        if (status == 0)
            ++queued;
    }
    ASSERT_EQ(status, midi_queue_full);
    // Also dropped: a new status byte. Had it arrived, the next data bytes would be a note-off.
    ListBuilder lost;
    lost.Add(start, {0x80});
    EXPECT_EQ(midi_jack::Received(source, lost.list()), midi_queue_full);
    MIDIDropCounts counts;
    MIDIGetDropCounts(&counts);
    // Exactly two drops: the loop's last packet, and the lone status byte.
    EXPECT_EQ(counts.queue - dropsBefore.queue, 2u);

    const auto& got = HelperWaitFor(helper, queued, 10s);
    ASSERT_EQ(got.size(), queued);
    // The second packet, queued as data bytes only, is delivered with its status byte spelled out.
    EXPECT_EQ(got[1].bytes, (Bytes{0x90, 0x3e, 0x64}));
    ListBuilder after;
    // Its leading data bytes have no status of their own after the drop, so only the control
    // change that follows is expected to come out.
    after.Add(AudioGetCurrentHostTime(), {0x3c, 0x00, 0xb0, 0x07, 0x10});
    ASSERT_EQ(midi_jack::Received(source, after.list()), 0);
    const auto& all = HelperWaitFor(helper, queued + 1, 5s);
    ASSERT_EQ(all.size(), queued + 1);
    EXPECT_EQ(all.back().bytes, (Bytes{0xb0, 0x07, 0x10}))
        << "3c 00 must not become a note-on under the running status from before the drop";
    MIDIGetDropCounts(&counts);
    EXPECT_EQ(counts.jackBuffer, dropsBefore.jackBuffer);
}

// Every field is atomic, because the process thread writes them while the test thread reads them.
struct Forwarder {
    std::atomic<MIDIEndpointRef> source{0};
    std::atomic<std::uint64_t> lists{0};
    std::atomic<std::uint64_t> failedForwards{0};
};

// The read callback hands everything straight on to a virtual source of the same client.
void Forward(const MIDIPacketList* list, void* refCon, void*) {
    auto& f = *static_cast<Forwarder*>(refCon);
    // The acquire load pairs with the release store that publishes the source before the
    // destination exists.
    if (midi_jack::Received(f.source.load(std::memory_order_acquire), list) != 0)
        f.failedForwards.fetch_add(1, std::memory_order_relaxed);
    // The counter is raised after forwarding, so once dispose has returned any later change shows
    // that a callback ran after it.
    f.lists.fetch_add(1, std::memory_order_release);
}

// Disposing of endpoints and clients while a helper floods them, a hundred times over, never
// crashes, and no read callback runs once dispose has returned.
TEST_F(MidiJack, DisposeWhileAHelperFloodsNeverCrashes) {
    HelperFlood(helper, 16);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        MIDIClientRef client = 0;
        ASSERT_EQ(midi_jack::ClientCreate("Tarvel flood", &client), 0);
        Forwarder forwarder;
        MIDIEndpointRef dest = 0, source = 0;
        ASSERT_EQ(midi_jack::SourceCreate(client, "flood out", &source), 0);
        // The source is stored before the destination is made, so the callback can never load the
        // initial 0.
        forwarder.source.store(source, std::memory_order_release);
        ASSERT_EQ(midi_jack::DestinationCreate(client, "flood in", Forward, &forwarder, &dest), 0);
        ASSERT_TRUE(HelperConnect(helper, HelperOutName(helper), NameOf(dest)));
        ASSERT_TRUE(HelperConnect(helper, NameOf(source), HelperInName(helper)));
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        // Waits, polling every 100 µs for up to 2 s, until at least three lists have been
        // forwarded, so that dispose meets traffic that is really flowing.
        while (forwarder.lists.load(std::memory_order_acquire) < 3 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100us);
        ASSERT_GE(forwarder.lists.load(), 3u) << "the flood did not arrive";

        // Even rounds dispose of both endpoints before the client. Odd rounds leave the endpoints
        // to ClientDispose.
        if (round % 2 == 0) {
            // Endpoints one by one, the source first while the callback still feeds it.
            ASSERT_EQ(midi_jack::EndpointDispose(source), 0);
            ASSERT_EQ(midi_jack::EndpointDispose(dest), 0);
            const std::uint64_t seen = forwarder.lists.load();
            // 3 ms is longer than the test server's period at the rates these tests use, so a
            // callback still running would move the counter.
            std::this_thread::sleep_for(3ms);
            EXPECT_EQ(forwarder.lists.load(), seen) << "a read callback ran after dispose";
            // A second dispose of the same endpoint must fail.
            EXPECT_NE(midi_jack::EndpointDispose(dest), 0) << "disposed twice";
        }
        ASSERT_EQ(midi_jack::ClientDispose(client), 0);
        const std::uint64_t seen = forwarder.lists.load();
        std::this_thread::sleep_for(1ms);
        EXPECT_EQ(forwarder.lists.load(), seen) << "a read callback ran after dispose";

        ListBuilder list;
        list.Add(AudioGetCurrentHostTime(), {0x90, 0x3c, 0x64});
        // After the client is gone its source handle is invalid, on odd rounds as well, where the
        // source was never disposed of by itself.
        EXPECT_EQ(midi_jack::Received(source, list.list()), midi_invalid_object);
        EXPECT_NE(midi_jack::ClientDispose(client), 0);
    }
    HelperFlood(helper, 0);
}

struct Relay {
    MIDIPortRef out = 0;
    MIDIEndpointRef dest = 0;
    // Starts at -1, so a status of 0 can only come from a Send call.
    std::atomic<OSStatus> lastStatus{-1};
    std::atomic<int> calls{0};
};

void RelayToDestination(const MIDIPacketList* list, void* refCon, void*) {
    auto& relay = *static_cast<Relay*>(refCon);
    // Runs on the process thread and keeps only the latest status for the test thread to read.
    relay.lastStatus.store(midi_jack::Send(relay.out, relay.dest, list), std::memory_order_relaxed);
    relay.calls.fetch_add(1, std::memory_order_release);
}

// A read callback sends on through an output port: refused until the port has been connected
// to that destination from an ordinary thread (the callback may not wait on the server), then
// delivered.
TEST_F(MidiJack, ReadCallbackSendsOnlyToAConnectedDestination) {
    const MIDIClientRef client = NewClient("Tarvel");
    Relay relay;
    ASSERT_EQ(midi_jack::OutputPortCreate(client, "Output port", &relay.out), 0);
    relay.dest =
        FindEndpoint(midi_jack::NumberOfDestinations, midi_jack::Destination, HelperInName(helper));
    ASSERT_NE(relay.dest, 0u);
    MIDIEndpointRef in = 0;
    ASSERT_EQ(midi_jack::DestinationCreate(client, "relay", RelayToDestination, &relay, &in), 0);
    ASSERT_TRUE(HelperConnect(helper, HelperOutName(helper), NameOf(in)));

    const auto waitForCalls = [&](int n) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (relay.calls.load(std::memory_order_acquire) < n &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return relay.calls.load(std::memory_order_acquire) >= n;
    };
    ASSERT_TRUE(HelperSend(helper, {{0, {0x90, 0x3c, 0x64}}}));
    ASSERT_TRUE(waitForCalls(1));
    // The port had never been connected to the destination, so the send from inside the callback
    // is refused.
    EXPECT_EQ(relay.lastStatus.load(), midi_refused);

    // Storage sized for an empty list. Sending it from the test thread makes the connection
    // without sending any MIDI.
    MIDIPacketListStorage<MIDIPacketListBytesFor(0)> empty;
    MIDIPacketListInit(empty.list());
    ASSERT_EQ(midi_jack::Send(relay.out, relay.dest, empty.list()), 0); // connects
    ASSERT_TRUE(HelperSend(helper, {{0, {0x80, 0x3c, 0x00}}}));
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(relay.lastStatus.load(), 0);
    EXPECT_EQ(BytesOf(HelperWaitFor(helper, 1, 5s)), (std::vector<Bytes>{{0x80, 0x3c, 0x00}}));
}

TEST_F(MidiJack, StaleAndWrongHandlesAreRefused) {
    const MIDIClientRef client = NewClient("Tarvel");
    MIDIEndpointRef source = 0;
    MIDIPortRef out = 0, in = 0;
    ASSERT_EQ(midi_jack::SourceCreate(client, "a", &source), 0);
    ASSERT_EQ(midi_jack::OutputPortCreate(client, "b", &out), 0);
    ASSERT_EQ(midi_jack::InputPortCreate(client, "c", RecordList, nullptr, &in), 0);
    ListBuilder list;
    list.Add(AudioGetCurrentHostTime(), {0xf8});

    // Only a virtual source accepts Received. Output ports, input ports and endpoints used as
    // ports are each refused.
    EXPECT_NE(midi_jack::Received(out, list.list()), 0) << "an output port is no source";
    EXPECT_NE(midi_jack::Received(in, list.list()), 0);
    EXPECT_NE(midi_jack::Send(source, source, list.list()), 0);
    EXPECT_NE(midi_jack::Received(0, list.list()), 0);
    // Neither 0 nor a made-up handle value names an object.
    EXPECT_NE(midi_jack::Received(0x5000ffffu, list.list()), 0);
    EXPECT_NE(midi_jack::OutputPortCreate(source, "d", &out), 0) << "an endpoint is no client";
    std::string name;
    EXPECT_NE(midi_jack::ObjectGetName(0x12345678u, &name), 0);

    ASSERT_EQ(midi_jack::EndpointDispose(source), 0);
    EXPECT_NE(midi_jack::Received(source, list.list()), 0);
    MIDIEndpointRef again = 0;
    ASSERT_EQ(midi_jack::SourceCreate(client, "a", &again), 0);
    // The handle is not reused, so a stale handle cannot reach the endpoint that took its place.
    EXPECT_NE(again, source) << "a new endpoint in the same slot has a new handle";
    EXPECT_NE(midi_jack::Received(source, list.list()), 0);
    EXPECT_EQ(midi_jack::Received(again, list.list()), 0);
}

TEST_F(MidiJack, DataPathsAllocateNothing) {
    const MIDIClientRef client = NewClient("Tarvel");
    MIDIEndpointRef source = 0;
    MIDIPortRef out = 0;
    ASSERT_EQ(midi_jack::SourceCreate(client, rx_name.c_str(), &source), 0);
    ASSERT_EQ(midi_jack::OutputPortCreate(client, "Output port", &out), 0);
    const MIDIEndpointRef dest =
        FindEndpoint(midi_jack::NumberOfDestinations, midi_jack::Destination, HelperInName(helper));
    ASSERT_NE(dest, 0u);
    // Static storage, set up once outside the counted lambda.
    static MIDIPacketListStorage<MIDIPacketListBytesFor(1475)> storage;
    const std::uint8_t note[] = {0x90, 0x3c, 0x64};
    MIDIPacket* packet = MIDIPacketListInit(storage.list());
    packet = MIDIPacketListAdd(storage.list(), storage.size, packet, AudioGetCurrentHostTime(),
                               sizeof note, note);
    // The first Send makes the connection. It is left out of the count, together with the first
    // Received.
    ASSERT_EQ(midi_jack::Send(out, dest, storage.list()), 0); // connects: not counted
    ASSERT_EQ(midi_jack::Received(source, storage.list()), 0);

    // Counts heap allocations made during the lambda only. The statuses of the thousand sends and
    // receives are not checked, only that none of them allocates.
    EXPECT_EQ(AllocationsDuring([&] {
                  for (int i = 0; i < 1000; ++i) {
                      packet = MIDIPacketListInit(storage.list());
                      packet = MIDIPacketListAdd(storage.list(), storage.size, packet,
                                                 AudioGetCurrentHostTime(), sizeof note, note);
                      midi_jack::Send(out, dest, storage.list());
                      midi_jack::Received(source, storage.list());
                  }
              }),
              0);
}

// The public calls, in another process: the MIDI system is chosen once per process.
TEST_F(MidiJack, TwoProcessesBothOpenTarvel) {
    // The public calls choose ALSA whenever its sequencer is present, so JACK is tested through
    // them only where it is absent.
    if (midi_alsa::SequencerAvailable())
        GTEST_SKIP() << "the ALSA sequencer is present, so the MIDI services use it, not JACK";
    MIDIClientRef client = 0;
    ASSERT_EQ(MIDIClientCreate("Tarvel", nullptr, nullptr, &client), 0);
    std::string name;
    ASSERT_EQ(MIDIObjectGetName(client, &name), 0);
    EXPECT_EQ(name, "Tarvel");

    // The second process is given the server's name and the same client name.
    const ProgramResult other = RunProgram({MIDI_CLIENT_HELPER_PATH, server.name, "Tarvel"});
    EXPECT_TRUE(other.exited);
    EXPECT_EQ(other.status, 0) << other.err;
    // The name is already taken by this process's client, so JACK hands the second process a
    // unique variant of it.
    EXPECT_EQ(other.out, "Tarvel-01\n") << "JACK's unique variant of the taken name";
    EXPECT_EQ(MIDIClientDispose(client), 0);
}

TEST(MidiServices, NoMidiSystemFailsWithStatusOneAndOneLine) {
    if (midi_alsa::SequencerAvailable())
        GTEST_SKIP() << "the ALSA sequencer is present here, so there is always a MIDI system";
    // The server name includes the process id, so no JACK server by that name is running.
    const std::string nowhere = "tarvel-test-no-server-" + std::to_string(getpid());
    const ProgramResult r = RunProgram({MIDI_CLIENT_HELPER_PATH, nowhere, "Tarvel"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The whole message must match: it names the ALSA device and quotes the server name that was
    // asked for.
    EXPECT_EQ(r.err,
              "No MIDI system reachable: the ALSA sequencer (/dev/snd/seq) cannot be opened and "
              "no JACK server \"" +
                  nowhere + "\" is running\n");
}

} // namespace
