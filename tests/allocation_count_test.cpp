// The allocation counter itself: every entry point of the heap is seen once per call, on the
// calling thread and on any other, also when a library (here glibc) allocates inside.
#include <malloc.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "allocation_count.h"

namespace {

using allocation_tally::Entry;

// Through a volatile pointer, so that the compiler can neither see nor drop the pair.
void* volatile kept = nullptr;
void* volatile none = nullptr; // realloc(nullptr, n) would be compiled as malloc(n)
void Keep(void* p) {
    kept = p;
}

struct EntryCase {
    const char* name;
    Entry entry;
    void (*call)(); // allocates once through the entry point and frees again
};

void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

const EntryCase entry_cases[] = {
    {"malloc", allocation_tally::malloc_call, [] { Keep(std::malloc(24)); std::free(kept); }},
    {"calloc", allocation_tally::calloc_call, [] { Keep(std::calloc(3, 8)); std::free(kept); }},
    {"realloc", allocation_tally::realloc_call,
     [] { Keep(std::realloc(none, 24)); std::free(kept); }},
    {"reallocarray", allocation_tally::reallocarray_call,
     [] { Keep(reallocarray(none, 3, 8)); std::free(kept); }},
    {"posix_memalign", allocation_tally::posix_memalign_call,
     [] {
         void* p = nullptr;
         if (posix_memalign(&p, 64, 24) == 0)
             Keep(p);
         std::free(kept);
     }},
    {"aligned_alloc", allocation_tally::aligned_alloc_call,
     [] { Keep(aligned_alloc(64, 64)); std::free(kept); }},
    {"memalign", allocation_tally::memalign_call, [] { Keep(memalign(64, 24)); std::free(kept); }},
    {"valloc", allocation_tally::valloc_call, [] { Keep(valloc(24)); std::free(kept); }},
    {"pvalloc", allocation_tally::pvalloc_call, [] { Keep(pvalloc(24)); std::free(kept); }},
    // Inside glibc: its own call of malloc goes through the replaced one.
    {"strdup", allocation_tally::malloc_call, [] { Keep(strdup("tarvel")); std::free(kept); }},
    {"new", allocation_tally::new_call,
     [] { Keep(::operator new(24)); ::operator delete(kept); }},
    {"new_nothrow", allocation_tally::new_call,
     [] { Keep(::operator new(24, std::nothrow)); ::operator delete(kept); }},
    {"new_array", allocation_tally::new_array_call,
     [] { Keep(::operator new[](24)); ::operator delete[](kept); }},
    {"new_aligned", allocation_tally::new_aligned_call,
     [] {
         Keep(::operator new(24, std::align_val_t{64}));
         ::operator delete(kept, std::align_val_t{64});
     }},
    {"new_array_aligned_nothrow", allocation_tally::new_array_aligned_call,
     [] {
         Keep(::operator new[](24, std::align_val_t{64}, std::nothrow));
         ::operator delete[](kept, std::align_val_t{64});
     }},
};

class EntryPoints : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryPoints, CountedOnceOnAnyThread) {
    const EntryCase& c = GetParam();
#if defined(TARVEL_COUNT_THROUGH_SANITIZER)
    const char* expected = "1 allocations: 1 heap allocation;";
#else
    const std::string expected =
        std::string("1 allocations: 1 ") + allocation_tally::entry_names[c.entry] + ";";
#endif
    EXPECT_EQ(AllocationsDuring(c.call), 1);
    EXPECT_NE(DescribeCountedAllocations().find(expected), std::string::npos)
        << DescribeCountedAllocations();

    // On a thread of its own, named, while this one waits.
    StartCountingAllocations();
    std::thread other([&c] {
        pthread_setname_np(pthread_self(), "counted-thread");
        StartCountingAllocations(); // counting from here: the thread's own start-up is not
        c.call();
    });
    other.join();
    EXPECT_EQ(StopCountingAllocations(), 1);
    EXPECT_NE(DescribeCountedAllocations().find("\"counted-thread\""), std::string::npos)
        << DescribeCountedAllocations();
}

INSTANTIATE_TEST_SUITE_P(AllocationCount, EntryPoints, ::testing::ValuesIn(entry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AllocationCount, NothingAllocatedCountsNothing) {
    char buffer[64];
    EXPECT_EQ(AllocationsDuring([&] { std::memset(buffer, 1, sizeof buffer); }), 0);
    EXPECT_EQ(DescribeCountedAllocations(), "");
}

} // namespace
