// Cost and sustained rate of SendRawFrame with 64-byte Tarvel frames on a veth pair between two
// namespaces of its own. Prints a table; removes its namespaces when it ends or is interrupted.
//
//   send_bench [runs] [--csv FILE]   (root; default 5 runs of 100,000 sends each; --csv: the
//                                     figures also as lines name,value,unit,samples)
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "frame.h"
#include "netns.h"
#include "raw_socket.h"
#include "tap_drain.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t sends_per_run = 100'000;
// Every send passes this length, so only the first frame_bytes of the frame buffer go out on the
// wire.
constexpr std::size_t frame_bytes = frame::transmit_min_frame_bytes;
constexpr auto rate_step_duration = std::chrono::milliseconds(500);
// Caps one rate step; of the listed targets only the full-speed step (target 0) reaches it, since
// 8e5 frames/s for half a second is 400,000 frames.
constexpr std::size_t max_frames_per_step = 500'000;

// The length byte is set to 3 to match the three payload bytes written after it; the rest of the
// buffer stays zero from its value-initialisation.
FrameBuffer MakeFrame() {
    FrameBuffer buffer{};
    WriteFrameHeader(buffer, {0x02, 0, 0, 0, 0, 1}, {0x80, 0, 0, 0});
    buffer[frame::length_byte_offset] = 3;
    buffer[frame::payload_offset] = 0x90;
    buffer[frame::payload_offset + 1] = 0x3c;
    buffer[frame::payload_offset + 2] = 0x64;
    return buffer;
}

// Frames that reached the tap and frames it had to drop since the last call (the kernel resets
// the counters when they are read).
tpacket_stats TapStatistics(int tap) {
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    getsockopt(tap, SOL_PACKET, PACKET_STATISTICS, &stats, &length);
    return stats;
}

// Returns the middle of the sorted per-run figures; with 5 runs that is index 2, with an even
// count the upper of the two middle values. runs must be at least 1, which main ensures.
double MedianNsPerSend(const FrameBuffer& frame, int runs) {
    std::vector<double> perSend;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < sends_per_run; ++i)
            SendRawFrame(frame.data(), frame_bytes);
        const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
        perSend.push_back(elapsed.count() / sends_per_run);
    }
    std::sort(perSend.begin(), perSend.end());
    return perSend[perSend.size() / 2];
}

// arrived counts every frame the tap saw (tp_packets), captured only those it kept, which is
// tp_packets minus tp_drops.
struct RateStep {
    double target; // frames per second; 0 for as fast as possible
    std::size_t sent;
    double achieved; // frames per second actually offered
    std::size_t arrived;
    std::size_t captured;
};

// Sends for about half a second at the target rate (busy-waiting between frames), then lets the
// peer settle and reads its counters.
RateStep RunRateStep(const FrameBuffer& frame, int tap, double target) {
    // Half a second's worth of frames at the target, e.g. 1e4 frames/s gives 5,000 frames; at
    // target 0 the step sends up to the cap as fast as it can.
    const std::size_t count =
        target > 0
            ? std::min<std::size_t>(max_frames_per_step, static_cast<std::size_t>(target * 0.5))
            : max_frames_per_step;
    // Reading the counters here resets them, so the step's reading counts only its own frames.
    TapStatistics(tap);
    const auto start = Clock::now();
    // A step that cannot keep pace stops after 1 s, twice the nominal step, and its lower offered
    // rate shows the shortfall.
    const auto deadline = start + 2 * rate_step_duration;
    std::size_t sent = 0;
    for (; sent < count && Clock::now() < deadline; ++sent) {
        if (target > 0) {
            // Frame number sent is due sent/target seconds after start; at 1e5 frames/s frame 10
            // is due 100,000 ns in. Pacing from start rather than from the last send keeps a late
            // frame from delaying every later one.
            const auto due =
                start + std::chrono::nanoseconds(static_cast<long long>(sent * 1e9 / target));
            while (Clock::now() < due) {
            }
        }
        SendRawFrame(frame.data(), frame_bytes);
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    // Frames still on their way through the veth get 100 ms to reach the tap before its counters
    // are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const tpacket_stats stats = TapStatistics(tap);
    return {target, sent, sent / elapsed.count(), stats.tp_packets,
            stats.tp_packets - stats.tp_drops};
}

void PrintMachine() {
    std::printf("machine: %s\n", MachineDescription().c_str());
}

} // namespace

int main(int argc, char* argv[]) {
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--csv" && i + 1 < argc) {
            if (!OpenFigures(argv[++i])) {
                std::fprintf(stderr, "send_bench: cannot write %s\n", argv[i]);
                return 1;
            }
        } else {
            // Any argument other than --csv is taken as the run count; a non-number gives 0 from
            // atoi, which becomes 1.
            runs = std::max(1, std::atoi(argv[i]));
        }
    }
    TestNetwork net("tvt0", "tvt1");
    if (!net.ready()) {
        std::fprintf(stderr, "send_bench: %s\n", net.error().c_str());
        return 1;
    }
    const int tap = net.OpenPacketSocket(net.b(), "tvt1");
    RawSocketOpen opened = RawSocketOpen::not_opened;
    // OpenRawSocket runs inside the first namespace, so the interface name tvt0 is looked up
    // there.
    RunInNamespace(net.a(), [&] { opened = OpenRawSocket("tvt0"); });
    if (tap < 0 || opened != RawSocketOpen::bound) {
        std::fprintf(stderr, "send_bench: cannot open the sockets on the veth pair\n");
        CloseRawSocket();
        return 1;
    }
    // A 4 MiB receive buffer on the tap lets bursts queue instead of being dropped by the tap
    // itself; the kernel may cap the value it applies.
    const int bufferBytes = 4 << 20;
    setsockopt(tap, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    const FrameBuffer frame = MakeFrame();

    PrintMachine();
    std::printf("\nSendRawFrame, %zu-byte frame, veth: median of %d runs of %zu sends\n",
                frame_bytes, runs, sends_per_run);
    std::printf("  %-40s %10s\n", "peer end", "ns/send");
    // The drain runs while the sends are timed, so the figure is for a peer whose capture socket
    // is being read, as the row says.
    TapDrain drain;
    drain.Start(tap);
    const double nsPerSend = MedianNsPerSend(frame, runs);
    std::printf("  %-40s %10.0f\n", "a capture socket reads every frame", nsPerSend);
    Figure("SendRawFrame 64-byte frame on a veth (median of runs)", nsPerSend, "ns/frame",
           static_cast<std::size_t>(runs) * sends_per_run);
    drain.Finish();
    std::printf("\nSustained rate (about 0.5 s per step; arrived = frames that reached the peer's "
                "capture socket)\n");
    std::printf("  %12s %12s %12s %12s %12s\n", "target/s", "offered/s", "sent", "arrived",
                "captured");
    double keptUp = 0;
    // The drain is restarted for the rate steps after being finished at the end of the timing
    // runs.
    drain.Start(tap);
    // Frames per second; 0 for as fast as possible.
    constexpr double targets[] = {1e3, 1e4, 5e4, 1e5, 2e5, 4e5, 8e5, 0.0};
    for (const double target : targets) {
        const RateStep step = RunRateStep(frame, tap, target);
        char targetText[16];
        std::snprintf(targetText, sizeof targetText, "%.0f", step.target);
        std::printf("  %12s %12.0f %12zu %12zu %12zu\n", target > 0 ? targetText : "max",
                    step.achieved, step.sent, step.arrived, step.captured);
        const std::string rate = target > 0 ? std::string(targetText) + " frames/s" : "full speed";
        Figure("SendRawFrame to a capture socket at " + rate + ": frames lost",
               static_cast<double>(step.sent) - static_cast<double>(step.arrived), "frames",
               step.sent);
        if (target == 0)
            Figure("SendRawFrame full speed", step.achieved, "frames/s", step.sent);
        // A step counts when every sent frame arrived and the offered rate is within 2 % of the
        // target, e.g. at 4e5 at least 392,000 frames/s; the full-speed step needs only the first.
        const bool lossless = step.arrived == step.sent;
        const bool onTime = target == 0 || step.achieved >= 0.98 * target;
        if (lossless && onTime)
            keptUp = std::max(keptUp, step.achieved);
    }
    drain.Finish();
    std::printf("\nlargest rate with every frame arriving: %.0f frames/s\n", keptUp);
    // The sample count is the number of rate steps, eight.
    Figure("SendRawFrame largest rate with every frame arriving", keptUp, "frames/s",
           std::size(targets));
    CloseFigures();
    CloseRawSocket();
    return 0;
}
