// snd-virmidi devices found through the sequencer, and their rawmidi nodes read and written
// with plain file calls under poll deadlines.
#include "virmidi.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

using namespace std::chrono;

std::vector<VirtualRawMidi> FindVirtualRawMidi() {
    std::vector<VirtualRawMidi> found;
    snd_seq_t* seq = nullptr;
    // Without a sequencer the list is empty, which callers take as a reason to skip.
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
        return found;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // Starting from -1 makes the first query return the lowest client, so the list follows client
    // numbers.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        if (snd_seq_client_info_get_type(client) != SND_SEQ_KERNEL_CLIENT)
            continue;
        snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0) {
            const char* portName = snd_seq_port_info_get_name(port);
            int card = -1, device = -1, end = 0;
            // %n stores how many characters matched but is not counted in the return value;
            // checking for the terminator rejects names with trailing text. "VirMIDI 0-1" gives
            // card 0, device 1, hence /dev/snd/midiC0D1.
            if (std::sscanf(portName, "VirMIDI %d-%d%n", &card, &device, &end) != 2 ||
                portName[end] != '\0')
                continue;
            VirtualRawMidi v;
            v.name = std::string(snd_seq_client_info_get_name(client)) + ":" + portName;
            v.node = "/dev/snd/midiC" + std::to_string(card) + "D" + std::to_string(device);
            v.client = snd_seq_port_info_get_client(port);
            v.port = snd_seq_port_info_get_port(port);
            found.push_back(v);
        }
    }
    snd_seq_close(seq);
    return found;
}

RawMidiDevice::RawMidiDevice(const std::string& node, int openFlags) {
    // Non-blocking, so no call here can hang; every wait is a poll with a timeout. O_CLOEXEC keeps
    // the descriptor out of programs the test starts.
    fd = open(node.c_str(), openFlags | O_NONBLOCK | O_CLOEXEC);
    // Input starts on the first read or poll; until then the driver drops what comes in.
    if (fd >= 0 && (openFlags & O_ACCMODE) != O_WRONLY) {
        std::uint8_t none;
        [[maybe_unused]] const ssize_t n = read(fd, &none, 0);
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 0);
    }
}

RawMidiDevice::~RawMidiDevice() {
    if (fd >= 0)
        close(fd);
}

// Partial writes advance written. On EAGAIN, EINTR or a zero return it polls for space in slices
// of at most 10 ms until the deadline; any other error fails at once.
bool RawMidiDevice::Write(const std::vector<std::uint8_t>& bytes, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 10)));
    }
    return true;
}

// Each read asks for no more than the bytes still wanted, so the result never exceeds n. A zero
// timeout allows a single read attempt; any error other than EAGAIN or EINTR returns what came so
// far.
std::vector<std::uint8_t> RawMidiDevice::Read(std::size_t n, milliseconds timeout) {
    std::vector<std::uint8_t> got;
    const auto deadline = steady_clock::now() + timeout;
    while (got.size() < n) {
        std::uint8_t buffer[4096];
        const ssize_t count = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
        if (count > 0) {
            got.insert(got.end(), buffer, buffer + count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EINTR)
            break;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
    return got;
}

// Each round waits up to `quiet` for up to 4096 bytes; only an empty round ends it, so a steady
// trickle keeps it reading for as long as the trickle lasts.
std::vector<std::uint8_t> RawMidiDevice::Drain(milliseconds quiet) {
    std::vector<std::uint8_t> got;
    for (;;) {
        const std::vector<std::uint8_t> more = Read(4096, quiet);
        if (more.empty())
            return got;
        got.insert(got.end(), more.begin(), more.end());
    }
}
