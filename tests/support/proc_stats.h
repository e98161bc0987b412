// What /proc tells of a running process: the CPU time it used, how often a thread of it went
// to sleep, its open descriptors and resident memory. -1 where it cannot be read.
#pragma once

#include <cstdint>

// CPU time of every thread of the process so far, in nanoseconds (/proc/PID/task/*/schedstat).
std::int64_t ProcessCpuNs(int pid);
// CPU time of one thread of the process so far, in nanoseconds; the main thread's ID is the
// process ID.
std::int64_t ThreadCpuNs(int pid, int tid);
// How often the thread has given up the processor to wait (voluntary_ctxt_switches): each is
// followed by a wake-up.
long ThreadWakeups(int pid, int tid);
// Entries of /proc/PID/fd.
int CountOpenDescriptors(int pid);
// VmRSS of /proc/PID/status.
long ResidentKiB(int pid);
