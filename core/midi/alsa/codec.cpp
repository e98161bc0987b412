// MIDI bytes to sequencer events and back, with libasound's own MIDI event coder.
#include "codec.h"

#include <cstring>

namespace {

// A decoder writes whole messages only; its own buffer is unused but must exist.
constexpr std::size_t decoder_buffer_bytes = 16;

std::uint8_t* PacketDataOf(MIDIPacketList* list) {
    return reinterpret_cast<std::uint8_t*>(list) + midi_packet_list_header_bytes +
           midi_packet_header_bytes;
}

void DeliverOnePacket(MIDIPacketList* list, MIDITimeStamp time, std::size_t n,
                      PacketListSink deliver, void* context) {
    list->numPackets = 1;
    list->packet[0].timeStamp = time;
    list->packet[0].length = static_cast<std::uint16_t>(n);
    deliver(context, list);
}

} // namespace

snd_midi_event_t* NewMidiEncoder() {
    snd_midi_event_t* encoder = nullptr;
    if (snd_midi_event_new(sysex_chunk_bytes, &encoder) < 0)
        return nullptr;
    return encoder;
}

snd_midi_event_t* NewMidiDecoder() {
    snd_midi_event_t* decoder = nullptr;
    if (snd_midi_event_new(decoder_buffer_bytes, &decoder) < 0)
        return nullptr;
    // Every packet handed on starts with its status byte, whatever came before it.
    snd_midi_event_no_status(decoder, 1);
    return decoder;
}

std::size_t EncodePacketList(snd_midi_event_t* encoder, const MIDIPacketList* list,
                             snd_seq_event_t* event, SequencerEventSink sink, void* context) {
    std::size_t refused = 0;
    const MIDIPacket* packet = &list->packet[0];
    for (std::uint32_t i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        const std::uint8_t* bytes = MIDIPacketBytes(packet);
        long left = packet->length;
        while (left > 0) {
            snd_seq_ev_clear(event);
            // Stops after the first event the bytes complete, or at the end of them.
            const long used = snd_midi_event_encode(encoder, bytes, left, event);
            if (used <= 0)
                break;
            bytes += used;
            left -= used;
            if (event->type != SND_SEQ_EVENT_NONE && !sink(context, event)) {
                ++refused;
                // What follows of a refused message (the rest of a system exclusive) goes too,
                // so that nothing is joined across the gap.
                snd_midi_event_reset_encode(encoder);
            }
        }
    }
    return refused;
}

bool DecodeEventToLists(snd_midi_event_t* decoder, const snd_seq_event_t* event, MIDITimeStamp time,
                        MIDIPacketList* list, std::size_t listBytes, PacketListSink deliver,
                        void* context) {
    if (listBytes <= MIDIPacketListBytesFor(0))
        return false;
    const std::size_t capacity = listBytes - MIDIPacketListBytesFor(0);
    std::uint8_t* data = PacketDataOf(list);

    const bool variable = snd_seq_ev_is_variable(event);
    if (event->type == SND_SEQ_EVENT_SYSEX && variable && event->data.ext.len > capacity) {
        // Too long for one list: the bytes as they stand, piece by piece, still one stream.
        const auto* bytes = static_cast<const std::uint8_t*>(event->data.ext.ptr);
        std::size_t left = event->data.ext.len;
        while (left > 0) {
            const std::size_t n = left < capacity ? left : capacity;
            std::memcpy(data, bytes, n);
            DeliverOnePacket(list, time, n, deliver, context);
            bytes += n;
            left -= n;
        }
        return true;
    }

    const long n = snd_midi_event_decode(decoder, data, static_cast<long>(capacity), event);
    if (n <= 0)
        return false;
    DeliverOnePacket(list, time, static_cast<std::size_t>(n), deliver, context);
    return true;
}
