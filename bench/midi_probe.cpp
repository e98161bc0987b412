// Two JACK clients in one process: "tarvel-player" plays MIDI into one port, "tarvel-listener"
// prints what comes out of another and times it against the player's schedule. The demo's
// player and printer, and the JACK-to-JACK latency probe of the benchmarks.
//
//   midi_probe --to PORT --from PORT [--melody | --random N] [--quiet]
//              [--samples FILE] [--csv FILE] [--label TEXT]
//
// --melody plays a short tune with real note lengths, a controller sweep and a small system
// exclusive message, and prints every message that arrives with its one-way latency;
// --random N sends N three-byte messages at random frame offsets. Both end with a summary.
// --samples FILE writes every latency in microseconds, one a line; --csv FILE the summary as
// lines name,value,unit,samples, each name starting with TEXT (default "JACK to JACK"). Exit
// status 0 only when every message arrived, intact and in
// order.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"

namespace {

constexpr std::size_t max_message_bytes = 64;

struct Message {
    jack_nframes_t at; // frame time: when sent (scheduled), or when received
    std::uint8_t length;
    std::uint8_t bytes[max_message_bytes];
};

struct Probe {
    jack_client_t* player = nullptr;
    jack_client_t* listener = nullptr;
    jack_port_t* out = nullptr;           // the player's
    jack_port_t* in = nullptr;            // the listener's
    std::vector<Message> schedule;        // frames relative to the start, set before activation
    std::atomic<bool> play{false};        // set once both connections are made
    std::atomic<jack_nframes_t> start{0}; // frame time of the first event, 0 until playing
    std::size_t nextToSend = 0;           // player's process thread only
    jack_ringbuffer_t* received = nullptr;
    std::atomic<std::uint32_t> overflows{0};
    std::atomic<std::uint32_t> xruns{0};
};

int Play(jack_nframes_t nframes, void* arg) {
    Probe& p = *static_cast<Probe*>(arg);
    void* outBuffer = jack_port_get_buffer(p.out, nframes);
    jack_midi_clear_buffer(outBuffer);
    if (!p.play.load(std::memory_order_acquire))
        return 0;
    const jack_nframes_t now = jack_last_frame_time(p.player);
    jack_nframes_t start = p.start.load(std::memory_order_relaxed);
    if (start == 0) {
        // The connections were just made: give them time to settle before the first event.
        start = now + jack_get_sample_rate(p.player) / 5;
        p.start.store(start, std::memory_order_release);
    }

    while (p.nextToSend < p.schedule.size()) {
        const Message& m = p.schedule[p.nextToSend];
        const jack_nframes_t at = start + m.at;
        if (static_cast<std::int32_t>(at - (now + nframes)) >= 0)
            break;
        const jack_nframes_t offset = static_cast<std::int32_t>(at - now) < 0 ? 0 : at - now;
        jack_midi_event_write(outBuffer, offset, m.bytes, m.length);
        ++p.nextToSend;
    }
    return 0;
}

int Listen(jack_nframes_t nframes, void* arg) {
    Probe& p = *static_cast<Probe*>(arg);
    const jack_nframes_t now = jack_last_frame_time(p.listener);
    void* inBuffer = jack_port_get_buffer(p.in, nframes);
    const std::uint32_t count = jack_midi_get_event_count(inBuffer);
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, inBuffer, i) != 0)
            continue;
        Message m{};
        m.at = now + event.time;
        m.length = static_cast<std::uint8_t>(std::min(event.size, max_message_bytes));
        std::memcpy(m.bytes, event.buffer, m.length);
        if (event.size > max_message_bytes || jack_ringbuffer_write_space(p.received) < sizeof m) {
            p.overflows.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        jack_ringbuffer_write(p.received, reinterpret_cast<const char*>(&m), sizeof m);
    }
    return 0;
}

int CountXrun(void* arg) {
    static_cast<Probe*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

Message Bytes(jack_nframes_t at, std::initializer_list<int> bytes) {
    Message m{};
    m.at = at;
    for (int b : bytes)
        m.bytes[m.length++] = static_cast<std::uint8_t>(b);
    return m;
}

// A short tune (the opening of a well-known nursery melody), then a controller sweep and a
// small system exclusive message.
std::vector<Message> Melody(jack_nframes_t rate) {
    std::vector<Message> s;
    const jack_nframes_t beat = rate * 3 / 10;
    const int notes[] = {60, 60, 67, 67, 69, 69, 67, 65, 65, 64, 64, 62, 62, 60};
    const int lengths[] = {1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 2};
    jack_nframes_t t = 0;
    for (std::size_t i = 0; i < std::size(notes); ++i) {
        s.push_back(Bytes(t, {0x90, notes[i], 100}));
        t += beat * lengths[i] - beat / 5;
        s.push_back(Bytes(t, {0x80, notes[i], 0}));
        t += beat / 5;
    }
    for (int value = 0; value <= 127; value += 8) {
        s.push_back(Bytes(t, {0xb0, 74, value}));
        t += rate / 100;
    }
    s.push_back(Bytes(t, {0xb0, 74, 127}));
    t += rate / 10;
    s.push_back(Bytes(t, {0xf0, 0x7d, 0x54, 0x61, 0x72, 0x76, 0x65, 0x6c, 0xf7}));
    return s;
}

std::vector<Message> Random(std::size_t count, jack_nframes_t rate, jack_nframes_t period) {
    std::vector<Message> s;
    std::mt19937 random(1234);
    std::uniform_int_distribution<jack_nframes_t> gap(period / 2, rate / 500 + period);
    jack_nframes_t t = 0;
    for (std::size_t i = 0; i < count; ++i) {
        s.push_back(Bytes(t, {0xb0 | static_cast<int>(i % 16), static_cast<int>(i / 16 % 128),
                              static_cast<int>(i % 128)}));
        t += gap(random);
    }
    return s;
}

const char* const noteNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

std::string Describe(const Message& m) {
    char text[160];
    const int status = m.bytes[0] & 0xf0;
    if ((status == 0x90 || status == 0x80) && m.length == 3) {
        std::snprintf(text, sizeof text, "%-9s %-3s%d  velocity %3d",
                      status == 0x90 && m.bytes[2] ? "note on" : "note off",
                      noteNames[m.bytes[1] % 12], m.bytes[1] / 12 - 1, m.bytes[2]);
    } else if (status == 0xb0 && m.length == 3) {
        std::snprintf(text, sizeof text, "controller %3d = %3d", m.bytes[1], m.bytes[2]);
    } else {
        std::string hex = m.bytes[0] == 0xf0 ? "sysex    " : "message  ";
        for (std::size_t i = 0; i < m.length; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x ", m.bytes[i]);
            hex += b;
        }
        return hex;
    }
    return text;
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "midi_probe: %s\n", what.c_str());
    std::exit(2);
}

jack_client_t* OpenClient(const char* name) {
    jack_status_t status;
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (!client)
        Fail("no JACK server");
    return client;
}

void Connect(jack_client_t* client, const std::string& from, const std::string& to) {
    // EEXIST: already connected.
    const int done = jack_connect(client, from.c_str(), to.c_str());
    if (done != 0 && done != EEXIST)
        Fail("cannot connect " + from + " to " + to);
}

} // namespace

int main(int argc, char* argv[]) {
    // Each line as it comes, also into a log or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string to, from, samplesFile, csvFile, label = "JACK to JACK";
    bool melody = true, quiet = false;
    std::size_t randomCount = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Fail("missing value for " + a);
            return argv[++i];
        };
        if (a == "--to")
            to = value();
        else if (a == "--from")
            from = value();
        else if (a == "--melody")
            melody = true;
        else if (a == "--random")
            melody = false, randomCount = std::strtoul(value().c_str(), nullptr, 10);
        else if (a == "--quiet")
            quiet = true;
        else if (a == "--samples")
            samplesFile = value();
        else if (a == "--csv")
            csvFile = value();
        else if (a == "--label")
            label = value();
        else
            Fail("unknown option " + a);
    }
    if (to.empty() || from.empty() || (!melody && randomCount == 0))
        Fail("usage: midi_probe --to PORT --from PORT [--melody | --random N] [--quiet] "
             "[--samples FILE] [--csv FILE] [--label TEXT]");

    Probe p;
    p.player = OpenClient("tarvel-player");
    p.listener = OpenClient("tarvel-listener");
    const jack_nframes_t rate = jack_get_sample_rate(p.player);
    const jack_nframes_t period = jack_get_buffer_size(p.player);
    p.schedule = melody ? Melody(rate) : Random(randomCount, rate, period);
    p.out = jack_port_register(p.player, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    p.in = jack_port_register(p.listener, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    p.received = jack_ringbuffer_create(sizeof(Message) * 8192);
    if (!p.out || !p.in || !p.received)
        Fail("cannot register ports");
    jack_ringbuffer_mlock(p.received);
    jack_set_process_callback(p.player, Play, &p);
    jack_set_process_callback(p.listener, Listen, &p);
    jack_set_xrun_callback(p.listener, CountXrun, &p);
    if (jack_activate(p.player) != 0 || jack_activate(p.listener) != 0)
        Fail("cannot activate");
    Connect(p.player, jack_port_name(p.out), to);
    Connect(p.listener, from, jack_port_name(p.in));
    if (!quiet)
        std::printf("  %s -> %s\n  %s -> %s\n\n", jack_port_name(p.out), to.c_str(), from.c_str(),
                    jack_port_name(p.in));
    p.play.store(true, std::memory_order_release);

    const double usPerFrame = 1e6 / rate;
    const double usPerPeriod = period * usPerFrame;
    std::vector<Message> got;
    std::vector<double> latencies;
    const jack_nframes_t last = p.schedule.back().at;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<long>(last * usPerFrame)) +
                          std::chrono::seconds(3);
    bool intact = true;
    // Each arrival is the next scheduled message with its bytes: one lost on the way is
    // skipped, so the messages after it are still timed against their own schedule.
    std::size_t next = 0;
    while (next < p.schedule.size() && std::chrono::steady_clock::now() < deadline) {
        Message m;
        if (jack_ringbuffer_read_space(p.received) < sizeof m) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        jack_ringbuffer_read(p.received, reinterpret_cast<char*>(&m), sizeof m);
        std::size_t i = next;
        while (i < p.schedule.size() && (m.length != p.schedule[i].length ||
                                         std::memcmp(m.bytes, p.schedule[i].bytes, m.length) != 0))
            ++i;
        if (i == p.schedule.size()) {
            intact = false;
            if (!quiet)
                std::printf("  %-40s   (not what was sent!)\n", Describe(m).c_str());
            continue;
        }
        for (; next < i; ++next)
            if (!quiet)
                std::printf("  %-40s   (lost)\n", Describe(p.schedule[next]).c_str());
        const double latency =
            static_cast<double>(static_cast<std::int32_t>(
                m.at - (p.start.load(std::memory_order_acquire) + p.schedule[i].at))) *
            usPerFrame;
        latencies.push_back(latency);
        got.push_back(m);
        next = i + 1;
        if (!quiet)
            std::printf("  %-40s %7.3f ms\n", Describe(m).c_str(), latency / 1000);
    }
    // The listener first: a message still on its way then finds no port, instead of a port
    // whose reader has gone.
    jack_deactivate(p.listener);
    jack_deactivate(p.player);
    jack_client_close(p.listener);
    jack_client_close(p.player);

    const std::size_t lost = p.schedule.size() - got.size();
    const double p50 = Percentile(latencies, 50), p99 = Percentile(latencies, 99);
    const double p999 = Percentile(latencies, 99.9);
    const double max =
        latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    const double min =
        latencies.empty() ? 0 : *std::min_element(latencies.begin(), latencies.end());
    std::printf("\n  sent %zu, received %zu, lost %zu%s; period %u frames at %u Hz (%.0f us), "
                "xruns %u\n",
                p.schedule.size(), got.size(), lost, intact ? "" : ", SOME CHANGED", period, rate,
                usPerPeriod, p.xruns.load());
    std::printf("  one-way latency: p50 %.0f us, p99 %.0f us, max %.0f us, spread %.0f us "
                "(p50 %.2f, p99 %.2f, max %.2f periods)\n",
                p50, p99, max, max - min, p50 / usPerPeriod, p99 / usPerPeriod, max / usPerPeriod);

    if (!samplesFile.empty()) {
        if (FILE* f = std::fopen(samplesFile.c_str(), "w")) {
            for (double l : latencies)
                std::fprintf(f, "%.1f\n", l);
            std::fclose(f);
        }
    }
    if (!csvFile.empty()) {
        if (!OpenFigures(csvFile))
            Fail("cannot write " + csvFile);
        const std::size_t n = latencies.size();
        const std::string cycles = "cycles of " + std::to_string(period) + " frames";
        for (const auto& [name, value] :
             {std::pair{"p50", p50}, {"p99", p99}, {"p99.9", p999}, {"max", max}}) {
            Figure(label + " latency " + name, value, "us", n);
            Figure(label + " latency " + name, value / usPerPeriod, cycles, n);
        }
        Figure(label + ": messages lost", static_cast<double>(lost), "messages", p.schedule.size());
        Figure("JACK xruns during the " + label + " run", p.xruns.load(), "xruns", n);
        CloseFigures();
    }
    return lost == 0 && intact && p.overflows.load() == 0 ? 0 : 1;
}
