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

Bytes TarvelFrame(const NodeId& node, std::span<const std::uint8_t> payload, std::size_t wireLength,
                  int lengthByte) {
    FrameBuffer whole{};
    WriteFrameHeader(whole, injector_address, node);
    whole[frame::length_byte_offset] = lengthByte >= 0 ? static_cast<std::uint8_t>(lengthByte)
                                                       : TransmitLengthByte(payload.size());
    Bytes bytes(std::max(wireLength, frame::header_bytes + payload.size()), 0);
    std::copy_n(whole.begin(), frame::header_bytes, bytes.begin());
    std::copy(payload.begin(), payload.end(), bytes.begin() + frame::header_bytes);
    bytes.resize(wireLength);
    return bytes;
}

Bytes TransmitFrame(const NodeId& node, std::span<const std::uint8_t> payload) {
    return TarvelFrame(node, payload, TransmitFrameLength(payload.size()));
}

Bytes Marker(int value) {
    return {static_cast<std::uint8_t>(0xb0 | (value >> 7 & 0x0f)), 77,
            static_cast<std::uint8_t>(value & 0x7f)};
}

Bytes AnnounceFrame(const MacAddress& source, const char* text) {
    FrameBuffer whole{};
    WriteFrameHeader(whole, source, DISCOVERY_NODE);
    const std::size_t length = PutReplyPayload(
        whole, std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)));
    return Bytes(whole.begin(), whole.begin() + length);
}

std::unique_ptr<RunningProgram> StartReceiver(const std::string& ns,
                                              const std::vector<std::string>& args,
                                              const std::string& reply, std::string* why) {
    using namespace std::chrono_literals;
    std::vector<std::string> argv{TARVELRX_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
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

std::string EntryNumber(const std::string& menu, const std::string& name) {
    static const std::regex entry(R"(\|\|  \[([0-9]+)\] ([^\n]*))");
    for (std::sregex_iterator it(menu.begin(), menu.end(), entry), end; it != end; ++it)
        if ((*it)[2].str() == name)
            return (*it)[1].str();
    return "";
}

std::unique_ptr<RunningProgram> StartAndChoose(const std::vector<std::string>& argv,
                                               const char* prompt, const char* closed,
                                               const std::string& entryName, std::string* why) {
    using namespace std::chrono_literals;
    auto program = std::make_unique<RunningProgram>(argv);
    if (!program->WaitForError(prompt, 20s)) {
        *why = "no menu:\n" + program->err;
        return nullptr;
    }
    const std::string number = EntryNumber(program->err, entryName);
    if (number.empty()) {
        *why = "no entry \"" + entryName + "\" in the menu:\n" + program->err;
        return nullptr;
    }
    const std::size_t prompted = program->err.size();
    if (!program->Write(number + "\n") || !program->WaitForError(closed, 20s, prompted)) {
        *why = "the menu did not close:\n" + program->err;
        return nullptr;
    }
    return program;
}

std::string SentInOrder(const std::vector<Bytes>& sent, const std::vector<Bytes>& received,
                        int xruns) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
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

int CountOpenDescriptors(int pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error)
        return -1;
    return static_cast<int>(std::distance(entries, std::filesystem::directory_iterator{}));
}

// ---- Helper JACK clients ----

namespace {

constexpr std::size_t helper_ring_bytes = 1 << 20;

jack_client_t* OpenHelperClient(const std::string& clientName, const std::string& server,
                                std::string* why) {
    jack_status_t status{};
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

// One record: its size, then its bytes; the reader takes a record only once all of it is in.
bool PutRecord(jack_ringbuffer_t* ring, const std::uint8_t* bytes, std::uint32_t size) {
    if (jack_ringbuffer_write_space(ring) < sizeof size + size)
        return false;
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&size), sizeof size);
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(bytes), size);
    return true;
}

std::optional<Bytes> TakeRecord(jack_ringbuffer_t* ring) {
    std::uint32_t size = 0;
    if (jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&size), sizeof size) < sizeof size ||
        jack_ringbuffer_read_space(ring) < sizeof size + size)
        return std::nullopt;
    jack_ringbuffer_read_advance(ring, sizeof size);
    Bytes bytes(size);
    jack_ringbuffer_read(ring, reinterpret_cast<char*>(bytes.data()), size);
    return bytes;
}

} // namespace

bool ConnectMatching(jack_client_t* client, jack_port_t* own, const std::string& text,
                     bool ownIsInput, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                            ownIsInput ? JackPortIsOutput : JackPortIsInput);
        std::string match;
        for (std::size_t i = 0; names && names[i]; ++i)
            if (std::string(names[i]).find(text) != std::string::npos) {
                match = names[i];
                break;
            }
        jack_free(names);
        if (!match.empty()) {
            const int result = ownIsInput
                                   ? jack_connect(client, match.c_str(), jack_port_name(own))
                                   : jack_connect(client, jack_port_name(own), match.c_str());
            return result == 0 || result == EEXIST;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct MidiObserver::State {
    std::string error;
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    jack_ringbuffer_t* ring = nullptr;
    std::vector<Bytes> record; // test thread only

    static int Process(jack_nframes_t frames, void* arg) {
        State& s = *static_cast<State*>(arg);
        void* buffer = jack_port_get_buffer(s.in, frames);
        const std::uint32_t count = jack_midi_get_event_count(buffer);
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) == 0)
                PutRecord(s.ring, event.buffer, static_cast<std::uint32_t>(event.size));
        }
        return 0;
    }

    void Drain() {
        while (auto r = TakeRecord(ring))
            record.push_back(std::move(*r));
    }
};

MidiObserver::MidiObserver(const std::string& clientName, const std::string& server)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.client = OpenHelperClient(clientName, server, &s.error);
    if (!s.client)
        return;
    s.ring = jack_ringbuffer_create(helper_ring_bytes);
    s.in = jack_port_register(s.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!s.ring || !s.in || jack_set_process_callback(s.client, State::Process, &s) != 0 ||
        jack_activate(s.client) != 0)
        s.error = "cannot set up JACK client " + clientName;
}

MidiObserver::~MidiObserver() {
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
std::string MidiObserver::port() const {
    return state_->in ? jack_port_name(state_->in) : "";
}

bool MidiObserver::ConnectFrom(const std::string& text, std::chrono::milliseconds timeout) {
    return ready() && ConnectMatching(state_->client, state_->in, text, true, timeout);
}

std::optional<std::vector<Bytes>> MidiObserver::ReceiveThrough(const Bytes& marker,
                                                               std::chrono::milliseconds timeout) {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        s.Drain();
        const auto found = std::find(s.record.begin(), s.record.end(), marker);
        if (found != s.record.end()) {
            std::vector<Bytes> taken(s.record.begin(), found + 1);
            s.record.erase(s.record.begin(), found + 1);
            return taken;
        }
        if (!ready() || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<Bytes> MidiObserver::ReceiveCount(std::size_t count,
                                              std::chrono::milliseconds timeout) {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    s.Drain();
    while (ready() && s.record.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s.Drain();
    }
    return std::exchange(s.record, {});
}

void MidiObserver::Clear() {
    if (!ready())
        return;
    state_->Drain();
    state_->record.clear();
}

bool WaitUntilDelivering(int socket, MidiObserver& observer, std::chrono::milliseconds timeout) {
    using namespace std::chrono_literals;
    const Bytes probe{0xbf, 0x7f, 0x7f};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        SendFrame(socket, TransmitFrame(BROADCAST_NODE, probe));
        if (observer.ReceiveThrough(probe, 50ms)) {
            // Probes still on their way are let through before the record is cleared.
            std::this_thread::sleep_for(100ms);
            observer.Clear();
            return true;
        }
    }
    return false;
}

// ---- JACK server ----

TestJackServer::TestJackServer(bool synchronous) {
    server_.synchronous = synchronous;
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
    const std::string name = server_.name;
    StopJackServer(server_);
    server_.name = name;
    if (std::string why; !StartJackServer(server_, &why))
        error_ = why.empty() ? "jackd did not start again" : why;
    return error_.empty();
}
