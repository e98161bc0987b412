// Heap allocations counted on every thread of a process and through every entry point of the
// heap: malloc, calloc, realloc, reallocarray, posix_memalign, aligned_alloc, memalign, valloc,
// pvalloc and every form of operator new (free and delete are not counted). It shows that a
// data path allocates nothing, wherever it runs: on the test's thread, on the MIDI system's
// threads, inside libjack, libasound or libpcap.
//
// In this process (the test binary links the counting library):
//
//   EXPECT_EQ(AllocationsDuring([&] { handlemidiin(list, nullptr, nullptr); }), 0)
//       << DescribeCountedAllocations();
//
// Every thread of the test process counts meanwhile, so nothing else may run then that
// allocates (a helper thread that collects results, a JACK client registering a port).
//
// In a program the test starts (the library is preloaded into it with LD_PRELOAD):
//
//   ProgramAllocations counted;
//   auto rx = std::make_unique<RunningProgram>(counted.Preloaded({TARVELRX_PATH, ...}));
//   ...                                  // start-up, connections, the first MIDI
//   counted.OpenWindow();
//   ...                                  // MIDI flows
//   EXPECT_EQ(counted.CloseWindow(), 0) << counted.Describe();
//
// Under AddressSanitizer the sanitizer's allocator reports the allocations (one "heap
// allocation" each, entry point unknown) and the programs get the sanitizer's runtime
// preloaded first.
#pragma once

#include <string>
#include <vector>

#include "allocation_tally.h"

void StartCountingAllocations();
// The allocations since the start, on every thread; counting stops.
long StopCountingAllocations();
// The allocations of the last count, by entry point and the first ones in detail.
std::string DescribeCountedAllocations();

template <typename Work> long AllocationsDuring(Work&& work) {
    StartCountingAllocations();
    work();
    return StopCountingAllocations();
}

// A tally of its own, shared with one program started with Preloaded(argv).
class ProgramAllocations {
  public:
    ProgramAllocations();
    ~ProgramAllocations();
    ProgramAllocations(const ProgramAllocations&) = delete;
    ProgramAllocations& operator=(const ProgramAllocations&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // argv run through env(1) with the counting library preloaded, counting into this tally.
    // Put it inside other prefixes (InNamespace), so that only the program itself counts.
    std::vector<std::string> Preloaded(const std::vector<std::string>& argv) const;
    // Whether the library runs in the program: it has mapped the tally.
    bool counting() const;
    // Every allocation the program has made since the library was loaded.
    long total() const;

    void OpenWindow();
    // The allocations since the window opened.
    long CloseWindow();
    // The window's allocations in detail (while the program still runs); "" when none.
    std::string Describe() const;

  private:
    int fd_ = -1;
    allocation_tally::Tally* tally_ = nullptr;
    AllocationWindow window_;
    std::string error_;
};
