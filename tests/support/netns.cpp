// Test namespaces under /run/netns, made with ip(8) and removed with the same two system calls
// ip uses, which are also safe inside a signal handler.
#include "netns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "run_program.h"

namespace {

// ip netns add makes the namespaces under this directory, and SweepStaleNamespaces looks here for
// leftovers.
constexpr char netns_dir[] = "/run/netns";
// Every name this fixture makes starts with this prefix, as in tvt<pid>n<k>. The sweep knows its
// own leftovers by it and reads the PID that follows.
constexpr char name_prefix[] = "tvt";

// Paths of the namespaces this process created, readable from a signal handler.
constexpr std::size_t max_registered = 64;
// A path such as /run/netns/tvt4321n7 fits easily. Register cuts a longer one short through
// snprintf.
constexpr std::size_t max_path_bytes = 64;
// A slot of the registry. path and creator are written first and used is set afterwards with
// release order. The handler reads used with acquire order, so it sees a complete path.
struct RegisteredNamespace {
    std::atomic<bool> used{false};
    pid_t creator = 0; // a forked child inherits the table but removes only its own entries
    char path[max_path_bytes] = {};
};
// The signal handler reads used, and an atomic read there must be lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);
RegisteredNamespace registry[max_registered];
std::mutex registryMutex; // between fixtures on different threads; the handler takes no lock
// The dispositions that InstallSignalCleanup replaced, in the same order as cleanup_signals. The
// handler uses this order to put back the one for the signal it caught.
struct sigaction previousActions[3];
constexpr int cleanup_signals[3] = {SIGINT, SIGTERM, SIGHUP};

// Supplies k in tvt<pid>n<k>. Every fixture in the process shares it, so two fixtures never get
// the same name.
std::atomic<unsigned> namespaceCounter{0};

std::string NamespacePath(const std::string& ns) {
    return std::string(netns_dir) + "/" + ns;
}

// What `ip netns del` does: detach the bind mount that keeps the namespace alive, then the file.
void RemoveNamespacePath(const char* path) {
    // Return values are ignored, so a path that is already gone, or was never mounted, costs
    // nothing.
    umount2(path, MNT_DETACH);
    unlink(path);
}

// Removes every registered namespace this process created; a forked child skips its parent's. It
// then restores the earlier disposition and raises the signal again. sa_flags is 0, so the signal
// stays blocked while its handler runs, and the raised one waits until the handler returns.
void RemoveOnSignal(int signalNumber) {
    const pid_t self = getpid();
    for (RegisteredNamespace& r : registry)
        if (r.used.load(std::memory_order_acquire) && r.creator == self)
            RemoveNamespacePath(r.path);
    for (std::size_t i = 0; i < std::size(cleanup_signals); ++i)
        if (cleanup_signals[i] == signalNumber)
            sigaction(signalNumber, &previousActions[i], nullptr);
    raise(signalNumber); // delivered with the previous disposition once this handler returns
}

// StartFixture installs this once per process. The previous actions are saved here for
// RemoveOnSignal to restore.
void InstallSignalCleanup() {
    struct sigaction action = {};
    action.sa_handler = RemoveOnSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(cleanup_signals); ++i)
        sigaction(cleanup_signals[i], &action, &previousActions[i]);
}

// Namespaces named by this fixture whose process is gone (killed hard, or crashed).
void SweepStaleNamespaces() {
    DIR* dir = opendir(netns_dir);
    // When the directory cannot be opened there is nothing to sweep.
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, name_prefix, std::strlen(name_prefix)) != 0)
            continue;
        const char* digits = name + std::strlen(name_prefix);
        char* end = nullptr;
        // For tvt4321n0, strtol reads 4321 and stops at the n. Names with no digits, with no n
        // right after them, or with this process's own PID are skipped.
        const long pid = std::strtol(digits, &end, 10);
        if (end == digits || *end != 'n' || pid <= 0 || pid == getpid())
            continue;
        // Signal 0 only checks that the process exists. ESRCH means it is gone. Any other result,
        // such as EPERM for another user's process, leaves its namespaces alone.
        if (kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH)
            RemoveNamespacePath(NamespacePath(name).c_str());
    }
    closedir(dir);
}

// call_once keeps the handlers from being installed twice when fixtures start on several threads.
// The sweep runs for every fixture.
void StartFixture() {
    static std::once_flag once;
    std::call_once(once, InstallSignalCleanup);
    SweepStaleNamespaces();
}

// The path is recorded before the namespace exists, so a signal during creation still removes it.
// Returns false when all 64 slots are taken.
bool Register(const std::string& path) {
    std::lock_guard lock(registryMutex);
    for (RegisteredNamespace& r : registry) {
        if (r.used.load(std::memory_order_relaxed))
            continue;
        std::snprintf(r.path, sizeof r.path, "%s", path.c_str());
        r.creator = getpid();
        r.used.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

// Frees every slot that holds this path, not just the first.
void Unregister(const std::string& path) {
    std::lock_guard lock(registryMutex);
    for (RegisteredNamespace& r : registry)
        if (r.used.load(std::memory_order_relaxed) && path == r.path)
            r.used.store(false, std::memory_order_release);
}

// ip with arguments, in the calling namespace; "" on success, else what went wrong.
std::string RunIp(const std::vector<std::string>& args) {
    // On failure the message is the rebuilt command line, then ip's error output. A run that did
    // not exit within 10 s gives "timed out", and a failure to spawn gives the exception's text.
    std::vector<std::string> argv{IpProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r;
    try {
        r = RunProgram(argv, {}, std::chrono::seconds(10));
    } catch (const std::exception& e) {
        return e.what();
    }
    if (r.exited && r.status == 0)
        return {};
    std::string command;
    for (const std::string& a : argv)
        command += (command.empty() ? "" : " ") + a;
    return command + ": " + (r.exited ? r.err : std::string("timed out"));
}

// A link that was just set up drops what it is given until the kernel has attached its queueing
// discipline ("noop" until then), which happens a little later on a kernel work queue.
bool WaitUntilTransmitting(const std::string& ns, const std::string& interfaceName) {
    // Runs ip -o link show every 5 ms for up to 3 s. Succeeds once the one-line output no longer
    // shows the noop qdisc; a failed ip run just polls again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        const ProgramResult r =
            RunProgram({IpProgram(), "-n", ns, "-o", "link", "show", "dev", interfaceName}, {},
                       std::chrono::seconds(2));
        if (r.exited && r.status == 0 && r.out.find(" qdisc noop ") == std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Reads the flags and writes them back, so only IFF_UP changes. The socket is made on a thread
// inside the namespace, so the ioctls reach that namespace's interfaces. False when the namespace
// cannot be joined or any call fails.
bool SetInterfaceUp(const std::string& ns, const std::string& interfaceName) {
    bool up = false;
    RunInNamespace(ns, [&] {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return;
        ifreq request = {};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interfaceName.c_str());
        if (ioctl(s, SIOCGIFFLAGS, &request) == 0) {
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
            up = ioctl(s, SIOCSIFFLAGS, &request) == 0;
        }
        close(s);
    });
    return up;
}

void WriteSetting(const char* path, const char* value) {
    const int f = open(path, O_WRONLY | O_CLOEXEC);
    if (f < 0)
        return; // a kernel without IPv6 has nothing to turn off
    // A failed write is not reported, and the namespace setup goes on.
    [[maybe_unused]] const ssize_t n = write(f, value, std::strlen(value));
    close(f);
}

} // namespace

// Checked on every call. When none of the fixed paths is executable, the bare name "ip" goes to
// RunProgram.
std::string IpProgram() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return "ip";
}

TestNetwork::TestNetwork() {
    StartFixture();
}

// Stops at the first failure. When a cannot be made, b stays empty and no veth is added; error()
// gives the reason.
TestNetwork::TestNetwork(const std::string& interfaceA, const std::string& interfaceB)
    : TestNetwork() {
    a_ = AddNamespace();
    if (a_.empty())
        return;
    b_ = AddNamespace();
    if (b_.empty())
        return;
    AddVeth(a_, interfaceA, b_, interfaceB);
}

// Sockets are closed before the namespaces go. Removing a namespace takes its interfaces with it,
// and freeing its registry slot keeps the signal handler from trying it again.
TestNetwork::~TestNetwork() {
    for (int s : sockets_)
        close(s);
    for (const std::string& ns : namespaces_) {
        const std::string path = NamespacePath(ns);
        RemoveNamespacePath(path.c_str());
        Unregister(path);
    }
}

// Only the first failure is kept, so error() names the step that broke and not its knock-on
// effects.
std::string TestNetwork::Fail(const std::string& what) {
    if (error_.empty())
        error_ = what;
    return {};
}

bool TestNetwork::FailStep(const std::string& what) {
    Fail(what);
    return false;
}

// For PID 4321 and counter 2 the name is tvt4321n2. The path is registered before ip creates it
// and unregistered if ip fails. The name enters namespaces_ right after creation, so the
// destructor removes it even when a later step fails.
std::string TestNetwork::AddNamespace() {
    if (geteuid() != 0)
        return Fail("network namespaces need root");
    const std::string ns = std::string(name_prefix) + std::to_string(getpid()) + "n" +
                           std::to_string(namespaceCounter.fetch_add(1));
    if (!Register(NamespacePath(ns)))
        return Fail("too many test namespaces at once");
    if (const std::string e = RunIp({"netns", "add", ns}); !e.empty()) {
        Unregister(NamespacePath(ns));
        return Fail(e);
    }
    namespaces_.push_back(ns);
    // The IPv6 switches are written from a thread inside the namespace, so they change that
    // namespace and not the host.
    const bool joined = RunInNamespace(ns, [] {
        WriteSetting("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
        WriteSetting("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    });
    // errno here is whatever RunInNamespace left, from the failed open or setns.
    if (!joined)
        return Fail("cannot join namespace " + ns + ": " + std::strerror(errno));
    if (!SetInterfaceUp(ns, "lo"))
        return Fail("cannot set lo up in " + ns);
    return ns;
}

bool TestNetwork::AddVeth(const std::string& namespaceA, const std::string& interfaceA,
                          const std::string& namespaceB, const std::string& interfaceB) {
    // One ip call makes both ends: interfaceA in namespaceA through -n, and its peer created
    // directly in namespaceB.
    const std::string e = RunIp({"-n", namespaceA, "link", "add", interfaceA, "type", "veth",
                                 "peer", "name", interfaceB, "netns", namespaceB});
    if (!e.empty())
        return FailStep(e);
    if (!SetInterfaceUp(namespaceA, interfaceA) || !SetInterfaceUp(namespaceB, interfaceB))
        return FailStep("cannot set " + interfaceA + " and " + interfaceB + " up");
    // Each end is waited for in turn, up to 3 s each.
    if (!WaitUntilTransmitting(namespaceA, interfaceA) ||
        !WaitUntilTransmitting(namespaceB, interfaceB))
        return FailStep(interfaceA + " and " + interfaceB + " do not come up within 3 s");
    return true;
}

bool TestNetwork::AddBridge(const std::string& ns, const std::string& bridgeName) {
    const std::string e =
        RunIp({"-n", ns, "link", "add", bridgeName, "type", "bridge", "stp_state", "0"});
    if (!e.empty())
        return FailStep(e);
    if (!SetInterfaceUp(ns, bridgeName))
        return FailStep("cannot set " + bridgeName + " up");
    return true;
}

bool TestNetwork::JoinBridge(const std::string& bridgeNamespace, const std::string& bridgeName,
                             const std::string& port, const std::string& ns,
                             const std::string& interfaceName) {
    // The veth pair is made and brought up first. Only then is the bridge end enslaved, and a
    // failure in either step is recorded in error().
    if (!AddVeth(bridgeNamespace, port, ns, interfaceName))
        return false;
    if (const std::string e =
            RunIp({"-n", bridgeNamespace, "link", "set", port, "master", bridgeName});
        !e.empty())
        return FailStep(e);
    return true;
}

bool TestNetwork::RemoveInterface(const std::string& ns, const std::string& interfaceName) {
    // Unlike the other steps, a failure here is not recorded, so ready() does not change.
    return RunIp({"-n", ns, "link", "del", interfaceName}).empty();
}

bool TestNetwork::Run(const std::string& ns, const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout) {
    // Goes through ip netns exec. A run that does not exit normally within the timeout gives
    // false, as a nonzero status does.
    const ProgramResult r = RunProgram(InNamespace(ns, argv), {}, timeout);
    return r.exited && r.status == 0;
}

int TestNetwork::OpenPacketSocket(const std::string& ns, const std::string& interfaceName,
                                  std::uint16_t ethertype) {
    int result = -1;
    RunInNamespace(ns, [&] {
        const unsigned index = if_nametoindex(interfaceName.c_str());
        if (index == 0)
            return;
        // Protocol 0 receives nothing until the bind names the interface and the ethertype.
        const int s = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0)
            return;
        const int on = 1;
        sockaddr_ll address = {};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ethertype);
        address.sll_ifindex = static_cast<int>(index);
        // PACKET_IGNORE_OUTGOING keeps frames sent out of the interface out of the receive queue.
        // Binding to the ethertype and index is what starts reception.
        if (setsockopt(s, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0 ||
            bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(s);
            return;
        }
        result = s;
    });
    // The descriptor is kept in sockets_ for the destructor to close.
    if (result < 0)
        Fail("cannot open a packet socket on " + interfaceName + " in " + ns);
    else
        sockets_.push_back(result);
    return result;
}

std::vector<std::string> InNamespace(const std::string& ns, const std::vector<std::string>& argv) {
    std::vector<std::string> command{IpProgram(), "netns", "exec", ns};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// setns changes only the calling thread's network namespace. So a fresh thread joins the namespace
// and is then thrown away, and the caller stays where it was. errno is per thread, so the worker's
// setns error is copied back for the caller.
bool RunInNamespace(const std::string& ns, const std::function<void()>& work) {
    const int nsFd = open(NamespacePath(ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0)
        return false;
    bool joined = false;
    int joinError = 0;
    std::thread worker([&] {
        if (setns(nsFd, CLONE_NEWNET) != 0) {
            joinError = errno;
            return;
        }
        joined = true;
        work();
    });
    worker.join();
    close(nsFd);
    if (!joined)
        errno = joinError;
    return joined;
}

// Copies address.size() bytes from the start of sa_data. Returns nothing when the namespace, the
// socket or the ioctl fails.
std::optional<MacAddress> InterfaceAddress(const std::string& ns,
                                           const std::string& interfaceName) {
    std::optional<MacAddress> result;
    RunInNamespace(ns, [&] {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return;
        ifreq request = {};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interfaceName.c_str());
        if (ioctl(s, SIOCGIFHWADDR, &request) == 0) {
            MacAddress address;
            std::memcpy(address.data(), request.ifr_hwaddr.sa_data, address.size());
            result = address;
        }
        close(s);
    });
    return result;
}

// 0, as if_nametoindex gives for an unknown name, and also when the namespace cannot be joined.
int InterfaceIndex(const std::string& ns, const std::string& interfaceName) {
    int index = 0;
    RunInNamespace(ns, [&] { index = static_cast<int>(if_nametoindex(interfaceName.c_str())); });
    return index;
}

bool SendFrame(int socket, std::span<const std::uint8_t> frame) {
    // A short send, or an error such as EAGAIN on the non-blocking socket, gives false. Nothing is
    // retried.
    return send(socket, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

std::optional<std::vector<std::uint8_t>> ReceiveFrame(int socket,
                                                      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // One 64 KiB buffer per call, cut down to the frame's length before it is returned; a
    // zero-length frame comes back as an empty vector.
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        const ssize_t n = recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        // Any error other than "no data yet" or an interrupted call ends the wait.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{socket, POLLIN, 0};
        // The wait gets an extra millisecond because left was truncated; 5 ms left polls for 6.
        // The poll result is not checked, since the loop tries recv again either way.
        poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
}
