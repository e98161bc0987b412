// Live capture of Tarvel frames with libpcap.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>

#include "frame.h"

// Room for the largest Tarvel frame with a margin: asked for exactly 1500 bytes, libpcap keeps
// only 1498 of a 1500-byte frame here. Longer frames come only from foreign senders and are
// dropped by handleetherin.
inline constexpr int capture_snapshot_bytes = 2048;
inline constexpr int capture_timeout_ms = 1;
inline constexpr char capture_filter[] = "ether proto 0x1199";

// Why OpenCapture failed; the text for the message is in the error buffer.
enum class CaptureOpen {
    ready,
    not_opened,     // "Error opening Ethernet interface: %s\n"
    not_compiled,   // "Error calling pcap_compile\n"
    filter_not_set, // "Error setting filter\n"
};

// Opens the capture on the interface: promiscuous, 1 ms time-out, immediate delivery, frames
// arriving from the wire only, with the filter installed. On failure *handle is null.
CaptureOpen OpenCapture(const char* interfaceName, pcap_t** handle,
                        char (&errorText)[PCAP_ERRBUF_SIZE]);

// OpenCapture with the start-up's messages: any failure prints and ends the process with
// status 1.
pcap_t* OpenCaptureOrExit(const char* interfaceName);

// Runs the capture loop with handleetherin until it is broken or fails. Returns pcap_loop's
// result (PCAP_ERROR_BREAK after pcap_breakloop, PCAP_ERROR on failure).
int RunCapture(pcap_t* handle);
