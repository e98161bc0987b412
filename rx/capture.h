// Live capture of Tarvel frames with libpcap.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <string>

#include "frame.h"

// Room for the largest Tarvel frame with a margin: asked for exactly 1500 bytes, libpcap keeps
// only 1498 of a 1500-byte frame here. Longer frames come only from foreign senders and are
// dropped by handleetherin.
inline constexpr int capture_snapshot_bytes = 2048;
// No read time-out: immediate mode hands every frame over as soon as it arrives, so a time-out
// would bound no latency and only wake an idle capture (libpcap on Linux then waits with no
// limit; pcap_breakloop and a vanished interface still end the wait).
inline constexpr int capture_timeout_ms = 0;
// The filter's first term: frames of the Tarvel Ethernet type.
inline constexpr char capture_filter_type[] = "ether proto 0x1199";

// The capture's filter: Tarvel frames addressed to the own node ID or to a node ID that starts
// with ff, the only ones handleetherin plays or answers. Frames for other nodes are dropped in
// the kernel instead of waking the capture.
std::string CaptureFilter(const NodeId& ownNode);

// Why OpenCapture failed; the text for the message is in the error buffer.
enum class CaptureOpen {
    ready,
    not_opened,     // "Error opening Ethernet interface: %s\n"
    not_compiled,   // "Error calling pcap_compile\n"
    filter_not_set, // "Error setting filter\n"
};

// Opens the capture on the interface: promiscuous, immediate delivery without a time-out,
// frames arriving from the wire only, with the filter for ownNode installed. On failure
// *handle is null.
CaptureOpen OpenCapture(const char* interfaceName, const NodeId& ownNode, pcap_t** handle,
                        char (&errorText)[PCAP_ERRBUF_SIZE]);

// OpenCapture with the start-up's messages: any failure prints and ends the process with
// status 1.
pcap_t* OpenCaptureOrExit(const char* interfaceName, const NodeId& ownNode);

// Runs the capture loop with handleetherin until it is broken or fails. Returns pcap_loop's
// result (PCAP_ERROR_BREAK after pcap_breakloop, PCAP_ERROR on failure).
int RunCapture(pcap_t* handle);
