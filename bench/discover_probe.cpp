// Sends one discovery request on an interface and prints the announce frames that answer it.
//
//   discover_probe INTERFACE [seconds to wait, default 1]
//
// Exit status 0 when at least two announce frames arrived.
#include "frame.h"
#include "options.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Opens a raw packet socket bound to the interface and broadcasts one discovery request from the
// interface's own address. It then counts announce frames until the deadline. Every setup failure
// returns 2, which keeps it apart from 1 for too few announces.
int main(int argc, char* argv[]) {
    // Each line as it comes, also into a log or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: discover_probe INTERFACE [seconds]\n");
        return 2;
    }
    const char* name = argv[1];
    // atof yields 0 for text that is not a number, and a wait of 0 ends the receive loop at once,
    // so the exit status is then 1.
    const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;

    // The protocol goes in network byte order, and the socket then receives only frames of this
    // ethertype.
    const int s = socket(AF_PACKET, SOCK_RAW, htons(TARVEL_ETHERTYPE));
    if (s < 0) {
        std::perror("discover_probe: socket");
        return 2;
    }
    ifreq request{};
    // snprintf cuts a name longer than ifr_name and always terminates it.
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    // This also checks that the interface exists; the hardware address it returns becomes the
    // request's source.
    if (ioctl(s, SIOCGIFHWADDR, &request) != 0) {
        std::perror("discover_probe: no such interface");
        return 2;
    }
    MacAddress own;
    std::memcpy(own.data(), request.ifr_hwaddr.sa_data, own.size());
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(TARVEL_ETHERTYPE);
    // Binding to this index limits reception to the interface, and sendto reuses the same address
    // to pick the interface.
    address.sll_ifindex = static_cast<int>(if_nametoindex(name));
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("discover_probe: bind");
        return 2;
    }

    FrameBuffer frame{};
    WriteFrameHeader(frame, own, DISCOVERY_NODE);
    const std::size_t length = PutReplyPayload(frame, {});
    if (sendto(s, frame.data(), length, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
        static_cast<ssize_t>(length)) {
        std::perror("discover_probe: send");
        return 2;
    }
    std::printf("  discovery request sent on %s (%zu bytes to node ff:ff:ff:fe)\n", name, length);

    int announces = 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    for (;;) {
        // The time left is in whole milliseconds, rounded down: with 0.8 ms left the loop ends,
        // and no poll waits longer than the time left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{s, POLLIN, 0};
        // A timeout (0) and an error (-1) both end the loop.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        std::uint8_t bytes[2048];
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            recvfrom(s, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // A packet socket also sees frames this host sends, the request above among them, so those
        // are skipped.
        if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING)
            continue;
        const auto read =
            ReadFrame(std::span(bytes, static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
        // Only frames for the discovery node that are not requests count, so another host's
        // request is skipped as well.
        if (!read || read->node != DISCOVERY_NODE || IsDiscoveryRequest(*read))
            continue;
        ++announces;
        // Bytes 6 to 11 are the Ethernet source address; %.*s prints the payload by its size, so
        // it needs no terminator.
        std::printf("  announce from %02x:%02x:%02x:%02x:%02x:%02x, %zd bytes, node %s, length "
                    "byte %u: \"%.*s\"\n",
                    bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], n,
                    FormatNodeId(read->node).c_str(), bytes[frame::length_byte_offset],
                    static_cast<int>(read->payload.size()),
                    reinterpret_cast<const char*>(read->payload.data()));
    }
    close(s);
    // Counting goes on until the deadline, so more than two announces also give 0.
    return announces >= 2 ? 0 : 1;
}
