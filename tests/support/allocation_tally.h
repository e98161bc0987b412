// The record the allocation counter keeps: in the process's own memory, or in shared memory
// that a test maps while the program it started runs. Every field is a lock-free atomic, so a test
// reads it from another process as the program writes it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Under AddressSanitizer (GCC's macro, clang's feature test) the sanitizer owns the heap's
// entry points, and its hook does the counting.
#if defined(__SANITIZE_ADDRESS__)
#define TARVEL_COUNT_THROUGH_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEL_COUNT_THROUGH_SANITIZER 1
#endif
#endif

namespace allocation_tally {

// The entry points counted; "heap" is every allocation AddressSanitizer's allocator reports,
// whatever the entry point (the sanitizer build counts through its hook).
enum Entry : std::uint8_t {
    malloc_call,
    calloc_call,
    realloc_call,
    reallocarray_call,
    posix_memalign_call,
    aligned_alloc_call,
    memalign_call,
    valloc_call,
    pvalloc_call,
    new_call,
    new_array_call,
    new_aligned_call,
    new_array_aligned_call,
    heap_call,
    entry_count
};

inline constexpr const char* entry_names[entry_count] = {
    "malloc",        "calloc",         "realloc",     "reallocarray",        "posix_memalign",
    "aligned_alloc", "memalign",       "valloc",      "pvalloc",             "operator new",
    "operator new[]", "aligned operator new", "aligned operator new[]", "heap allocation"};

// How many allocations after the window opens are kept in detail.
inline constexpr std::size_t details_kept = 16;

struct Detail {
    std::atomic<std::uint64_t> entry;
    std::atomic<std::uint64_t> bytes;
    std::atomic<std::uint64_t> caller; // return address into the code that allocated; 0 unknown
    std::atomic<std::uint64_t> thread; // kernel thread ID
    std::atomic<std::uint64_t> name[2]; // the thread's name, 16 bytes with the terminating zero
};

struct Tally {
    std::atomic<std::uint64_t> pid;   // the process counting here, set once it maps the tally
    std::atomic<std::uint64_t> total; // every allocation so far, numbered from 0
    // Allocations numbered from here on are kept in detail (the first details_kept of them).
    std::atomic<std::uint64_t> detailFrom;
    std::atomic<std::uint64_t> byEntry[entry_count];
    Detail details[details_kept];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Names the file (a test's shared memory, under /proc) of the tally of a program that runs
// with the counting library preloaded.
inline constexpr char file_variable[] = "TARVEL_ALLOCATION_TALLY";

} // namespace allocation_tally

// A stretch of time whose allocations are counted: the tally's figures when it opened and,
// once closed, when it closed.
struct AllocationWindow {
    std::uint64_t from = 0, to = 0;
    std::uint64_t byEntryFrom[allocation_tally::entry_count] = {};
    std::uint64_t byEntryTo[allocation_tally::entry_count] = {};
};

// Opens a window: counts from now on, and keeps the first allocations in detail.
AllocationWindow OpenAllocationWindow(allocation_tally::Tally& tally);
// Closes it: the details kept stay as they are.
void CloseAllocationWindow(allocation_tally::Tally& tally, AllocationWindow& window);
// The window's allocations by entry point, then the first ones in detail: entry point, bytes,
// thread, and where in which file the call came from (read from the maps of process pid,
// which must still run). "" when there were none.
std::string DescribeAllocations(const allocation_tally::Tally& tally, const AllocationWindow& window,
                                pid_t pid);
