// The contract suite's fixture over the ALSA sequencer (the VM suite's): nothing to start, and
// raw alsa-lib clients as the other applications, each reading its input on a thread of its
// own. Then what only the sequencer does: port capabilities, hidden ports, a kernel driver's
// port, two clients of one name, and our own input running over.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi_contract.h"
#include "midi_stream.h"
#include "virmidi.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
// The kernel's largest input queue; a slow application's holds two 256-byte events or a few
// dozen short ones.
constexpr int ample_pool = 2000;
constexpr int tiny_pool = 24;
constexpr std::size_t largest_event = 16384;

struct SeqApp {
    snd_seq_t* seq = nullptr;
    int client = -1;
    int out = -1;
    int in = -1;
    bool slow = false;
    snd_midi_event_t* encoder = nullptr; // a whole message of up to 16 KiB is one event
    snd_midi_event_t* decoder = nullptr;
    std::mutex outputMutex; // play and flood share the encoder
    std::thread reader;
    std::atomic<bool> stop{false};
    std::mutex mutex; // heard and splitter
    std::vector<Bytes> heard;
    std::unique_ptr<MidiStreamSplitter> splitter = std::make_unique<MidiStreamSplitter>();
    std::atomic<std::uint64_t> overflows{0}; // reads that found the kernel's queue had run over
    std::atomic<std::uint64_t> refused{0};   // events the sequencer would not take from it
    std::thread flooder;
    std::atomic<bool> flooding{false};
};

SeqApp& App(const ForeignApp& app) {
    return *static_cast<SeqApp*>(app.system);
}

bool Keep(void* context, const std::uint8_t* message, std::size_t length) {
    static_cast<std::vector<Bytes>*>(context)->emplace_back(message, message + length);
    return true;
}

// Reads like most sequencer applications: every event as MIDI bytes, cut into messages, and
// the kernel's word that its queue ran over (and threw away what it held) taken as no more
// than that. Whatever was joined across a loss shows.
void ReadLoop(SeqApp& a) {
    pollfd fds[4];
    const int n = snd_seq_poll_descriptors(a.seq, fds, 4, POLLIN);
    std::vector<unsigned char> buffer(largest_event);
    while (!a.stop.load()) {
        poll(fds, static_cast<nfds_t>(n), 10);
        for (;;) {
            snd_seq_event_t* event = nullptr;
            const int err = snd_seq_event_input(a.seq, &event);
            if (err == -ENOSPC) {
                a.overflows.fetch_add(1);
                continue;
            }
            if (err < 0 || event == nullptr)
                break;
            const long length =
                snd_midi_event_decode(a.decoder, buffer.data(), static_cast<long>(buffer.size()), event);
            if (length > 0) {
                std::lock_guard<std::mutex> lock(a.mutex);
                SplitMidiStream(*a.splitter, buffer.data(), static_cast<std::size_t>(length), Keep,
                                &a.heard);
            }
            if (a.slow)
                std::this_thread::sleep_for(1ms);
            if (a.stop.load())
                break;
        }
    }
}

// Sends the bytes as events from `port` to its subscribers (or to `dest`), each handed to
// the sequencer at once; an event it refuses is counted and lost, as any application's is.
void SendBytes(SeqApp& a, snd_midi_event_t* encoder, const Bytes& bytes,
               const snd_seq_addr_t* dest = nullptr) {
    const unsigned char* b = bytes.data();
    long left = static_cast<long>(bytes.size());
    while (left > 0) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        const long used = snd_midi_event_encode(encoder, b, left, &ev);
        if (used <= 0)
            return;
        b += used;
        left -= used;
        if (ev.type == SND_SEQ_EVENT_NONE)
            continue;
        snd_seq_ev_set_source(&ev, a.out);
        if (dest)
            snd_seq_ev_set_dest(&ev, dest->client, dest->port);
        else
            snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        if (snd_seq_event_output_direct(a.seq, &ev) < 0)
            a.refused.fetch_add(1);
    }
}

void CloseSeqApp(SeqApp* a) {
    a->flooding.store(false);
    if (a->flooder.joinable())
        a->flooder.join();
    a->stop.store(true);
    if (a->reader.joinable())
        a->reader.join();
    if (a->seq)
        snd_seq_close(a->seq);
    if (a->encoder)
        snd_midi_event_free(a->encoder);
    if (a->decoder)
        snd_midi_event_free(a->decoder);
    delete a;
}

bool Start(std::string* why) {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
        *why = "the ALSA sequencer cannot be opened";
        return false;
    }
    snd_seq_close(seq);
    return true;
}

void Stop() {}

bool Open(ForeignApp& app, const AppOptions& options, std::string* why) {
    auto* a = new SeqApp;
    a->slow = options.slow;
    if (snd_seq_open(&a->seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
        a->seq = nullptr;
        CloseSeqApp(a);
        *why = "the sequencer cannot be opened";
        return false;
    }
    snd_seq_set_client_name(a->seq, app.name.c_str());
    a->client = snd_seq_client_id(a->seq);
    const unsigned type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;
    a->out = snd_seq_create_simple_port(a->seq, "out", readable, type);
    a->in = snd_seq_create_simple_port(a->seq, "in", writable, type);
    if (a->out < 0 || a->in < 0 ||
        snd_seq_set_client_pool_input(a->seq, options.slow ? tiny_pool : ample_pool) < 0 ||
        snd_midi_event_new(largest_event, &a->encoder) < 0 ||
        snd_midi_event_new(16, &a->decoder) < 0) {
        CloseSeqApp(a);
        *why = "the application's ports cannot be made";
        return false;
    }
    snd_midi_event_no_status(a->decoder, 1);
    a->reader = std::thread(ReadLoop, std::ref(*a));
    app.system = a;
    return true;
}

void Close(ForeignApp& app) {
    if (app.system)
        CloseSeqApp(&App(app));
    app.system = nullptr;
}

std::string OutName(const ForeignApp& app) {
    return app.name + ":out";
}

std::string InName(const ForeignApp& app) {
    return app.name + ":in";
}

// The address of the port of that full name ("client:port"; either may hold colons).
bool AddressOf(snd_seq_t* seq, const std::string& fullName, snd_seq_addr_t* address) {
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0)
            if (std::string(snd_seq_client_info_get_name(client)) + ":" +
                    snd_seq_port_info_get_name(port) ==
                fullName) {
                *address = *snd_seq_port_info_get_addr(port);
                return true;
            }
    }
    return false;
}

bool Connect(ForeignApp& app, const std::string& from, const std::string& to) {
    snd_seq_t* seq = App(app).seq;
    snd_seq_addr_t sender, dest;
    if (!AddressOf(seq, from, &sender) || !AddressOf(seq, to, &dest))
        return false;
    snd_seq_port_subscribe_t* subs;
    snd_seq_port_subscribe_alloca(&subs);
    snd_seq_port_subscribe_set_sender(subs, &sender);
    snd_seq_port_subscribe_set_dest(subs, &dest);
    const int err = snd_seq_subscribe_port(seq, subs);
    return err == 0 || err == -EBUSY;
}

bool Play(ForeignApp& app, const std::vector<Bytes>& messages) {
    SeqApp& a = App(app);
    std::lock_guard<std::mutex> lock(a.outputMutex);
    const std::uint64_t refusedBefore = a.refused.load();
    for (const Bytes& m : messages)
        SendBytes(a, a.encoder, m);
    return a.refused.load() == refusedBefore;
}

std::vector<Bytes> Heard(ForeignApp& app, std::size_t count, std::chrono::milliseconds timeout) {
    SeqApp& a = App(app);
    WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(a.mutex);
            return a.heard.size() >= count;
        },
        timeout);
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.heard;
}

void Flood(ForeignApp& app, bool on) {
    SeqApp& a = App(app);
    if (!on) {
        a.flooding.store(false);
        if (a.flooder.joinable())
            a.flooder.join();
        return;
    }
    if (a.flooding.exchange(true))
        return;
    a.flooder = std::thread([&a] {
        const auto end = Clock::now() + 60s;
        for (int i = 0; i < 50'000'000 && a.flooding.load() && Clock::now() < end; ++i) {
            {
                std::lock_guard<std::mutex> lock(a.outputMutex);
                SendBytes(a, a.encoder, {0x90, static_cast<std::uint8_t>(i % 128), 0x64});
            }
            if (i % 64 == 0)
                std::this_thread::sleep_for(200us);
        }
    });
}

std::string Note(ForeignApp& app) {
    SeqApp& a = App(app);
    return "its queue ran over " + std::to_string(a.overflows.load()) + " times";
}

} // namespace

const MidiBackend alsa_backend = {
    .name = "alsa",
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
    .stampLeadNs = 0, // stamped as it is read
    .burstMessages = 400,
    .burstSysexEvery = 8,
};

// ---- what only the sequencer does ----------------------------------------------------------

namespace {

class AlsaOnly : public MidiLayer {};

// The capabilities of a port as another application sees them; false when it is not there.
bool CapabilitiesOf(const std::string& fullName, unsigned* caps) {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
        return false;
    snd_seq_addr_t address;
    const bool found = AddressOf(seq, fullName, &address);
    if (found) {
        snd_seq_port_info_t* port;
        snd_seq_port_info_alloca(&port);
        snd_seq_get_any_port_info(seq, address.client, address.port, port);
        *caps = snd_seq_port_info_get_capability(port) & (readable | writable);
    }
    snd_seq_close(seq);
    return found;
}

// Others may subscribe only to the virtual endpoints; the listings leave out ports no one may
// subscribe to, hidden ones and the System client's.
TEST_P(AlsaOnly, OnlyVirtualEndpointsAreOfferedAndOnlySubscribablePortsListed) {
    const MIDIClientRef client = NewClient("Tarvel");
    Recorder recorder;
    MIDIPortRef input = 0, output = 0;
    MIDIEndpointRef dest = 0, source = 0;
    ASSERT_EQ(MIDIInputPortCreate(client, "Input", Record, &recorder, &input), 0);
    ASSERT_EQ(MIDIOutputPortCreate(client, "Output port", &output), 0);
    ASSERT_EQ(MIDIDestinationCreate(client, "Dest", Record, &recorder, &dest), 0);
    ASSERT_EQ(MIDISourceCreate(client, "Src", &source), 0);
    struct Expected {
        const char* port;
        unsigned caps;
    };
    for (const Expected& e :
         {Expected{"Input", SND_SEQ_PORT_CAP_WRITE}, Expected{"Output port", SND_SEQ_PORT_CAP_READ},
          Expected{"Dest", writable}, Expected{"Src", readable}}) {
        unsigned caps = 0;
        ASSERT_TRUE(CapabilitiesOf(std::string("Tarvel:") + e.port, &caps)) << e.port;
        EXPECT_EQ(caps, e.caps) << e.port;
    }

    ForeignApp* app = OpenApp("other");
    ASSERT_TRUE(app);
    snd_seq_t* seq = App(*app).seq;
    const unsigned type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;
    ASSERT_GE(snd_seq_create_simple_port(seq, "Both ways", readable | writable, type), 0);
    ASSERT_GE(snd_seq_create_simple_port(seq, "Private",
                                         SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE, type),
              0);
    ASSERT_GE(snd_seq_create_simple_port(
                  seq, "Hidden", readable | writable | SND_SEQ_PORT_CAP_NO_EXPORT, type),
              0);
    const auto othersOf = [](const std::vector<std::string>& names) {
        std::vector<std::string> others;
        for (const std::string& name : names) {
            EXPECT_NE(name.rfind("System:", 0), 0u) << name;
            if (name.rfind("other:", 0) == 0)
                others.push_back(name);
        }
        std::sort(others.begin(), others.end());
        return others;
    };
    EXPECT_EQ(othersOf(SourceNames()), (std::vector<std::string>{"other:Both ways", "other:out"}));
    EXPECT_EQ(othersOf(DestinationNames()), (std::vector<std::string>{"other:Both ways", "other:in"}));
}

// A kernel driver's port (a hardware MIDI port, here a virtual raw MIDI device) passes on only
// what reaches it along a subscription; an event merely addressed to it is dropped.
TEST_P(AlsaOnly, SendReachesAKernelDriversPort) {
    const std::vector<VirtualRawMidi> devices = FindVirtualRawMidi();
    ASSERT_FALSE(devices.empty()) << "no virtual raw MIDI device (snd-virmidi)";
    RawMidiDevice device(devices[0].node, O_RDONLY);
    ASSERT_TRUE(device.ready()) << devices[0].node << ": " << std::strerror(errno);
    const MIDIClientRef client = NewClient("Tarvel");
    MIDIPortRef output = 0;
    ASSERT_EQ(MIDIOutputPortCreate(client, "Output port", &output), 0);
    const MIDIEndpointRef dest = FindDestination(devices[0].name);
    ASSERT_NE(dest, 0u) << devices[0].name;

    const std::vector<Bytes> packets = {{0x90, 0x3c, 0x64}, SysEx(600), {0xb0, 0x07, 0x7f}};
    for (const Bytes& packet : packets)
        EXPECT_EQ(MIDISend(output, dest, BuildPacketList({packet}, AudioGetCurrentHostTime()).list()),
                  0);
    EXPECT_EQ(device.Read(Join(packets).size(), 5s), Join(packets));
}

// A transmit and a receive program on one machine both open "Tarvel": the sequencer keeps
// both under that name.
TEST_P(AlsaOnly, TwoClientsOfOneNameLiveSideBySide) {
    const MIDIClientRef first = NewClient("Tarvel");
    const MIDIClientRef second = NewClient("Tarvel");
    EXPECT_NE(first, second);
    MIDIEndpointRef firstSource = 0, secondSource = 0;
    ASSERT_EQ(MIDISourceCreate(first, "Src", &firstSource), 0);
    ASSERT_EQ(MIDISourceCreate(second, "Src", &secondSource), 0);
    EXPECT_EQ(NameOf(firstSource), "Tarvel:Src");
    EXPECT_EQ(NameOf(secondSource), "Tarvel:Src");
    EXPECT_EQ(MIDIClientDispose(first), 0);
    EXPECT_EQ(MIDIReceived(secondSource, BuildPacketList({{0xf8}}, 0).list()), 0)
        << "the other client of the same name lives on";
}

// Our own input runs over: a keyboard's driver streams notes and system exclusive dumps (in
// 256-byte events, as the kernel's MIDI drivers send them) while the read callback stalls,
// again and again. What the kernel threw away is counted; what comes through is in order,
// whole, and never joined across the loss.
TEST_P(AlsaOnly, StalledReadCallbackLosesOnlyWhatIsCountedAndNothingJoins) {
    struct Stalling {
        Recorder recorder;
        std::atomic<bool> hold{false};
        std::atomic<bool> held{false};
    } stalling;
    const MIDIClientRef client = NewClient("Tarvel");
    MIDIEndpointRef dest = 0;
    ASSERT_EQ(MIDIDestinationCreate(
                  client, "TX",
                  [](const MIDIPacketList* list, void* refCon, void* conn) {
                      auto& s = *static_cast<Stalling*>(refCon);
                      const auto until = Clock::now() + 10s;
                      while (s.hold.load() && Clock::now() < until) {
                          s.held.store(true);
                          std::this_thread::sleep_for(1ms);
                      }
                      Record(list, &s.recorder, conn);
                  },
                  &stalling, &dest),
              0);
    ForeignApp* app = OpenApp("keyboard");
    ASSERT_TRUE(app);
    ASSERT_TRUE(backend().connect(*app, backend().outName(*app), NameOf(dest)));
    SeqApp& keyboard = App(*app);
    snd_midi_event_t* driver = nullptr; // 256-byte events, as a kernel MIDI driver's
    ASSERT_EQ(snd_midi_event_new(256, &driver), 0);

    std::vector<Bytes> sent;
    for (unsigned n = 0; n < 40'000; ++n)
        sent.push_back(n % 2 ? NumberedSysex(n, 600) : Numbered(n));
    std::atomic<bool> streaming{true};
    std::atomic<std::size_t> streamed{0};
    const MIDIDropCounts before = DropCounts();
    std::thread stream([&] {
        const auto end = Clock::now() + 20s;
        for (std::size_t n = 0; n < sent.size() && Clock::now() < end; ++n) {
            SendBytes(keyboard, driver, sent[n]);
            streamed.store(n + 1);
            if (n % 64 == 0)
                std::this_thread::sleep_for(100us);
        }
        streaming.store(false);
    });
    for (int stall = 0; stall < 5 && streaming.load(); ++stall) {
        std::this_thread::sleep_for(50ms);
        stalling.held.store(false);
        stalling.hold.store(true);
        WaitUntil([&] { return stalling.held.load() || !streaming.load(); }, 5s);
        std::this_thread::sleep_for(150ms);
        stalling.hold.store(false);
    }
    stream.join();
    snd_midi_event_free(driver);
    std::this_thread::sleep_for(300ms); // the last of it read

    const Delivery d = Judge(WaitForMessages(stalling.recorder, sent.size(), 0ms), sent);
    const MIDIDropCounts drops = DropsSince(before);
    for (const std::string& fault : d.faults)
        ADD_FAILURE() << fault;
    EXPECT_GT(drops.input, 0u) << "the input never ran over: the case shows nothing";
    std::printf("our input ran over: %zu messages sent while the read callback stalled, the "
                "sequencer refused %llu of the sender's events, %zu messages reached the read "
                "callback whole and in order; counted: %s\n",
                streamed.load(), static_cast<unsigned long long>(keyboard.refused.load()),
                d.numbers.size(), Describe(drops).c_str());
}

INSTANTIATE_TEST_SUITE_P(Here, AlsaOnly, ::testing::ValuesIn(BackendsHere("alsa")), BackendName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AlsaOnly);

} // namespace
