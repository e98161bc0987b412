// The hardware-address lookup in namespaces built for the test: which interface it picks, the
// statuses and messages, what MACAddress holds afterwards, and that lookups take nothing for good.
#include "ethernet_address.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "capture_output.h"
#include "netns.h"

namespace {

constexpr MacAddress marker{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
constexpr MacAddress zeros{};

// LookUpMACAddress run as the programs run it, from a thread inside the namespace; returns what
// it printed on standard error.
std::string LookUpIn(const std::string &ns) {
    CapturedOutput printed;
    EXPECT_TRUE(RunInNamespace(ns, [&] { printed = CaptureOutput(LookUpMACAddress); }));
    EXPECT_EQ(printed.out, "");
    return printed.err;
}

int OpenDescriptors() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

TEST(EthernetAddress, NoEthernetInterfaceGivesStatus5AndZeros) {
    TestNetwork net;
    const std::string empty = net.AddNamespace(); // loopback only
    if (!net.ready())
        GTEST_SKIP() << net.error();

    LookupStatus found = -1, got = -1;
    MacAddress address = marker;
    RunInNamespace(empty, [&] {
        EthernetIterator iterator = 0;
        found = FindEthernetInterfaces(&iterator);
        got = GetMACAddress(iterator, address.data());
    });
    EXPECT_EQ(found, 0) << "an empty list is no failure of the listing";
    EXPECT_EQ(got, KERN_FAILURE);
    EXPECT_EQ(address, zeros);

    MACAddress = marker;
    EXPECT_EQ(LookUpIn(empty), "GetMACAddress returned 0x00000005\n");
    EXPECT_EQ(MACAddress, zeros) << "cleared before the search, as frames then carry it";
}

TEST(EthernetAddress, OneVethGivesItsAddress) {
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        GTEST_SKIP() << net.error();
    MACAddress = marker;
    EXPECT_EQ(LookUpIn(net.b()), "");
    EXPECT_EQ(MACAddress, InterfaceAddress(net.b(), "en0"));
}

// With two interfaces the first by index wins, whatever the names and whatever -i names.
TEST(EthernetAddress, TwoVethsGiveTheFirstByIndex) {
    const std::pair<const char *, const char *> creationOrders[] = {{"en0", "en1"}, {"en1", "en0"}};
    for (const auto &[first, second] : creationOrders) {
        TestNetwork net;
        const std::string a = net.AddNamespace();
        const std::string b = net.AddNamespace();
        net.AddVeth(b, first, a, "tvt0");
        net.AddVeth(b, second, a, "tvt1");
        if (!net.ready())
            GTEST_SKIP() << net.error();
        ASSERT_LT(InterfaceIndex(b, first), InterfaceIndex(b, second));
        ASSERT_NE(InterfaceAddress(b, first), InterfaceAddress(b, second));

        MACAddress = marker;
        EXPECT_EQ(LookUpIn(b), "");
        EXPECT_EQ(MACAddress, InterfaceAddress(b, first)) << first << " was created first";
    }
}

// A listing that fails leaves MACAddress as the last good lookup left it; the system's code
// comes through in the message (here EMFILE, with no descriptor left to open).
TEST(EthernetAddress, FailedListingKeepsTheEarlierAddress) {
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        GTEST_SKIP() << net.error();
    EXPECT_EQ(LookUpIn(net.b()), "");
    const std::optional<MacAddress> good = InterfaceAddress(net.b(), "en0");
    ASSERT_EQ(MACAddress, good);

    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const CapturedOutput printed = CaptureOutput([&] {
        const int lowestFree = dup(0);
        close(lowestFree);
        rlimit none = limit;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &none);
        LookUpMACAddress();
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    EXPECT_EQ(printed.err, "FindEthernetInterfaces returned 0x00000018\n");
    EXPECT_EQ(MACAddress, good);
}

// Every lookup hands its iterator back: far more lookups than the iterator table has slots all
// succeed, and the process holds no more descriptors afterwards.
TEST(EthernetAddress, RepeatedLookupsHoldNothing) {
    TestNetwork net("tvt0", "en0");
    if (!net.ready())
        GTEST_SKIP() << net.error();
    const std::optional<MacAddress> expected = InterfaceAddress(net.b(), "en0");
    const int before = OpenDescriptors();
    int failures = 0;
    RunInNamespace(net.b(), [&] {
        for (int i = 0; i < 2000; ++i) {
            EthernetIterator iterator = 0;
            MacAddress address{};
            if (FindEthernetInterfaces(&iterator) != 0 ||
                GetMACAddress(iterator, address.data()) != 0 || address != expected)
                ++failures;
        }
    });
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(EthernetAddress, IteratorIsUsedOnce) {
    EthernetIterator iterator = 0;
    ASSERT_EQ(FindEthernetInterfaces(&iterator), 0);
    MacAddress address = marker;
    GetMACAddress(iterator, address.data());
    address = marker;
    EXPECT_NE(GetMACAddress(iterator, address.data()), 0) << "a released iterator is refused";
    EXPECT_EQ(address, zeros);
    EXPECT_NE(GetMACAddress(0, address.data()), 0);
}

// The machine's own namespace: an interface backed by a device comes before virtual ones
// (bridges, veths, ifb), whatever their indexes. The expected answer is read from sysfs.
TEST(EthernetAddress, DeviceBackedInterfaceComesFirst) {
    struct Candidate {
        bool physical;
        int index;
        std::string address;
    };
    std::optional<Candidate> best;
    bool virtualOne = false;
    DIR *dir = opendir("/sys/class/net");
    if (!dir)
        GTEST_SKIP() << "no /sys/class/net";
    while (const dirent *entry = readdir(dir)) {
        const std::string base = std::string("/sys/class/net/") + entry->d_name;
        int type = 0, index = 0;
        std::string address;
        std::ifstream(base + "/type") >> type;
        std::ifstream(base + "/ifindex") >> index;
        std::ifstream(base + "/address") >> address;
        if (type != 1 || std::string(entry->d_name) == "lo")
            continue;
        const Candidate c{access((base + "/device").c_str(), F_OK) == 0, index, address};
        virtualOne = virtualOne || !c.physical;
        if (!best || (c.physical != best->physical ? c.physical : c.index < best->index))
            best = c;
    }
    closedir(dir);
    if (!best || !best->physical)
        GTEST_SKIP() << "this machine has no device-backed Ethernet interface";

    MACAddress = zeros;
    EXPECT_EQ(CaptureOutput(LookUpMACAddress).err, "");
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", MACAddress[0], MACAddress[1],
                  MACAddress[2], MACAddress[3], MACAddress[4], MACAddress[5]);
    EXPECT_EQ(text, best->address) << (virtualOne ? "" : "(no virtual interface to pass over)");
}

} // namespace
