// The SIGUSR1 report of what was dropped: the MIDI layer's counts, the capture's, the sends'.
#include "drop_report.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "midi.h"
#include "raw_socket.h"

namespace {

// Set in StartDropReports before pthread_create, which orders the write before the new thread
// reads it; while null, the capture count reads as 0.
std::uint64_t (*readCaptureDrops)() = nullptr; // written before the thread starts

// Called on the signal thread rather than in a handler, so fprintf and the counter reads run in
// ordinary thread context.
void PrintDrops() {
    MIDIDropCounts midi;
    MIDIGetDropCounts(&midi);
    const std::uint64_t capture = readCaptureDrops ? readCaptureDrops() : 0;
    std::fprintf(stderr,
                 "Dropped since start: capture %llu, MIDI queue %llu, JACK buffer %llu, ALSA pool "
                 "%llu, MIDI input %llu, send %llu\n",
                 static_cast<unsigned long long>(capture),
                 static_cast<unsigned long long>(midi.queue),
                 static_cast<unsigned long long>(midi.jackBuffer),
                 static_cast<unsigned long long>(midi.alsaPool),
                 static_cast<unsigned long long>(midi.input),
                 static_cast<unsigned long long>(raw_sends_refused.load(std::memory_order_relaxed)));
}

// sigwait takes SIGUSR1 only while it is blocked in every thread; each signal prints one report,
// and the loop never ends.
void* WaitForSignals(void*) {
    sigset_t report;
    sigemptyset(&report);
    sigaddset(&report, SIGUSR1);
    for (;;) {
        int signal = 0;
        if (sigwait(&report, &signal) == 0)
            PrintDrops();
    }
}

} // namespace

// Blocks SIGUSR1 in the calling thread; threads created later inherit the mask, so it runs before
// any other thread starts, or the signal's default action may end the process.
void HoldDropReportSignal() {
    sigset_t report;
    sigemptyset(&report);
    sigaddset(&report, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &report, nullptr);
}

// The thread is detached and never joined; false, with a message, when it cannot be created.
bool StartDropReports(std::uint64_t (*captureDrops)()) {
    readCaptureDrops = captureDrops;
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const int err = pthread_create(&thread, &attributes, WaitForSignals, nullptr);
    pthread_attr_destroy(&attributes);
    if (err != 0)
        std::fprintf(stderr, "Cannot start the thread that reports drops: %s\n", std::strerror(err));
    return err == 0;
}
