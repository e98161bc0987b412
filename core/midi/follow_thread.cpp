// The follow thread: a short list of the ports that appeared, an eventfd to wake it, and poll
// with the time-out its work asks for.
#include "follow_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace midi_follow {
namespace {

constexpr std::size_t max_announced = 64;

std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
std::mutex startMutex;
Work followWork = nullptr; // written before the thread starts

// Filled by the MIDI systems' notice threads, emptied by the follow thread; a notice thread
// that finds it taken, or full, asks for everything to be looked at instead of waiting.
std::mutex listMutex;
Token announced[max_announced];
std::size_t announcedCount = 0;
std::atomic<bool> everything{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Cancellation held off for the length of a call from a notice thread.
struct NotCancelled {
    int before = 0;
    NotCancelled() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before); }
    ~NotCancelled() { pthread_setcancelstate(before, nullptr); }
};

void* Loop(void* fd) {
    int timeoutMs = -1;
    Token appeared[max_announced];
    for (;;) {
        pollfd p{static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), POLLIN, 0};
        if (poll(&p, 1, timeoutMs) < 0 && errno != EINTR)
            return nullptr;
        std::uint64_t wakes = 0;
        while (read(p.fd, &wakes, sizeof wakes) < 0 && errno == EINTR) {
        }
        std::size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(listMutex);
            count = announcedCount;
            std::copy(announced, announced + count, appeared);
            announcedCount = 0;
        }
        timeoutMs = followWork(appeared, count, everything.exchange(false));
    }
}

} // namespace

bool Start(Work work) {
    std::lock_guard<std::mutex> lock(startMutex);
    if (wakeFd.load(std::memory_order_relaxed) >= 0)
        return true;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "MIDI services: cannot start the thread that keeps connections: %s\n",
                     std::strerror(errno));
        return false;
    }
    followWork = work;
    // Published first: a wake before the thread polls is kept in the eventfd's count.
    wakeFd.store(fd, std::memory_order_release);
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const int err = pthread_create(&thread, &attributes, Loop,
                                   reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    pthread_attr_destroy(&attributes);
    if (err != 0) {
        wakeFd.store(-1, std::memory_order_release);
        close(fd);
        std::fprintf(stderr, "MIDI services: cannot start the thread that keeps connections: %s\n",
                     std::strerror(err));
        return false;
    }
    return true;
}

void Announce(Token appeared) {
    const NotCancelled whole;
    std::unique_lock<std::mutex> lock(listMutex, std::try_to_lock);
    if (lock.owns_lock() && announcedCount < max_announced)
        announced[announcedCount++] = appeared;
    else
        everything.store(true);
    if (lock.owns_lock())
        lock.unlock();
    Wake();
}

void Wake() {
    const NotCancelled whole;
    const int fd = wakeFd.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    const std::uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace midi_follow
