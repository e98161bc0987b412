// Scheduling requests for the calling thread: SCHED_FIFO, then SCHED_DEADLINE.
#include "realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The kernel's sched_attr (first version, 48 bytes); the C library has no wrapper for it.
struct SchedulingAttributes {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
};
static_assert(sizeof(SchedulingAttributes) == 48);

#ifndef SCHED_DEADLINE
constexpr std::uint32_t SCHED_DEADLINE = 6;
#endif

// The programs' own values for both requests.
constexpr int start_up_priority = -20;
constexpr int start_up_period = 160;
constexpr int start_up_computation = 3300;
constexpr int start_up_constraint = 2200;

} // namespace

int set_my_thread_priority(int priority) {
    sched_param parameters;
    std::memset(&parameters, 0, sizeof parameters);
    parameters.sched_priority = priority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) != 0) {
        std::fprintf(stderr, "Failed to change priority.\n");
        return -1;
    }
    return 0;
}

int set_realtime(int period, int computation, int constraint) {
    // The ints are taken as nanoseconds as they stand; a negative one becomes a huge value,
    // which the kernel refuses.
    SchedulingAttributes attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.size = sizeof attributes;
    attributes.sched_policy = SCHED_DEADLINE;
    attributes.sched_runtime = static_cast<std::uint64_t>(computation);
    attributes.sched_deadline = static_cast<std::uint64_t>(constraint);
    attributes.sched_period = static_cast<std::uint64_t>(period);
    // Thread ID 0 is the calling thread.
    if (syscall(SYS_sched_setattr, 0, &attributes, 0u) != 0) {
        std::fprintf(stderr, "set_realtime () failed.\n");
        return 0;
    }
    return 1;
}

void RequestRealtimeScheduling() {
    set_my_thread_priority(start_up_priority);
    set_realtime(start_up_period, start_up_computation, start_up_constraint);
}
