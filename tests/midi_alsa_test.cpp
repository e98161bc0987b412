// The MIDI services over a live ALSA sequencer: virtual endpoints, listing, connections, send
// and received, dispose while MIDI flows. Helper sequencer clients of the test's own stand for
// the other applications. Where there is no sequencer, only the handle checks run.
#include "midi/alsa/alsa.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "midi_lists.h"
#include "virmidi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on every wait in this file; a wait that reaches it fails its test instead of
// hanging.
constexpr auto wait_limit = std::chrono::seconds(5);

// Reason printed when a live test is skipped.
const char* const no_sequencer = "no ALSA sequencer here (/dev/snd/seq cannot be opened)";

// Answers the same question as SequencerAvailable by opening the device node directly, so the
// probe test can compare the two answers.
bool SequencerOpens() {
    const int fd = open("/dev/snd/seq", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Nanoseconds on CLOCK_MONOTONIC. The destination test expects the layer's timestamps on this same
// clock, between two readings taken around the send.
MIDITimeStamp MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<MIDITimeStamp>(ts.tv_sec) * 1000000000u +
           static_cast<MIDITimeStamp>(ts.tv_nsec);
}

// The packets as one list, stamped now.
PacketListOf ListStampedNow(const std::vector<Bytes>& packets) {
    return BuildPacketList(packets, MonotonicNs());
}

// Appends the process id, so test processes sharing one sequencer do not find each other's clients
// by name; Unique("layer") gives "tarvel-layer-" followed by the pid.
std::string Unique(const char* what) {
    return std::string("tarvel-") + what + "-" + std::to_string(getpid());
}

// --- what the layer hands to a read proc -----------------------------------------------

struct Recorder {
    // Guards every vector below, since read procs run on another thread.
    std::mutex mutex;
    Bytes bytes;
    std::vector<MIDITimeStamp> stamps;
    // Bytes, stamps and lengths are appended per packet; the ref-con and thread lists are appended
    // once per call.
    std::vector<std::size_t> lengths; // of each packet
    std::vector<void*> readRefCons;
    std::vector<void*> connRefCons;
    std::vector<std::thread::id> threads;
    // Atomic, so it can be read without the mutex.
    std::atomic<std::uint64_t> calls{0};

    std::size_t Size() {
        std::lock_guard lock(mutex);
        return bytes.size();
    }
    // Polls every millisecond until n bytes have arrived or wait_limit passes, and returns whether
    // n was reached. The lock is taken only inside Size, so the read proc is never held off during
    // the sleep.
    bool WaitForBytes(std::size_t n) {
        const auto deadline = Clock::now() + wait_limit;
        while (Size() < n && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Size() >= n;
    }
};

// Read proc that walks numPackets packets with MIDIPacketNext and appends each one's bytes, stamp
// and length under the lock. It then records the call's two ref-cons and its thread.
void Record(const MIDIPacketList* list, void* readProcRefCon, void* srcConnRefCon) {
    auto* r = static_cast<Recorder*>(readProcRefCon);
    std::lock_guard lock(r->mutex);
    const MIDIPacket* p = &list->packet[0];
    for (std::uint32_t i = 0; i < list->numPackets; ++i, p = MIDIPacketNext(p)) {
        r->bytes.insert(r->bytes.end(), MIDIPacketBytes(p), MIDIPacketBytes(p) + p->length);
        r->stamps.push_back(p->timeStamp);
        r->lengths.push_back(p->length);
    }
    r->readRefCons.push_back(readProcRefCon);
    r->connRefCons.push_back(srcConnRefCon);
    r->threads.push_back(std::this_thread::get_id());
    r->calls.fetch_add(1, std::memory_order_relaxed);
}

// Counts only: the flood in the dispose test would fill a recorder.
void Count(const MIDIPacketList*, void* readProcRefCon, void*) {
    // The ref-con is the atomic counter itself; it counts one per call, not one per packet.
    static_cast<std::atomic<std::uint64_t>*>(readProcRefCon)->fetch_add(1);
}

// --- helper clients: the other applications --------------------------------------------

struct Helper {
    // Null when the sequencer could not be opened; tests check it before using the helper.
    snd_seq_t* seq = nullptr;
    int client = -1;
    snd_midi_event_t* encoder = nullptr;
    snd_midi_event_t* decoder = nullptr;
    std::vector<int> receivedOn; // our port of every event received

    // Opens a nonblocking duplex client under the given name. The encoder's 16384-byte buffer
    // holds the 8192-byte system exclusive message of the destination test, which that test
    // expects as one packet. The decoder writes no running status, so every decoded message starts
    // with its status byte, as the expected byte lists assume.
    explicit Helper(const std::string& name) {
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
            seq = nullptr;
            return;
        }
        snd_seq_set_client_name(seq, name.c_str());
        client = snd_seq_client_id(seq);
        snd_midi_event_new(16384, &encoder);
        snd_midi_event_new(16, &decoder);
        snd_midi_event_no_status(decoder, 1);
    }
    ~Helper() {
        if (seq != nullptr)
            snd_seq_close(seq);
        if (encoder != nullptr)
            snd_midi_event_free(encoder);
        if (decoder != nullptr)
            snd_midi_event_free(decoder);
    }
    // The helper owns its sequencer handle and coders and frees each once, so it must not be
    // copied.
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Returns the new port number or a negative error code; caps decides whether others may read,
    // write or subscribe.
    int Port(const char* name, unsigned caps) {
        return snd_seq_create_simple_port(
            seq, name, caps, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    }

    // Sends bytes from port, to dest or (dest null) to the port's subscribers.
    bool Send(int port, const snd_seq_addr_t* dest, const Bytes& bytes) {
        // Starts each call with no status or partial message left over from the previous one.
        snd_midi_event_reset_encode(encoder);
        const unsigned char* b = bytes.data();
        long left = static_cast<long>(bytes.size());
        while (left > 0) {
            snd_seq_event_t ev;
            snd_seq_ev_clear(&ev);
            const long used = snd_midi_event_encode(encoder, b, left, &ev);
            // A negative or zero result would leave the loop without progress, so the send gives
            // up.
            if (used <= 0)
                return false;
            b += used;
            left -= used;
            // An incomplete message, or a system exclusive message still being gathered, yields no
            // event yet.
            if (ev.type == SND_SEQ_EVENT_NONE)
                continue;
            snd_seq_ev_set_source(&ev, port);
            if (dest != nullptr)
                snd_seq_ev_set_dest(&ev, dest->client, dest->port);
            else
                snd_seq_ev_set_subs(&ev);
            // Delivered directly, not through a queue.
            snd_seq_ev_set_direct(&ev);
            const auto deadline = Clock::now() + wait_limit;
            int err;
            // The client is nonblocking, so a full output pool gives -EAGAIN; the event is retried
            // every millisecond until wait_limit.
            while ((err = snd_seq_event_output_direct(seq, &ev)) == -EAGAIN &&
                   Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (err < 0)
                return false;
        }
        return true;
    }

    // Reads events until n bytes have arrived or the deadline passes.
    Bytes Receive(std::size_t n) {
        // Waits up to 10 ms per round for input, then drains every pending event. On timeout it
        // returns fewer than n bytes, and the caller's comparison then fails.
        Bytes got;
        const auto deadline = Clock::now() + wait_limit;
        while (got.size() < n && Clock::now() < deadline) {
            pollfd fds[4];
            const int count = snd_seq_poll_descriptors(seq, fds, 4, POLLIN);
            poll(fds, static_cast<nfds_t>(count), 10);
            snd_seq_event_t* ev = nullptr;
            // In nonblocking mode, input returns a negative code once nothing is pending, which
            // ends the drain.
            while (snd_seq_event_input(seq, &ev) >= 0 && ev != nullptr) {
                unsigned char buf[16384];
                // A non-MIDI event decodes to no bytes, but its port is still recorded.
                const long len = snd_midi_event_decode(decoder, buf, sizeof buf, ev);
                if (len > 0)
                    got.insert(got.end(), buf, buf + len);
                receivedOn.push_back(ev->dest.port);
            }
        }
        return got;
    }

    // The address of a port by its client's and its own name, as a sequencer user sees them.
    bool Find(const std::string& clientName, const std::string& portName, snd_seq_addr_t* out,
              unsigned* caps = nullptr) {
        // Walks all clients from -1 onward and, within each client whose name matches, its ports;
        // the first port with a matching name wins. The info structs live on the stack.
        snd_seq_client_info_t* ci;
        snd_seq_port_info_t* pi;
        snd_seq_client_info_alloca(&ci);
        snd_seq_port_info_alloca(&pi);
        snd_seq_client_info_set_client(ci, -1);
        while (snd_seq_query_next_client(seq, ci) >= 0) {
            if (clientName != snd_seq_client_info_get_name(ci))
                continue;
            snd_seq_port_info_set_client(pi, snd_seq_client_info_get_client(ci));
            snd_seq_port_info_set_port(pi, -1);
            while (snd_seq_query_next_port(seq, pi) >= 0) {
                if (portName != snd_seq_port_info_get_name(pi))
                    continue;
                *out = *snd_seq_port_info_get_addr(pi);
                if (caps != nullptr)
                    *caps = snd_seq_port_info_get_capability(pi);
                return true;
            }
        }
        return false;
    }
};

// With the SUBS bits, other clients may subscribe to the port, not only address it.
constexpr unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

struct Listed {
    std::string name;
    // Handle as given by Source or Destination for that index.
    MIDIEndpointRef ref;
};

// Every entry of one listing, by index, with its name; the index past the end gives none.
std::vector<Listed> ListAll(ItemCount (*count)(), MIDIEndpointRef (*at)(ItemCount)) {
    std::vector<Listed> all;
    // Each index below the count must give a nonzero handle that has a name.
    const ItemCount n = count();
    for (ItemCount i = 0; i < n; ++i) {
        const MIDIEndpointRef ref = at(i);
        std::string name;
        EXPECT_NE(ref, 0u);
        EXPECT_EQ(midi_alsa::ObjectGetName(ref, &name), 0);
        all.push_back({name, ref});
    }
    EXPECT_EQ(at(n), 0u);
    return all;
}

std::vector<Listed> ListSources() {
    return ListAll(midi_alsa::NumberOfSources, midi_alsa::Source);
}

std::vector<Listed> ListDestinations() {
    return ListAll(midi_alsa::NumberOfDestinations, midi_alsa::Destination);
}

// Returns the first entry of exactly that name, or 0, which callers treat as not found.
MIDIEndpointRef FindListed(const std::vector<Listed>& list, const std::string& name) {
    for (const Listed& l : list)
        if (l.name == name)
            return l.ref;
    return 0;
}

// --- without a sequencer too -----------------------------------------------------------

TEST(AlsaSequencer, ProbeAnswersWithoutALineOnStandardError) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured only around the probe, so any line the probe prints is caught.
    const bool available = midi_alsa::SequencerAvailable();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(available, SequencerOpens());
    EXPECT_EQ(printed, "") << "a missing sequencer is an answer, not an error";
}

TEST(AlsaHandles, NoneAndMadeUpHandlesAreRefusedAndDisposingNoneIsHarmless) {
    const PacketListOf note = ListStampedNow({{0x90, 0x3c, 0x64}});
    // Disposing handle 0 succeeds and does nothing.
    EXPECT_EQ(midi_alsa::ClientDispose(0), 0);
    EXPECT_EQ(midi_alsa::EndpointDispose(0), 0);
    // One of each kind, as our handles and other applications' ports are made.
    for (const MIDIObjectRef made_up :
         {0x10000001u, 0x20000001u, 0x20ff0001u, 0x30001400u, 0x3fff1400u, 0xf0000000u}) {
        SCOPED_TRACE(made_up);
        std::string name = "untouched";
        MIDIPortRef port = 1234;
        EXPECT_NE(midi_alsa::ClientDispose(made_up), 0);
        EXPECT_NE(midi_alsa::EndpointDispose(made_up), 0);
        EXPECT_NE(midi_alsa::OutputPortCreate(made_up, "Output port", &port), 0);
        EXPECT_EQ(port, 0u) << "a failed create leaves no handle behind";
        EXPECT_NE(midi_alsa::Send(made_up, made_up, note.list()), 0);
        EXPECT_NE(midi_alsa::Received(made_up, note.list()), 0);
        EXPECT_NE(midi_alsa::PortConnectSource(made_up, 0, nullptr), 0);
        if ((made_up >> 28) != 3) { // other applications' ports are asked for by address
            EXPECT_NE(midi_alsa::ObjectGetName(made_up, &name), 0);
        }
    }
    // Without a sequencer, both listings are empty and index 0 gives no handle.
    if (!SequencerOpens()) {
        EXPECT_EQ(midi_alsa::NumberOfSources(), 0u);
        EXPECT_EQ(midi_alsa::NumberOfDestinations(), 0u);
        EXPECT_EQ(midi_alsa::Source(0), 0u);
        EXPECT_EQ(midi_alsa::Destination(0), 0u);
    }
}

// --- live ------------------------------------------------------------------------------

class AlsaLive : public ::testing::Test {
  protected:
    // Unique per process; each test gets a fresh client, which TearDown disposes.
    const std::string clientName = Unique("layer");
    MIDIClientRef client = 0;

    // After a skip here, TearDown still runs with client 0, whose dispose succeeds.
    void SetUp() override {
        if (!midi_alsa::SequencerAvailable())
            GTEST_SKIP() << no_sequencer;
        ASSERT_EQ(midi_alsa::ClientCreate(clientName.c_str(), &client), 0);
        ASSERT_NE(client, 0u);
    }
    void TearDown() override { EXPECT_EQ(midi_alsa::ClientDispose(client), 0); }
};

TEST_F(AlsaLive, VirtualDestinationGetsWhatAnotherApplicationSends) {
    Recorder rec;
    MIDIEndpointRef dest = 0;
    // The destination's listed name is the client's name, a colon, then the port's name.
    ASSERT_EQ(midi_alsa::DestinationCreate(client, "TX - 80:00:00:00", Record, &rec, &dest), 0);
    ASSERT_NE(dest, 0u);
    std::string name;
    EXPECT_EQ(midi_alsa::ObjectGetName(dest, &name), 0);
    EXPECT_EQ(name, clientName + ":TX - 80:00:00:00");

    Helper helper(Unique("sender"));
    ASSERT_NE(helper.seq, nullptr);
    const int out = helper.Port("Out", readable);
    snd_seq_addr_t address;
    unsigned caps = 0;
    ASSERT_TRUE(helper.Find(clientName, "TX - 80:00:00:00", &address, &caps));
    // Others may write and subscribe to it, but never read from it.
    EXPECT_EQ(caps & (writable | readable), writable) << "offered to be written to only";

    // The helper's encoder splits running status into separate events, so the layer hands over
    // each note with its own status byte.
    const Bytes sent =
        Join({{0x90, 0x3c, 0x64, 0x3e, 0x64}, {0xf8}, SysEx(8192), {0xb0, 0x07, 0x7f}});
    const Bytes expected =
        Join({{0x90, 0x3c, 0x64, 0x90, 0x3e, 0x64}, {0xf8}, SysEx(8192), {0xb0, 0x07, 0x7f}});
    const MIDITimeStamp before = MonotonicNs();
    ASSERT_TRUE(helper.Send(out, &address, sent));
    ASSERT_TRUE(rec.WaitForBytes(expected.size()));
    // Every stamp must lie between the reading taken before sending and the one taken after
    // arrival.
    const MIDITimeStamp after = MonotonicNs();

    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.bytes, expected);
    EXPECT_NE(std::find(rec.lengths.begin(), rec.lengths.end(), 8192u), rec.lengths.end())
        << "an 8 KiB system exclusive event arrives whole, in one packet";
    for (const MIDITimeStamp t : rec.stamps) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    for (std::size_t i = 0; i < rec.threads.size(); ++i) {
        // Read procs run on a thread of the layer's, with the destination's ref-con and no
        // connection ref-con.
        EXPECT_NE(rec.threads[i], std::this_thread::get_id()) << "read on the layer's thread";
        EXPECT_EQ(rec.readRefCons[i], &rec);
        EXPECT_EQ(rec.connRefCons[i], nullptr);
    }
}

TEST_F(AlsaLive, VirtualSourceDeliversToASubscribedApplication) {
    MIDIEndpointRef source = 0;
    ASSERT_EQ(midi_alsa::SourceCreate(client, "RX - 80:00:00:00", &source), 0);
    ASSERT_NE(source, 0u);

    Helper helper(Unique("receiver"));
    ASSERT_NE(helper.seq, nullptr);
    const int in = helper.Port("In", writable);
    snd_seq_addr_t address;
    unsigned caps = 0;
    ASSERT_TRUE(helper.Find(clientName, "RX - 80:00:00:00", &address, &caps));
    // A source is offered for reading and subscribing only.
    EXPECT_EQ(caps & (writable | readable), readable) << "offered to be read from only";
    // Subscribes the helper's In to the source, so what Received sends goes to it.
    ASSERT_EQ(snd_seq_connect_from(helper.seq, in, address.client, address.port), 0);

    // Running status, a system exclusive message in two packets with a clock byte inside.
    const std::vector<Bytes> packets = {
        {0x90, 0x3c, 0x64, 0x3e, 0x64}, {0xf0, 0x01, 0x02}, {0xf8, 0x03, 0xf7}, {0xc0, 0x05}};
    // The clock byte inside the system exclusive message arrives before that message, and the
    // second note repeats its status.
    const Bytes expected = {0x90, 0x3c, 0x64, 0x90, 0x3e, 0x64, 0xf8,
                            0xf0, 0x01, 0x02, 0x03, 0xf7, 0xc0, 0x05};
    EXPECT_EQ(midi_alsa::Received(source, ListStampedNow(packets).list()), 0);
    EXPECT_EQ(helper.Receive(expected.size()), expected);

    // A long one, over the size of one received frame, in pieces as frames bring it.
    const Bytes sysex = SysEx(3000);
    // Pieces of 1475, 1475 and 50 bytes.
    const std::vector<Bytes> pieces = {Bytes(sysex.begin(), sysex.begin() + 1475),
                                       Bytes(sysex.begin() + 1475, sysex.begin() + 2950),
                                       Bytes(sysex.begin() + 2950, sysex.end())};
    for (const Bytes& piece : pieces)
        EXPECT_EQ(midi_alsa::Received(source, ListStampedNow({piece}).list()), 0);
    EXPECT_EQ(helper.Receive(sysex.size()), sysex);

    // 8 KiB as frames bring it, to an application with the sequencer's default input queue
    // that reads as it goes: no single event is too big for it.
    const Bytes big = SysEx(8192);
    Bytes got;
    // Reads on its own thread while pieces arrive, so events are taken out as they come; got is
    // read only after join.
    std::thread reader([&] { got = helper.Receive(big.size()); });
    // 8192 bytes in 1475-byte pieces, 5 ms apart: five full pieces and one of 817.
    for (std::size_t at = 0; at < big.size(); at += 1475) {
        const Bytes piece(big.begin() + at, big.begin() + std::min(at + 1475, big.size()));
        EXPECT_EQ(midi_alsa::Received(source, ListStampedNow({piece}).list()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    EXPECT_EQ(got, big);
}

TEST_F(AlsaLive, OwnPortsAreNotOfferedAndListingShowsOtherApplicationsByFullName) {
    Recorder rec;
    MIDIPortRef input = 0, output = 0;
    MIDIEndpointRef dest = 0, source = 0;
    ASSERT_EQ(midi_alsa::InputPortCreate(client, "Input", Record, &rec, &input), 0);
    ASSERT_EQ(midi_alsa::OutputPortCreate(client, "Output port", &output), 0);
    ASSERT_EQ(midi_alsa::DestinationCreate(client, "Dest", Record, &rec, &dest), 0);
    ASSERT_EQ(midi_alsa::SourceCreate(client, "Src", &source), 0);

    const std::string helperName = Unique("other");
    Helper helper(helperName);
    ASSERT_NE(helper.seq, nullptr);
    ASSERT_GE(helper.Port("Out", readable), 0);
    ASSERT_GE(helper.Port("In", writable), 0);
    ASSERT_GE(helper.Port("Both ways", readable | writable), 0);
    ASSERT_GE(helper.Port("Private", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE), 0);
    // Private has no SUBS bits and Hidden is marked not to be exported, so neither may be listed.
    ASSERT_GE(helper.Port("Hidden", readable | writable | SND_SEQ_PORT_CAP_NO_EXPORT), 0);

    struct Expected {
        const char* port;
        unsigned caps; // of the four read/write bits
    };
    // Our own ports still exist in the sequencer: input and output ports without subscription
    // rights, endpoints with them.
    for (const Expected& e :
         {Expected{"Input", SND_SEQ_PORT_CAP_WRITE}, Expected{"Output port", SND_SEQ_PORT_CAP_READ},
          Expected{"Dest", writable}, Expected{"Src", readable}}) {
        snd_seq_addr_t a;
        unsigned caps = 0;
        ASSERT_TRUE(helper.Find(clientName, e.port, &a, &caps)) << e.port;
        EXPECT_EQ(caps & (readable | writable), e.caps) << e.port;
    }

    // Checks that no system client and none of our own ports is listed. It returns this helper's
    // entries sorted, since the test does not rely on listing order.
    auto namesOf = [&](const std::vector<Listed>& listed) {
        std::vector<std::string> mine;
        for (const Listed& l : listed) {
            EXPECT_EQ(l.name.rfind("System:", 0), std::string::npos) << l.name;
            EXPECT_EQ(l.name.rfind(clientName + ":", 0), std::string::npos)
                << "our own ports are not listed: " << l.name;
            if (l.name.rfind(helperName + ":", 0) == 0)
                mine.push_back(l.name);
        }
        std::sort(mine.begin(), mine.end());
        return mine;
    };
    // Both ways is listed as a source and as a destination; Private and Hidden appear in neither
    // list.
    EXPECT_EQ(namesOf(ListSources()),
              (std::vector<std::string>{helperName + ":Both ways", helperName + ":Out"}));
    EXPECT_EQ(namesOf(ListDestinations()),
              (std::vector<std::string>{helperName + ":Both ways", helperName + ":In"}));
}

TEST_F(AlsaLive, ConnectedSourceReachesTheInputPortWithItsContext) {
    Recorder rec;
    MIDIPortRef input = 0;
    ASSERT_EQ(midi_alsa::InputPortCreate(client, "Input", Record, &rec, &input), 0);

    const std::string helperName = Unique("keyboard");
    Helper helper(helperName);
    ASSERT_NE(helper.seq, nullptr);
    const int out = helper.Port("Keys", readable);
    const MIDIEndpointRef keys = FindListed(ListSources(), helperName + ":Keys");
    ASSERT_NE(keys, 0u);

    // Handle 0 is not a source.
    EXPECT_NE(midi_alsa::PortConnectSource(input, 0, nullptr), 0);
    int context = 0;
    ASSERT_EQ(midi_alsa::PortConnectSource(input, keys, &context), 0);
    // A second connect to the same source also succeeds.
    EXPECT_EQ(midi_alsa::PortConnectSource(input, keys, &context), 0) << "connected twice";

    const Bytes sent = {0x90, 0x3c, 0x64, 0x80, 0x3c, 0x40, 0xfe};
    // Sent to the helper's subscribers, which after the connect include Input.
    ASSERT_TRUE(helper.Send(out, nullptr, sent));
    ASSERT_TRUE(rec.WaitForBytes(sent.size()));
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.bytes, sent);
    // Every call carries the context given at connect.
    for (void* c : rec.connRefCons)
        EXPECT_EQ(c, &context);
}

TEST_F(AlsaLive, SendReachesTheChosenDestinationOnly) {
    MIDIPortRef output = 0;
    ASSERT_EQ(midi_alsa::OutputPortCreate(client, "Output port", &output), 0);

    const std::string helperName = Unique("synth");
    Helper helper(helperName);
    ASSERT_NE(helper.seq, nullptr);
    // Another writable port of the same helper, so a message reaching more than one port would
    // show in receivedOn.
    ASSERT_GE(helper.Port("Other", writable), 0);
    const int synthPort = helper.Port("Synth", writable);
    ASSERT_GE(synthPort, 0);
    const std::vector<Listed> destinations = ListDestinations();
    const MIDIEndpointRef synth = FindListed(destinations, helperName + ":Synth");
    ASSERT_NE(synth, 0u);
    ASSERT_NE(FindListed(destinations, helperName + ":Other"), 0u);

    const Bytes sysex = SysEx(2000);
    // Running status under 0xb0, a 2000-byte system exclusive message in pieces of 700 and 1300,
    // and a note-on split across two packets.
    const std::vector<Bytes> packets = {{0xb0, 0x07, 0x64, 0x0a, 0x40},
                                        Bytes(sysex.begin(), sysex.begin() + 700),
                                        Bytes(sysex.begin() + 700, sysex.end()),
                                        {0x90, 0x3c},
                                        {0x64}};
    const Bytes expected = Join({{0xb0, 0x07, 0x64, 0xb0, 0x0a, 0x40}, sysex, {0x90, 0x3c, 0x64}});
    // The helper's decoder writes no running status, so the controller comes back with its status
    // twice.
    EXPECT_EQ(midi_alsa::Send(output, synth, ListStampedNow(packets).list()), 0);
    const Bytes got = helper.Receive(expected.size());
    EXPECT_EQ(got, expected);
    for (const int port : helper.receivedOn)
        EXPECT_EQ(port, synthPort);

    // Destination 0 gives midi_invalid_object, and our own output port is not accepted as a
    // destination.
    EXPECT_EQ(midi_alsa::Send(output, 0, ListStampedNow(packets).list()), midi_invalid_object);
    EXPECT_NE(midi_alsa::Send(output, output, ListStampedNow(packets).list()), 0)
        << "a port is not a destination";
}

// A kernel driver's port (a hardware MIDI port, here a virtual raw MIDI device) passes on only
// what reaches it along a subscription; an event merely addressed to it is dropped.
TEST_F(AlsaLive, SendReachesAKernelDriversPort) {
    const std::vector<VirtualRawMidi> devices = FindVirtualRawMidi();
    if (devices.empty())
        GTEST_SKIP() << "no virtual raw MIDI device (snd-virmidi)";
    // The device is open for reading before anything is sent.
    RawMidiDevice device(devices[0].node, O_RDONLY);
    ASSERT_TRUE(device.ready()) << devices[0].node << ": " << std::strerror(errno);
    MIDIPortRef output = 0;
    ASSERT_EQ(midi_alsa::OutputPortCreate(client, "Output port", &output), 0);
    // A kernel driver's port is listed under the device's name.
    const MIDIEndpointRef dest = FindListed(ListDestinations(), devices[0].name);
    ASSERT_NE(dest, 0u) << devices[0].name;

    const Bytes sysex = SysEx(600);
    const std::vector<Bytes> packets = {{0x90, 0x3c, 0x64}, sysex, {0xb0, 0x07, 0x7f}};
    const Bytes expected = Join(packets);
    // Each packet goes in its own Send; the device must read them back in order, joined.
    for (const Bytes& packet : packets)
        EXPECT_EQ(midi_alsa::Send(output, dest, ListStampedNow({packet}).list()), 0);
    EXPECT_EQ(device.Read(expected.size(), wait_limit), expected);
}

TEST_F(AlsaLive, DisposedHandlesStayInvalid) {
    Recorder rec;
    MIDIEndpointRef dest = 0, source = 0;
    MIDIPortRef output = 0;
    ASSERT_EQ(midi_alsa::DestinationCreate(client, "Dest", Record, &rec, &dest), 0);
    ASSERT_EQ(midi_alsa::SourceCreate(client, "Src", &source), 0);
    ASSERT_EQ(midi_alsa::OutputPortCreate(client, "Output port", &output), 0);
    EXPECT_NE(midi_alsa::EndpointDispose(output), 0) << "ports go with their client";

    EXPECT_EQ(midi_alsa::EndpointDispose(source), 0);
    // A second dispose of the same handle fails, as does any later use of it.
    EXPECT_NE(midi_alsa::EndpointDispose(source), 0);
    EXPECT_NE(midi_alsa::Received(source, ListStampedNow({{0xf8}}).list()), 0);
    MIDIEndpointRef again = 0;
    // Same client and port name as the disposed source.
    ASSERT_EQ(midi_alsa::SourceCreate(client, "Src", &again), 0);
    EXPECT_NE(again, source) << "a new endpoint in the same place gets a new handle";
    EXPECT_EQ(midi_alsa::Received(again, ListStampedNow({{0xf8}}).list()), 0);
    // What remains goes with the fixture's client in TearDown.
    EXPECT_EQ(midi_alsa::EndpointDispose(dest), 0);

    MIDIClientRef second = 0;
    ASSERT_EQ(midi_alsa::ClientCreate("Tarvel", &second), 0);
    MIDIPortRef secondPort = 0;
    ASSERT_EQ(midi_alsa::OutputPortCreate(second, "Output port", &secondPort), 0);
    // Disposing a client invalidates it and its ports, while the fixture's own client lives on.
    EXPECT_EQ(midi_alsa::ClientDispose(second), 0);
    EXPECT_NE(midi_alsa::ClientDispose(second), 0);
    std::string name;
    EXPECT_NE(midi_alsa::ObjectGetName(secondPort, &name), 0);
    EXPECT_NE(midi_alsa::OutputPortCreate(second, "Output port", &secondPort), 0);
}

// A transmit and a receive client on one machine both open "Tarvel"; the sequencer keeps
// both under that name.
TEST_F(AlsaLive, TwoClientsOfOneNameLiveSideBySide) {
    // Two clients of one name get different handles, and each gets its own port under the same
    // listed name.
    MIDIClientRef first = 0, second = 0;
    MIDIEndpointRef firstSource = 0, secondSource = 0;
    ASSERT_EQ(midi_alsa::ClientCreate("Tarvel", &first), 0);
    ASSERT_EQ(midi_alsa::ClientCreate("Tarvel", &second), 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(midi_alsa::SourceCreate(first, "Src", &firstSource), 0);
    EXPECT_EQ(midi_alsa::SourceCreate(second, "Src", &secondSource), 0);
    std::string firstName, secondName;
    EXPECT_EQ(midi_alsa::ObjectGetName(firstSource, &firstName), 0);
    EXPECT_EQ(midi_alsa::ObjectGetName(secondSource, &secondName), 0);
    EXPECT_EQ(firstName, "Tarvel:Src");
    EXPECT_EQ(secondName, "Tarvel:Src");
    EXPECT_EQ(midi_alsa::ClientDispose(first), 0);
    // A Received on the second client's source must still succeed.
    EXPECT_EQ(midi_alsa::Received(secondSource, ListStampedNow({{0xf8}}).list()), 0)
        << "the other client of the same name lives on";
    EXPECT_EQ(midi_alsa::ClientDispose(second), 0);
}

// Another application floods both kinds of input while the client and its endpoints are
// disposed, over and over: nothing may crash, and no read proc runs after dispose returns.
TEST(AlsaLiveDispose, DisposeWhileMidiFloodsInNeverCrashes) {
    // A plain test rather than AlsaLive, since each round creates and disposes its own client.
    if (!midi_alsa::SequencerAvailable())
        GTEST_SKIP() << no_sequencer;
    const std::string helperName = Unique("flood");
    Helper flood(helperName);
    // A third client that subscribes the flood to our destination, as a patchbay application
    // would.
    Helper control(Unique("patchbay"));
    ASSERT_NE(flood.seq, nullptr);
    ASSERT_NE(control.seq, nullptr);
    const int out = flood.Port("Flood", readable);
    ASSERT_GE(out, 0);

    std::atomic<bool> stop{false};
    // Sends note-ons to the flood port's subscribers until stopped, for at most 60 s or 50,000,000
    // sends, pausing 200 µs every 64 sends; Send's result is not checked.
    std::thread sender([&] {
        const auto end = Clock::now() + std::chrono::seconds(60);
        for (int i = 0; i < 50'000'000 && !stop.load() && Clock::now() < end; ++i) {
            const std::uint8_t note = static_cast<std::uint8_t>(i % 128);
            flood.Send(out, nullptr, {0x90, note, 0x64});
            if (i % 64 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    // 100 rounds, each with a client fed along two paths: its input port connected to the flood,
    // and its destination subscribed to the flood by the control client.
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const std::string name = Unique("disposed");
        MIDIClientRef client = 0;
        MIDIEndpointRef dest = 0;
        MIDIPortRef input = 0;
        // Local to the round, so no read proc of this round may run once the round ends.
        std::atomic<std::uint64_t> calls{0};
        ASSERT_EQ(midi_alsa::ClientCreate(name.c_str(), &client), 0);
        ASSERT_EQ(midi_alsa::DestinationCreate(client, "Dest", Count, &calls, &dest), 0);
        ASSERT_EQ(midi_alsa::InputPortCreate(client, "Input", Count, &calls, &input), 0);
        const MIDIEndpointRef flooding = FindListed(ListSources(), helperName + ":Flood");
        ASSERT_NE(flooding, 0u);
        ASSERT_EQ(midi_alsa::PortConnectSource(input, flooding, nullptr), 0);
        snd_seq_addr_t destAddress;
        ASSERT_TRUE(control.Find(name, "Dest", &destAddress));
        snd_seq_port_subscribe_t* subs;
        snd_seq_port_subscribe_alloca(&subs);
        // The flood's client and port, narrowed to the byte fields of snd_seq_addr_t.
        const snd_seq_addr_t floodAddress{static_cast<unsigned char>(flood.client),
                                          static_cast<unsigned char>(out)};
        snd_seq_port_subscribe_set_sender(subs, &floodAddress);
        snd_seq_port_subscribe_set_dest(subs, &destAddress);
        ASSERT_EQ(snd_seq_subscribe_port(control.seq, subs), 0);

        const auto deadline = Clock::now() + wait_limit;
        while (calls.load() == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        // MIDI must be arriving before dispose, or the round tests nothing.
        ASSERT_GT(calls.load(), 0u) << "MIDI was flowing";

        // Even rounds dispose the destination before the client; odd rounds leave it to the
        // client's dispose.
        if (round % 2 == 0) {
            EXPECT_EQ(midi_alsa::EndpointDispose(dest), 0);
        }
        EXPECT_EQ(midi_alsa::ClientDispose(client), 0);
        const std::uint64_t atDispose = calls.load();
        // 2 ms for any late read proc to show up in the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(calls.load(), atDispose) << "a read proc ran after dispose returned";
    }
    // Stops the sender so that join does not wait out its 60 s.
    stop.store(true);
    sender.join();
}

} // namespace
