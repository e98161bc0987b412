// The network fixture itself: a working link, and nothing left behind after the end, an
// interrupt or a hard death.
#include "netns.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "run_program.h"

using namespace std::chrono_literals;

namespace {

// Named namespaces made with ip netns show up as files under /run/netns, so a plain existence
// check says whether one is still there without entering it.
bool NamespaceExists(const std::string &ns) {
    return access(("/run/netns/" + ns).c_str(), F_OK) == 0;
}

TEST(NetworkFixture, CarriesFramesBothWaysAndRemovesItsNamespaces) {
    // The names are copied out of the fixture so they can still be checked after its destructor
    // runs at the end of the inner block.
    std::string a, b;
    {
        TestNetwork net("tvt0", "en0");
        // Without the rights or tools to build the network the test is skipped rather than failed,
        // and the fixture's error says why.
        if (!net.ready())
            GTEST_SKIP() << net.error();
        a = net.a();
        b = net.b();
        EXPECT_TRUE(NamespaceExists(a));
        // An index of 0 means the namespace has no such interface, so en0 must exist in b and not
        // in a.
        EXPECT_NE(InterfaceIndex(b, "en0"), 0);
        EXPECT_EQ(InterfaceIndex(a, "en0"), 0) << "each end lives in its own namespace";

        const int tapA = net.OpenPacketSocket(a, "tvt0");
        const int tapB = net.OpenPacketSocket(b, "en0");
        ASSERT_GE(tapA, 0) << net.error();
        ASSERT_GE(tapB, 0) << net.error();
        std::vector<std::uint8_t> frame(60, 0x5a);
        // Bytes 12 and 13 are where an Ethernet frame carries its EtherType; every other byte
        // stays 0x5a.
        frame[12] = 0x11;
        frame[13] = 0x99;
        ASSERT_TRUE(SendFrame(tapA, frame));
        EXPECT_EQ(ReceiveFrame(tapB, 2s), frame);
        // A short wait is enough here, since nothing is expected to arrive.
        EXPECT_EQ(ReceiveFrame(tapA, 50ms), std::nullopt) << "a tap does not hear its own frames";
        // The first destination byte changes, so a late copy of the first frame could not pass for
        // the one sent back.
        frame[0] = 0x01;
        ASSERT_TRUE(SendFrame(tapB, frame));
        EXPECT_EQ(ReceiveFrame(tapA, 2s), frame);

        // A program inside a namespace sees only that namespace's links.
        const ProgramResult shown = RunProgram(InNamespace(b, {IpProgram(), "-o", "link"}));
        EXPECT_NE(shown.out.find("en0"), std::string::npos) << shown.err;
        EXPECT_EQ(shown.out.find("tvt0"), std::string::npos);

        // Deleting one end of a veth pair deletes its peer as well, so tvt0 disappears from
        // namespace a too.
        EXPECT_TRUE(net.RemoveInterface(b, "en0"));
        EXPECT_EQ(InterfaceIndex(a, "tvt0"), 0) << "the peer goes with it";
    }
    // Leaving the block ran the fixture's destructor, which must have deleted both namespaces.
    EXPECT_FALSE(NamespaceExists(a));
    EXPECT_FALSE(NamespaceExists(b));
}

// A child builds a network and waits; the signal must remove it before the child dies of it.
TEST(NetworkFixture, InterruptRemovesNamespaces) {
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        // The child writes its two namespace names as "a b\n" into this pipe once its network is
        // ready.
        int names[2];
        ASSERT_EQ(pipe(names), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(names[0]);
            TestNetwork net("tvt0", "en0");
            const std::string line = net.a() + " " + net.b() + "\n";
            // Exit status 2 means the child had no network; the parent then finds no space in the
            // line and stops the test.
            if (!net.ready() || write(names[1], line.data(), line.size()) < 0)
                _exit(2);
            for (int i = 0; i < 100; ++i) // bounded: the parent signals long before
                usleep(100'000);
            // Reaching this exit means no signal came, and the WIFSIGNALED check then fails.
            _exit(3);
        }
        // With its own write end closed, the parent's read returns 0 once the child's end closes,
        // so the loop cannot hang.
        close(names[1]);
        std::string line;
        char buffer[128];
        while (line.find('\n') == std::string::npos) {
            const ssize_t n = read(names[0], buffer, sizeof buffer); // ends when the child does
            if (n <= 0)
                break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        close(names[0]);
        const std::size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << "the child could not build its network";
        const std::string a = line.substr(0, space);
        // The second name runs from after the space up to the newline: for "x y\n" the space is at
        // 1 and the newline at 3, giving length 1 and "y".
        const std::string b = line.substr(space + 1, line.find('\n') - space - 1);
        EXPECT_TRUE(NamespaceExists(a));
        kill(child, signalNumber);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Cleanup must not swallow the signal: the child has to die of it, not exit normally.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber)
            << "the signal still ends the process";
        EXPECT_FALSE(NamespaceExists(a)) << "signal " << signalNumber;
        EXPECT_FALSE(NamespaceExists(b)) << "signal " << signalNumber;
    }
}

// A namespace named after a process that no longer exists is swept by the next fixture; one
// of a live process is left alone.
TEST(NetworkFixture, SweepsLeftoversOfDeadProcessesOnly) {
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    // The child exits at once and is reaped, so its pid names a process that no longer exists.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string stale = "tvt" + std::to_string(child) + "n0";
    // This process's parent is alive while the test runs, so a name carrying its pid must survive
    // the sweep.
    const std::string live = "tvt" + std::to_string(getppid()) + "n999";
    ASSERT_TRUE(RunProgram({IpProgram(), "netns", "add", stale}).exited);
    ASSERT_TRUE(RunProgram({IpProgram(), "netns", "add", live}).exited);
    ASSERT_TRUE(NamespaceExists(stale));
    { TestNetwork net; }
    EXPECT_FALSE(NamespaceExists(stale));
    EXPECT_TRUE(NamespaceExists(live));
    // The live namespace must be deleted here because the sweep leaves it; stale is deleted too in
    // case the sweep missed it.
    RunProgram({IpProgram(), "netns", "del", live});
    RunProgram({IpProgram(), "netns", "del", stale});
}

} // namespace
