// Scheduling requests, each made on a fresh thread so the test process keeps its own policy.
#include "realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "capture_output.h"

namespace {

// Field order and widths follow the kernel's struct sched_attr, the buffer SYS_sched_getattr
// fills; the three times are in nanoseconds.
struct KernelSchedulingAttributes {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
};

// The kernel's policy number for SCHED_DEADLINE.
constexpr int sched_deadline_policy = 6;

// Joining before returning lets the caller read whatever the work stored in captured variables.
void OnFreshThread(const std::function<void()> &work) {
    std::thread(work).join();
}

KernelSchedulingAttributes ThisThreadsAttributes() {
    KernelSchedulingAttributes attributes{};
    // Pid 0 means the calling thread; the call's result is not checked, so on failure the zeroed
    // struct comes back.
    syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0u);
    return attributes;
}

// The right to raise a thread's scheduling: CAP_SYS_NICE (root) or a real-time limit.
bool MayUseRealtimePolicies() {
    rlimit limit{};
    // A limit of at least 10 is needed because FixedPriorityIsGranted asks for priority 10.
    return geteuid() == 0 || (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= 10);
}

// The kernel refuses SCHED_DEADLINE to a thread that may not run on every CPU.
bool RunsOnEveryCpu() {
    cpu_set_t cpus;
    // Any CPU missing from the affinity mask makes the count fall short of the online processors.
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 &&
           CPU_COUNT(&cpus) == static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// The programs' own values: both refused, both messages in this order, the thread unchanged.
TEST(Realtime, StartUpValuesAreRefusedWithBothMessages) {
    int policy = -1;
    CapturedOutput printed;
    OnFreshThread([&] {
        // The policy is read on the same thread before it ends, showing that the refusal left it
        // at SCHED_OTHER.
        printed = CaptureOutput(RequestRealtimeScheduling);
        sched_param parameters{};
        pthread_getschedparam(pthread_self(), &policy, &parameters);
    });
    EXPECT_EQ(printed.err, "Failed to change priority.\nset_realtime () failed.\n");
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(policy, SCHED_OTHER);

    // Both start at values the calls must overwrite; set_realtime is expected to return 0 for
    // these arguments and 1 when a deadline is granted.
    int priorityResult = 0, realtimeResult = -1;
    OnFreshThread([&] {
        CaptureOutput([&] {
            priorityResult = set_my_thread_priority(-20);
            realtimeResult = set_realtime(160, 3300, 2200);
        });
    });
    EXPECT_EQ(priorityResult, -1);
    EXPECT_EQ(realtimeResult, 0);
}

TEST(Realtime, FixedPriorityIsGranted) {
    if (!MayUseRealtimePolicies())
        GTEST_SKIP() << "this process may not use real-time policies (not root, RLIMIT_RTPRIO 0)";
    int result = -1, policy = -1;
    sched_param parameters{};
    CapturedOutput printed;
    OnFreshThread([&] {
        // Priority 10 asked for through set_my_thread_priority must come back as SCHED_FIFO at
        // priority 10.
        printed = CaptureOutput([&] { result = set_my_thread_priority(10); });
        pthread_getschedparam(pthread_self(), &policy, &parameters);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(parameters.sched_priority, 10);
}

TEST(Realtime, DeadlineIsGrantedInNanoseconds) {
    if (!MayUseRealtimePolicies())
        GTEST_SKIP() << "this process may not use real-time policies (not root, RLIMIT_RTPRIO 0)";
    if (!RunsOnEveryCpu())
        GTEST_SKIP() << "the CPU affinity of this process excludes some CPUs, and the kernel "
                        "grants SCHED_DEADLINE only to threads that may run on all of them";
    int result = -1;
    KernelSchedulingAttributes attributes{};
    CapturedOutput printed;
    OnFreshThread([&] {
        // Period 10 ms, computation 1 ms, constraint 5 ms.
        printed = CaptureOutput([&] { result = set_realtime(10'000'000, 1'000'000, 5'000'000); });
        // The attributes are read inside the thread because they go with it; runtime, deadline and
        // period must equal the computation, constraint and period passed in.
        attributes = ThisThreadsAttributes();
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(attributes.sched_policy, static_cast<std::uint32_t>(sched_deadline_policy));
    EXPECT_EQ(attributes.sched_runtime, 1'000'000u);
    EXPECT_EQ(attributes.sched_deadline, 5'000'000u);
    EXPECT_EQ(attributes.sched_period, 10'000'000u);
}

} // namespace
