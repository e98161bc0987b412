// Frames and a started receiver for the tarvelrx tests.
#include "tarvelrx_fixture.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>
#include <thread>
#include <utility>

#include "jack_server.h"
#include "netns.h"

// Builds a raw frame of exactly wireLength bytes: a header addressed from injector_address to
// node, then the payload, with zero padding after it or the tail cut off. A negative lengthByte
// takes TransmitLengthByte of the payload size; any other value is written as given, which lets
// tests put in a length byte that contradicts the frame. For example, TarvelFrame(own_node, note,
// 60, 36) gives a 60-byte frame holding three payload bytes and zeros, whose length byte claims
// 36.
Bytes TarvelFrame(const NodeId& node, std::span<const std::uint8_t> payload, std::size_t wireLength,
                  int lengthByte) {
    FrameBuffer whole{};
    WriteFrameHeader(whole, injector_address, node);
    whole[frame::length_byte_offset] = lengthByte >= 0 ? static_cast<std::uint8_t>(lengthByte)
                                                       : TransmitLengthByte(payload.size());
    // Sized for at least the header and the whole payload, so both copies stay in bounds even when
    // wireLength is shorter. The resize below then truncates, or keeps the zero padding.
    Bytes bytes(std::max(wireLength, frame::header_bytes + payload.size()), 0);
    std::copy_n(whole.begin(), frame::header_bytes, bytes.begin());
    std::copy(payload.begin(), payload.end(), bytes.begin() + frame::header_bytes);
    bytes.resize(wireLength);
    return bytes;
}

// Uses the length byte and wire length that TransmitLengthByte and TransmitFrameLength give for
// this payload size.
Bytes TransmitFrame(const NodeId& node, std::span<const std::uint8_t> payload) {
    return TarvelFrame(node, payload, TransmitFrameLength(payload.size()));
}

// A three-byte control change on controller 77. Bits 7 to 10 of value choose the channel and the
// low seven bits give the data byte, so 130 becomes b1 4d 02. Values only stay distinct below
// 2048: 2048 gives the same bytes as 0.
Bytes Marker(int value) {
    return {static_cast<std::uint8_t>(0xb0 | (value >> 7 & 0x0f)), 77,
            static_cast<std::uint8_t>(value & 0x7f)};
}

// The header goes from source to DISCOVERY_NODE. PutReplyPayload writes the text without its
// terminator and returns the frame's total length, and the frame is cut to that length.
Bytes AnnounceFrame(const MacAddress& source, const char* text) {
    FrameBuffer whole{};
    WriteFrameHeader(whole, source, DISCOVERY_NODE);
    const std::size_t length = PutReplyPayload(
        whole, std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)));
    return Bytes(whole.begin(), whole.begin() + length);
}

// Matches the source name that the in-process test creates with MIDISourceCreate.
std::string ReceiveDevice(const std::string& nodeText) {
    return "Tarvel Virtual Device: RX - " + nodeText;
}

std::string TransmitDevice(const std::string& nodeText) {
    return "Tarvel Virtual Device: TX - " + nodeText;
}

std::string EntryNumber(const std::string& menu, const std::string& name) {
    // Matches menu lines of the form "||  [n] name". Group 1 is the number and group 2 is the rest
    // of the line.
    static const std::regex entry(R"(\|\|  \[([0-9]+)\] ([^\n]*))");
    for (std::sregex_iterator it(menu.begin(), menu.end(), entry), end; it != end; ++it)
        if ((*it)[2].str() == name)
            return (*it)[1].str();
    // An empty result means no entry carries exactly this name. The first entry with the name
    // wins.
    return "";
}

bool AnswerMenu(RunningProgram& program, const char* prompt, const char* closed,
                const std::string& entryName, std::string* why) {
    using namespace std::chrono_literals;
    if (!program.WaitForError(prompt, 20s)) {
        *why = "no menu:\n" + program.err;
        return false;
    }
    const std::string number = EntryNumber(program.err, entryName);
    if (number.empty()) {
        *why = "no entry \"" + entryName + "\" in the menu:\n" + program.err;
        return false;
    }
    // The later wait looks only at standard error written after this offset, so a "closed" text
    // printed before the answer cannot end the wait.
    const std::size_t prompted = program.err.size();
    if (!program.Write(number + "\n") || !program.WaitForError(closed, 20s, prompted)) {
        *why = "the menu did not close:\n" + program.err;
        return false;
    }
    return true;
}

std::unique_ptr<RunningProgram> StartAndChoose(const std::vector<std::string>& argv,
                                               const char* prompt, const char* closed,
                                               const std::string& entryName, std::string* why) {
    // The program is destroyed here when the menu cannot be answered, and only why is left to
    // report the failure.
    auto program = std::make_unique<RunningProgram>(argv);
    return AnswerMenu(*program, prompt, closed, entryName, why) ? std::move(program) : nullptr;
}

std::unique_ptr<RunningProgram> StartReceiver(const std::string& ns,
                                              const std::vector<std::string>& args,
                                              const std::string& reply, std::string* why) {
    using namespace std::chrono_literals;
    std::vector<std::string> argv{TARVELRX_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // Runs tarvelrx inside the network namespace and answers the menu with reply as given, without
    // looking up an entry. The result of Write is not checked: a failed write shows up as the menu
    // never closing.
    auto rx = std::make_unique<RunningProgram>(InNamespace(ns, argv));
    if (!rx->WaitForError(menu_prompt, 10s)) {
        *why = "no menu prompt; standard error: " + rx->err;
        return nullptr;
    }
    const std::size_t prompted = rx->err.size();
    rx->Write(reply);
    if (!rx->WaitForError(menu_closed, 10s, prompted)) {
        *why = "menu not closed; standard error: " + rx->err;
        return nullptr;
    }
    return rx;
}

// Returns an empty string when received is an in-order subsequence of sent. Otherwise it returns a
// message. With no xrun, every sent message must arrive: sent {A,B,C} and received {A,C} fails on
// the count. With xruns, the same input passes and is only printed.
std::string SentInOrder(const std::vector<Bytes>& sent, const std::vector<Bytes>& received,
                        int xruns) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        // After an xrun, a repeat of the message matched just before is skipped. Received {A,A,B}
        // passes then, but fails without xruns because no second A follows in sent.
        if (xruns > 0 && next > 0 && received[i] == sent[next - 1])
            continue;
        while (next < sent.size() && sent[next] != received[i])
            ++next;
        if (next == sent.size())
            return "message " + std::to_string(i) + " of " + std::to_string(received.size()) +
                   " was not sent, or came out of order";
        ++next;
    }
    if (xruns == 0 && received.size() != sent.size())
        return std::to_string(received.size()) + " of " + std::to_string(sent.size()) +
               " messages arrived, with no JACK xrun";
    if (xruns > 0)
        std::printf("%zu of %zu messages arrived; the JACK servers reported %d xruns\n",
                    received.size(), sent.size(), xruns);
    return "";
}

// ---- Helper JACK clients ----

namespace {

// When the ring is full, PutRecord refuses the record and the process callback drops it.
constexpr std::size_t helper_ring_bytes = 1 << 20;

jack_client_t* OpenHelperClient(const std::string& clientName, const std::string& server,
                                std::string* why) {
    jack_status_t status{};
    // JackNoStartServer makes the open fail instead of starting a server. An empty server name
    // uses the default server.
    jack_client_t* client =
        server.empty()
            ? jack_client_open(clientName.c_str(), JackNoStartServer, &status)
            : jack_client_open(clientName.c_str(),
                               static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                               &status, server.c_str());
    if (!client)
        *why = "cannot open JACK client " + clientName + " (status " +
               std::to_string(static_cast<int>(status)) + ")";
    return client;
}

// One record: its size and its port, then its bytes; the reader takes a record only once all
// of it is in.
struct RecordHeader {
    std::uint32_t size;
    std::uint32_t port;
};

bool PutRecord(jack_ringbuffer_t* ring, std::uint32_t port, const std::uint8_t* bytes,
               std::uint32_t size) {
    const RecordHeader header{size, port};
    // Space for the header and the bytes is checked together, so a record is either written whole
    // or not at all.
    if (jack_ringbuffer_write_space(ring) < sizeof header + size)
        return false;
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&header), sizeof header);
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(bytes), size);
    return true;
}

} // namespace

// The process callback on JACK's thread only writes ring. The test thread reads ring into record
// and owns every other field. jack_ringbuffer is lock-free for exactly one reader and one writer.
struct MidiObserver::State {
    std::string error;
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> in;
    jack_ringbuffer_t* ring = nullptr;
    std::vector<std::vector<Bytes>> record; // test thread only: one per port

    // Copies each event of every input port into the ring, tagged with the port's index. Events
    // that cannot be read, or that do not fit, are dropped.
    static int Process(jack_nframes_t frames, void* arg) {
        State& s = *static_cast<State*>(arg);
        for (std::size_t p = 0; p < s.in.size(); ++p) {
            void* buffer = jack_port_get_buffer(s.in[p], frames);
            const std::uint32_t count = jack_midi_get_event_count(buffer);
            for (std::uint32_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, buffer, i) == 0)
                    PutRecord(s.ring, static_cast<std::uint32_t>(p), event.buffer,
                              static_cast<std::uint32_t>(event.size));
            }
        }
        return 0;
    }

    void Drain() {
        RecordHeader header;
        // Peeks at the header without consuming it and reads only once the whole body is readable.
        // A record still partly written stays for a later call.
        while (jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&header), sizeof header) ==
                   sizeof header &&
               jack_ringbuffer_read_space(ring) >= sizeof header + header.size) {
            jack_ringbuffer_read_advance(ring, sizeof header);
            Bytes bytes(header.size);
            jack_ringbuffer_read(ring, reinterpret_cast<char*>(bytes.data()), header.size);
            // Each record allocates its own vector here, on the test thread rather than JACK's.
            record[header.port].push_back(std::move(bytes));
        }
    }
};

// Any failure leaves error non-empty, and ready() is then false. State lives on the heap, so the
// pointer handed to the process callback stays valid while the client is open.
MidiObserver::MidiObserver(const std::string& clientName, const std::string& server,
                           std::size_t ports)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.client = OpenHelperClient(clientName, server, &s.error);
    if (!s.client)
        return;
    s.ring = jack_ringbuffer_create(helper_ring_bytes);
    s.record.resize(ports);
    for (std::size_t p = 0; p < ports; ++p) {
        // A single port is named "in". With more ports they are named "in1" to "inN".
        const std::string name = ports == 1 ? "in" : "in" + std::to_string(p + 1);
        s.in.push_back(
            jack_port_register(s.client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0));
    }
    if (!s.ring || std::count(s.in.begin(), s.in.end(), nullptr) > 0 ||
        jack_set_process_callback(s.client, State::Process, &s) != 0 ||
        jack_activate(s.client) != 0)
        s.error = "cannot set up JACK client " + clientName;
}

MidiObserver::~MidiObserver() {
    // The client is closed before the ring is freed, so the callback cannot write into freed
    // memory.
    if (state_->client)
        jack_client_close(state_->client);
    if (state_->ring)
        jack_ringbuffer_free(state_->ring);
}

bool MidiObserver::ready() const {
    return state_->error.empty();
}
std::string MidiObserver::error() const {
    return state_->error;
}
std::size_t MidiObserver::ports() const {
    return state_->in.size();
}
std::string MidiObserver::port(std::size_t port) const {
    // Returns an empty string for an index out of range or a port that failed to register.
    return port < state_->in.size() && state_->in[port] ? jack_port_name(state_->in[port]) : "";
}

bool MidiObserver::ConnectFrom(const std::string& text, std::chrono::milliseconds timeout,
                               std::size_t port) {
    // False when the observer is not ready or the port does not exist. Otherwise the result comes
    // from ConnectMatchingPort.
    return ready() && port < ports() &&
           ConnectMatchingPort(state_->client, state_->in[port], text, true, timeout);
}

// Polls every millisecond. It returns and removes everything recorded on the port up to and
// including the first copy of marker, and anything after the marker stays for the next call. A
// zero timeout checks once. It returns nullopt on timeout or when not ready.
std::optional<std::vector<Bytes>> MidiObserver::ReceiveThrough(const Bytes& marker,
                                                               std::chrono::milliseconds timeout,
                                                               std::size_t port) {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        s.Drain();
        std::vector<Bytes>& record = s.record.at(port);
        const auto found = std::find(record.begin(), record.end(), marker);
        if (found != record.end()) {
            std::vector<Bytes> taken(record.begin(), found + 1);
            record.erase(record.begin(), found + 1);
            return taken;
        }
        if (!ready() || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Waits for at least count messages and then takes everything recorded on the port. The result may
// hold more than count, or fewer on timeout.
std::vector<Bytes> MidiObserver::ReceiveCount(std::size_t count, std::chrono::milliseconds timeout,
                                              std::size_t port) {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    s.Drain();
    while (ready() && s.record.at(port).size() < count &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s.Drain();
    }
    return std::exchange(s.record.at(port), {});
}

void MidiObserver::Clear() {
    if (!ready())
        return;
    // Drains first, so messages still in the ring are discarded as well.
    state_->Drain();
    for (std::vector<Bytes>& record : state_->record)
        record.clear();
}

// Sends a broadcast probe every 50 ms until each port has played one, then lets late probes arrive
// and clears them. It returns false once the timeout passes first.
bool WaitUntilDelivering(int socket, MidiObserver& observer, std::chrono::milliseconds timeout) {
    using namespace std::chrono_literals;
    const Bytes probe{0xbf, 0x7f, 0x7f};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<bool> delivering(observer.ports(), false);
    while (std::chrono::steady_clock::now() < deadline) {
        SendFrame(socket, TransmitFrame(BROADCAST_NODE, probe));
        const auto next = std::chrono::steady_clock::now() + 50ms;
        do {
            for (std::size_t p = 0; p < delivering.size(); ++p)
                delivering[p] = delivering[p] || observer.ReceiveThrough(probe, 0ms, p);
            if (std::count(delivering.begin(), delivering.end(), false) == 0) {
                // Probes still on their way are let through before the record is cleared.
                std::this_thread::sleep_for(100ms);
                observer.Clear();
                return true;
            }
            std::this_thread::sleep_for(1ms);
        } while (std::chrono::steady_clock::now() < next);
    }
    return false;
}

// ---- JACK server ----

TestJackServer::TestJackServer(bool synchronous, unsigned period) {
    // ready() presumably depends on error_, which is set when jackd is missing or the server does
    // not start.
    server_.synchronous = synchronous;
    server_.period = period;
    if (!JackdInstalled())
        error_ = "jackd is not installed";
    else if (std::string why; !StartJackServer(server_, &why))
        error_ = why.empty() ? "jackd did not start" : why;
}

TestJackServer::~TestJackServer() {
    StopJackServer(server_);
}

int TestJackServer::XrunsReported() const {
    return XrunsLogged(server_);
}

JackStall TestJackServer::Stall(std::chrono::milliseconds length) const {
    return StallJackServer(server_, length);
}

bool TestJackServer::Restart() {
    // The name is kept across the stop, so the restarted server can be reached under the same
    // name.
    const std::string name = server_.name;
    StopJackServer(server_);
    server_.name = name;
    if (std::string why; !StartJackServer(server_, &why))
        error_ = why.empty() ? "jackd did not start again" : why;
    // error_ is never reset, so Restart also reports failure after an earlier failed start.
    return error_.empty();
}
