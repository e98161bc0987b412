// The counting itself, in a shared library: linked into a test binary it counts that process,
// preloaded (LD_PRELOAD) into a program it counts the program. Every entry point of the heap
// is replaced by one that counts the call on a process-wide atomic and forwards to glibc's
// own allocator through its __libc_ names, so nothing here needs dlsym (which may allocate)
// to find the real functions, and memory from either side is freed by glibc's free. free and
// operator delete are left alone: giving memory back is no allocation.
//
// Under AddressSanitizer the sanitizer owns these symbols, and a replacement would fight it;
// there its allocator reports every allocation to a hook instead, whatever the entry point.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "allocation_count.h"
#include "allocation_tally.h"

using namespace allocation_tally;

namespace {

// The process's own record until a test's tally is mapped. Constant-initialized: allocations
// come before any constructor of this library runs.
constinit Tally ownTally{0, 0, UINT64_MAX, {}, {}};
constinit std::atomic<Tally*> tally{&ownTally};

void Describe(Detail& d, Entry entry, std::size_t bytes, void* caller) {
    d.entry.store(entry, std::memory_order_relaxed);
    d.bytes.store(bytes, std::memory_order_relaxed);
    d.caller.store(reinterpret_cast<std::uintptr_t>(caller), std::memory_order_relaxed);
    d.thread.store(static_cast<std::uint64_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    std::uint64_t words[2];
    std::memcpy(words, name, sizeof words);
    d.name[0].store(words[0], std::memory_order_relaxed);
    d.name[1].store(words[1], std::memory_order_relaxed);
}

// Counts one call; the first ones after the window opened are kept in detail.
void Count(Entry entry, std::size_t bytes, void* caller) {
    Tally& t = *tally.load(std::memory_order_acquire);
    t.byEntry[entry].fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t number = t.total.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t from = t.detailFrom.load(std::memory_order_relaxed);
    if (number >= from && number - from < details_kept)
        Describe(t.details[number - from], entry, bytes, caller);
}

// A program started by a test counts in the test's tally, named in the environment, which it
// maps for good.
__attribute__((constructor)) void MapTallyFile() {
    const char* path = getenv(file_variable);
    if (path == nullptr || *path == '\0')
        return;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    void* mapped = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED)
        return;
    auto* shared = static_cast<Tally*>(mapped);
    shared->pid.store(static_cast<std::uint64_t>(getpid()), std::memory_order_relaxed);
    tally.store(shared, std::memory_order_release);
}

} // namespace

#if defined(TARVEL_COUNT_THROUGH_SANITIZER)

extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t),
    void (*free_hook)(const volatile void*));

namespace {
void HeapHook(const volatile void*, std::size_t bytes) {
    Count(heap_call, bytes, nullptr);
}
void FreeHook(const volatile void*) {} // the sanitizer takes the pair or nothing
__attribute__((constructor)) void InstallHook() {
    __sanitizer_install_malloc_and_free_hooks(HeapHook, FreeHook);
}
} // namespace

#else

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);

void* malloc(std::size_t bytes) noexcept {
    Count(malloc_call, bytes, __builtin_return_address(0));
    return __libc_malloc(bytes);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    Count(calloc_call, count * size, __builtin_return_address(0));
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t bytes) noexcept {
    Count(realloc_call, bytes, __builtin_return_address(0));
    return __libc_realloc(p, bytes);
}

void* reallocarray(void* p, std::size_t count, std::size_t size) noexcept {
    Count(reallocarray_call, count * size, __builtin_return_address(0));
    std::size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, bytes);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) noexcept {
    Count(posix_memalign_call, bytes, __builtin_return_address(0));
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
        return EINVAL;
    void* p = __libc_memalign(alignment, bytes);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept {
    Count(aligned_alloc_call, bytes, __builtin_return_address(0));
    return __libc_memalign(alignment, bytes);
}

void* memalign(std::size_t alignment, std::size_t bytes) noexcept {
    Count(memalign_call, bytes, __builtin_return_address(0));
    return __libc_memalign(alignment, bytes);
}

void* valloc(std::size_t bytes) noexcept {
    Count(valloc_call, bytes, __builtin_return_address(0));
    return __libc_valloc(bytes);
}

void* pvalloc(std::size_t bytes) noexcept {
    Count(pvalloc_call, bytes, __builtin_return_address(0));
    return __libc_pvalloc(bytes);
}
} // extern "C"

namespace {

// As the standard library's operator new: ask the new-handler until memory comes or there is
// none to ask.
void* Allocate(std::size_t bytes, std::size_t alignment) {
    bytes = bytes ? bytes : 1;
    for (;;) {
        if (void* p = alignment ? __libc_memalign(alignment, bytes) : __libc_malloc(bytes))
            return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void* AllocateOrNull(std::size_t bytes, std::size_t alignment) noexcept {
    try {
        return Allocate(bytes, alignment);
    } catch (...) {
        return nullptr;
    }
}

constexpr std::size_t Align(std::align_val_t alignment) {
    return static_cast<std::size_t>(alignment);
}

} // namespace

void* operator new(std::size_t bytes) {
    Count(new_call, bytes, __builtin_return_address(0));
    return Allocate(bytes, 0);
}
void* operator new[](std::size_t bytes) {
    Count(new_array_call, bytes, __builtin_return_address(0));
    return Allocate(bytes, 0);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    Count(new_call, bytes, __builtin_return_address(0));
    return AllocateOrNull(bytes, 0);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    Count(new_array_call, bytes, __builtin_return_address(0));
    return AllocateOrNull(bytes, 0);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
    Count(new_aligned_call, bytes, __builtin_return_address(0));
    return Allocate(bytes, Align(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
    Count(new_array_aligned_call, bytes, __builtin_return_address(0));
    return Allocate(bytes, Align(alignment));
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    Count(new_aligned_call, bytes, __builtin_return_address(0));
    return AllocateOrNull(bytes, Align(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
    Count(new_array_aligned_call, bytes, __builtin_return_address(0));
    return AllocateOrNull(bytes, Align(alignment));
}

#endif

// ---- Counting in this process, for the checks that run a data path in the test itself ----

namespace {
AllocationWindow lastWindow;
}

void StartCountingAllocations() {
    lastWindow = OpenAllocationWindow(*tally.load(std::memory_order_acquire));
}

long StopCountingAllocations() {
    CloseAllocationWindow(*tally.load(std::memory_order_acquire), lastWindow);
    return static_cast<long>(lastWindow.to - lastWindow.from);
}

std::string DescribeCountedAllocations() {
    return DescribeAllocations(*tally.load(std::memory_order_acquire), lastWindow, getpid());
}
