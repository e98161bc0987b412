// The interrupt while capturing: the loop is broken, then main disposes of the virtual
// source and its client and exits with status 0.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <csignal>

// Set by handlesigint; read by main once the capture loop has returned. SIGINT may land on any
// thread of the process, the MIDI systems' included, so a volatile flag is not enough: a
// lock-free atomic is safe in a handler and seen by every thread.
extern std::atomic<bool> gInterrupted;
static_assert(std::atomic<bool>::is_always_lock_free);

// The SIGINT handler: only async-signal-safe steps, it sets gInterrupted and breaks the loop.
void handlesigint(int signalNumber);

// Installs handlesigint for SIGINT, to break the loop of this capture. Without SA_RESTART, so
// a wait inside the loop returns at once.
void InstallInterruptHandler(pcap_t* handle);

// Disposes of the virtual source, then its client (0 is harmless), and prints "\nExiting\n".
// Runs on the capture thread after the loop, so no delivery can use the source afterwards.
void ShutDownAfterInterrupt();
