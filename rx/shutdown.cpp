// Interrupt handling split in two: the handler only breaks the capture loop, and the main
// thread, where delivery also runs, does the disposing and printing once the loop is over.
#include "shutdown.h"

#include <cstdio>

#include "delivery.h"

std::atomic<bool> gInterrupted{false};

// Read by the handler; written once before the handler is installed.
static std::atomic<pcap_t*> interruptedCapture{nullptr};
static_assert(std::atomic<pcap_t*>::is_always_lock_free);

void handlesigint(int /*signalNumber*/) {
    gInterrupted.store(true);
    if (pcap_t* handle = interruptedCapture.load())
        pcap_breakloop(handle); // documented as safe in a signal handler
}

void InstallInterruptHandler(pcap_t* handle) {
    interruptedCapture.store(handle);
    struct sigaction action {};
    action.sa_handler = handlesigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}

void ShutDownAfterInterrupt() {
    MIDIEndpointDispose(gVirtualSource);
    MIDIClientDispose(gVirtualClient);
    std::fputs("\nExiting\n", stderr);
}
