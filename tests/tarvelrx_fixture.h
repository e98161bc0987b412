// What the tarvelrx tests share: Tarvel frames built byte by byte, and a tarvelrx started
// inside a namespace with its menu answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "frame.h"
#include "running_program.h"

using Bytes = std::vector<std::uint8_t>;

inline constexpr NodeId own_node{0x80, 0x00, 0x00, 0x01};
inline constexpr char own_node_text[] = "80:00:00:01";
inline constexpr MacAddress injector_address{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// A frame as it travels: header, the length byte (by the transmit writer's rule unless given),
// the payload, zeros up to wireLength. A wireLength below 25 + payload cuts the frame there.
Bytes TarvelFrame(const NodeId& node, std::span<const std::uint8_t> payload,
                  std::size_t wireLength, int lengthByte = -1);
// The frame the transmit writer makes for this payload.
Bytes TransmitFrame(const NodeId& node, std::span<const std::uint8_t> payload);

// A system exclusive message of exactly `bytes` bytes (at least 2), its data from seed on.
Bytes SysEx(std::size_t bytes, std::uint8_t seed = 0);
// A controller message that marks a point in a sequence: b0 | channel, 77, value.
Bytes Marker(int value);

// The reply the discovery request gets: announce text under a header from source to
// ff:ff:ff:fe, padded to 60 bytes.
Bytes AnnounceFrame(const MacAddress& source, const char* text);

// The menu's closing line, after which start-up goes on to the capture.
inline constexpr char menu_closed[] =
    "||\n||----------------------------------------------------------------------------||\n";
inline constexpr char menu_prompt[] = "||\n||  Select the number of the MIDI out device to bind to: ";

// Starts tarvelrx with args inside the namespace, waits for the prompt, answers reply and
// waits until the menu is closed. Null, with the reason in why, when a step times out.
std::unique_ptr<RunningProgram> StartReceiver(const std::string& ns,
                                              const std::vector<std::string>& args,
                                              const std::string& reply, std::string* why);

// Open descriptors of a process, from /proc; -1 when it cannot be read.
int CountOpenDescriptors(int pid);
