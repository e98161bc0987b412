// The contract suite's fixture and the checks its cases share.
#include "midi_contract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include "midi_stream.h"

namespace {

// Opens the ALSA sequencer device read-write only to learn whether it can be opened; the
// descriptor is closed at once, since only the outcome matters.
bool SequencerOpens() {
    const int fd = open("/dev/snd/seq", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The function-local static makes the choice once per process, ALSA when the sequencer opens and
// JACK otherwise, so every case and the environment's teardown work on the same backend.
const MidiBackend& BackendOfThisProcess() {
    static const MidiBackend& chosen = SequencerOpens() ? alsa_backend : jack_backend;
    return chosen;
}

// Stops the MIDI system after the last case of the run.
class StopTheSystem : public ::testing::Environment {
  public:
    // Runs once after the last case of the run, so a backend's system started by the first case's
    // SetUp stays up across all cases and is stopped only here.
    void TearDown() override { BackendOfThisProcess().stop(); }
};
// Initialising this namespace-scope constant registers the environment before any case runs; gtest
// owns the object it is given, and the pointer is kept only so the call has somewhere to go.
[[maybe_unused]] ::testing::Environment* const stopper =
    ::testing::AddGlobalTestEnvironment(new StopTheSystem);

} // namespace

// When only names a backend other than this process's, the list is empty and a suite instantiated
// from it has no cases; a null only accepts whichever backend was chosen.
std::vector<const MidiBackend*> BackendsHere(const char* only) {
    const MidiBackend& here = BackendOfThisProcess();
    if (only && std::strcmp(only, here.name) != 0)
        return {};
    return {&here};
}

// Gives the suffix gtest appends to each case's name, so a case reads as Here/JackOnly.Name/jack
// rather than with an index.
std::string BackendName(const ::testing::TestParamInfo<const MidiBackend*>& info) {
    return info.param->name;
}

// Lets gtest print the backend by its name in failure messages instead of as a pointer value.
void PrintTo(const MidiBackend* backend, std::ostream* out) {
    *out << backend->name;
}

// Asked before every case; an ASSERT here ends the case before its body when the system cannot
// start, and the reason the backend gives is shown beside its name.
void MidiLayer::SetUp() {
    std::string why;
    ASSERT_TRUE(backend().start(&why)) << backend().name << ": " << why;
}

// Apps are closed before the clients are disposed; each app is deleted here because OpenApp handed
// its ownership to this list.
void MidiLayer::TearDown() {
    for (ForeignApp* app : apps) {
        backend().close(*app);
        delete app;
    }
    apps.clear();
    for (MIDIClientRef client : clients)
        MIDIClientDispose(client);
    clients.clear();
}

// A failed create is only an EXPECT, so the case goes on with 0; only nonzero clients are listed,
// so TearDown disposes each real client once.
MIDIClientRef MidiLayer::NewClient(const std::string& name) {
    MIDIClientRef client = 0;
    EXPECT_EQ(MIDIClientCreate(name.c_str(), nullptr, nullptr, &client), 0) << name;
    EXPECT_NE(client, 0u);
    if (client != 0)
        clients.push_back(client);
    return client;
}

// If the backend cannot open the app, the unique_ptr frees it and the caller gets null after a
// recorded failure; on success release passes ownership to apps, which CloseApp or TearDown later
// deletes.
ForeignApp* MidiLayer::OpenApp(const std::string& name, AppOptions options) {
    auto app = std::make_unique<ForeignApp>();
    app->name = name;
    std::string why;
    if (!backend().open(*app, options, &why)) {
        ADD_FAILURE() << "cannot open the application " << name << ": " << why;
        return nullptr;
    }
    apps.push_back(app.get());
    return app.release();
}

// An app not in the list is left alone, so closing one twice, or one from another fixture, does
// nothing.
void MidiLayer::CloseApp(ForeignApp* app) {
    const auto at = std::find(apps.begin(), apps.end(), app);
    if (at == apps.end())
        return;
    backend().close(*app);
    delete app;
    apps.erase(at);
}

// Read callback for destinations: under the recorder's lock it appends one entry per packet with
// its bytes, its time stamp copied from the start of the packet, the calling thread and both
// refCons; calls is counted only after the lock is released.
void Record(const MIDIPacketList* list, void* readProcRefCon, void* srcConnRefCon) {
    auto& recorder = *static_cast<Recorder*>(readProcRefCon);
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        const MIDIPacket* packet = &list->packet[0];
        for (std::uint32_t i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
            MIDITimeStamp time;
            std::memcpy(&time, packet, sizeof time);
            recorder.packets.push_back(
                {Bytes(MIDIPacketBytes(packet), MIDIPacketBytes(packet) + packet->length), time,
                 std::this_thread::get_id(), readProcRefCon, srcConnRefCon});
        }
    }
    recorder.calls.fetch_add(1, std::memory_order_release);
}

// Waits until enough packets have arrived or the timeout passes, then returns a copy taken under
// the lock, which may hold fewer than count.
std::vector<Received> WaitForPackets(Recorder& recorder, std::size_t count,
                                     std::chrono::milliseconds timeout) {
    WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            return recorder.packets.size() >= count;
        },
        timeout);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.packets;
}

namespace {

std::vector<Bytes> MessagesOfPackets(const std::vector<Received>& packets) {
    std::vector<Bytes> bytes;
    for (const Received& r : packets)
        bytes.push_back(r.bytes);
    return MessagesOf(bytes);
}

} // namespace

// Every poll re-splits all packets so far, because a message may be spread over packets; on
// timeout the result can be shorter than count.
std::vector<Bytes> WaitForMessages(Recorder& recorder, std::size_t count,
                                   std::chrono::milliseconds timeout) {
    std::vector<Bytes> messages;
    WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            messages = MessagesOfPackets(recorder.packets);
            return messages.size() >= count;
        },
        timeout);
    return messages;
}

// One splitter serves the whole list, so state such as running status or a message cut at a
// packet's end carries from one packet into the next.
std::vector<Bytes> MessagesOf(const std::vector<Bytes>& packets) {
    auto splitter = std::make_unique<MidiStreamSplitter>();
    std::vector<Bytes> messages;
    const auto keep = [](void* context, const std::uint8_t* message, std::size_t length) {
        static_cast<std::vector<Bytes>*>(context)->emplace_back(message, message + length);
        return true;
    };
    for (const Bytes& packet : packets)
        SplitMidiStream(*splitter, packet.data(), packet.size(), keep, &messages);
    return messages;
}

// Packs n into a control change: bits 14-17 go into the channel, bits 7-13 and 0-6 into the two
// data bytes; for n = 300 that gives b0 02 2c.
Bytes Numbered(unsigned n) {
    return {static_cast<std::uint8_t>(0xb0 | (n >> 14 & 0x0f)),
            static_cast<std::uint8_t>(n >> 7 & 0x7f), static_cast<std::uint8_t>(n & 0x7f)};
}

namespace {

constexpr std::uint8_t sysex_id = 0x7d; // for non-commercial use

// The byte depends on both the number and the position, so a byte taken from another message or
// moved to another place fails the check in NumberOf.
std::uint8_t SysexDataByte(unsigned n, std::size_t i) {
    return static_cast<std::uint8_t>((n * 7 + i) & 0x7f);
}

} // namespace

// At least 7 bytes: F0, the id, n in three 7-bit bytes, pattern bytes, then F7; asking for 4 bytes
// still gives 7.
Bytes NumberedSysex(unsigned n, std::size_t bytes) {
    Bytes m(std::max<std::size_t>(bytes, 7));
    m[0] = 0xf0;
    m[1] = sysex_id;
    m[2] = static_cast<std::uint8_t>(n >> 14 & 0x7f);
    m[3] = static_cast<std::uint8_t>(n >> 7 & 0x7f);
    m[4] = static_cast<std::uint8_t>(n & 0x7f);
    for (std::size_t i = 5; i + 1 < m.size(); ++i)
        m[i] = SysexDataByte(n, i);
    m.back() = 0xf7;
    return m;
}

// Inverse of Numbered and NumberedSysex; anything that matches neither form exactly, including a
// sysex with one wrong pattern byte, gives -1.
long NumberOf(const Bytes& m) {
    if (m.size() == 3 && (m[0] & 0xf0) == 0xb0 && m[1] < 0x80 && m[2] < 0x80)
        return long{m[0] & 0x0f} << 14 | long{m[1]} << 7 | m[2];
    if (m.size() < 7 || m[0] != 0xf0 || m[1] != sysex_id || m.back() != 0xf7)
        return -1;
    const unsigned n = unsigned{m[2]} << 14 | unsigned{m[3]} << 7 | m[4];
    for (std::size_t i = 5; i + 1 < m.size(); ++i)
        if (m[i] != SysexDataByte(n, i))
            return -1;
    return n;
}

// A message counts only if its number indexes sent, it equals that message byte for byte, and
// numbers strictly rise; gaps are allowed. Heard numbers 0, 2, 1 give numbers 0 and 2 and one
// out-of-order fault; at most 20 faults are kept.
Delivery Judge(const std::vector<Bytes>& heard, const std::vector<Bytes>& sent) {
    Delivery d;
    long last = -1;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const long n = NumberOf(heard[i]);
        std::ostringstream fault;
        if (n < 0 || static_cast<std::size_t>(n) >= sent.size() ||
            heard[i] != sent[static_cast<std::size_t>(n)]) {
            fault << "message " << i << " (" << heard[i].size()
                  << " bytes) is none of those sent, whole: joined, cut or foreign";
        } else if (n <= last) {
            fault << "message " << i << " is number " << n << " after number " << last
                  << ": repeated or out of order";
        } else {
            d.numbers.push_back(static_cast<unsigned>(n));
            last = n;
            continue;
        }
        if (d.faults.size() < 20)
            d.faults.push_back(fault.str());
    }
    return d;
}

// On failure the empty name is returned and the case gets a non-fatal failure showing the object
// in hex.
std::string NameOf(MIDIObjectRef object) {
    std::string name;
    EXPECT_EQ(MIDIObjectGetName(object, &name), 0) << std::hex << object;
    return name;
}

namespace {

std::vector<std::string> Names(ItemCount (*count)(), MIDIEndpointRef (*at)(ItemCount)) {
    std::vector<std::string> names;
    const ItemCount n = count();
    for (ItemCount i = 0; i < n; ++i)
        names.push_back(NameOf(at(i)));
    return names;
}

// The first endpoint with that name wins; one whose name cannot be read is skipped, and 0 means
// none matched.
MIDIEndpointRef Find(ItemCount (*count)(), MIDIEndpointRef (*at)(ItemCount),
                     const std::string& name) {
    const ItemCount n = count();
    for (ItemCount i = 0; i < n; ++i) {
        std::string listed;
        if (MIDIObjectGetName(at(i), &listed) == 0 && listed == name)
            return at(i);
    }
    return 0;
}

} // namespace

std::vector<std::string> SourceNames() {
    return Names(MIDIGetNumberOfSources, MIDIGetSource);
}
std::vector<std::string> DestinationNames() {
    return Names(MIDIGetNumberOfDestinations, MIDIGetDestination);
}
MIDIEndpointRef FindSource(const std::string& name) {
    return Find(MIDIGetNumberOfSources, MIDIGetSource, name);
}
MIDIEndpointRef FindDestination(const std::string& name) {
    return Find(MIDIGetNumberOfDestinations, MIDIGetDestination, name);
}

MIDIDropCounts DropCounts() {
    MIDIDropCounts counts;
    MIDIGetDropCounts(&counts);
    return counts;
}

// Field by field, the counts accrued since before was taken.
MIDIDropCounts DropsSince(const MIDIDropCounts& before) {
    const MIDIDropCounts now = DropCounts();
    MIDIDropCounts d;
    d.queue = now.queue - before.queue;
    d.jackBuffer = now.jackBuffer - before.jackBuffer;
    d.alsaPool = now.alsaPool - before.alsaPool;
    d.input = now.input - before.input;
    return d;
}

std::string Describe(const MIDIDropCounts& c) {
    std::ostringstream text;
    text << "queue " << c.queue << ", jackBuffer " << c.jackBuffer << ", alsaPool " << c.alsaPool
         << ", input " << c.input;
    return text.str();
}
