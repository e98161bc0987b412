// Plays MIDI from standard input into one port, from a process of its own: libjack serves one
// server per process, so a test that uses two servers plays into the second from here.
//
//   midi_player_helper SERVER PORT-TEXT
//
// Connects its output port to the first MIDI input port whose name holds PORT-TEXT (waiting
// up to 5 s), prints "ready" on standard error, then plays every line of hexadecimal bytes as one
// message in the next cycle. Ends at the end of input, after the last message has been played.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

jack_port_t* out = nullptr;
jack_ringbuffer_t* ring = nullptr;

int Process(jack_nframes_t frames, void*) {
    void* buffer = jack_port_get_buffer(out, frames);
    jack_midi_clear_buffer(buffer);
    std::uint8_t message[4096];
    std::uint32_t size = 0;
    while (jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&size), sizeof size) == sizeof size &&
           jack_ringbuffer_read_space(ring) >= sizeof size + size &&
           jack_midi_max_event_size(buffer) >= size) {
        jack_ringbuffer_read_advance(ring, sizeof size);
        jack_ringbuffer_read(ring, reinterpret_cast<char*>(message), size);
        jack_midi_event_write(buffer, 0, message, size);
    }
    return 0;
}

bool ConnectTo(jack_client_t* client, const std::string& text) {
    for (int attempt = 0; attempt < 250; ++attempt) {
        const char** names =
            jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
        for (std::size_t i = 0; names && names[i]; ++i)
            if (std::strstr(names[i], text.c_str())) {
                const int result = jack_connect(client, jack_port_name(out), names[i]);
                jack_free(names);
                return result == 0;
            }
        jack_free(names);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: midi_player_helper SERVER PORT-TEXT\n");
        return 2;
    }
    jack_status_t status{};
    jack_client_t* client =
        jack_client_open("player", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                         &status, argv[1]);
    if (!client)
        return 1;
    ring = jack_ringbuffer_create(1 << 20);
    out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!ring || !out || jack_set_process_callback(client, Process, nullptr) != 0 ||
        jack_activate(client) != 0 || !ConnectTo(client, argv[2]))
        return 1;
    std::fputs("ready\n", stderr);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::uint8_t> bytes;
        std::istringstream words(line);
        unsigned value;
        while (words >> std::hex >> value)
            bytes.push_back(static_cast<std::uint8_t>(value));
        const auto size = static_cast<std::uint32_t>(bytes.size());
        if (size == 0 || size > 4096)
            continue;
        while (jack_ringbuffer_write_space(ring) < sizeof size + size)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&size), sizeof size);
        jack_ringbuffer_write(ring, reinterpret_cast<const char*>(bytes.data()), size);
    }
    while (jack_ringbuffer_read_space(ring) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    jack_client_close(client);
    return 0;
}
