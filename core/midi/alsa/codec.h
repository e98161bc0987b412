// MIDI bytes to sequencer events and back, with libasound's own MIDI event coder. Needs no
// sequencer: the ALSA backend of the MIDI services sends and reads the events it makes here.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>

#include "midi.h"

// System exclusive goes out in events of at most this many bytes, as the kernel's own MIDI
// drivers send it. A whole message of several KiB in one event could never reach an
// application with the sequencer's default input pool (200 cells of 28 bytes): it would be
// refused whole, every time.
inline constexpr std::size_t sysex_chunk_bytes = 256;
// The largest event an input packet list holds as one packet (a system exclusive message of
// 8 KiB whole); longer events are handed over in pieces of this size.
inline constexpr std::size_t input_packet_bytes = 8192;
inline constexpr std::size_t input_list_bytes = MIDIPacketListBytesFor(input_packet_bytes);

// A coder for one output stream: its state (running status, the piece of a system exclusive
// message not yet sent) carries over from one packet to the next. nullptr when out of memory.
snd_midi_event_t* NewMidiEncoder();
// A coder for one input stream: every message it gives carries its status byte.
snd_midi_event_t* NewMidiDecoder();

// Takes one finished event (type, flags and data set; addresses are the sink's to fill).
// Returns false when the event could not be passed on.
using SequencerEventSink = bool (*)(void* context, snd_seq_event_t* event);

// Feeds the bytes of every packet of list, in order, to encoder and hands each event they
// complete to sink, using *event as the event's storage. Bytes that make no event (a stray
// F7, undefined status bytes) are dropped. After an event the sink refuses, the encoder starts
// afresh: the rest of that message is dropped, never joined to what comes after. Returns how
// many events the sink refused.
std::size_t EncodePacketList(snd_midi_event_t* encoder, const MIDIPacketList* list,
                             snd_seq_event_t* event, SequencerEventSink sink, void* context);

// Takes one packet list, valid only during the call.
using PacketListSink = void (*)(void* context, const MIDIPacketList* list);

// Turns one sequencer event into MIDI bytes in list (listBytes long), as one packet stamped
// time, and hands the list to deliver. A system exclusive event longer than the list holds
// is handed over in pieces, one list each, in order. Returns false, delivering nothing, for
// events that carry no MIDI (port and client notices, an empty system exclusive).
bool DecodeEventToLists(snd_midi_event_t* decoder, const snd_seq_event_t* event, MIDITimeStamp time,
                        MIDIPacketList* list, std::size_t listBytes, PacketListSink deliver,
                        void* context);
