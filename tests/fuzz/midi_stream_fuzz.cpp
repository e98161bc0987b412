// Fuzzes the MIDI byte-stream splitter with arbitrary packet sequences. Every message it hands
// on must be whole and valid; how the stream was cut into packets must not change what comes
// out; and its output, fed to it again, must come out unchanged.
#include "midi_stream.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The messages one after another, with where each ends: one buffer, not one per message, so
// the search spends its time in the splitter.
struct Messages {
    Bytes bytes;
    std::vector<std::size_t> ends;
    bool operator==(const Messages&) const = default;
};

// The splitter's state holds 8 KiB: one of each kept for the life of the process.
MidiStreamSplitter byPacket;
MidiStreamSplitter whole;
MidiStreamSplitter again;

constexpr std::size_t max_expanded_bytes = 2 * max_sysex_bytes + 256;

bool Collect(void* context, const std::uint8_t* message, std::size_t length) {
    auto* out = static_cast<Messages*>(context);
    out->bytes.insert(out->bytes.end(), message, message + length);
    out->ends.push_back(out->bytes.size());
    return true;
}

bool AllData(const std::uint8_t* from, const std::uint8_t* to) {
    for (const std::uint8_t* b = from; b != to; ++b)
        if (*b >= 0x80)
            return false;
    return true;
}

// A whole message as a MIDI receiver takes it, written out from the MIDI status table.
bool IsWholeMessage(const std::uint8_t* m, std::size_t size) {
    if (size == 0)
        return false;
    const std::uint8_t status = m[0];
    if (status >= 0xf8)
        return size == 1; // real-time
    if (status == 0xf0)
        return size >= 2 && size <= max_sysex_bytes && m[size - 1] == 0xf7 &&
               AllData(m + 1, m + size - 1);
    std::size_t length = 0;
    if (status >= 0x80 && status <= 0xbf)
        length = 3; // note off, note on, poly pressure, control change
    else if (status >= 0xc0 && status <= 0xdf)
        length = 2; // program change, channel pressure
    else if (status >= 0xe0 && status <= 0xef)
        length = 3; // pitch bend
    else if (status == 0xf1 || status == 0xf3)
        length = 2; // time code quarter frame, song select
    else if (status == 0xf2)
        length = 3; // song position
    else if (status == 0xf6)
        length = 1; // tune request
    return length != 0 && size == length && AllData(m + 1, m + size);
}

// Feeds a segment's packets one by one, and the same bytes as one packet, to fresh state.
void CheckSegment(const std::vector<Bytes>& packets) {
    ResetMidiStream(byPacket);
    ResetMidiStream(whole);
    ResetMidiStream(again);
    Messages out;
    Bytes stream;
    for (const Bytes& p : packets) {
        SplitMidiStream(byPacket, p.data(), p.size(), Collect, &out);
        stream.insert(stream.end(), p.begin(), p.end());
    }
    std::size_t begin = 0;
    for (std::size_t end : out.ends) {
        if (!IsWholeMessage(out.bytes.data() + begin, end - begin))
            std::abort();
        begin = end;
    }

    Messages outWhole;
    SplitMidiStream(whole, stream.data(), stream.size(), Collect, &outWhole);
    if (!(outWhole == out))
        std::abort();

    Messages outAgain;
    SplitMidiStream(again, out.bytes.data(), out.bytes.size(), Collect, &outAgain);
    if (!(outAgain == out))
        std::abort();
}

} // namespace

// Input: packets, each a header byte and its bytes. Header ff starts a new segment, as the
// MIDI layer resets the splitter after a lost packet. Otherwise its low 7 bits are the byte
// count, and with the top bit set the next byte r repeats those bytes r + 1 times, so that a
// small input can make a system exclusive longer than the bound.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> packets;
    std::size_t expanded = 0;
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t header = data[i++];
        if (header == 0xff) {
            CheckSegment(packets);
            packets.clear();
            continue;
        }
        std::size_t repeats = 1;
        if ((header & 0x80) && i < size)
            repeats = std::size_t{data[i++]} + 1;
        const std::size_t count = std::min<std::size_t>(header & 0x7f, size - i);
        // Past a few times the bound, more bytes find nothing new and only slow the search.
        if (expanded + count * repeats > max_expanded_bytes)
            repeats = 1;
        expanded += count * repeats;
        Bytes packet;
        for (std::size_t r = 0; r < repeats; ++r)
            packet.insert(packet.end(), data + i, data + i + count);
        i += count;
        packets.push_back(std::move(packet));
    }
    CheckSegment(packets);
    return 0;
}
