// The raw frame socket over AF_PACKET. Opened with protocol 0 and bound with protocol 0, so the
// kernel hands it no incoming frame; frames go out through sendto exactly as built.
#include "raw_socket.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

std::atomic<int> fd{-1};
std::atomic<std::uint64_t> raw_sends_refused{0};
sockaddr_ll saddr{};

static_assert(std::atomic<int>::is_always_lock_free);

namespace {

// The interface index of the name, or 0 when the kernel has no such interface. Names longer
// than the kernel's 15 bytes are rejected here, before anything is copied.
int InterfaceIndex(int socket, const char* interfaceName) {
    if (interfaceName == nullptr)
        return 0;
    const std::size_t length = strnlen(interfaceName, IFNAMSIZ);
    if (length == 0 || length >= IFNAMSIZ)
        return 0;
    ifreq request{};
    std::memcpy(request.ifr_name, interfaceName, length);
    if (ioctl(socket, SIOCGIFINDEX, &request) != 0)
        return 0;
    return request.ifr_ifindex;
}

} // namespace

// Fills saddr for the named interface and binds s with it.
static bool Bind(int s, const char* interfaceName) {
    // Every frame goes to the broadcast address; sll_protocol 0 lets the kernel take the type
    // from the frame itself.
    std::memset(&saddr, 0, sizeof saddr);
    saddr.sll_family = AF_PACKET;
    saddr.sll_ifindex = InterfaceIndex(s, interfaceName);
    saddr.sll_halen = 6;
    std::memset(saddr.sll_addr, 0xff, 6);
    return saddr.sll_ifindex != 0 &&
           bind(s, reinterpret_cast<const sockaddr*>(&saddr), sizeof saddr) == 0;
}

static RawSocketOpen ReportBind(bool bound) {
    if (!bound) {
        std::fprintf(stderr, "Error binding raw Ethernet socket!\n");
        return RawSocketOpen::not_bound;
    }
    return RawSocketOpen::bound;
}

// Called by one thread while no other sends: saddr is written here and only read elsewhere.
RawSocketOpen OpenRawSocket(const char* interfaceName) {
    // Non-blocking: a full transmit queue loses the frame instead of stalling the MIDI thread.
    const int s = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fd.store(-1, std::memory_order_release);
        std::puts("Error opening raw Ethernet socket!");
        return RawSocketOpen::not_opened;
    }
    const bool bound = Bind(s, interfaceName);
    // saddr is complete: from here on other threads may send through the socket.
    fd.store(s, std::memory_order_release);
    return ReportBind(bound);
}

RawSocketOpen BindRawSocket(const char* interfaceName) {
    const int s = fd.load(std::memory_order_relaxed);
    if (s < 0)
        return OpenRawSocket(interfaceName);
    return ReportBind(Bind(s, interfaceName));
}

void SendRawFrame(const std::uint8_t* frame, std::size_t length) {
    const int s = fd.load(std::memory_order_acquire);
    if (s < 0)
        return;
    if (sendto(s, frame, length, 0, reinterpret_cast<const sockaddr*>(&saddr), sizeof saddr) < 0)
        raw_sends_refused.fetch_add(1, std::memory_order_relaxed);
}

void CloseRawSocket() {
    const int s = fd.exchange(-1, std::memory_order_acq_rel);
    if (s >= 0)
        close(s);
}
