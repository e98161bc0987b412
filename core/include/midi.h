// MIDI services: clients, ports, virtual endpoints, endpoint lists, packet lists, send and
// receive. One MIDI system per process, chosen at the first client: the ALSA sequencer when
// /dev/snd/seq opens, JACK otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using OSStatus = std::int32_t;       // 0 for success, else one of the statuses below
using MIDIObjectRef = std::uint32_t; // 0 for none
using MIDIClientRef = MIDIObjectRef;
using MIDIPortRef = MIDIObjectRef;
using MIDIEndpointRef = MIDIObjectRef;
using MIDITimeStamp = std::uint64_t; // host time: CLOCK_MONOTONIC in nanoseconds
using ItemCount = std::uint32_t;

// The statuses of every call, the same whichever MIDI system runs underneath. tarveltx ends
// with the status of a client or endpoint it could not create.
inline constexpr OSStatus midi_no_system = 1;      // no MIDI system (ALSA sequencer, JACK server)
inline constexpr OSStatus midi_invalid_object = 2; // unknown, disposed or wrong kind of handle
inline constexpr OSStatus midi_refused = 3;        // the MIDI system refused a client, port or
                                                   // connection (its message says why)
inline constexpr OSStatus midi_queue_full = 4;     // packets dropped for want of room now
inline constexpr OSStatus midi_bad_argument = 5;   // a null pointer, or no read procedure
inline constexpr OSStatus midi_no_room = 6;        // the layer's tables, memory or threads ran out

// Packets lie back to back with no padding: time stamp, byte count, bytes. `data` is only
// nominally 256 bytes long; a packet's bytes run on for `length` bytes.
struct __attribute__((packed)) MIDIPacket {
    MIDITimeStamp timeStamp;
    std::uint16_t length;
    std::uint8_t data[256];
};

struct __attribute__((packed)) MIDIPacketList {
    std::uint32_t numPackets;
    MIDIPacket packet[1];
};

inline constexpr std::size_t midi_packet_header_bytes = 10; // time stamp and byte count
inline constexpr std::size_t midi_packet_list_header_bytes = 4;

// Bytes a list must have to hold one packet of n data bytes.
constexpr std::size_t MIDIPacketListBytesFor(std::size_t n) {
    return midi_packet_list_header_bytes + midi_packet_header_bytes + n;
}

// Storage for a packet list of a fixed size. Only the first packet's time stamp is aligned:
// packets follow each other with no padding, so the rest are read with memcpy or through the
// packed structs above.
template <std::size_t Bytes> struct MIDIPacketListStorage {
    static constexpr std::size_t size = Bytes;
    alignas(8) std::uint8_t bytes[Bytes];
    MIDIPacketList* list() { return reinterpret_cast<MIDIPacketList*>(bytes); }
    const MIDIPacketList* list() const { return reinterpret_cast<const MIDIPacketList*>(bytes); }
};

inline const std::uint8_t* MIDIPacketBytes(const MIDIPacket* packet) {
    return reinterpret_cast<const std::uint8_t*>(packet) + midi_packet_header_bytes;
}
inline const MIDIPacket* MIDIPacketNext(const MIDIPacket* packet) {
    return reinterpret_cast<const MIDIPacket*>(MIDIPacketBytes(packet) + packet->length);
}

// Called on a thread of the MIDI services with every packet list that reaches an input port
// or a virtual destination. It must not block.
using MIDIReadProc = void (*)(const MIDIPacketList* list, void* readProcRefCon,
                              void* srcConnRefCon);
// Accepted for the familiar signatures; never called.
using MIDINotifyProc = void (*)(const void* notification, void* refCon);

OSStatus MIDIClientCreate(const char* name, MIDINotifyProc notifyProc, void* notifyRefCon,
                          MIDIClientRef* outClient);
OSStatus MIDIClientDispose(MIDIClientRef client); // 0 is harmless

OSStatus MIDIOutputPortCreate(MIDIClientRef client, const char* portName, MIDIPortRef* outPort);
OSStatus MIDIInputPortCreate(MIDIClientRef client, const char* portName, MIDIReadProc readProc,
                             void* refCon, MIDIPortRef* outPort);

// Virtual endpoints, offered to other applications: a destination they write to, a source
// they read from.
OSStatus MIDIDestinationCreate(MIDIClientRef client, const char* name, MIDIReadProc readProc,
                               void* refCon, MIDIEndpointRef* outDest);
OSStatus MIDISourceCreate(MIDIClientRef client, const char* name, MIDIEndpointRef* outSrc);
OSStatus MIDIEndpointDispose(MIDIEndpointRef endpoint); // 0 is harmless

// Other applications' endpoints, as the MIDI system lists them when the count is taken.
ItemCount MIDIGetNumberOfSources();
ItemCount MIDIGetNumberOfDestinations();
MIDIEndpointRef MIDIGetSource(ItemCount index);      // 0 outside 0..count-1
MIDIEndpointRef MIDIGetDestination(ItemCount index); // 0 outside 0..count-1
// The endpoint's full name as the MIDI system shows it ("client:port").
OSStatus MIDIObjectGetName(MIDIObjectRef object, std::string* outName);

OSStatus MIDIPortConnectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon);

// Packet lists. Add appends one packet and returns it, or returns nullptr when it does not
// fit in listSize bytes; it never writes past them.
MIDIPacket* MIDIPacketListInit(MIDIPacketList* list);
MIDIPacket* MIDIPacketListAdd(MIDIPacketList* list, std::size_t listSize, MIDIPacket* curPacket,
                              MIDITimeStamp time, std::size_t nData, const std::uint8_t* data);

MIDITimeStamp AudioGetCurrentHostTime();

// What the MIDI services dropped since the process started, by cause. Nothing is dropped in
// silence: every loss on a data path is counted here (and the call that made it, where there
// is one, returns midi_queue_full).
struct MIDIDropCounts {
    std::uint64_t queue = 0;      // packets MIDISend or MIDIReceived found no room for
    std::uint64_t jackBuffer = 0; // messages too large for any JACK cycle's MIDI buffer
    std::uint64_t alsaPool = 0;   // events the ALSA sequencer refused (its pool or queue full)
    std::uint64_t input = 0;      // incoming MIDI lost before a read callback could have it
};
// Any thread; lock-free.
void MIDIGetDropCounts(MIDIDropCounts* counts);

// Real-time safe: neither allocates, locks nor blocks. A packet is played at its time stamp
// plus one period of the MIDI system; one that cannot be queued is dropped, counted, and the
// call returns non-zero. Each port (or virtual source) is fed by one thread at a time: the
// queue behind it has a single producer. A read callback may call MIDIReceived, and MIDISend
// to the destination its port already sends to.
// The first MIDISend to a destination connects the port to it (over ALSA a subscription,
// without which a kernel driver's port, hardware MIDI for one, drops what is sent), which is
// not real-time: send to it once from a non-real-time thread (an empty list will do) to have
// that done early. A read callback's MIDISend to a destination the port does not send to yet
// fails with midi_refused. The destination is kept by name: when a port of that name appears
// again, or appears at last after JACK refused the connection, the follow thread connects it
// (over JACK, sends to it until then return midi_refused, without asking the server again).
OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef dest, const MIDIPacketList* list);
OSStatus MIDIReceived(MIDIEndpointRef source, const MIDIPacketList* list);
