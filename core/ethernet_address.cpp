// The address lookup over the kernel's link list (rtnetlink), read in the network namespace of
// the calling thread. The iterator is a slot of a small fixed table that holds the first
// interface found; GetMACAddress frees the slot, so repeated lookups take nothing for good.
#include "ethernet_address.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

MacAddress MACAddress{};

namespace {

// The first interface of the ordered list, as the iterator hands it over.
struct EthernetInterface {
    bool physical = false; // backed by a device (the kernel names a parent device)
    int index = 0;
    bool hasAddress = false;
    MacAddress address{};
};

struct IteratorSlot {
    std::atomic<bool> inUse{false};
    bool found = false; // false: the list was empty
    EthernetInterface first;
};
static_assert(std::atomic<bool>::is_always_lock_free);

// Each lookup holds a slot only between its two calls; a few cover any caller.
constexpr std::size_t iterator_slots = 16;
IteratorSlot iterators[iterator_slots];

// Large enough for any message of a link dump, which the kernel sizes up to 32 KiB.
constexpr std::size_t dump_buffer_bytes = 32768;
constexpr int dump_timeout_seconds = 2;

// Physically backed interfaces first, then the rest, each in interface-index order.
bool ComesBefore(const EthernetInterface &x, const EthernetInterface &y) {
    if (x.physical != y.physical)
        return x.physical;
    return x.index < y.index;
}

// One RTM_NEWLINK message: is it an Ethernet interface, and if so what is known of it.
bool ReadEthernetLink(const nlmsghdr *message, EthernetInterface &link) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return false;
    const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(message));
    if (info->ifi_type != ARPHRD_ETHER || (info->ifi_flags & IFF_LOOPBACK))
        return false;
    link = EthernetInterface{};
    link.index = info->ifi_index;
    int length = static_cast<int>(IFLA_PAYLOAD(message));
    for (const rtattr *attribute = IFLA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFLA_PARENT_DEV_NAME) {
            link.physical = true;
        } else if (attribute->rta_type == IFLA_ADDRESS && RTA_PAYLOAD(attribute) >= 6) {
            std::memcpy(link.address.data(), RTA_DATA(attribute), link.address.size());
            link.hasAddress = true;
        }
    }
    return true;
}

// Dumps the link list of the caller's namespace and keeps the first Ethernet interface in
// order. 0, or the errno of the call that failed.
int FindFirstEthernetInterface(bool &found, EthernetInterface &first) {
    found = false;
    const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0)
        return errno;
    const timeval timeout{dump_timeout_seconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        ifinfomsg info;
        rtattr maskAttribute;
        std::uint32_t mask;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    // The counters are of no use here and make every message far larger.
    request.maskAttribute.rta_type = IFLA_EXT_MASK;
    request.maskAttribute.rta_len = RTA_LENGTH(sizeof request.mask);
    request.mask = RTEXT_FILTER_SKIP_STATS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(s, &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&kernel),
               sizeof kernel) < 0) {
        const int error = errno;
        close(s);
        return error;
    }

    alignas(nlmsghdr) char buffer[dump_buffer_bytes];
    int result = 0;
    bool done = false;
    while (!done && result == 0) {
        iovec part{buffer, sizeof buffer};
        msghdr received{};
        received.msg_iov = &part;
        received.msg_iovlen = 1;
        const ssize_t n = recvmsg(s, &received, 0);
        if (n < 0) {
            if (errno != EINTR)
                result = errno;
            continue;
        }
        if (n == 0 || (received.msg_flags & MSG_TRUNC)) {
            result = n == 0 ? EPROTO : EMSGSIZE;
            continue;
        }
        int left = static_cast<int>(n);
        for (const auto *message = reinterpret_cast<const nlmsghdr *>(buffer);
             NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            if (message->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(message));
                result = error->error < 0 ? -error->error : EPROTO;
                break;
            }
            EthernetInterface link;
            if (message->nlmsg_type == RTM_NEWLINK && ReadEthernetLink(message, link) &&
                (!found || ComesBefore(link, first))) {
                first = link;
                found = true;
            }
        }
    }
    close(s);
    return result;
}

} // namespace

LookupStatus FindEthernetInterfaces(EthernetIterator *iterator) {
    bool found = false;
    EthernetInterface first;
    if (const int error = FindFirstEthernetInterface(found, first); error != 0)
        return error;
    for (std::size_t i = 0; i < iterator_slots; ++i) {
        bool expected = false;
        if (!iterators[i].inUse.compare_exchange_strong(expected, true, std::memory_order_acquire))
            continue;
        iterators[i].found = found;
        iterators[i].first = first;
        *iterator = static_cast<EthernetIterator>(i + 1); // 0 is never an iterator
        return 0;
    }
    return EMFILE; // every slot is held by a lookup that never took its address
}

LookupStatus GetMACAddress(EthernetIterator iterator, std::uint8_t *address) {
    std::memset(address, 0, frame::mac_bytes);
    if (iterator == 0 || iterator > iterator_slots)
        return EINVAL;
    IteratorSlot &slot = iterators[iterator - 1];
    if (!slot.inUse.load(std::memory_order_acquire))
        return EINVAL;
    const bool found = slot.found;
    const EthernetInterface first = slot.first;
    slot.inUse.store(false, std::memory_order_release);
    if (!found)
        return KERN_FAILURE;
    // An interface without a hardware address leaves the address all zero, and that is no error.
    if (first.hasAddress)
        std::memcpy(address, first.address.data(), frame::mac_bytes);
    return 0;
}

void LookUpMACAddress() {
    EthernetIterator iterator = 0;
    LookupStatus status = FindEthernetInterfaces(&iterator);
    if (status != 0) {
        std::fprintf(stderr, "FindEthernetInterfaces returned 0x%08x\n",
                     static_cast<unsigned>(status));
        return;
    }
    status = GetMACAddress(iterator, MACAddress.data());
    if (status != 0)
        std::fprintf(stderr, "GetMACAddress returned 0x%08x\n", static_cast<unsigned>(status));
}
