// Placeholder for the ALSA sequencer backend until it lands: it only says whether the
// sequencer can be opened; every other call fails.
#include "midi_alsa.h"

#include <alsa/asoundlib.h>

namespace midi_alsa {

constexpr OSStatus not_available = 3;

bool SequencerAvailable() {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
        return false;
    snd_seq_close(seq);
    return true;
}

OSStatus ClientCreate(const char*, MIDIClientRef*) { return not_available; }
OSStatus ClientDispose(MIDIClientRef) { return not_available; }
OSStatus OutputPortCreate(MIDIClientRef, const char*, MIDIPortRef*) { return not_available; }
OSStatus InputPortCreate(MIDIClientRef, const char*, MIDIReadProc, void*, MIDIPortRef*) {
    return not_available;
}
OSStatus DestinationCreate(MIDIClientRef, const char*, MIDIReadProc, void*, MIDIEndpointRef*) {
    return not_available;
}
OSStatus SourceCreate(MIDIClientRef, const char*, MIDIEndpointRef*) { return not_available; }
OSStatus EndpointDispose(MIDIEndpointRef) { return not_available; }
ItemCount NumberOfSources() { return 0; }
ItemCount NumberOfDestinations() { return 0; }
MIDIEndpointRef Source(ItemCount) { return 0; }
MIDIEndpointRef Destination(ItemCount) { return 0; }
OSStatus ObjectGetName(MIDIObjectRef, std::string*) { return not_available; }
OSStatus PortConnectSource(MIDIPortRef, MIDIEndpointRef, void*) { return not_available; }
OSStatus Send(MIDIPortRef, MIDIEndpointRef, const MIDIPacketList*) { return not_available; }
OSStatus Received(MIDIEndpointRef, const MIDIPacketList*) { return not_available; }

} // namespace midi_alsa
