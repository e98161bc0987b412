// The tests' JACK server and helper client.
#include "jack_server.h"

#include <fcntl.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Swallows libjack's messages while probing, since every refused open while jackd starts would
// otherwise print one.
void Silent(const char*) {}

// Forks jackd on the dummy driver with this server's name, rate and period, real-time (-R) or not
// (-r); returns the child's pid to the parent, or fork's -1.
pid_t SpawnJackd(const JackServer& server, bool realtime) {
    const std::string period = std::to_string(server.period);
    const std::string rate = std::to_string(jack_test_rate);
    std::vector<std::string> args = {"jackd", realtime ? "-R" : "-r"};
    if (server.synchronous) {
        // -t: a real-time server otherwise gives up waiting for a late client after ten times
        // two periods (27 ms here) and skips it in the next cycle after all.
        for (const char* a : {"-S", "-t", "500"})
            args.push_back(a);
    }
    for (const std::string& a :
         {std::string("-n"), server.name, std::string("-d"), std::string("dummy"),
          std::string("-r"), rate, std::string("-p"), period})
        args.push_back(a);
    // argv points into args, built before fork because the child may not allocate; args lives
    // until execvp replaces the child.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken before fork: if the parent dies before prctl takes effect, no SIGTERM would ever come,
    // so the child checks that its parent is still this one and quits otherwise.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The child: only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(127);
    // jackd's stdout and stderr go to server.log, which StartJackServer quotes on failure and
    // XrunsLogged reads; the dup2 copies lose O_CLOEXEC, so they survive exec.
    const int log = open(server.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
    }
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0)
        dup2(null, 0);
    execvp("jackd", argv.data());
    // Exit code 127 when jackd cannot be run; WaitUntilAnswering then sees the child gone and
    // reports died.
    _exit(127);
}

// Reaps the child when it has exited; once reaped, a later call finds no such child and returns
// false, which is why a dead server is not stopped again.
bool Exited(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Waits until a client can open, as long as jackd lives, for at most `timeout`.
bool WaitUntilAnswering(pid_t pid, std::chrono::milliseconds timeout, bool* died) {
    // Polls every 20 ms: first whether jackd has exited, then whether a probe client can open on
    // the server named by JACK_DEFAULT_SERVER.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    *died = false;
    jack_set_error_function(Silent);
    jack_set_info_function(Silent);
    bool answered = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Exited(pid)) {
            *died = true;
            break;
        }
        jack_status_t status;
        if (jack_client_t* probe =
                jack_client_open("tarvel-test-probe", JackNoStartServer, &status)) {
            jack_client_close(probe);
            answered = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Resets the handlers so later clients' errors are reported again.
    jack_set_error_function(nullptr);
    jack_set_info_function(nullptr);
    return answered;
}

// Gives an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A server killed hard leaves its shared-memory files behind; they carry its unique name.
void RemoveLeftovers(const std::string& name) {
    std::error_code error;
    // With an error_code, a missing /dev/shm just ends the loop. For a server named
    // "tarvel-test-42-1", a file is removed when its name contains "_tarvel-test-42-1_".
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string file = entry.path().filename().string();
        if (file.find("_" + name + "_") != std::string::npos)
            std::filesystem::remove(entry.path(), error);
    }
}

// libjack keeps the machine's servers in a registry with eight places and frees a place only
// for a new server of the same name. A server that died without leaving it (killed, or dead
// of SIGPIPE while stopping with a client that was killed) keeps its place for good, and once
// eight are taken no server starts. Places of servers whose process is gone are cleared
// here, under the registry's own lock, and only in a registry of the layout known here.
void ReclaimDeadServerPlaces() {
    // The registry is checked against the layout these constants describe: the first of six header
    // ints must equal registry_magic and the fifth must be the whole size, 24 + 8 * 264 = 2136
    // bytes; otherwise nothing is touched.
    constexpr key_t registry_lock_key = 0x282929;
    constexpr std::uint32_t registry_magic = 0x4a41434b;
    constexpr std::size_t places = 8, place_bytes = 264, header_bytes = 24;
    const int registry = open("/dev/shm/jack-shm-registry", O_RDWR | O_CLOEXEC);
    if (registry < 0)
        return;
    std::int32_t header[6] = {};
    // No IPC_CREAT: only an existing lock is used; without one, nothing is cleared.
    const int lock = semget(registry_lock_key, 1, 0);
    // SEM_UNDO lets the kernel give the lock back if this process dies while holding it.
    sembuf take{0, -1, SEM_UNDO};
    if (pread(registry, header, sizeof header, 0) == sizeof header &&
        static_cast<std::uint32_t>(header[0]) == registry_magic &&
        header[4] == static_cast<std::int32_t>(header_bytes + places * place_bytes) && lock >= 0 &&
        semop(lock, &take, 1) == 0) {
        for (std::size_t i = 0; i < places; ++i) {
            const off_t at = static_cast<off_t>(header_bytes + i * place_bytes);
            pid_t pid = 0;
            // Each place starts with its server's pid; zero or negative means the place is free.
            if (pread(registry, &pid, sizeof pid, at) != sizeof pid || pid <= 0)
                continue;
            // kill with signal 0 only probes; ESRCH means no such process. A living process of
            // another user (EPERM) keeps its place.
            if (kill(pid, 0) == -1 && errno == ESRCH) {
                // The whole 264-byte place is zeroed, pid included, which frees it.
                const char empty[place_bytes] = {};
                [[maybe_unused]] const ssize_t cleared = pwrite(registry, empty, sizeof empty, at);
            }
        }
        sembuf give{0, 1, SEM_UNDO};
        semop(lock, &give, 1);
    }
    close(registry);
}

// Framing records in the helper's ring buffers, each followed by length bytes of MIDI data.
struct SendHeader {
    std::uint32_t offset;
    std::uint32_t length;
};

struct ReceivedHeader {
    std::uint32_t frame;
    std::uint32_t length;
};

// Called from the process thread; takes whole batches only, so a batch HelperSend has not finished
// writing waits for a later cycle.
void PlayQueued(HelperClient& h, void* buffer, jack_nframes_t nframes) {
    // A batch: its byte count, then (header, bytes) for each message; written in one piece.
    // Batches that meet in one cycle keep JACK's time order.
    jack_nframes_t last = 0;
    for (;;) {
        std::uint32_t total;
        // Peek does not consume: total is read only once the whole batch, sizeof total + total
        // bytes, is in the ring.
        if (jack_ringbuffer_peek(h.toSend, reinterpret_cast<char*>(&total), sizeof total) <
                sizeof total ||
            jack_ringbuffer_read_space(h.toSend) < sizeof total + total)
            return;
        jack_ringbuffer_read_advance(h.toSend, sizeof total);
        while (total > 0) {
            SendHeader m;
            jack_ringbuffer_read(h.toSend, reinterpret_cast<char*>(&m), sizeof m);
            // Offsets past the cycle go to its last frame, and each offset is at least the
            // previous one, as reserve needs time order. With nframes 256 and offsets 300 then 10,
            // both land on frame 255.
            const jack_nframes_t offset =
                std::max(last, m.offset < nframes ? m.offset : nframes - 1);
            last = offset;
            // When reserve fails, the bytes are still consumed, so the next header is read from
            // the right place.
            if (jack_midi_data_t* at = jack_midi_event_reserve(buffer, offset, m.length))
                jack_ringbuffer_read(h.toSend, reinterpret_cast<char*>(at), m.length);
            else
                jack_ringbuffer_read_advance(h.toSend, m.length);
            // total counts headers and data, so the loop ends exactly at the batch's end.
            total -= static_cast<std::uint32_t>(sizeof m + m.length);
        }
    }
}

// start is the cycle's first frame, so each record holds the event's absolute frame time.
void Record(HelperClient& h, void* buffer, jack_nframes_t start) {
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0)
            continue;
        const ReceivedHeader header{start + event.time, static_cast<std::uint32_t>(event.size)};
        // An event is written only whole, header and data; when it does not fit, it is dropped and
        // counted, so HelperWaitFor never finds half a record.
        if (jack_ringbuffer_write_space(h.received) < sizeof header + event.size) {
            h.lostIncoming.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        jack_ringbuffer_write(h.received, reinterpret_cast<const char*>(&header), sizeof header);
        jack_ringbuffer_write(h.received, reinterpret_cast<const char*>(event.buffer), event.size);
    }
}

// Each cycle, in this order: clear the output, play queued batches, add the flood notes, record
// the input.
int HelperProcess(jack_nframes_t nframes, void* arg) {
    HelperClient& h = *static_cast<HelperClient*>(arg);
    void* out = jack_port_get_buffer(h.out, nframes);
    jack_midi_clear_buffer(out);
    PlayQueued(h, out, nframes);
    const int flood = h.floodPerCycle.load(std::memory_order_relaxed);
    for (int i = 0; i < flood; ++i) {
        const jack_midi_data_t note[] = {0x90, static_cast<jack_midi_data_t>(i & 0x7f), 0x40};
        // The flood spreads its notes evenly over the cycle: with nframes 256 and flood 4 they
        // land on frames 0, 64, 128 and 192, note number i & 0x7f, velocity 0x40.
        jack_midi_event_write(out, static_cast<jack_nframes_t>(i) * nframes / flood, note, 3);
    }
    // jack_last_frame_time gives the frame time at which this cycle began.
    Record(h, jack_port_get_buffer(h.in, nframes), jack_last_frame_time(h.client));
    return 0;
}

} // namespace

// Looks for an executable jackd in each PATH folder, or in /usr/bin and /bin when PATH is unset.
bool JackdInstalled() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (access((dir + "/jackd").c_str(), X_OK) == 0)
            return true;
    return false;
}

// started makes names unique within this process and the pid across processes, so parallel tests
// each get their own server.
bool StartJackServer(JackServer& server, std::string* why) {
    static int started = 0;
    if (server.name.empty())
        server.name = "tarvel-test-" + std::to_string(getpid()) + "-" + std::to_string(++started);
    server.log = "/tmp/" + server.name + ".log";
    // Every later jack_client_open in this process, the probes, helpers and JackHop among them,
    // goes to this server.
    setenv("JACK_DEFAULT_SERVER", server.name.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // Done before spawning, so dead servers' places do not stop this one from starting.
    ReclaimDeadServerPlaces();
    std::string logs;
    // Real-time first; if that server does not answer within ten seconds, the same server without
    // real-time.
    for (bool realtime : {true, false}) {
        server.pid = SpawnJackd(server, realtime);
        if (server.pid < 0) {
            *why = "cannot fork jackd";
            return false;
        }
        bool died = false;
        if (WaitUntilAnswering(server.pid, std::chrono::seconds(10), &died)) {
            server.realtime = realtime;
            return true;
        }
        // The log is read before StopJackServer, which deletes it.
        logs += ReadFile(server.log);
        // A died child has already been reaped by Exited, so it is not signalled again.
        if (!died)
            StopJackServer(server);
        server.pid = -1;
        RemoveLeftovers(server.name);
    }
    // After both tries fail, the log goes, its text kept in why.
    std::remove(server.log.c_str());
    *why = "jackd with the dummy driver did not answer: " + logs;
    return false;
}

// SIGTERM, then up to five seconds of polling every 10 ms; a server still running gets SIGKILL and
// a blocking wait. Does nothing for a server that is not running.
void StopJackServer(JackServer& server) {
    if (server.pid <= 0)
        return;
    kill(server.pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool gone = false;
    while (!(gone = Exited(server.pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!gone) {
        kill(server.pid, SIGKILL);
        waitpid(server.pid, nullptr, 0);
    }
    server.pid = -1;
    RemoveLeftovers(server.name);
    std::remove(server.log.c_str());
}

// SIGSTOP freezes the whole server for length, and the result holds CLOCK_MONOTONIC nanoseconds at
// stop and resume; with no server, nothing is sent and a default JackStall is returned.
JackStall StallJackServer(const JackServer& server, std::chrono::milliseconds length) {
    const auto now = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    };
    JackStall stall;
    if (server.pid <= 0)
        return stall;
    kill(server.pid, SIGSTOP);
    stall.stoppedNs = now();
    std::this_thread::sleep_for(length);
    kill(server.pid, SIGCONT);
    stall.resumedNs = now();
    return stall;
}

// Connects own to the port named text, or failing an exact name, to the first port whose name
// contains text, of the opposite direction; retries every 20 ms until the port appears or the
// timeout passes.
bool ConnectMatchingPort(jack_client_t* client, jack_port_t* own, const std::string& text,
                         bool ownIsInput, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                            ownIsInput ? JackPortIsOutput : JackPortIsInput);
        std::string match;
        for (std::size_t i = 0; names && names[i]; ++i)
            if (names[i] == text) {
                match = names[i];
                break;
            } else if (match.empty() && std::string(names[i]).find(text) != std::string::npos) {
                match = names[i];
            }
        jack_free(names);
        if (!match.empty()) {
            const int result = ownIsInput
                                   ? jack_connect(client, match.c_str(), jack_port_name(own))
                                   : jack_connect(client, jack_port_name(own), match.c_str());
            // EEXIST means the two ports are already connected, which counts as success.
            return result == 0 || result == EEXIST;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// No attempt is made when h.client is already set.
bool StartHelper(HelperClient& h, const char* name, std::string* why) {
    // Another test's server starting or stopping can make one attempt fail.
    for (int attempt = 0; attempt < 4 && !h.client; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        h.client = jack_client_open(name, JackNoStartServer, nullptr);
    }
    if (!h.client) {
        *why = "helper client " + std::string(name) + " cannot open";
        return false;
    }
    h.out = jack_port_register(h.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    h.in = jack_port_register(h.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    // 1 MiB for batches to play, 4 MiB for received events.
    h.toSend = jack_ringbuffer_create(1 << 20);
    h.received = jack_ringbuffer_create(1 << 22);
    if (!h.out || !h.in || !h.toSend || !h.received ||
        jack_set_process_callback(h.client, HelperProcess, &h) != 0 ||
        jack_activate(h.client) != 0) {
        *why = "helper client " + std::string(name) + " cannot start";
        // Releases whatever was made before the failure.
        StopHelper(h);
        return false;
    }
    return true;
}

// Deactivating first stops HelperProcess before the rings it uses are freed; pointers are nulled,
// so a second call does nothing.
void StopHelper(HelperClient& h) {
    if (h.client) {
        jack_deactivate(h.client);
        jack_client_close(h.client);
        h.client = nullptr;
    }
    if (h.toSend)
        jack_ringbuffer_free(h.toSend);
    if (h.received)
        jack_ringbuffer_free(h.received);
    h.toSend = h.received = nullptr;
}

std::string HelperOutName(const HelperClient& h) {
    return jack_port_name(h.out);
}
std::string HelperInName(const HelperClient& h) {
    return jack_port_name(h.in);
}

bool HelperConnect(HelperClient& h, const std::string& from, const std::string& to) {
    const int result = jack_connect(h.client, from.c_str(), to.c_str());
    return result == 0 || result == EEXIST;
}

// One batch: total first, then each header and its bytes. Two 3-byte messages give total 2 * (8 +
// 3) = 22 and a 26-byte batch, written only when all of it fits, so PlayQueued never meets part of
// one.
bool HelperSend(HelperClient& h, const std::vector<HelperOutgoing>& messages) {
    std::vector<char> batch(sizeof(std::uint32_t));
    for (const HelperOutgoing& m : messages) {
        const SendHeader header{m.offset, static_cast<std::uint32_t>(m.bytes.size())};
        const char* raw = reinterpret_cast<const char*>(&header);
        batch.insert(batch.end(), raw, raw + sizeof header);
        batch.insert(batch.end(), m.bytes.begin(), m.bytes.end());
    }
    const auto total = static_cast<std::uint32_t>(batch.size() - sizeof(std::uint32_t));
    std::memcpy(batch.data(), &total, sizeof total);
    if (jack_ringbuffer_write_space(h.toSend) < batch.size())
        return false;
    return jack_ringbuffer_write(h.toSend, batch.data(), batch.size()) == batch.size();
}

// Moves every complete record into h.got, which keeps earlier calls' events too, and returns all
// of it once it holds count or the timeout has passed, so it can hold fewer than count.
const std::vector<HelperEvent>& HelperWaitFor(HelperClient& h, std::size_t count,
                                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ReceivedHeader header;
        while (jack_ringbuffer_peek(h.received, reinterpret_cast<char*>(&header), sizeof header) ==
                   sizeof header &&
               jack_ringbuffer_read_space(h.received) >= sizeof header + header.length) {
            jack_ringbuffer_read_advance(h.received, sizeof header);
            HelperEvent event{header.frame, std::vector<std::uint8_t>(header.length)};
            jack_ringbuffer_read(h.received, reinterpret_cast<char*>(event.bytes.data()),
                                 header.length);
            h.got.push_back(std::move(event));
        }
        if (h.got.size() >= count || std::chrono::steady_clock::now() >= deadline)
            return h.got;
        // Waits 1 ms between drains.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Read by HelperProcess at its next cycle; 0 stops the flood.
void HelperFlood(HelperClient& h, int perCycle) {
    h.floodPerCycle.store(perCycle, std::memory_order_relaxed);
}

// Counts the log lines that mention XRun; StopJackServer deletes the log, so this must come before
// it.
int XrunsLogged(const JackServer& server) {
    std::ifstream log(server.log);
    int xruns = 0;
    for (std::string line; std::getline(log, line);)
        xruns += line.find("XRun") != std::string::npos;
    return xruns;
}
