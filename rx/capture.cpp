// Live capture: libpcap's immediate mode hands every frame over as soon as it arrives, and the
// kernel's filter wakes the capture only for frames this node plays or answers.
#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "delivery.h"

// The same text libpcap's own open call gives: the interface, then what went wrong.
static void DescribeActivateFailure(const char* interfaceName, pcap_t* handle, int status,
                                    char (&errorText)[PCAP_ERRBUF_SIZE]) {
    const char* detail = pcap_geterr(handle);
    if (status == PCAP_ERROR)
        std::snprintf(errorText, sizeof errorText, "%s: %s", interfaceName, detail);
    else if (detail[0] != '\0')
        std::snprintf(errorText, sizeof errorText, "%s: %s (%s)", interfaceName,
                      pcap_statustostr(status), detail);
    else
        std::snprintf(errorText, sizeof errorText, "%s: %s", interfaceName,
                      pcap_statustostr(status));
}

std::string CaptureFilter(const NodeId& ownNode) {
    // ether[14:4] is the node ID, read as one big-endian word; ether[14] its first byte.
    char filter[128];
    std::snprintf(filter, sizeof filter,
                  "%s and (ether[14:4] = 0x%02x%02x%02x%02x or ether[14] = 0xff)",
                  capture_filter_type, ownNode[0], ownNode[1], ownNode[2], ownNode[3]);
    return filter;
}

static CaptureOpen Fail(CaptureOpen why, pcap_t* opened, pcap_t** handle) {
    if (opened)
        pcap_close(opened);
    *handle = nullptr;
    return why;
}

CaptureOpen OpenCapture(const char* interfaceName, const NodeId& ownNode, pcap_t** handle,
                        char (&errorText)[PCAP_ERRBUF_SIZE]) {
    errorText[0] = '\0';
    pcap_t* p = pcap_create(interfaceName, errorText);
    if (!p)
        return Fail(CaptureOpen::not_opened, nullptr, handle);
    pcap_set_snaplen(p, capture_snapshot_bytes);
    pcap_set_promisc(p, 1);
    pcap_set_timeout(p, capture_timeout_ms);
    pcap_set_immediate_mode(p, 1);
    const int status = pcap_activate(p);
    if (status < 0) {
        DescribeActivateFailure(interfaceName, p, status, errorText);
        return Fail(CaptureOpen::not_opened, p, handle);
    }
    // Frames this machine sends (its own transmit client, its own replies) are not played back.
    if (pcap_setdirection(p, PCAP_D_IN) != 0) {
        std::snprintf(errorText, sizeof errorText, "%s: %s", interfaceName, pcap_geterr(p));
        return Fail(CaptureOpen::not_opened, p, handle);
    }

    bpf_program program;
    if (pcap_compile(p, &program, CaptureFilter(ownNode).c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) {
        std::snprintf(errorText, sizeof errorText, "%s", pcap_geterr(p));
        return Fail(CaptureOpen::not_compiled, p, handle);
    }
    const int installed = pcap_setfilter(p, &program);
    pcap_freecode(&program); // the kernel holds its own copy once installed
    if (installed == -1) {
        std::snprintf(errorText, sizeof errorText, "%s", pcap_geterr(p));
        return Fail(CaptureOpen::filter_not_set, p, handle);
    }
    *handle = p;
    return CaptureOpen::ready;
}

pcap_t* OpenCaptureOrExit(const char* interfaceName, const NodeId& ownNode) {
    pcap_t* handle = nullptr;
    char errorText[PCAP_ERRBUF_SIZE];
    switch (OpenCapture(interfaceName, ownNode, &handle, errorText)) {
    case CaptureOpen::ready:
        return handle;
    case CaptureOpen::not_opened:
        std::fprintf(stderr, "Error opening Ethernet interface: %s\n", errorText);
        break;
    case CaptureOpen::not_compiled:
        std::fputs("Error calling pcap_compile\n", stderr);
        break;
    case CaptureOpen::filter_not_set:
        std::fputs("Error setting filter\n", stderr);
        break;
    }
    std::exit(1);
}

int RunCapture(pcap_t* handle) {
    return pcap_loop(handle, -1, handleetherin, nullptr);
}
