// A thread that reads every frame reaching a packet socket until told to stop, as a receiver
// would, so that the kernel never has to drop a frame for want of a reader.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <thread>

struct TapDrain {
    std::atomic<bool> stop{false};
    std::thread thread;

    void Start(int tap) {
        stop.store(false, std::memory_order_relaxed);
        thread = std::thread([this, tap] {
            std::uint8_t buffer[2048];
            while (!stop.load(std::memory_order_relaxed)) {
                pollfd p{tap, POLLIN, 0};
                if (poll(&p, 1, 10) > 0)
                    while (recv(tap, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                    }
            }
        });
    }
    void Finish() {
        stop.store(true, std::memory_order_relaxed);
        thread.join();
    }
};
