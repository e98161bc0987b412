// Network namespaces joined by veth pairs, for tests and benchmarks that need real links
// without touching the machine's own interfaces. Needs root.
//
//   TestNetwork net("tvt0", "en0");   // namespaces net.a() and net.b(), veth "tvt0" <-> "en0"
//   if (!net.ready())
//       GTEST_SKIP() << net.error();
//
//   // A program inside b (prefix for RunProgram or any spawner):
//   RunProgram(InNamespace(net.b(), {TARVELRX_PATH, "-i", "en0"}), "1\n");
//
//   // Capture and inject Tarvel frames (ethertype 0x1199) at the a end:
//   int tap = net.OpenPacketSocket(net.a(), "tvt0");
//   SendFrame(tap, bytes);
//   std::optional<std::vector<std::uint8_t>> got = ReceiveFrame(tap, 1s);
//
//   // Code that must run inside a namespace (lookups, sockets) runs on a thread that joined it:
//   RunInNamespace(net.b(), [&] { status = FindEthernetInterfaces(&iterator); });
//
//   std::string c = net.AddNamespace();            // another namespace, loopback only
//   net.AddVeth(net.b(), "en1", c, "tvt1");        // another pair, here between b and c
//   net.RemoveInterface(net.b(), "en0");           // removes its peer too
//
//   // A segment: a bridge in a namespace of its own, every node's namespace joined to it.
//   std::string hub = net.AddNamespace(), node = net.AddNamespace();
//   net.AddBridge(hub, "bridge0");
//   net.JoinBridge(hub, "bridge0", "port1", node, "en0");
//
// Namespace names carry the process ID ("tvt<pid>n<k>"), so runs never collide. Everything a
// fixture creates (namespaces, and with them their veths; its sockets) is removed by its
// destructor, and on SIGINT, SIGTERM or SIGHUP before the signal takes its normal course.
// Leftovers of test processes that died without cleaning up are removed when the next
// fixture starts. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame.h"

class TestNetwork {
  public:
    // Creates nothing yet; use AddNamespace and AddVeth.
    TestNetwork();
    // Two namespaces a() and b() joined by a veth pair: interfaceA in a, interfaceB in b, up.
    TestNetwork(const std::string& interfaceA, const std::string& interfaceB);
    ~TestNetwork();
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    // False when a step failed; error() then says which and why.
    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

    // A new namespace with loopback up and IPv6 off (no stray neighbour traffic on its links).
    // Returns its name, or "" on failure.
    std::string AddNamespace();
    // A veth pair: interfaceA in namespaceA, interfaceB in namespaceB (may be the same), both up.
    bool AddVeth(const std::string& namespaceA, const std::string& interfaceA,
                 const std::string& namespaceB, const std::string& interfaceB);
    // A Linux bridge in the namespace, up, forwarding from the first frame (no spanning tree).
    bool AddBridge(const std::string& ns, const std::string& bridgeName);
    // Joins namespace ns to the bridge with a veth pair: port in the bridge's namespace, a port
    // of the bridge, and interfaceName in ns; both up.
    bool JoinBridge(const std::string& bridgeNamespace, const std::string& bridgeName,
                    const std::string& port, const std::string& ns,
                    const std::string& interfaceName);
    // Deletes an interface; deleting one end of a veth pair deletes the other.
    bool RemoveInterface(const std::string& ns, const std::string& interfaceName);
    // Runs argv inside the namespace; true when it exits with status 0 within the timeout.
    bool Run(const std::string& ns, const std::vector<std::string>& argv,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // A non-blocking AF_PACKET socket on the interface inside the namespace that sees the
    // frames of this ethertype arriving there (not those leaving) and can inject frames.
    // Closed by the destructor. -1 on failure.
    int OpenPacketSocket(const std::string& ns, const std::string& interfaceName,
                         std::uint16_t ethertype = TARVEL_ETHERTYPE);

  private:
    // Keep the first failure; "" and false for the callers' returns.
    std::string Fail(const std::string& what);
    bool FailStep(const std::string& what);

    std::string a_, b_;
    std::string error_;
    std::vector<std::string> namespaces_;
    std::vector<int> sockets_;
};

// Path of ip(8), for commands outside any test namespace.
std::string IpProgram();

// Argument prefix that runs a command inside the namespace: {"ip", "netns", "exec", ns, argv...}.
std::vector<std::string> InNamespace(const std::string& ns,
                                     const std::vector<std::string>& argv = {});

// Runs work on a new thread that has joined the namespace, and waits for it. Sockets made
// there stay in that namespace. False, without running work, when the namespace cannot be
// joined.
bool RunInNamespace(const std::string& ns, const std::function<void()>& work);

// Hardware address and index of an interface inside the namespace, read with ioctls.
std::optional<MacAddress> InterfaceAddress(const std::string& ns, const std::string& interfaceName);
int InterfaceIndex(const std::string& ns, const std::string& interfaceName);

// One frame written whole through a packet socket.
bool SendFrame(int socket, std::span<const std::uint8_t> frame);
// The next frame that arrives, or nothing when none comes within the timeout.
std::optional<std::vector<std::uint8_t>> ReceiveFrame(int socket,
                                                      std::chrono::milliseconds timeout);
