// What the tarvelrx tests share: Tarvel frames built byte by byte, and a tarvelrx started
// inside a namespace with its menu answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame.h"
#include "jack_server.h"
#include "midi_lists.h"
#include "proc_stats.h"
#include "running_program.h"

inline constexpr NodeId own_node{0x80, 0x00, 0x00, 0x01};
inline constexpr char own_node_text[] = "80:00:00:01";
inline constexpr MacAddress injector_address{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// A frame as it travels: header, the length byte (by the transmit writer's rule unless given),
// the payload, zeros up to wireLength. A wireLength below 25 + payload cuts the frame there.
Bytes TarvelFrame(const NodeId& node, std::span<const std::uint8_t> payload, std::size_t wireLength,
                  int lengthByte = -1);
// The frame the transmit writer makes for this payload.
Bytes TransmitFrame(const NodeId& node, std::span<const std::uint8_t> payload);

// A controller message that marks a point in a sequence: b0 | channel, 77, value.
Bytes Marker(int value);

// The reply the discovery request gets: announce text under a header from source to
// ff:ff:ff:fe, padded to 60 bytes.
Bytes AnnounceFrame(const MacAddress& source, const char* text);

// The menu's closing line, after which start-up goes on to the capture.
inline constexpr char menu_closed[] =
    "||\n||----------------------------------------------------------------------------||\n";
inline constexpr char menu_prompt[] =
    "||\n||  Select the number of the MIDI out device to bind to: ";

inline constexpr char transmit_prompt[] =
    "||\n||  Select the number of the MIDI device to bind to: ";
inline constexpr char transmit_menu_closed[] =
    "||----------------------------------------------------------------------------||\n";

// The names of the programs' own virtual endpoints for a node ID's text.
std::string ReceiveDevice(const std::string& nodeText);
std::string TransmitDevice(const std::string& nodeText);

// The number of the menu entry that shows exactly this name; "" when there is none.
std::string EntryNumber(const std::string& menu, const std::string& name);

// Waits for a started program's menu prompt, picks the entry of that name and waits until the
// menu is closed. False, with the reason in why, when a step fails.
bool AnswerMenu(RunningProgram& program, const char* prompt, const char* closed,
                const std::string& entryName, std::string* why);

// Starts a program (either, with any prefix such as InNamespace) and answers its menu as
// AnswerMenu does. Null, with the reason in why, when a step fails.
std::unique_ptr<RunningProgram> StartAndChoose(const std::vector<std::string>& argv,
                                               const char* prompt, const char* closed,
                                               const std::string& entryName, std::string* why);

// Starts tarvelrx with args inside the namespace, waits for the prompt, answers reply and
// waits until the menu is closed. Null, with the reason in why, when a step times out.
std::unique_ptr<RunningProgram> StartReceiver(const std::string& ns,
                                              const std::vector<std::string>& args,
                                              const std::string& reply, std::string* why);

// JACK drops the MIDI of a cycle in which a client did not finish in time (an xrun), or hands
// a stale port buffer on again; a loaded machine has some. A message may be missing or repeated
// only when a server reported an xrun during the run; what arrives must still be what was
// sent, in order, each message whole. "" when so, else what is wrong; with xruns it prints how
// many arrived.
std::string SentInOrder(const std::vector<Bytes>& sent, const std::vector<Bytes>& received,
                        int xruns);

// ---- MIDI seen from outside: helper JACK clients on the test's server ----

// A JACK server of its own with the dummy driver (48 kHz, 64-frame periods unless given); the
// latest one started is this process's default server (JACK_DEFAULT_SERVER). Stopped by its
// destructor.
class TestJackServer {
  public:
    // synchronous: jackd -S -t 500 (see JackServer).
    explicit TestJackServer(bool synchronous = false, unsigned period = jack_test_period);
    ~TestJackServer();
    TestJackServer(const TestJackServer&) = delete;
    TestJackServer& operator=(const TestJackServer&) = delete;
    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& name() const { return server_.name; }
    // xruns the server has reported in its log so far: cycles in which some client did not
    // finish in time, or the driver woke late; the MIDI of such a cycle may be lost.
    int XrunsReported() const;
    // Stops the server for a moment (see StallJackServer).
    JackStall Stall(std::chrono::milliseconds length) const;
    // Stops the server and starts a new one of the same name; false, with error() saying why,
    // when the new one does not answer.
    bool Restart();

  private:
    JackServer server_;
    std::string error_;
};

// A helper client with MIDI input ports ("in", or "in1" to "inN" when it has several) that
// records every message arriving at each; `port` numbers them from 0.
class MidiObserver {
  public:
    // clientName on the server named server ("" for the default, JACK_DEFAULT_SERVER).
    explicit MidiObserver(const std::string& clientName, const std::string& server = "",
                          std::size_t ports = 1);
    ~MidiObserver();
    MidiObserver(const MidiObserver&) = delete;
    MidiObserver& operator=(const MidiObserver&) = delete;

    bool ready() const;
    std::string error() const;
    std::size_t ports() const;
    // Full name of an input port, as the menus show it.
    std::string port(std::size_t port = 0) const;
    // Connects the output port named text, or else the first whose full name contains text,
    // to an input port, waiting at most timeout for such a port to appear.
    bool ConnectFrom(const std::string& text, std::chrono::milliseconds timeout,
                     std::size_t port = 0);
    // Every message that arrived at the port up to and including the first one equal to marker
    // (which is taken, with those before it, out of the record); nothing when the marker does
    // not come.
    std::optional<std::vector<Bytes>>
    ReceiveThrough(const Bytes& marker, std::chrono::milliseconds timeout, std::size_t port = 0);
    // Waits until count messages are recorded at the port, then takes them all; what came
    // when not.
    std::vector<Bytes> ReceiveCount(std::size_t count, std::chrono::milliseconds timeout,
                                    std::size_t port = 0);
    // Forgets what arrived so far, at every port.
    void Clear();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Sends marker frames to ff:ff:ff:ff from the packet socket every 50 ms until every port of
// the observer has one, at most timeout; then the record is clear. Proves the capture loops
// run.
bool WaitUntilDelivering(int socket, MidiObserver& observer, std::chrono::milliseconds timeout);
