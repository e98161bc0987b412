// The numbered-message probe: its lanes, played and checked on its JACK process thread.
#include "numbered_probe.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "jack_server.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Marks a slot whose message has not come back. Latencies are unsigned frame differences, so a
// negative one wraps to a large value. The readers find those by casting to int32.
constexpr std::uint32_t no_latency = UINT32_MAX;
// A latency below 0 frames is a timing the probe got wrong, not a message faster than light:
// a process callback that runs after the server has begun the next cycle reads that cycle's
// frame time, so what it played is labelled one period late. Such latencies are left out.

constexpr std::size_t max_messages_per_cycle = 64;
// Gaps and xruns whose times are kept, to tell the losses an xrun explains from the others.
constexpr std::size_t max_events_kept = 1 << 16;
// A gap seen within this many frames of an xrun (six 64-frame periods, about 8 ms, either
// way: the xrun's notice comes late, the gap shows only when a later message arrives).
constexpr jack_nframes_t xrun_reach_frames = 6 * 64;
// Played on a lane until it comes back, to learn that the path carries MIDI.
constexpr std::uint8_t poke[] = {0xbf, 0x4d, 0x00};

// Host monotonic clock in nanoseconds, read once per cycle for the wall-clock latencies.
std::int64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// One path: what it played and what came back. Written by the process thread alone, except
// for the atomics that the test thread reads.
struct Lane {
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    // The frame time at which each sequence number was played, indexed by sequence. Its size, the
    // capacity, is also the most a lane plays.
    std::vector<jack_nframes_t> sentAt;   // process thread
    std::vector<std::int64_t> sentWallNs; // process thread
    // One slot per sequence number. It holds no_latency until the message first returns, then the
    // frames from play to arrival. A later copy finds it set and counts as duplicated.
    std::unique_ptr<std::atomic<std::uint32_t>[]> latencyFrames;
    std::unique_ptr<std::atomic<std::uint32_t>[]> latencyWallUs;
    // Messages played so far, which is also the next sequence number. sent publishes it with
    // release order after the matching sentAt entries are written.
    std::uint64_t sentCount = 0; // process thread
    // One past the highest sequence number received. Every number below it has either arrived or
    // been counted in lost.
    std::uint64_t nextExpected = 0;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> accounted{0}; // nextExpected, published
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> reordered{0};
    std::atomic<std::uint64_t> duplicated{0};
    std::atomic<std::uint64_t> corrupt{0};
    // pokes is a request from the test thread, taken with exchange by the next cycle. pokesBack
    // counts the pokes that came back.
    std::atomic<int> pokes{0};
    std::atomic<int> pokesBack{0};
    // A lane that stops playing still sends pokes and still checks what arrives.
    std::atomic<bool> playing{true};
    // Frame times of gaps (process thread) with their size.
    std::unique_ptr<std::atomic<jack_nframes_t>[]> gapAt;
    std::unique_ptr<std::atomic<std::uint64_t>[]> gapSize;
    // Number of gap entries written, published with release after each one. It stops growing at
    // max_events_kept, while lost keeps counting.
    std::atomic<std::size_t> gaps{0};

    // Every latency slot gets the sentinel up front, because Check uses it to tell a first arrival
    // from a duplicate.
    explicit Lane(std::size_t capacity)
        : sentAt(capacity, 0), sentWallNs(capacity, 0),
          latencyFrames(std::make_unique<std::atomic<std::uint32_t>[]>(capacity)),
          latencyWallUs(std::make_unique<std::atomic<std::uint32_t>[]>(capacity)),
          gapAt(std::make_unique<std::atomic<jack_nframes_t>[]>(max_events_kept)),
          gapSize(std::make_unique<std::atomic<std::uint64_t>[]>(max_events_kept)) {
        for (std::size_t i = 0; i < capacity; ++i)
            latencyFrames[i].store(no_latency, std::memory_order_relaxed);
    }

    // Plays the next messages at these frames of the cycle.
    void Play(void* buffer, jack_nframes_t start, std::int64_t cycleWallNs,
              const jack_nframes_t* offsets, std::size_t n) {
        // A pending poke goes out at offset 0, ahead of the numbered messages, even when the lane
        // is not playing.
        if (pokes.exchange(0, std::memory_order_relaxed) > 0)
            jack_midi_event_write(buffer, 0, poke, sizeof poke);
        if (!playing.load(std::memory_order_relaxed))
            return;
        for (std::size_t i = 0; i < n && sentCount < sentAt.size(); ++i) {
            const std::uint64_t seq = sentCount;
            // The sequence number travels in three 7-bit data bytes of a system exclusive message.
            // Seq 300 gives F0 7D 00 02 2C F7, since 2 x 128 + 44 = 300.
            const jack_midi_data_t m[] = {0xf0,
                                          0x7d,
                                          static_cast<jack_midi_data_t>(seq >> 14 & 0x7f),
                                          static_cast<jack_midi_data_t>(seq >> 7 & 0x7f),
                                          static_cast<jack_midi_data_t>(seq & 0x7f),
                                          0xf7};
            // When the port buffer is full, no more messages are written this cycle. sentCount
            // does not advance for them, so the next message written carries the first number not
            // yet written.
            if (jack_midi_event_write(buffer, offsets[i], m, sizeof m) != 0)
                break;
            sentAt[seq] = start + offsets[i];
            sentWallNs[seq] = cycleWallNs;
            ++sentCount;
        }
        sent.store(sentCount, std::memory_order_release);
    }

    void Check(void* buffer, jack_nframes_t start, std::int64_t cycleWallNs) {
        // Each event is sorted into one of four kinds. A returned poke. A corrupt event: not a
        // numbered message, or a number never played. A duplicate: a number already seen.
        // Otherwise a first arrival, whose latency is recorded and which updates the loss counts.
        const std::uint32_t count = jack_midi_get_event_count(buffer);
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, buffer, i) != 0)
                continue;
            if (e.size == sizeof poke && std::equal(poke, poke + sizeof poke, e.buffer)) {
                pokesBack.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const bool ours = e.size == 6 && e.buffer[0] == 0xf0 && e.buffer[1] == 0x7d &&
                              e.buffer[5] == 0xf7 && e.buffer[2] < 0x80 && e.buffer[3] < 0x80 &&
                              e.buffer[4] < 0x80;
            const std::uint64_t seq = ours ? std::uint64_t{e.buffer[2]} << 14 |
                                                 std::uint64_t{e.buffer[3]} << 7 | e.buffer[4]
                                           : 0;
            if (!ours || seq >= sentCount) {
                corrupt.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (latencyFrames[seq].load(std::memory_order_relaxed) != no_latency) {
                duplicated.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // An unsigned difference of frame times, so the result stays right across the wrap of
            // the 32-bit frame counter.
            latencyFrames[seq].store(start + e.time - sentAt[seq], std::memory_order_relaxed);
            latencyWallUs[seq].store(
                static_cast<std::uint32_t>((cycleWallNs - sentWallNs[seq]) / 1000),
                std::memory_order_relaxed);
            // A jump past nextExpected is a gap. It is kept with the frame it was seen at, for
            // LostAwayFromXruns, and is not undone when a missing message turns up later.
            if (seq > nextExpected) {
                const std::size_t g = gaps.load(std::memory_order_relaxed);
                if (g < max_events_kept) {
                    gapAt[g].store(start + e.time, std::memory_order_relaxed);
                    gapSize[g].store(seq - nextExpected, std::memory_order_relaxed);
                    gaps.store(g + 1, std::memory_order_release);
                }
            }
            // With nextExpected 5, seq 8 adds 3 to lost and makes nextExpected 9. If seq 6 then
            // arrives, it takes 1 back off lost and counts as reordered.
            if (seq >= nextExpected) {
                lost.fetch_add(seq - nextExpected, std::memory_order_relaxed);
                nextExpected = seq + 1;
            } else {
                lost.fetch_sub(1, std::memory_order_relaxed); // counted lost when overtaken
                reordered.fetch_add(1, std::memory_order_relaxed);
            }
            received.fetch_add(1, std::memory_order_relaxed);
        }
        // Published once per cycle, after all of the cycle's events have been counted.
        accounted.store(nextExpected, std::memory_order_release);
    }
};

} // namespace

struct NumberedProbe::State {
    jack_client_t* client = nullptr;
    std::vector<std::unique_ptr<Lane>> lanes;
    // Raised by the test thread and read by Due, which compares it with played. Each store is at
    // least the one before.
    std::atomic<std::uint64_t> allowed{0}; // messages each lane may have played by now
    std::uint64_t allowedSoFar = 0;        // test thread
    // Counts schedule messages as well. That is why SendMidiAtRandomGaps raises allowed by the
    // schedule's count afterwards.
    std::uint64_t played = 0;              // process thread: messages each lane was given
    // Random gaps: frames from the start of the schedule, handed to the process thread by
    // scheduleDone going false and handed back by it going true.
    std::vector<jack_nframes_t> schedule;
    std::atomic<bool> scheduleDone{true};
    bool scheduleActive = false;     // process thread
    std::size_t scheduleNext = 0;    // process thread
    jack_nframes_t scheduleBase = 0; // process thread

    // The frames of this cycle at which the next messages play.
    std::size_t Due(jack_nframes_t nframes, jack_nframes_t start,
                    jack_nframes_t (&offsets)[max_messages_per_cycle]) {
        // The paced messages are spread evenly over the cycle: with nframes 64 and 4 due, the
        // offsets are 0, 16, 32 and 48. At most 64 go out in one cycle, and the rest wait for a
        // later one.
        std::size_t n = 0;
        const std::uint64_t target = allowed.load(std::memory_order_acquire);
        const auto paced = static_cast<std::size_t>(
            std::min<std::uint64_t>(target - std::min(target, played), max_messages_per_cycle));
        for (; n < paced; ++n)
            offsets[n] = static_cast<jack_nframes_t>(n * nframes / paced);
        if (!scheduleActive && !scheduleDone.load(std::memory_order_acquire)) {
            scheduleActive = true;
            scheduleNext = 0;
            // A schedule is based at the frame right after this cycle. When cycles follow without
            // a gap, its entry 0 plays at offset 0 of the next cycle.
            scheduleBase = start + nframes;
        }
        // Takes the entries that fall before the end of this cycle. The signed difference keeps
        // the comparison right when the frame counter wraps. An entry already behind the cycle's
        // start plays at offset 0.
        while (scheduleActive && scheduleNext < schedule.size() && n < max_messages_per_cycle) {
            const jack_nframes_t at = scheduleBase + schedule[scheduleNext];
            if (static_cast<std::int32_t>(at - (start + nframes)) >= 0)
                break;
            offsets[n++] = static_cast<std::int32_t>(at - start) < 0 ? 0 : at - start;
            ++scheduleNext;
        }
        // Once the last entry is taken, scheduleDone lets SendMidiAtRandomGaps out of its wait.
        if (scheduleActive && scheduleNext == schedule.size()) {
            scheduleActive = false;
            scheduleDone.store(true, std::memory_order_release);
        }
        played += n;
        return n;
    }
    std::atomic<int> xruns{0};
    // Frame times of xruns (notification thread).
    std::unique_ptr<std::atomic<jack_nframes_t>[]> xrunAt =
        std::make_unique<std::atomic<jack_nframes_t>[]>(max_events_kept);

    static int Process(jack_nframes_t nframes, void* arg) {
        State& s = *static_cast<State*>(arg);
        // start is the frame time of this cycle's first frame. Every played and arrived frame is
        // start plus an offset.
        const jack_nframes_t start = jack_last_frame_time(s.client);
        const std::int64_t cycleWallNs = NowNs();
        // What came back first, then this cycle's messages: a lane from the probe's output to
        // its own input reads in each cycle what it played in the one before.
        for (const auto& lane : s.lanes)
            lane->Check(jack_port_get_buffer(lane->in, nframes), start, cycleWallNs);
        jack_nframes_t offsets[max_messages_per_cycle];
        const std::size_t n = s.Due(nframes, start, offsets);
        for (const auto& lane : s.lanes) {
            void* out = jack_port_get_buffer(lane->out, nframes);
            // A JACK output MIDI buffer has to be cleared each cycle before events are written to
            // it.
            jack_midi_clear_buffer(out);
            // Every lane gets the same offsets, so lanes that play together put out their messages
            // at the same frames.
            lane->Play(out, start, cycleWallNs, offsets, n);
        }
        return 0;
    }

    // The frame time is stored before the count rises with release, so a reader that sees the
    // count also sees the slot. Xruns past 65536 are counted, but their times are dropped.
    static int Xrun(void* arg) {
        State& s = *static_cast<State*>(arg);
        const auto n = static_cast<std::size_t>(s.xruns.load(std::memory_order_relaxed));
        if (n < max_events_kept)
            s.xrunAt[n].store(jack_frame_time(s.client), std::memory_order_relaxed);
        s.xruns.fetch_add(1, std::memory_order_release);
        return 0;
    }

    // The lane's messages lost in gaps that no xrun explains.
    std::uint64_t LostAwayFromXruns(const Lane& lane) const {
        const std::size_t g = std::min(lane.gaps.load(std::memory_order_acquire), max_events_kept);
        const std::size_t x = std::min<std::size_t>(
            static_cast<std::size_t>(xruns.load(std::memory_order_acquire)), max_events_kept);
        std::uint64_t away = 0;
        for (std::size_t i = 0; i < g; ++i) {
            const jack_nframes_t at = lane.gapAt[i].load(std::memory_order_relaxed);
            bool near = false;
            for (std::size_t k = 0; k < x && !near; ++k) {
                const jack_nframes_t xrun = xrunAt[k].load(std::memory_order_relaxed);
                // Unsigned differences cover both sides in one test. With an xrun at frame 10000,
                // a gap at 10300 gives 300 and counts as near. A gap at 10500 gives 500 one way
                // and a wrapped huge value the other, so its size is added.
                near = at - xrun <= xrun_reach_frames || xrun - at <= xrun_reach_frames;
            }
            if (!near)
                away += lane.gapSize[i].load(std::memory_order_relaxed);
        }
        return away;
    }
};

NumberedProbe::NumberedProbe(const std::string& clientName, std::size_t lanes, std::size_t capacity)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    // Three 7-bit bytes hold sequence numbers below 2^21 = 2097152, so a lane never plays more
    // than that.
    capacity = std::min<std::size_t>(capacity, std::size_t{1} << 21); // 21 bits of sequence
    // With JackNoStartServer the open fails, instead of starting a server, when none is running.
    s.client = jack_client_open(clientName.c_str(), JackNoStartServer, nullptr);
    if (!s.client) {
        error_ = "probe client " + clientName + " cannot open";
        return;
    }
    for (std::size_t k = 0; k < lanes; ++k) {
        auto lane = std::make_unique<Lane>(capacity);
        const std::string number = std::to_string(k + 1);
        // Lane k gets ports out<k+1> and in<k+1>, so lane 0 has out1 and in1.
        lane->out = jack_port_register(s.client, ("out" + number).c_str(), JACK_DEFAULT_MIDI_TYPE,
                                       JackPortIsOutput, 0);
        lane->in = jack_port_register(s.client, ("in" + number).c_str(), JACK_DEFAULT_MIDI_TYPE,
                                      JackPortIsInput, 0);
        // On failure the client stays open with no callbacks, and the destructor closes it. error_
        // records the reason.
        if (!lane->out || !lane->in) {
            error_ = "probe client " + clientName + " cannot register its ports";
            return;
        }
        s.lanes.push_back(std::move(lane));
    }
    // Both callbacks are set before activation, so Process runs from the first cycle.
    if (jack_set_process_callback(s.client, State::Process, &s) != 0 ||
        jack_set_xrun_callback(s.client, State::Xrun, &s) != 0 || jack_activate(s.client) != 0)
        error_ = "probe client " + clientName + " cannot start";
}

NumberedProbe::~NumberedProbe() {
    // Closing the client ends its callbacks before state_ is destroyed, which happens only after
    // this body.
    if (state_->client)
        jack_client_close(state_->client);
}

std::size_t NumberedProbe::lanes() const {
    return state_->lanes.size();
}

bool NumberedProbe::ConnectLane(std::size_t lane, const std::string& to, const std::string& from,
                                std::chrono::milliseconds timeout) {
    State& s = *state_;
    // The lane's output goes to the port matching `to`, and its input comes from the port matching
    // `from`. Each connection waits up to timeout.
    return ready() && lane < s.lanes.size() &&
           ConnectMatchingPort(s.client, s.lanes[lane]->out, to, false, timeout) &&
           ConnectMatchingPort(s.client, s.lanes[lane]->in, from, true, timeout);
}

bool NumberedProbe::WaitUntilCarrying(std::chrono::milliseconds timeout) {
    State& s = *state_;
    if (!ready())
        return false;
    const auto deadline = Clock::now() + timeout;
    const auto carrying = [&] {
        return std::all_of(s.lanes.begin(), s.lanes.end(),
                           [](const auto& lane) { return lane->pokesBack.load() > 0; });
    };
    // Every 50 ms, re-pokes each lane whose poke has not come back, until all have or the timeout
    // passes.
    while (!carrying() && Clock::now() < deadline) {
        for (const auto& lane : s.lanes)
            if (lane->pokesBack.load() == 0)
                lane->pokes.store(1);
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(100ms); // pokes still on their way
    // The xrun count is reset after setup, so xruns during connection do not count. Their times
    // are overwritten from slot 0 on.
    s.xruns.store(0);
    return carrying();
}

void NumberedProbe::PlayOn(const std::vector<std::size_t>& lanes) {
    // Lanes not listed stop playing but still answer pokes and check arrivals. Numbers out of
    // range are ignored.
    for (std::size_t k = 0; k < state_->lanes.size(); ++k)
        state_->lanes[k]->playing.store(std::find(lanes.begin(), lanes.end(), k) != lanes.end());
}

void NumberedProbe::SendMidiAtRandomGaps(std::size_t count, std::chrono::microseconds meanGap,
                                         unsigned seed) {
    State& s = *state_;
    if (!ready())
        return;
    // Gaps are uniform on [0, 2 x mean] frames, so they average the mean. 1000 us at 48000 Hz is
    // 48 frames, with gaps from 0 to 96.
    const double meanFrames =
        static_cast<double>(meanGap.count()) * jack_get_sample_rate(s.client) / 1e6;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> gap(0, 2 * meanFrames);
    s.schedule.assign(count, 0);
    double at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Entry 0 is 0. Each later position is the running sum, truncated to whole frames.
        s.schedule[i] = static_cast<jack_nframes_t>(at);
        at += gap(random);
    }
    // The schedule is filled before this release store, so Due's acquire load sees it complete.
    s.scheduleDone.store(false, std::memory_order_release);
    // Waits at most twice the schedule's mean length, plus 10 s. 1000 messages with a 1000 us mean
    // allow 12 s.
    const auto deadline = Clock::now() + std::chrono::microseconds(meanGap * count * 2) + 10s;
    while (!s.scheduleDone.load(std::memory_order_acquire) && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    s.allowedSoFar += count; // the paced sends go on from here
    s.allowed.store(s.allowedSoFar, std::memory_order_release);
}

void NumberedProbe::SendMidi(std::size_t count, double perSecond) {
    State& s = *state_;
    // Releases messages at the given rate. The target is base, plus the whole messages due by now,
    // plus one, so the first goes at once. At 1000 per second, 2.5 ms in gives base + 3.
    const std::uint64_t base = s.allowedSoFar;
    const std::uint64_t last = base + count;
    const auto start = Clock::now();
    for (;;) {
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        const std::uint64_t target = std::min<std::uint64_t>(
            last, base + static_cast<std::uint64_t>(elapsed.count() * perSecond) + 1);
        s.allowed.store(target, std::memory_order_release);
        if (target == last)
            break;
        std::this_thread::sleep_for(500us);
    }
    s.allowedSoFar = last;
    // Played once the process thread has written them into the lanes' buffers.
    const auto deadline = Clock::now() + 10s;
    // One 10 s deadline is shared by all lanes. A lane that is not playing is not waited for, and
    // a lane with capacity below last is waited for only up to its capacity.
    for (const auto& lane : s.lanes)
        while (lane->playing.load() &&
               lane->sent.load(std::memory_order_acquire) <
                   std::min<std::uint64_t>(last, lane->sentAt.size()) &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
}

bool NumberedProbe::WaitForMidi(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Waits until the last message each lane has sent has come back, since accounted reaches sent
    // only then. One deadline covers all lanes.
    for (const auto& lane : state_->lanes)
        while (lane->accounted.load(std::memory_order_acquire) <
               lane->sent.load(std::memory_order_acquire)) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
    return true;
}

ProbeFigures NumberedProbe::Figures(std::size_t lane) const {
    const State& s = *state_;
    const Lane& l = *s.lanes.at(lane);
    ProbeFigures f;
    f.sent = l.sent.load(std::memory_order_acquire);
    f.received = l.received.load(std::memory_order_relaxed);
    // Messages not yet accounted for (nothing after them has come back) count as lost, and as
    // away from xruns: nothing explains them yet.
    const std::uint64_t pending = f.sent - l.accounted.load(std::memory_order_acquire);
    f.lost = l.lost.load(std::memory_order_relaxed) + pending;
    f.reordered = l.reordered.load(std::memory_order_relaxed);
    f.duplicated = l.duplicated.load(std::memory_order_relaxed);
    f.corrupt = l.corrupt.load(std::memory_order_relaxed);
    f.xruns = s.xruns.load(std::memory_order_relaxed);
    f.lostAwayFromXruns = s.LostAwayFromXruns(l) + pending;
    return f;
}

int NumberedProbe::xruns() const {
    return state_->xruns.load(std::memory_order_relaxed);
}

bool NumberedProbe::Arrived(std::size_t lane, std::uint64_t sequence) const {
    const Lane& l = *state_->lanes.at(lane);
    // False for a sequence number beyond the lane's capacity.
    return sequence < l.sentAt.size() &&
           l.latencyFrames[sequence].load(std::memory_order_relaxed) != no_latency;
}

std::vector<double> NumberedProbe::Latencies(std::size_t lane, std::uint64_t from,
                                             std::uint64_t to) const {
    const Lane& l = *state_->lanes.at(lane);
    // Frame latencies in microseconds: 48 frames at 48000 Hz is 1000 us. to is cut down to what
    // was sent. Messages that never came back, and negative latencies, are left out.
    to = std::min(to, l.sent.load(std::memory_order_acquire));
    const double rate = jack_get_sample_rate(state_->client);
    std::vector<double> us;
    for (std::uint64_t i = from; i < to; ++i)
        if (const std::uint32_t frames = l.latencyFrames[i].load(std::memory_order_relaxed);
            frames != no_latency && static_cast<std::int32_t>(frames) >= 0)
            us.push_back(frames * 1e6 / rate);
    return us;
}

std::vector<double> NumberedProbe::WallLatencies(std::size_t lane, std::uint64_t from,
                                                 std::uint64_t to) const {
    const Lane& l = *state_->lanes.at(lane);
    to = std::min(to, l.sent.load(std::memory_order_acquire));
    std::vector<double> us;
    // The difference between the host clock readings of the playing cycle and the arriving cycle,
    // in whole microseconds, for each message that came back.
    for (std::uint64_t i = from; i < to; ++i)
        if (l.latencyFrames[i].load(std::memory_order_relaxed) != no_latency)
            us.push_back(l.latencyWallUs[i].load(std::memory_order_relaxed));
    return us;
}

std::vector<long> NumberedProbe::LatencyFrames(std::size_t lane) const {
    const Lane& l = *state_->lanes.at(lane);
    const std::uint64_t sent = l.sent.load(std::memory_order_acquire);
    // One entry per sent message, with -1 where the message never arrived or its latency came out
    // negative.
    std::vector<long> frames(sent, -1);
    for (std::uint64_t i = 0; i < sent; ++i)
        if (const std::uint32_t f = l.latencyFrames[i].load(std::memory_order_relaxed);
            f != no_latency && static_cast<std::int32_t>(f) >= 0)
            frames[i] = static_cast<long>(f);
    return frames;
}

std::vector<std::int64_t> NumberedProbe::PlayedAtNs(std::size_t lane) const {
    const Lane& l = *state_->lanes.at(lane);
    const std::uint64_t sent = l.sent.load(std::memory_order_acquire);
    // Host clock time, in nanoseconds, of the cycle each sent message was played in.
    return {l.sentWallNs.begin(), l.sentWallNs.begin() + static_cast<std::ptrdiff_t>(sent)};
}
