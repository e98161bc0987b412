// MIDI bytes to sequencer events and back, without a sequencer: what goes to the kernel, and
// what a read proc gets from it.
#include "midi/alsa/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "midi_lists.h"

namespace {

// Deleter that releases a coder from NewMidiEncoder or NewMidiDecoder with snd_midi_event_free
// when its Coder goes out of scope.
struct CoderFree {
    void operator()(snd_midi_event_t* coder) const { snd_midi_event_free(coder); }
};
using Coder = std::unique_ptr<snd_midi_event_t, CoderFree>;

// An event as the sink saw it, with a copy of the bytes a system exclusive event points to
// (they live in the encoder's buffer only until its next event).
struct Sent {
    snd_seq_event_t event;
    // Owns the system exclusive bytes; Encode points event.data.ext.ptr here once collection is
    // done.
    Bytes sysex;
};

// Sink for EncodePacketList that copies each event by value into the vector behind context. Only
// variable-length events also need their bytes copied, because for them the event holds just a
// pointer and a length.
bool Collect(void* context, snd_seq_event_t* event) {
    auto* sent = static_cast<std::vector<Sent>*>(context);
    Sent s{*event, {}};
    if (snd_seq_ev_is_variable(event)) {
        const auto* p = static_cast<const std::uint8_t*>(event->data.ext.ptr);
        s.sysex.assign(p, p + event->data.ext.len);
    }
    sent->push_back(s);
    return true;
}

// Encodes all packets as one list stamped 1000 and returns the events in order. The pointers are
// repointed only after the loop has ended, so each refers to the bytes stored beside it in the
// returned vector rather than to the encoder's buffer, which later events reuse.
std::vector<Sent> Encode(snd_midi_event_t* encoder, const std::vector<Bytes>& packets) {
    PacketListOf list = BuildPacketList(packets, 1000);
    std::vector<Sent> sent;
    snd_seq_event_t event;
    // A nonzero result fails the calling test, but the events collected so far are still returned.
    EXPECT_EQ(EncodePacketList(encoder, list.list(), &event, Collect, &sent), 0u);
    for (Sent& s : sent)
        if (snd_seq_ev_is_variable(&s.event))
            s.event.data.ext.ptr = s.sysex.data();
    return sent;
}

// What Keep gathers: each packet's bytes and its timestamp, in arrival order.
struct Received {
    std::vector<Bytes> packets;
    std::vector<MIDITimeStamp> stamps;
};

// Read proc for DecodeEventToLists. It requires every list handed over to hold exactly one packet;
// if that assertion fails, it returns without keeping anything.
void Keep(void* context, const MIDIPacketList* list) {
    auto* r = static_cast<Received*>(context);
    ASSERT_EQ(list->numPackets, 1u);
    const MIDIPacket* p = &list->packet[0];
    r->packets.emplace_back(MIDIPacketBytes(p), MIDIPacketBytes(p) + p->length);
    r->stamps.push_back(p->timeStamp);
}

// Everything the events decode to, one packet per list handed over.
std::vector<Bytes> Decode(const std::vector<Sent>& sent) {
    Coder decoder{NewMidiDecoder()};
    // Sized in 8-byte words, input_list_bytes / 8 + 1 of them, so the list is aligned for
    // MIDIPacketList and has at least input_list_bytes bytes.
    std::vector<std::uint64_t> storage(input_list_bytes / 8 + 1);
    auto* list = reinterpret_cast<MIDIPacketList*>(storage.data());
    Received r;
    for (const Sent& s : sent)
        DecodeEventToLists(decoder.get(), &s.event, 42, list, input_list_bytes, Keep, &r);
    return r.packets;
}

struct RoundTripCase {
    const char* name;
    std::vector<Bytes> packets;  // as handed to send or received
    std::vector<Bytes> messages; // as a read proc gets them, one per packet
};

// Lets gtest print a failing case by its name rather than by its byte vectors.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

class AlsaRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(AlsaRoundTrip, BytesToEventsAndBack) {
    const RoundTripCase& c = GetParam();
    Coder encoder{NewMidiEncoder()};
    ASSERT_NE(encoder, nullptr);
    // A fresh encoder per test keeps state from other cases out.
    EXPECT_EQ(Decode(Encode(encoder.get(), c.packets)), c.messages);
}

// The same stream cut in two anywhere gives the same messages: the encoder keeps its state
// from one packet to the next.
TEST_P(AlsaRoundTrip, SameMessagesWhereverTheStreamIsCut) {
    const RoundTripCase& c = GetParam();
    Bytes stream;
    for (const Bytes& p : c.packets)
        stream.insert(stream.end(), p.begin(), p.end());
    // Tries every cut from 0 to the stream's length inclusive, so one half may be empty; the 7
    // bytes of running_status_across_packets give 8 splits. Each split gets a fresh encoder, so no
    // cut inherits the state of the previous split.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Coder encoder{NewMidiEncoder()};
        const std::vector<Bytes> halves = {Bytes(stream.begin(), stream.begin() + cut),
                                           Bytes(stream.begin() + cut, stream.end())};
        EXPECT_EQ(Decode(Encode(encoder.get(), halves)), c.messages) << "cut at " << cut;
    }
}

// Worked cases: 0x07 0x10 in their own packet reuse the status 0xb2. Real-time bytes inside a
// message come out before it without breaking it. After 0xf3 0x01, the bytes 0x3e 0x64 have no
// status and are dropped. When 0xb0 cuts off 0x90 0x3c, the note is dropped and the controller
// message survives.
INSTANTIATE_TEST_SUITE_P(
    Streams, AlsaRoundTrip,
    ::testing::Values(
        RoundTripCase{"one_note", {{0x90, 0x3c, 0x64}}, {{0x90, 0x3c, 0x64}}},
        RoundTripCase{
            "note_on_velocity_zero_stays_note_on", {{0x90, 0x3c, 0x00}}, {{0x90, 0x3c, 0x00}}},
        RoundTripCase{"running_status_in_one_packet",
                      {{0x90, 0x3c, 0x64, 0x3e, 0x64, 0x40, 0x00}},
                      {{0x90, 0x3c, 0x64}, {0x90, 0x3e, 0x64}, {0x90, 0x40, 0x00}}},
        RoundTripCase{"running_status_across_packets",
                      {{0xb2, 0x07, 0x7f}, {0x07, 0x10}, {0x0a}, {0x40}},
                      {{0xb2, 0x07, 0x7f}, {0xb2, 0x07, 0x10}, {0xb2, 0x0a, 0x40}}},
        RoundTripCase{"every_channel_message_in_one_packet",
                      {{0x81, 0x3c, 0x40, 0x91, 0x3c, 0x64, 0xa1, 0x3c, 0x10, 0xb1, 0x40, 0x7f,
                        0xc1, 0x05, 0xd1, 0x30, 0xe1, 0x00, 0x40}},
                      {{0x81, 0x3c, 0x40},
                       {0x91, 0x3c, 0x64},
                       {0xa1, 0x3c, 0x10},
                       {0xb1, 0x40, 0x7f},
                       {0xc1, 0x05},
                       {0xd1, 0x30},
                       {0xe1, 0x00, 0x40}}},
        RoundTripCase{"two_byte_messages_with_running_status",
                      {{0xc3, 0x01, 0x02, 0x03}},
                      {{0xc3, 0x01}, {0xc3, 0x02}, {0xc3, 0x03}}},
        RoundTripCase{
            "real_time_between_and_inside_messages",
            {{0xf8, 0x90, 0x3c, 0xf8, 0x64, 0xfa, 0x3e, 0xfe, 0x64, 0xfc}},
            {{0xf8}, {0xf8}, {0x90, 0x3c, 0x64}, {0xfa}, {0xfe}, {0x90, 0x3e, 0x64}, {0xfc}}},
        RoundTripCase{"every_real_time_byte",
                      {{0xf8, 0xfa, 0xfb, 0xfc, 0xfe, 0xff}},
                      {{0xf8}, {0xfa}, {0xfb}, {0xfc}, {0xfe}, {0xff}}},
        RoundTripCase{"system_common_messages",
                      {{0xf1, 0x23, 0xf2, 0x10, 0x20, 0xf3, 0x05, 0xf6}},
                      {{0xf1, 0x23}, {0xf2, 0x10, 0x20}, {0xf3, 0x05}, {0xf6}}},
        RoundTripCase{"system_common_ends_running_status",
                      {{0x90, 0x3c, 0x64, 0xf3, 0x01, 0x3e, 0x64, 0x90, 0x3e, 0x64}},
                      {{0x90, 0x3c, 0x64}, {0xf3, 0x01}, {0x90, 0x3e, 0x64}}},
        RoundTripCase{"sysex_in_one_packet",
                      {{0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7}},
                      {{0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7}}},
        RoundTripCase{"sysex_across_three_packets",
                      {{0xf0, 0x43, 0x10}, {0x4c, 0x00}, {0x00, 0x7e, 0x00, 0xf7}},
                      {{0xf0, 0x43, 0x10, 0x4c, 0x00, 0x00, 0x7e, 0x00, 0xf7}}},
        RoundTripCase{"real_time_inside_sysex",
                      {{0xf0, 0x01, 0xf8, 0x02}, {0xfe, 0xf7}},
                      {{0xf8}, {0xfe}, {0xf0, 0x01, 0x02, 0xf7}}},
        RoundTripCase{"sysex_then_note_in_one_packet",
                      {{0xf0, 0x01, 0xf7, 0x90, 0x3c, 0x64}},
                      {{0xf0, 0x01, 0xf7}, {0x90, 0x3c, 0x64}}},
        RoundTripCase{"stray_data_bytes_undefined_status_and_stray_end_are_dropped",
                      {{0x3c, 0x64, 0xf7, 0xf4, 0x01, 0xf5, 0xf9, 0xfd, 0x90, 0x3c, 0x64}},
                      {{0x90, 0x3c, 0x64}}},
        RoundTripCase{"message_cut_short_by_a_new_status_is_dropped",
                      {{0x90, 0x3c, 0xb0, 0x07, 0x7f}},
                      {{0xb0, 0x07, 0x7f}}}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// What the kernel gets for each kind of message: the event type and its fields.
struct LayoutCase {
    // One message and the fields its event must carry.
    Bytes bytes;
    snd_seq_event_type_t type;
    int channel; // -1: no channel
    int first;   // note or controller number, or the value for one-value events
    int second;  // velocity or controller value
};

// Pitch bend keeps the 14-bit value, second data byte times 128 plus the first, minus 8192. So
// 0x00 0x40 gives 8192 - 8192 = 0, 0x7f 0x7f gives 16383 - 8192 = 8191, and 0x00 0x00 gives -8192.
// Song position joins its bytes the same way without the offset: (0x20 << 7) | 0x10 = 4112.
TEST(AlsaEventLayout, EachMessageKindMakesItsEvent) {
    const LayoutCase cases[] = {
        {{0x83, 0x3c, 0x40}, SND_SEQ_EVENT_NOTEOFF, 3, 0x3c, 0x40},
        {{0x93, 0x3c, 0x64}, SND_SEQ_EVENT_NOTEON, 3, 0x3c, 0x64},
        {{0xa3, 0x3c, 0x10}, SND_SEQ_EVENT_KEYPRESS, 3, 0x3c, 0x10},
        {{0xb3, 0x07, 0x7f}, SND_SEQ_EVENT_CONTROLLER, 3, 0x07, 0x7f},
        {{0xcf, 0x05}, SND_SEQ_EVENT_PGMCHANGE, 15, 0x05, 0},
        {{0xd0, 0x40}, SND_SEQ_EVENT_CHANPRESS, 0, 0x40, 0},
        {{0xe3, 0x00, 0x40}, SND_SEQ_EVENT_PITCHBEND, 3, 0, 0},
        {{0xe3, 0x7f, 0x7f}, SND_SEQ_EVENT_PITCHBEND, 3, 8191, 0},
        {{0xe3, 0x00, 0x00}, SND_SEQ_EVENT_PITCHBEND, 3, -8192, 0},
        {{0xf1, 0x23}, SND_SEQ_EVENT_QFRAME, -1, 0x23, 0},
        {{0xf2, 0x10, 0x20}, SND_SEQ_EVENT_SONGPOS, -1, (0x20 << 7) | 0x10, 0},
        {{0xf3, 0x05}, SND_SEQ_EVENT_SONGSEL, -1, 0x05, 0},
        {{0xf6}, SND_SEQ_EVENT_TUNE_REQUEST, -1, 0, 0},
        {{0xf8}, SND_SEQ_EVENT_CLOCK, -1, 0, 0},
        {{0xfa}, SND_SEQ_EVENT_START, -1, 0, 0},
        {{0xfb}, SND_SEQ_EVENT_CONTINUE, -1, 0, 0},
        {{0xfc}, SND_SEQ_EVENT_STOP, -1, 0, 0},
        {{0xfe}, SND_SEQ_EVENT_SENSING, -1, 0, 0},
        {{0xff}, SND_SEQ_EVENT_RESET, -1, 0, 0},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        // A fresh encoder per case, so no running status or partial message carries over.
        Coder encoder{NewMidiEncoder()};
        const std::vector<Sent> sent = Encode(encoder.get(), {c.bytes});
        ASSERT_EQ(sent.size(), 1u);
        const snd_seq_event_t& e = sent[0].event;
        EXPECT_EQ(e.type, c.type);
        // Only system exclusive events point to outside bytes; every message here fits in the
        // event itself.
        EXPECT_FALSE(snd_seq_ev_is_variable(&e));
        // Only the fields each type uses are checked; real-time messages and tune request carry
        // nothing but their type.
        switch (c.type) {
        case SND_SEQ_EVENT_NOTEOFF:
        case SND_SEQ_EVENT_NOTEON:
        case SND_SEQ_EVENT_KEYPRESS:
            EXPECT_EQ(e.data.note.channel, c.channel);
            EXPECT_EQ(e.data.note.note, c.first);
            EXPECT_EQ(e.data.note.velocity, c.second);
            break;
        case SND_SEQ_EVENT_CONTROLLER:
            EXPECT_EQ(e.data.control.channel, c.channel);
            EXPECT_EQ(e.data.control.param, static_cast<unsigned>(c.first));
            EXPECT_EQ(e.data.control.value, c.second);
            break;
        case SND_SEQ_EVENT_PGMCHANGE:
        case SND_SEQ_EVENT_CHANPRESS:
        case SND_SEQ_EVENT_PITCHBEND:
            EXPECT_EQ(e.data.control.channel, c.channel);
            EXPECT_EQ(e.data.control.value, c.first);
            break;
        case SND_SEQ_EVENT_QFRAME:
        case SND_SEQ_EVENT_SONGPOS:
        case SND_SEQ_EVENT_SONGSEL:
            EXPECT_EQ(e.data.control.value, c.first);
            break;
        default:
            break;
        }
    }
}

// System exclusive goes out in chunks that any receiver's default queue can take, each as
// soon as it is full, and joins up again to the same bytes.
TEST(AlsaEventLayout, SysexGoesOutInChunksThatJoinUp) {
    // One message size, the size of the packets it arrives in, and how many events it must make.
    struct Case {
        std::size_t sysexBytes;
        std::size_t pieceBytes; // the packets it comes in
        std::size_t events;
    };
    // Exactly sysex_chunk_bytes fits one event, and one byte more needs two. 8192 bytes make 32
    // events both in pieces of 1475 and in one piece, so packet borders do not decide where chunks
    // end.
    for (const Case c :
         {Case{6, 6, 1}, Case{sysex_chunk_bytes, 100, 1}, Case{sysex_chunk_bytes + 1, 1475, 2},
          Case{8192, 1475, 32}, Case{8192, 8192, 32}, Case{3 * 8192 + 100, 1475, 97}}) {
        SCOPED_TRACE(::testing::Message() << c.sysexBytes << " in pieces of " << c.pieceBytes);
        const Bytes sysex = SysEx(c.sysexBytes);
        std::vector<Bytes> packets;
        // Cuts the message into pieces of pieceBytes, the last one shorter: 8192 in pieces of 1475
        // gives five of 1475 and one of 817.
        for (std::size_t at = 0; at < sysex.size(); at += c.pieceBytes)
            packets.emplace_back(sysex.begin() + at,
                                 sysex.begin() + std::min(at + c.pieceBytes, sysex.size()));

        Coder encoder{NewMidiEncoder()};
        const std::vector<Sent> sent = Encode(encoder.get(), packets);
        EXPECT_EQ(sent.size(), c.events);
        Bytes joined;
        for (const Sent& s : sent) {
            EXPECT_EQ(s.event.type, SND_SEQ_EVENT_SYSEX);
            EXPECT_TRUE(snd_seq_ev_is_variable(&s.event));
            // No chunk is over sysex_chunk_bytes, whatever the packets' sizes.
            EXPECT_LE(s.sysex.size(), sysex_chunk_bytes);
            joined.insert(joined.end(), s.sysex.begin(), s.sysex.end());
        }
        EXPECT_EQ(joined, sysex);
        // Decode hands over each event's bytes as one packet; joined, they must equal the original
        // message.
        EXPECT_EQ(Join(Decode(sent)), sysex) << "and reaches a read proc as the same bytes";
    }
}

// The read side, where another application may send events longer than a packet list.
class AlsaDecodeToLists : public ::testing::Test {
  protected:
    // A band of 64 bytes of 0xa5 right after the list's space. The storage holds both the list and
    // the band in 8-byte words, for alignment.
    static constexpr std::size_t guard_bytes = 64;
    static constexpr std::uint8_t guard = 0xa5;
    std::vector<std::uint64_t> storage =
        std::vector<std::uint64_t>((input_list_bytes + guard_bytes) / 8 + 1);
    // One decoder for the whole test, so its state may carry from one DecodeOne to the next.
    Coder decoder{NewMidiDecoder()};
    Received received;

    // Fills the band before each test; only the list's own space is left unset.
    void SetUp() override {
        auto* bytes = reinterpret_cast<std::uint8_t*>(storage.data());
        std::memset(bytes + input_list_bytes, guard, guard_bytes);
    }
    MIDIPacketList* list() { return reinterpret_cast<MIDIPacketList*>(storage.data()); }
    // Any changed byte in the band means decoding wrote past input_list_bytes.
    void ExpectGuardsIntact() {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(storage.data());
        for (std::size_t i = 0; i < guard_bytes; ++i)
            ASSERT_EQ(bytes[input_list_bytes + i], guard) << "written past the list at " << i;
    }
    // Decodes one event stamped 777 into a list of listBytes. A smaller listBytes shrinks the list
    // while the band stays at input_list_bytes.
    bool DecodeOne(const snd_seq_event_t& event, std::size_t listBytes = input_list_bytes) {
        return DecodeEventToLists(decoder.get(), &event, 777, list(), listBytes, Keep, &received);
    }
};

TEST_F(AlsaDecodeToLists, OnePacketWithItsTimeAndEveryStatusByte) {
    snd_seq_event_t note;
    snd_seq_ev_clear(&note);
    // Channel 2, so the status byte is 0x90 | 2 = 0x92.
    snd_seq_ev_set_noteon(&note, 2, 0x3c, 0x64);
    ASSERT_TRUE(DecodeOne(note));
    ASSERT_TRUE(DecodeOne(note)) << "a second note is not shortened to running status";
    EXPECT_EQ(received.packets, (std::vector<Bytes>{{0x92, 0x3c, 0x64}, {0x92, 0x3c, 0x64}}));
    EXPECT_EQ(received.stamps, (std::vector<MIDITimeStamp>{777, 777}));
    ExpectGuardsIntact();
}

TEST_F(AlsaDecodeToLists, SysexLongerThanTheListArrivesInOrderedPieces) {
    // Two full packets and 1000 bytes more: three packets, the first of input_packet_bytes.
    Bytes sysex = SysEx(2 * input_packet_bytes + 1000);
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    snd_seq_ev_set_sysex(&event, static_cast<unsigned>(sysex.size()), sysex.data());
    ASSERT_TRUE(DecodeOne(event));
    ASSERT_EQ(received.packets.size(), 3u);
    Bytes joined;
    for (const Bytes& p : received.packets)
        joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(joined, sysex);
    EXPECT_EQ(received.packets[0].size(), input_packet_bytes);
    ExpectGuardsIntact();
}

TEST_F(AlsaDecodeToLists, EventsWithoutMidiAndMessagesTooLongForTheListDeliverNothing) {
    snd_seq_event_t notice;
    snd_seq_ev_clear(&notice);
    // A subscription notice carries no MIDI, so nothing is delivered and false is returned.
    notice.type = SND_SEQ_EVENT_PORT_SUBSCRIBED;
    EXPECT_FALSE(DecodeOne(notice));

    snd_seq_event_t empty;
    snd_seq_ev_clear(&empty);
    // A system exclusive event of zero length has no bytes to hand over.
    snd_seq_ev_set_sysex(&empty, 0, nullptr);
    EXPECT_FALSE(DecodeOne(empty));

    snd_seq_event_t note;
    snd_seq_ev_clear(&note);
    snd_seq_ev_set_noteon(&note, 0, 0x3c, 0x64);
    // Lists sized by MIDIPacketListBytesFor(2) and (0) are too small for a three-byte note-on, and
    // the note is not cut down to fit.
    EXPECT_FALSE(DecodeOne(note, MIDIPacketListBytesFor(2)));
    EXPECT_FALSE(DecodeOne(note, MIDIPacketListBytesFor(0)));
    EXPECT_TRUE(received.packets.empty());
    ExpectGuardsIntact();
}

} // namespace
