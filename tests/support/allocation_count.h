// Counts the heap allocations (every form of operator new) that the calling thread makes while
// a piece of work runs, to show that a data path allocates nothing. Linking this piece
// replaces the global operator new and delete of the test binary; other threads (JACK's, the
// layer's) are never counted.
//
//   EXPECT_EQ(AllocationsDuring([&] { handlemidiin(list, nullptr, nullptr); }), 0);
#pragma once

void StartCountingAllocations();
// The allocations since the start, on this thread; counting stops.
long StopCountingAllocations();

template <typename Work> long AllocationsDuring(Work&& work) {
    StartCountingAllocations();
    work();
    return StopCountingAllocations();
}
