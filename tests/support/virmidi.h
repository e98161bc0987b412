// The virtual raw MIDI devices of the kernel's snd-virmidi driver, for tests that need a MIDI
// port of a kernel driver on the ALSA sequencer. Each device is two things at once: a rawmidi
// device node (/dev/snd/midiC<card>D<device>) and a sequencer port "VirMIDI <card>-<device>" of
// the client "Virtual Raw MIDI <card>-<device>". Bytes written to the node leave the port as
// events; events sent to the port can be read from the node as bytes. Like a hardware port,
// the driver passes MIDI only along subscriptions: written bytes are dropped while nothing is
// subscribed to read the port, events sent to it while nothing is subscribed to write to it.
//
//   std::vector<VirtualRawMidi> devices = FindVirtualRawMidi();   // empty: GTEST_SKIP()
//   RawMidiDevice in(devices[1].node, O_RDONLY);
//   RawMidiDevice out(devices[0].node, O_WRONLY);
//   out.Write({0x90, 0x3c, 0x64});
//   Bytes got = in.Read(3, 5s);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct VirtualRawMidi {
    std::string name; // as the MIDI layer lists it: "Virtual Raw MIDI 0-1:VirMIDI 0-1"
    std::string node; // "/dev/snd/midiC0D1"
    int client = -1;  // sequencer address
    int port = -1;
};

// The devices the sequencer shows now, in the order of their client numbers; empty when there
// is no sequencer or no such device.
std::vector<VirtualRawMidi> FindVirtualRawMidi();

// A rawmidi device node, opened non-blocking; every wait is bounded.
struct RawMidiDevice {
    RawMidiDevice(const std::string& node, int openFlags);
    ~RawMidiDevice();
    RawMidiDevice(const RawMidiDevice&) = delete;
    RawMidiDevice& operator=(const RawMidiDevice&) = delete;

    bool ready() const { return fd >= 0; }
    // Writes all of bytes, waiting while the driver's buffer is full; false at the deadline.
    bool Write(const std::vector<std::uint8_t>& bytes,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until n bytes have come or the deadline passes; returns what came.
    std::vector<std::uint8_t> Read(std::size_t n, std::chrono::milliseconds timeout);
    // Reads until nothing has come for `quiet`; returns what came.
    std::vector<std::uint8_t> Drain(std::chrono::milliseconds quiet);

    int fd = -1;
};
