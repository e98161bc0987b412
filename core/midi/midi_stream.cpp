// The MIDI byte-stream splitter: a byte stream in, whole messages out.
#include "midi_stream.h"

// Length of a message that starts with this status byte, 0 when it is not one that starts a
// message of fixed length (system exclusive, F4, F5, F7, real-time bytes).
static std::size_t MessageLength(std::uint8_t status) {
    if (status < 0xf0)
        return (status & 0xe0) == 0xc0 ? 2 : 3; // program change and channel pressure: 2
    switch (status) {
    case 0xf1: // time code quarter frame
    case 0xf3: // song select
        return 2;
    case 0xf2: // song position
        return 3;
    case 0xf6: // tune request
        return 1;
    default:
        return 0;
    }
}

void ResetMidiStream(MidiStreamSplitter& splitter) {
    splitter.runningStatus = 0;
    splitter.length = 0;
    splitter.expected = 0;
    splitter.inSysex = false;
    splitter.sysexOverflow = false;
}

static void DropCurrent(MidiStreamSplitter& s) {
    s.length = 0;
    s.expected = 0;
    s.inSysex = false;
    s.sysexOverflow = false;
}

// A status byte other than a real-time byte. Whatever message was still incomplete is dropped:
// that includes a system exclusive without its F7, since delivering it as if whole would hand
// the receiver a message it never got in full. False when the sink refused the message the
// byte completes; the splitter is then as it was before the byte.
static bool TakeStatus(MidiStreamSplitter& s, std::uint8_t status, MidiMessageSink sink,
                       void* context) {
    const bool endsSysex = status == 0xf7 && s.inSysex;
    if (endsSysex) {
        if (!s.sysexOverflow && s.length < max_sysex_bytes) {
            s.message[s.length] = status;
            if (!sink(context, s.message, s.length + 1))
                return false;
        }
        DropCurrent(s);
        s.runningStatus = 0;
        return true;
    }
    const std::size_t expected = MessageLength(status);
    if (expected == 1 && !sink(context, &status, 1))
        return false; // the tune request, refused before anything changed
    DropCurrent(s);
    if (status < 0xf0) {
        s.runningStatus = status;
    } else {
        s.runningStatus = 0; // system exclusive and system common messages end running status
    }
    if (status == 0xf0) {
        s.inSysex = true;
        s.message[0] = status;
        s.length = 1;
        return true;
    }
    if (expected <= 1)
        return true; // F4, F5 and a stray F7 carry nothing we could deliver; F6 went above
    s.message[0] = status;
    s.length = 1;
    s.expected = expected;
    return true;
}

static bool TakeData(MidiStreamSplitter& s, std::uint8_t data, MidiMessageSink sink,
                     void* context) {
    if (s.inSysex) {
        // Keep room for the closing F7; past the bound the message is dropped whole, and the
        // bytes up to the next status byte with it.
        if (s.sysexOverflow || s.length + 1 >= max_sysex_bytes) {
            s.sysexOverflow = true;
            return true;
        }
        s.message[s.length++] = data;
        return true;
    }
    if (s.length == 0) {
        if (s.runningStatus == 0)
            return true; // a stray data byte: nothing to attach it to
        s.message[0] = s.runningStatus;
        s.length = 1;
        s.expected = MessageLength(s.runningStatus);
    }
    s.message[s.length] = data;
    if (s.length + 1 < s.expected) {
        ++s.length;
        return true;
    }
    if (!sink(context, s.message, s.length + 1))
        return false;
    s.length = 0;
    return true;
}

std::size_t SplitMidiStream(MidiStreamSplitter& splitter, const std::uint8_t* bytes, std::size_t n,
                            MidiMessageSink sink, void* context) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = bytes[i];
        bool taken;
        if (b >= 0xf8)
            taken = sink(context, &bytes[i], 1); // real-time: its own message, wherever it stands
        else if (b >= 0x80)
            taken = TakeStatus(splitter, b, sink, context);
        else
            taken = TakeData(splitter, b, sink, context);
        if (!taken)
            return i;
    }
    return n;
}
