// Placeholder for the ALSA sequencer backend until it lands: it only says whether the
// sequencer can be opened; every other call fails.
#include "midi_alsa.h"

#include <alsa/asoundlib.h>

namespace midi_alsa {

constexpr OSStatus not_available = 3;

static void Silent(const char*, int, const char*, int, const char*, ...) {}

// A missing sequencer is an answer here, not an error: libasound's own message is held back.
bool SequencerAvailable() {
    snd_lib_error_set_handler(Silent);
    snd_seq_t* seq = nullptr;
    const bool opened = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) >= 0;
    if (opened)
        snd_seq_close(seq);
    snd_lib_error_set_handler(nullptr);
    return opened;
}

OSStatus ClientCreate(const char*, MIDIClientRef*) {
    return not_available;
}
OSStatus ClientDispose(MIDIClientRef) {
    return not_available;
}
OSStatus OutputPortCreate(MIDIClientRef, const char*, MIDIPortRef*) {
    return not_available;
}
OSStatus InputPortCreate(MIDIClientRef, const char*, MIDIReadProc, void*, MIDIPortRef*) {
    return not_available;
}
OSStatus DestinationCreate(MIDIClientRef, const char*, MIDIReadProc, void*, MIDIEndpointRef*) {
    return not_available;
}
OSStatus SourceCreate(MIDIClientRef, const char*, MIDIEndpointRef*) {
    return not_available;
}
OSStatus EndpointDispose(MIDIEndpointRef) {
    return not_available;
}
ItemCount NumberOfSources() {
    return 0;
}
ItemCount NumberOfDestinations() {
    return 0;
}
MIDIEndpointRef Source(ItemCount) {
    return 0;
}
MIDIEndpointRef Destination(ItemCount) {
    return 0;
}
OSStatus ObjectGetName(MIDIObjectRef, std::string*) {
    return not_available;
}
OSStatus PortConnectSource(MIDIPortRef, MIDIEndpointRef, void*) {
    return not_available;
}
OSStatus Send(MIDIPortRef, MIDIEndpointRef, const MIDIPacketList*) {
    return not_available;
}
OSStatus Received(MIDIEndpointRef, const MIDIPacketList*) {
    return not_available;
}

} // namespace midi_alsa
