// Interrupt handling split in two: the handler only breaks the capture loop, and the main
// thread, where delivery also runs, does the disposing and printing once the loop is over.
#include "shutdown.h"

#include <cstdio>

#include "delivery.h"

volatile std::sig_atomic_t gInterrupted = 0;

// Read by the handler; written once before the handler is installed.
static pcap_t* volatile interruptedCapture = nullptr;

void handlesigint(int /*signalNumber*/) {
    gInterrupted = 1;
    if (pcap_t* handle = interruptedCapture)
        pcap_breakloop(handle); // documented as safe in a signal handler
}

void InstallInterruptHandler(pcap_t* handle) {
    interruptedCapture = handle;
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
