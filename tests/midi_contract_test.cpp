// The MIDI layer's contract, the same on every MIDI system: handles, listing, send and
// receive, order, overload, dispose under traffic, and connections that come back with their
// application. Written against midi.h only; the fixture (midi_contract.h) gives the system and
// the other applications.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "allocation_count.h"
#include "midi_contract.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class MidiContract : public MidiLayer {};

const std::string tx_name = "Tarvel Virtual Device: TX - 80:00:00:00";

PacketListOf Now(const std::vector<Bytes>& packets) {
    return BuildPacketList(packets, AudioGetCurrentHostTime());
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- lifecycle -----------------------------------------------------------------------------

// Every kind of object lives from its creation to its dispose, under the name it was given,
// and its handle is refused ever after, even once a new object takes its place.
TEST_P(MidiContract, HandlesLiveUntilDisposedAndNeverAfter) {
    const MIDIClientRef client = NewClient(tx_name);
    EXPECT_EQ(NameOf(client), tx_name) << "colons and all";
    Recorder recorder;
    MIDIPortRef out = 0, in = 0;
    MIDIEndpointRef dest = 0, source = 0;
    ASSERT_EQ(MIDIOutputPortCreate(client, "Output port", &out), 0);
    ASSERT_EQ(MIDIInputPortCreate(client, "Input", Record, &recorder, &in), 0);
    ASSERT_EQ(MIDIDestinationCreate(client, "TX - 80:00:00:00", Record, &recorder, &dest), 0);
    ASSERT_EQ(MIDISourceCreate(client, "RX - 80:00:00:00", &source), 0);
    EXPECT_EQ(NameOf(out), tx_name + ":Output port");
    EXPECT_EQ(NameOf(in), tx_name + ":Input");
    EXPECT_EQ(NameOf(dest), tx_name + ":TX - 80:00:00:00");
    EXPECT_EQ(NameOf(source), tx_name + ":RX - 80:00:00:00");
    std::vector<MIDIObjectRef> all = {client, out, in, dest, source};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end()) << "every handle its own";

    // Virtual endpoints go alone; ports go with their client.
    for (const MIDIObjectRef notAnEndpoint : {out, in, client})
        EXPECT_EQ(MIDIEndpointDispose(notAnEndpoint), midi_invalid_object) << std::hex << notAnEndpoint;
    EXPECT_EQ(NameOf(out), tx_name + ":Output port") << "still there";

    const PacketListOf note = Now({{0x90, 0x3c, 0x64}});
    ASSERT_EQ(MIDIEndpointDispose(source), 0);
    EXPECT_EQ(MIDIEndpointDispose(source), midi_invalid_object) << "disposed twice";
    EXPECT_EQ(MIDIReceived(source, note.list()), midi_invalid_object);
    std::string name;
    EXPECT_EQ(MIDIObjectGetName(source, &name), midi_invalid_object);
    MIDIEndpointRef again = 0;
    ASSERT_EQ(MIDISourceCreate(client, "RX - 80:00:00:00", &again), 0);
    EXPECT_NE(again, source) << "a new endpoint in the same place has a new handle";
    EXPECT_EQ(MIDIReceived(source, note.list()), midi_invalid_object);
    EXPECT_EQ(MIDIReceived(again, note.list()), 0);
    ASSERT_EQ(MIDIEndpointDispose(dest), 0);
    EXPECT_EQ(MIDIObjectGetName(dest, &name), midi_invalid_object);

    // A client takes everything it has with it.
    MIDIClientRef second = 0;
    ASSERT_EQ(MIDIClientCreate("Second", nullptr, nullptr, &second), 0);
    MIDIPortRef secondPort = 0;
    MIDIEndpointRef secondSource = 0;
    ASSERT_EQ(MIDIOutputPortCreate(second, "Output port", &secondPort), 0);
    ASSERT_EQ(MIDISourceCreate(second, "Src", &secondSource), 0);
    ASSERT_EQ(MIDIClientDispose(second), 0);
    EXPECT_EQ(MIDIClientDispose(second), midi_invalid_object);
    EXPECT_EQ(MIDIObjectGetName(second, &name), midi_invalid_object);
    EXPECT_EQ(MIDIObjectGetName(secondPort, &name), midi_invalid_object);
    EXPECT_EQ(MIDIReceived(secondSource, note.list()), midi_invalid_object);
    EXPECT_EQ(MIDIEndpointDispose(secondSource), midi_invalid_object);
    MIDIPortRef none = 1234;
    EXPECT_EQ(MIDIOutputPortCreate(second, "Output port", &none), midi_invalid_object);
    EXPECT_EQ(none, 0u) << "a failed create leaves no handle behind";
    EXPECT_EQ(MIDIReceived(again, note.list()), 0) << "the first client lives on";
}

// The handle none, made-up handles and live handles of the wrong kind are refused by every
// call with midi_invalid_object; null pointers with midi_bad_argument.
TEST_P(MidiContract, NoneMadeUpAndWrongKindsOfHandlesAreRefused) {
    EXPECT_EQ(MIDIClientDispose(0), 0) << "harmless";
    EXPECT_EQ(MIDIEndpointDispose(0), 0) << "harmless";
    const MIDIClientRef client = NewClient("Tarvel");
    Recorder recorder;
    MIDIPortRef out = 0, in = 0;
    MIDIEndpointRef dest = 0, source = 0;
    ASSERT_EQ(MIDIOutputPortCreate(client, "Output port", &out), 0);
    ASSERT_EQ(MIDIInputPortCreate(client, "Input", Record, &recorder, &in), 0);
    ASSERT_EQ(MIDIDestinationCreate(client, "TX", Record, &recorder, &dest), 0);
    ASSERT_EQ(MIDISourceCreate(client, "RX", &source), 0);
    ForeignApp* app = OpenApp("other");
    ASSERT_TRUE(app);
    const MIDIEndpointRef theirSource = FindSource(backend().outName(*app));
    const MIDIEndpointRef theirDest = FindDestination(backend().inName(*app));
    ASSERT_NE(theirSource, 0u);
    ASSERT_NE(theirDest, 0u);
    const PacketListOf note = Now({{0x90, 0x3c, 0x64}});
    ASSERT_EQ(MIDISend(out, theirDest, note.list()), 0);

    std::string name = "untouched";
    for (const MIDIObjectRef madeUp : {0u, 0x1fffffffu, 0x2fffffffu, 0x3fffffffu, 0x4fffffffu,
                                       0x5fffffffu, 0x6fffffffu, 0x7fffffffu, 0xf0000000u,
                                       0xffffffffu}) {
        SCOPED_TRACE(::testing::Message() << std::hex << madeUp);
        if (madeUp != 0) {
            EXPECT_EQ(MIDIClientDispose(madeUp), midi_invalid_object);
            EXPECT_EQ(MIDIEndpointDispose(madeUp), midi_invalid_object);
        }
        EXPECT_EQ(MIDIObjectGetName(madeUp, &name), midi_invalid_object);
        MIDIObjectRef made = 1234;
        EXPECT_EQ(MIDIOutputPortCreate(madeUp, "x", &made), midi_invalid_object);
        EXPECT_EQ(made, 0u) << "a failed create leaves no handle behind";
        EXPECT_EQ(MIDIInputPortCreate(madeUp, "x", Record, &recorder, &made), midi_invalid_object);
        EXPECT_EQ(MIDIDestinationCreate(madeUp, "x", Record, &recorder, &made),
                  midi_invalid_object);
        EXPECT_EQ(MIDISourceCreate(madeUp, "x", &made), midi_invalid_object);
        EXPECT_EQ(made, 0u);
        EXPECT_EQ(MIDISend(madeUp, theirDest, note.list()), midi_invalid_object);
        EXPECT_EQ(MIDISend(out, madeUp, note.list()), midi_invalid_object);
        EXPECT_EQ(MIDIReceived(madeUp, note.list()), midi_invalid_object);
        EXPECT_EQ(MIDIPortConnectSource(madeUp, theirSource, nullptr), midi_invalid_object);
        EXPECT_EQ(MIDIPortConnectSource(in, madeUp, nullptr), midi_invalid_object);
    }
    EXPECT_EQ(name, "untouched");

    // Live handles, each where another kind belongs.
    struct Wrong {
        const char* what;
        OSStatus status;
    };
    MIDIObjectRef made = 0;
    for (const Wrong& w : {
             Wrong{"a port as a client", MIDIOutputPortCreate(out, "x", &made)},
             Wrong{"an endpoint as a client", MIDISourceCreate(dest, "x", &made)},
             Wrong{"a client as an endpoint", MIDIEndpointDispose(client)},
             Wrong{"a source as an output port", MIDISend(source, theirDest, note.list())},
             Wrong{"an input port as an output port", MIDISend(in, theirDest, note.list())},
             Wrong{"our source as a destination", MIDISend(out, source, note.list())},
             Wrong{"their source as a destination", MIDISend(out, theirSource, note.list())},
             Wrong{"an output port as a destination", MIDISend(out, out, note.list())},
             Wrong{"an input port as a destination", MIDISend(out, in, note.list())},
             Wrong{"a destination as a source", MIDIReceived(dest, note.list())},
             Wrong{"an output port as a source", MIDIReceived(out, note.list())},
             Wrong{"their source as our source", MIDIReceived(theirSource, note.list())},
             Wrong{"a client as a source", MIDIReceived(client, note.list())},
             Wrong{"an output port as an input port", MIDIPortConnectSource(out, theirSource, nullptr)},
             Wrong{"a destination as an input port", MIDIPortConnectSource(dest, theirSource, nullptr)},
             Wrong{"their destination as a source", MIDIPortConnectSource(in, theirDest, nullptr)},
             Wrong{"our destination as a source", MIDIPortConnectSource(in, dest, nullptr)},
             Wrong{"an output port as a source", MIDIPortConnectSource(in, out, nullptr)},
         })
        EXPECT_EQ(w.status, midi_invalid_object) << w.what;
    EXPECT_EQ(made, 0u);

    // Null pointers.
    MIDIClientRef none = 1234;
    EXPECT_EQ(MIDIClientCreate(nullptr, nullptr, nullptr, &none), midi_bad_argument);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(MIDIClientCreate("Tarvel", nullptr, nullptr, nullptr), midi_bad_argument);
    EXPECT_EQ(MIDIOutputPortCreate(client, nullptr, &made), midi_bad_argument);
    EXPECT_EQ(MIDISourceCreate(client, "x", nullptr), midi_bad_argument);
    EXPECT_EQ(MIDIInputPortCreate(client, "y", nullptr, nullptr, &made), midi_bad_argument)
        << "an input port without a read callback";
    EXPECT_EQ(MIDIDestinationCreate(client, "z", nullptr, nullptr, &made), midi_bad_argument)
        << "a destination without a read callback";
    EXPECT_EQ(MIDIObjectGetName(client, nullptr), midi_bad_argument);
    EXPECT_EQ(MIDISend(out, theirDest, nullptr), midi_bad_argument);
    EXPECT_EQ(MIDIReceived(source, nullptr), midi_bad_argument);

    // None of it harmed what is there.
    EXPECT_EQ(MIDIReceived(source, note.list()), 0);
    EXPECT_EQ(MIDISend(out, theirDest, note.list()), 0);
}

// ---- listing -------------------------------------------------------------------------------

// Sources and destinations are other applications' ports, by full name, with handles that
// hold from one listing to the next; our own ports never appear.
TEST_P(MidiContract, ListsOtherApplicationsEndpointsByFullNameAndNeverOurOwn) {
    ForeignApp* helper = OpenApp("tarvel-helper");
    ForeignApp* other = OpenApp("Other: Device");
    ASSERT_TRUE(helper && other);
    const MIDIClientRef client = NewClient("Tarvel");
    Recorder recorder;
    MIDIPortRef in = 0, out = 0;
    MIDIEndpointRef dest = 0, source = 0;
    ASSERT_EQ(MIDIDestinationCreate(client, "TX", Record, &recorder, &dest), 0);
    ASSERT_EQ(MIDISourceCreate(client, "RX", &source), 0);
    ASSERT_EQ(MIDIInputPortCreate(client, "Input", Record, &recorder, &in), 0);
    ASSERT_EQ(MIDIOutputPortCreate(client, "Output port", &out), 0);

    const std::vector<std::string> sources = SourceNames();
    const std::vector<std::string> destinations = DestinationNames();
    for (ForeignApp* app : {helper, other}) {
        EXPECT_TRUE(Contains(sources, backend().outName(*app))) << backend().outName(*app);
        EXPECT_TRUE(Contains(destinations, backend().inName(*app))) << backend().inName(*app);
        EXPECT_FALSE(Contains(sources, backend().inName(*app))) << "an input is no source";
        EXPECT_FALSE(Contains(destinations, backend().outName(*app)));
    }
    EXPECT_EQ(backend().outName(*other), "Other: Device:out");
    for (const auto& list : {sources, destinations})
        for (const std::string& name : list)
            EXPECT_NE(name.rfind("Tarvel:", 0), 0u) << "our own port listed: " << name;

    EXPECT_EQ(MIDIGetSource(MIDIGetNumberOfSources()), 0u);
    EXPECT_EQ(MIDIGetSource(0xffffffffu), 0u);
    EXPECT_EQ(MIDIGetDestination(MIDIGetNumberOfDestinations()), 0u);
    EXPECT_EQ(MIDIGetDestination(0xffffffffu), 0u);
    const MIDIEndpointRef helperOut = FindSource(backend().outName(*helper));
    EXPECT_NE(helperOut, 0u);
    EXPECT_EQ(FindSource(backend().outName(*helper)), helperOut) << "the same handle again";

    // Gone from the system, gone from the next listing.
    const std::string otherOut = backend().outName(*other), otherIn = backend().inName(*other);
    CloseApp(other);
    EXPECT_FALSE(Contains(SourceNames(), otherOut));
    EXPECT_FALSE(Contains(DestinationNames(), otherIn));
    EXPECT_TRUE(Contains(SourceNames(), backend().outName(*helper)));
}

// ---- send and receive ----------------------------------------------------------------------

// What another application plays into a virtual destination reaches its read callback whole,
// one message a packet (8 KiB of system exclusive too), on a thread of the layer's, stamped
// when it came.
TEST_P(MidiContract, DestinationHearsAnotherApplicationsWholeMessages) {
    const MIDIClientRef client = NewClient(tx_name);
    Recorder recorder;
    MIDIEndpointRef dest = 0;
    ASSERT_EQ(MIDIDestinationCreate(client, "TX - 80:00:00:00", Record, &recorder, &dest), 0);
    ForeignApp* app = OpenApp("keyboard");
    ASSERT_TRUE(app);
    ASSERT_TRUE(backend().connect(*app, backend().outName(*app), NameOf(dest)));

    const Bytes sysex = NumberedSysex(1, 8192);
    const MIDITimeStamp before = AudioGetCurrentHostTime();
    ASSERT_TRUE(backend().play(*app, {{0x90, 0x3c, 0x64}, {0x80, 0x3c, 0x00}}));
    ASSERT_EQ(WaitForPackets(recorder, 2).size(), 2u);
    ASSERT_TRUE(backend().play(*app, {sysex, {0xf8}}));
    const std::vector<Received> got = WaitForPackets(recorder, 4);
    const MIDITimeStamp after = AudioGetCurrentHostTime();

    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].bytes, (Bytes{0x90, 0x3c, 0x64}));
    EXPECT_EQ(got[1].bytes, (Bytes{0x80, 0x3c, 0x00}));
    EXPECT_EQ(got[2].bytes, sysex) << "8 KiB of system exclusive, whole in one packet";
    EXPECT_EQ(got[3].bytes, (Bytes{0xf8}));
    for (const Received& r : got) {
        EXPECT_NE(r.thread, std::this_thread::get_id()) << "on the layer's thread";
        EXPECT_EQ(r.thread, got[0].thread) << "always the same thread";
        EXPECT_EQ(r.readProcRefCon, &recorder);
        EXPECT_EQ(r.srcConnRefCon, nullptr);
        EXPECT_GE(r.time + backend().stampLeadNs, before);
        EXPECT_LE(r.time, after + backend().stampLeadNs);
    }
}

// A virtual source plays whole messages to the applications connected to it, whatever the
// packets were: running status, real-time bytes inside system exclusive, system exclusive
// across packets as frames bring it, up to 8 KiB.
TEST_P(MidiContract, SourcePlaysWholeMessagesToAConnectedApplication) {
    const MIDIDropCounts before = DropCounts();
    const MIDIClientRef client = NewClient("Tarvel");
    MIDIEndpointRef source = 0;
    ASSERT_EQ(MIDISourceCreate(client, "RX - 80:00:00:00", &source), 0);
    ForeignApp* app = OpenApp("synth");
    ASSERT_TRUE(app);
    ASSERT_TRUE(backend().connect(*app, NameOf(source), backend().inName(*app)));

    ASSERT_EQ(MIDIReceived(source, Now({{0x90, 0x3c, 0x64, 0x3e, 0x64},
                                        {0xf0, 0x7d, 0x01},
                                        {0x02, 0xf8, 0x03},
                                        {0x04, 0xf7, 0xc0, 0x05, 0xfe}})
                                       .list()),
              0);
    std::vector<Bytes> expected = {{0x90, 0x3c, 0x64}, {0x90, 0x3e, 0x64},
                                   {0xf8},             {0xf0, 0x7d, 0x01, 0x02, 0x03, 0x04, 0xf7},
                                   {0xc0, 0x05},       {0xfe}};
    EXPECT_EQ(backend().heard(*app, expected.size(), 5s), expected);

    // As received frames bring them: at most 1475 bytes a packet, one packet a call.
    for (const std::size_t length : {3000u, 8192u}) {
        const Bytes sysex = NumberedSysex(static_cast<unsigned>(length), length);
        for (std::size_t at = 0; at < sysex.size(); at += 1475) {
            const Bytes piece(sysex.begin() + static_cast<long>(at),
                              sysex.begin() + static_cast<long>(std::min(at + 1475, sysex.size())));
            EXPECT_EQ(MIDIReceived(source, Now({piece}).list()), 0);
        }
        expected.push_back(sysex);
    }
    EXPECT_EQ(backend().heard(*app, expected.size(), 5s), expected);
    const MIDIDropCounts drops = DropsSince(before);
    EXPECT_EQ(drops.queue + drops.jackBuffer + drops.alsaPool + drops.input, 0u) << Describe(drops);
}

// An input port connected to another application's source gets what it plays, with the
// context given when connecting; connecting twice is harmless.
TEST_P(MidiContract, ConnectedSourceReachesTheInputPortWithItsContext) {
    const MIDIClientRef client = NewClient("Tarvel");
    Recorder recorder;
    MIDIPortRef in = 0;
    ASSERT_EQ(MIDIInputPortCreate(client, "Input", Record, &recorder, &in), 0);
    ForeignApp* app = OpenApp("keyboard");
    ASSERT_TRUE(app);
    const MIDIEndpointRef source = FindSource(backend().outName(*app));
    ASSERT_NE(source, 0u);
    int context = 0;
    ASSERT_EQ(MIDIPortConnectSource(in, source, &context), 0);
    EXPECT_EQ(MIDIPortConnectSource(in, source, &context), 0) << "again: harmless";

    ASSERT_TRUE(backend().play(*app, {{0xb0, 0x07, 0x40}, {0xc0, 0x01}, {0xfe}}));
    const std::vector<Received> got = WaitForPackets(recorder, 3);
    std::vector<Bytes> bytes;
    for (const Received& r : got) {
        bytes.push_back(r.bytes);
        EXPECT_EQ(r.srcConnRefCon, &context);
        EXPECT_EQ(r.readProcRefCon, &recorder);
    }
    EXPECT_EQ(bytes, (std::vector<Bytes>{{0xb0, 0x07, 0x40}, {0xc0, 0x01}, {0xfe}}));
}

// An output port plays to the destination it sends to and to no other; the first send to a
// destination moves the port there. A destination gone since it was listed is refused, and
// the port still reaches one that is there.
TEST_P(MidiContract, SendReachesTheChosenDestinationOnly) {
    ForeignApp* first = OpenApp("synth");
    ForeignApp* second = OpenApp("sampler");
    ASSERT_TRUE(first && second);
    const MIDIClientRef client = NewClient("Tarvel");
    MIDIPortRef out = 0;
    ASSERT_EQ(MIDIOutputPortCreate(client, "Output port", &out), 0);
    const MIDIEndpointRef toFirst = FindDestination(backend().inName(*first));
    const MIDIEndpointRef toSecond = FindDestination(backend().inName(*second));
    ASSERT_NE(toFirst, 0u);
    ASSERT_NE(toSecond, 0u);

    const PacketListOf one = Now({{0x90, 0x3c, 0x64}});
    const PacketListOf two = Now({{0x80, 0x3c, 0x00}});
    ASSERT_EQ(MIDISend(out, toFirst, one.list()), 0);
    EXPECT_EQ(backend().heard(*first, 1, 5s), (std::vector<Bytes>{{0x90, 0x3c, 0x64}}));
    ASSERT_EQ(MIDISend(out, toSecond, two.list()), 0);
    // Running status and system exclusive across packets, through a port as through a source.
    const Bytes sysex = NumberedSysex(7, 2000);
    ASSERT_EQ(MIDISend(out, toSecond,
                       Now({{0xb0, 0x07, 0x64, 0x0a, 0x40},
                            Bytes(sysex.begin(), sysex.begin() + 700),
                            Bytes(sysex.begin() + 700, sysex.end()),
                            {0x90, 0x3c},
                            {0x64}})
                           .list()),
              0);
    const std::vector<Bytes> expected = {
        {0x80, 0x3c, 0x00}, {0xb0, 0x07, 0x64}, {0xb0, 0x0a, 0x40}, sysex, {0x90, 0x3c, 0x64}};
    EXPECT_EQ(backend().heard(*second, expected.size(), 5s), expected);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(backend().heard(*first, 2, 0ms).size(), 1u) << "the first destination got more";

    // The port's destination goes away: what is sent meanwhile is taken and goes nowhere.
    CloseApp(second);
    EXPECT_EQ(MIDISend(out, toSecond, one.list()), 0);
    // A destination listed, then gone, is refused; the port still reaches one that is there.
    const std::string name = backend().inName(*first);
    CloseApp(first);
    EXPECT_EQ(MIDISend(out, toFirst, one.list()), midi_refused);
    EXPECT_EQ(MIDISend(out, toFirst, one.list()), midi_refused) << "and again";
    ForeignApp* third = OpenApp("sampler");
    ASSERT_TRUE(third);
    const MIDIEndpointRef toThird = FindDestination(backend().inName(*third));
    ASSERT_NE(toThird, 0u);
    ASSERT_EQ(MIDISend(out, toThird, two.list()), 0);
    EXPECT_EQ(backend().heard(*third, 2, 1s), (std::vector<Bytes>{{0x80, 0x3c, 0x00}}));
}

// A read callback may hand what it gets straight on, to a virtual source and through an
// output port to a destination the port already sends to.
TEST_P(MidiContract, ReadCallbackPassesOnToASourceAndAConnectedDestination) {
    struct Relay {
        MIDIEndpointRef source = 0;
        MIDIPortRef out = 0;
        MIDIEndpointRef dest = 0;
        std::atomic<OSStatus> received{-1};
        std::atomic<OSStatus> sent{-1};
        std::atomic<int> calls{0};
    } relay;
    const MIDIClientRef client = NewClient("Tarvel");
    ForeignApp* keyboard = OpenApp("keyboard");
    ForeignApp* synth = OpenApp("synth");
    ForeignApp* sampler = OpenApp("sampler");
    ASSERT_TRUE(keyboard && synth && sampler);
    ASSERT_EQ(MIDISourceCreate(client, "RX", &relay.source), 0);
    ASSERT_EQ(MIDIOutputPortCreate(client, "Output port", &relay.out), 0);
    relay.dest = FindDestination(backend().inName(*sampler));
    ASSERT_NE(relay.dest, 0u);
    ASSERT_EQ(MIDISend(relay.out, relay.dest, BuildPacketList({}, 0).list()), 0); // connects
    MIDIEndpointRef in = 0;
    ASSERT_EQ(MIDIDestinationCreate(
                  client, "TX",
                  [](const MIDIPacketList* list, void* refCon, void*) {
                      auto& r = *static_cast<Relay*>(refCon);
                      r.received.store(MIDIReceived(r.source, list));
                      r.sent.store(MIDISend(r.out, r.dest, list));
                      r.calls.fetch_add(1);
                  },
                  &relay, &in),
              0);
    ASSERT_TRUE(backend().connect(*keyboard, backend().outName(*keyboard), NameOf(in)));
    ASSERT_TRUE(backend().connect(*synth, NameOf(relay.source), backend().inName(*synth)));

    const std::vector<Bytes> played = {{0x90, 0x3c, 0x64}, NumberedSysex(3, 300), {0x80, 0x3c, 0x00}};
    ASSERT_TRUE(backend().play(*keyboard, played));
    EXPECT_EQ(backend().heard(*synth, played.size(), 5s), played);
    EXPECT_EQ(backend().heard(*sampler, played.size(), 5s), played);
    EXPECT_EQ(relay.received.load(), 0);
    EXPECT_EQ(relay.sent.load(), 0);
}

// A read callback may not connect (over JACK it would wait on the server inside a cycle, over
// ALSA on the thread that calls it): its send to a destination the port does not send to yet
// is refused, and goes through once an ordinary thread has sent there.
TEST_P(MidiContract, ReadCallbackSendToADestinationNotYetConnectedIsRefused) {
    struct Relay {
        MIDIPortRef out = 0;
        MIDIEndpointRef dest = 0;
        std::atomic<OSStatus> status{-1};
        std::atomic<int> calls{0};
    } relay;
    const MIDIClientRef client = NewClient("Tarvel");
    ASSERT_EQ(MIDIOutputPortCreate(client, "Output port", &relay.out), 0);
    ForeignApp* app = OpenApp("synth");
    ASSERT_TRUE(app);
    relay.dest = FindDestination(backend().inName(*app));
    ASSERT_NE(relay.dest, 0u);
    MIDIEndpointRef in = 0;
    ASSERT_EQ(MIDIDestinationCreate(
                  client, "relay",
                  [](const MIDIPacketList* list, void* refCon, void*) {
                      auto& r = *static_cast<Relay*>(refCon);
                      r.status.store(MIDISend(r.out, r.dest, list));
                      r.calls.fetch_add(1);
                  },
                  &relay, &in),
              0);
    ASSERT_TRUE(backend().connect(*app, backend().outName(*app), NameOf(in)));

    ASSERT_TRUE(backend().play(*app, {{0x90, 0x3c, 0x64}}));
    ASSERT_TRUE(WaitUntil([&] { return relay.calls.load() >= 1; }, 5s));
    EXPECT_EQ(relay.status.load(), midi_refused);

    ASSERT_EQ(MIDISend(relay.out, relay.dest, BuildPacketList({}, 0).list()), 0); // connects
    ASSERT_TRUE(backend().play(*app, {{0x80, 0x3c, 0x00}}));
    ASSERT_TRUE(WaitUntil([&] { return relay.calls.load() >= 2; }, 5s));
    EXPECT_EQ(relay.status.load(), 0);
    EXPECT_EQ(backend().heard(*app, 1, 5s), (std::vector<Bytes>{{0x80, 0x3c, 0x00}}));
}

// ---- order ---------------------------------------------------------------------------------

// Messages leave in the order they were handed over, however they were packed in lists and
// whatever their sizes, and arrive in the order they were played.
TEST_P(MidiContract, OrderIsKeptBothWays) {
    const MIDIDropCounts before = DropCounts();
    const MIDIClientRef client = NewClient("Tarvel");
    MIDIEndpointRef source = 0, dest = 0;
    MIDIPortRef out = 0;
    Recorder recorder;
    ASSERT_EQ(MIDISourceCreate(client, "RX", &source), 0);
    ASSERT_EQ(MIDIOutputPortCreate(client, "Output port", &out), 0);
    ASSERT_EQ(MIDIDestinationCreate(client, "TX", Record, &recorder, &dest), 0);
    ForeignApp* synth = OpenApp("synth");
    ForeignApp* sampler = OpenApp("sampler");
    ForeignApp* keyboard = OpenApp("keyboard");
    ASSERT_TRUE(synth && sampler && keyboard);
    ASSERT_TRUE(backend().connect(*synth, NameOf(source), backend().inName(*synth)));
    const MIDIEndpointRef toSampler = FindDestination(backend().inName(*sampler));
    ASSERT_NE(toSampler, 0u);
    ASSERT_TRUE(backend().connect(*keyboard, backend().outName(*keyboard), NameOf(dest)));

    constexpr unsigned count = 1000;
    std::vector<Bytes> sent;
    for (unsigned n = 0; n < count; ++n)
        sent.push_back(n % 7 == 3 ? NumberedSysex(n, 300) : Numbered(n));
    // Lists of one to five packets.
    for (unsigned n = 0; n < count;) {
        std::vector<Bytes> packets;
        for (unsigned k = 0; k <= n % 5 && n < count; ++k)
            packets.push_back(sent[n++]);
        const PacketListOf list = Now(packets);
        ASSERT_EQ(MIDIReceived(source, list.list()), 0);
        ASSERT_EQ(MIDISend(out, toSampler, list.list()), 0);
    }
    const std::vector<Bytes> played(sent.begin(), sent.begin() + 200);
    ASSERT_TRUE(backend().play(*keyboard, played));

    for (auto [who, heard, expected] :
         {std::tuple{"through a source", backend().heard(*synth, count, 10s), count},
          std::tuple{"through a port", backend().heard(*sampler, count, 10s), count},
          std::tuple{"into a destination", WaitForMessages(recorder, played.size(), 10s),
                     static_cast<unsigned>(played.size())}}) {
        const Delivery d = Judge(heard, sent);
        EXPECT_EQ(d.numbers.size(), expected) << who;
        for (const std::string& fault : d.faults)
            ADD_FAILURE() << who << ": " << fault;
    }
    const MIDIDropCounts drops = DropsSince(before);
    EXPECT_EQ(drops.queue + drops.jackBuffer + drops.alsaPool + drops.input, 0u) << Describe(drops);
}

// ---- overload ------------------------------------------------------------------------------

// More at once than the system takes at once: over JACK more than a cycle's MIDI buffer holds,
// all due in one cycle; over ALSA a burst to a listener that cannot keep up (a queue of a few
// cells) beside one that can. What is delivered arrives in order and whole, never joined; a
// message is lost only where the call that handed it over said so and the loss was counted;
// over JACK nothing is lost at all.
TEST_P(MidiContract, BurstIsDeliveredInOrderAndWholeAndEveryLossCounted) {
    const MIDIClientRef client = NewClient("Tarvel");
    MIDIEndpointRef source = 0;
    ASSERT_EQ(MIDISourceCreate(client, "RX", &source), 0);
    ForeignApp* listener = OpenApp("listener");
    ForeignApp* slow = OpenApp("slow listener", {.slow = true});
    ASSERT_TRUE(listener && slow);
    ASSERT_TRUE(backend().connect(*listener, NameOf(source), backend().inName(*listener)));
    ASSERT_TRUE(backend().connect(*slow, NameOf(source), backend().inName(*slow)));
    std::this_thread::sleep_for(20ms); // the connections in place everywhere

    const unsigned count = backend().burstMessages;
    const unsigned every = backend().burstSysexEvery;
    std::vector<Bytes> sent;
    std::size_t bytes = 0;
    for (unsigned n = 0; n < count; ++n) {
        sent.push_back(n % every == every / 2 ? NumberedSysex(n, 600) : Numbered(n));
        bytes += sent.back().size();
    }
    // One packet a call, all stamped for the same moment a little ahead.
    const MIDITimeStamp due = AudioGetCurrentHostTime() + 30'000'000;
    std::vector<PacketListOf> lists;
    for (const Bytes& m : sent)
        lists.push_back(BuildPacketList({m}, due));
    const MIDIDropCounts start = DropCounts();
    std::vector<OSStatus> status(count);
    std::vector<std::uint64_t> counted(count);
    for (unsigned n = 0; n < count; ++n) {
        const MIDIDropCounts before = DropCounts();
        status[n] = MIDIReceived(source, lists[n].list());
        const MIDIDropCounts d = DropsSince(before);
        counted[n] = d.queue + d.jackBuffer + d.alsaPool + d.input;
    }
    const MIDIDropCounts drops = DropsSince(start);

    std::size_t refusedCalls = 0, saidOtherwise = 0;
    for (unsigned n = 0; n < count; ++n) {
        EXPECT_TRUE(status[n] == 0 || status[n] == midi_queue_full) << n << ": " << status[n];
        if ((status[n] != 0) != (counted[n] > 0) && saidOtherwise++ < 5)
            ADD_FAILURE() << "message " << n << ": status " << status[n] << ", " << counted[n]
                          << " counted";
        refusedCalls += status[n] != 0;
    }
    EXPECT_EQ(saidOtherwise, 0u) << "calls whose status and count disagree";
    std::vector<Bytes> heard = backend().heard(*listener, count - refusedCalls, 20s);
    std::this_thread::sleep_for(200ms); // anything more that is still on its way
    heard = backend().heard(*listener, count, 0ms);
    const std::vector<Bytes> slowHeard = backend().heard(*slow, count, 1s);
    const Delivery d = Judge(heard, sent);
    const Delivery slowD = Judge(slowHeard, sent);
    for (const std::string& fault : d.faults)
        ADD_FAILURE() << "listener: " << fault;
    for (const std::string& fault : slowD.faults)
        ADD_FAILURE() << "slow listener: " << fault;
    std::vector<bool> arrived(count);
    for (unsigned n : d.numbers)
        arrived[n] = true;
    std::vector<unsigned> takenNotArrived;
    for (unsigned n = 0; n < count; ++n)
        if (!arrived[n] && status[n] == 0)
            takenNotArrived.push_back(n);
    EXPECT_TRUE(takenNotArrived.empty())
        << takenNotArrived.size() << " messages were taken (status 0) and never arrived whole, "
        << "the first number " << takenNotArrived.front();
    const std::uint64_t lost = count - d.numbers.size();
    EXPECT_LE(lost, drops.queue + drops.jackBuffer + drops.alsaPool + drops.input)
        << "lost without being counted";
    std::printf("%s burst: %u messages (%zu bytes) due at once; the listener got %zu whole and "
                "in order, %s; the slow listener got %zu, %s; %zu calls said "
                "midi_queue_full; counted: %s\n",
                backend().name, count, bytes, d.numbers.size(), backend().note(*listener).c_str(),
                slowD.numbers.size(), backend().note(*slow).c_str(), refusedCalls,
                Describe(drops).c_str());
    if (std::string(backend().name) == "jack") {
        // Every JACK client takes every cycle's buffer whole: nothing is lost, only deferred.
        EXPECT_EQ(d.numbers.size(), count);
        EXPECT_EQ(slowD.numbers.size(), count);
        EXPECT_EQ(drops.queue + drops.jackBuffer, 0u) << Describe(drops);
    } else {
        EXPECT_GT(drops.alsaPool, 0u) << "the slow listener's queue never ran over";
    }
}

// ---- dispose under traffic ----------------------------------------------------------------

struct Forwarder {
    std::atomic<MIDIEndpointRef> source{0};
    std::atomic<std::uint64_t> lists{0};
};

// Hands everything straight on to a virtual source of the same client.
void Forward(const MIDIPacketList* list, void* refCon, void*) {
    auto& f = *static_cast<Forwarder*>(refCon);
    MIDIReceived(f.source.load(std::memory_order_acquire), list);
    f.lists.fetch_add(1, std::memory_order_release);
}

// Endpoints and clients disposed of while another application floods them, a hundred times
// over: nothing crashes, no read callback runs once dispose has returned, and the handles are
// refused after.
TEST_P(MidiContract, DisposeWhileAnotherApplicationFloodsNeverCrashes) {
    ForeignApp* flood = OpenApp("flood");
    ASSERT_TRUE(flood);
    backend().flood(*flood, true);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        MIDIClientRef client = 0;
        ASSERT_EQ(MIDIClientCreate("Tarvel flood", nullptr, nullptr, &client), 0);
        Forwarder viaDest, viaPort;
        MIDIEndpointRef dest = 0, source = 0;
        MIDIPortRef in = 0;
        ASSERT_EQ(MIDISourceCreate(client, "flood out", &source), 0);
        viaDest.source.store(source);
        viaPort.source.store(source);
        ASSERT_EQ(MIDIDestinationCreate(client, "flood in", Forward, &viaDest, &dest), 0);
        ASSERT_EQ(MIDIInputPortCreate(client, "Input", Forward, &viaPort, &in), 0);
        ASSERT_EQ(MIDIPortConnectSource(in, FindSource(backend().outName(*flood)), nullptr), 0);
        ASSERT_TRUE(backend().connect(*flood, backend().outName(*flood), NameOf(dest)));
        ASSERT_TRUE(backend().connect(*flood, NameOf(source), backend().inName(*flood)));
        ASSERT_TRUE(WaitUntil([&] { return viaDest.lists.load() >= 3 && viaPort.lists.load() >= 3; },
                              2s))
            << "the flood did not arrive";

        if (round % 2 == 0) {
            // Endpoints one by one, the source first while the callbacks still feed it.
            ASSERT_EQ(MIDIEndpointDispose(source), 0);
            ASSERT_EQ(MIDIEndpointDispose(dest), 0);
            const std::uint64_t seen = viaDest.lists.load();
            std::this_thread::sleep_for(3ms);
            EXPECT_EQ(viaDest.lists.load(), seen) << "a read callback ran after dispose";
            EXPECT_EQ(MIDIEndpointDispose(dest), midi_invalid_object) << "disposed twice";
        }
        ASSERT_EQ(MIDIClientDispose(client), 0);
        const std::uint64_t seenDest = viaDest.lists.load(), seenPort = viaPort.lists.load();
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(viaDest.lists.load(), seenDest) << "a read callback ran after dispose";
        EXPECT_EQ(viaPort.lists.load(), seenPort) << "a read callback ran after dispose";
        EXPECT_EQ(MIDIReceived(source, Now({{0x90, 0x3c, 0x64}}).list()), midi_invalid_object);
        EXPECT_EQ(MIDIClientDispose(client), midi_invalid_object);
        std::string name;
        EXPECT_EQ(MIDIObjectGetName(in, &name), midi_invalid_object);
    }
    backend().flood(*flood, false);
}

// ---- replug --------------------------------------------------------------------------------

// The application an input port was connected to, and the one an output port sends to, goes
// away and comes back under the same name: MIDI flows again both ways within a second, with
// the handles chosen before.
TEST_P(MidiContract, ChosenSourceAndDestinationComeBackWithTheirApplication) {
    const MIDIClientRef client = NewClient("Tarvel");
    Recorder recorder;
    MIDIPortRef in = 0, out = 0;
    ASSERT_EQ(MIDIInputPortCreate(client, "Input", Record, &recorder, &in), 0);
    ASSERT_EQ(MIDIOutputPortCreate(client, "Output port", &out), 0);
    ForeignApp* app = OpenApp("studio");
    ASSERT_TRUE(app);
    const MIDIEndpointRef source = FindSource(backend().outName(*app));
    const MIDIEndpointRef dest = FindDestination(backend().inName(*app));
    ASSERT_NE(source, 0u);
    ASSERT_NE(dest, 0u);
    int context = 0;
    ASSERT_EQ(MIDIPortConnectSource(in, source, &context), 0);

    unsigned next = 0;
    // Plays numbered messages both ways every 20 ms until both ways have carried one, at
    // most `limit`; how long that took (`limit` when they did not).
    const auto flowsBothWays = [&](Clock::duration limit) {
        const auto start = Clock::now();
        const std::size_t inBefore = WaitForPackets(recorder, 0, 0ms).size();
        bool inward = false, outward = false;
        while (Clock::now() - start < limit && !(inward && outward)) {
            const Bytes m = Numbered(next++);
            if (!inward)
                backend().play(*app, {m});
            if (!outward)
                MIDISend(out, dest, Now({m}).list());
            std::this_thread::sleep_for(20ms);
            inward = inward || WaitForPackets(recorder, inBefore + 1, 0ms).size() > inBefore;
            outward = outward || !backend().heard(*app, 1, 0ms).empty();
        }
        return inward && outward ? Clock::now() - start : limit;
    };
    ASSERT_LT(flowsBothWays(5s), 5s) << "no MIDI at the start";

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        CloseApp(app);
        std::this_thread::sleep_for(200ms);
        app = OpenApp("studio");
        ASSERT_TRUE(app);
        const std::size_t inBefore = WaitForPackets(recorder, 0, 0ms).size();
        const auto took = flowsBothWays(5s);
        EXPECT_LT(took, 1s) << "MIDI flowed again only after "
                            << std::chrono::duration<double>(took).count() << " s";
        std::printf("round %d: MIDI through both ways %.0f ms after the application came back\n",
                    round, std::chrono::duration<double, std::milli>(took).count());
        const std::vector<Received> got = WaitForPackets(recorder, 0, 0ms);
        for (std::size_t i = inBefore; i < got.size(); ++i) {
            EXPECT_GE(NumberOf(got[i].bytes), 0) << "not whole";
            EXPECT_EQ(got[i].srcConnRefCon, &context) << "the context given when connecting";
        }
        for (const Bytes& m : backend().heard(*app, 0, 0ms))
            EXPECT_GE(NumberOf(m), 0) << "not whole";
    }
}

// ---- what the data paths cost --------------------------------------------------------------

// Send, received and the input that reads what was sent allocate nothing, on any thread of the
// process (the MIDI system's included). What is sent goes to a destination of our own whose
// read callback only counts, so that nothing else in the process allocates meanwhile.
std::atomic<std::uint64_t> sinkPackets{0};

void CountPackets(const MIDIPacketList* list, void*, void*) {
    sinkPackets.fetch_add(list->numPackets, std::memory_order_relaxed);
}

TEST_P(MidiContract, DataPathsAllocateNothing) {
    const MIDIClientRef client = NewClient("Tarvel");
    const MIDIClientRef sinkClient = NewClient("Sink");
    MIDIEndpointRef source = 0, sink = 0;
    MIDIPortRef out = 0;
    ASSERT_EQ(MIDISourceCreate(client, "RX", &source), 0);
    ASSERT_EQ(MIDIOutputPortCreate(client, "Output port", &out), 0);
    ASSERT_EQ(MIDIDestinationCreate(sinkClient, "sink", CountPackets, nullptr, &sink), 0);
    static MIDIPacketListStorage<MIDIPacketListBytesFor(1475)> storage;
    const std::uint8_t note[] = {0x90, 0x3c, 0x64};
    MIDIPacket* packet = MIDIPacketListInit(storage.list());
    packet = MIDIPacketListAdd(storage.list(), storage.size, packet, AudioGetCurrentHostTime(),
                               sizeof note, note);
    ASSERT_EQ(MIDISend(out, sink, storage.list()), 0); // connects: not counted
    ASSERT_EQ(MIDIReceived(source, storage.list()), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sinkPackets.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(sinkPackets.load(), 0u) << "nothing reaches the sink";

    const std::uint64_t before = sinkPackets.load();
    EXPECT_EQ(AllocationsDuring([&] {
                  for (int i = 0; i < 1000; ++i) {
                      packet = MIDIPacketListInit(storage.list());
                      packet = MIDIPacketListAdd(storage.list(), storage.size, packet,
                                                 AudioGetCurrentHostTime(), sizeof note, note);
                      MIDISend(out, sink, storage.list());
                      MIDIReceived(source, storage.list());
                  }
                  // The threads that play and read them run meanwhile, and count too.
                  for (auto until = std::chrono::steady_clock::now() + 2s;
                       sinkPackets.load() < before + 1000 && std::chrono::steady_clock::now() < until;)
                      std::this_thread::sleep_for(1ms);
              }),
              0)
        << DescribeCountedAllocations();
    EXPECT_GE(sinkPackets.load(), before + 1000) << "not all went through";
}

INSTANTIATE_TEST_SUITE_P(Here, MidiContract, ::testing::ValuesIn(BackendsHere()), BackendName);

} // namespace
