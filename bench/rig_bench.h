// What the two benchmarks on the load rig (long_run, discovery_flood) share: their options,
// the rig's start as root, and the line that says which machine and JACK server they ran on.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "figures.h"
#include "load_rig.h"

// The number after `name`, or fallback when it is not given.
inline std::size_t NumberOption(int argc, char* argv[], const char* name, std::size_t fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return static_cast<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10));
    return fallback;
}

inline bool HasOption(int argc, char* argv[], const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

// The rig, with the machine and the server described on standard output; null, with the
// reason on standard error, when not run as root or the rig cannot be set up.
inline std::unique_ptr<LoadRig> StartRig(const char* bench, std::size_t maxMessages,
                                         bool synchronous) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "%s: run as root (it makes network namespaces)\n", bench);
        return nullptr;
    }
    auto rig = std::make_unique<LoadRig>(maxMessages, RigOptions{.synchronousJack = synchronous});
    if (!rig->ready()) {
        std::fprintf(stderr, "%s: %s\n", bench, rig->error().c_str());
        return nullptr;
    }
    std::printf("machine: %s; JACK dummy driver 48 kHz, 64 frames\n", MachineDescription().c_str());
    std::printf("JACK server: %s\n",
                synchronous ? "synchronous (-S -t 500)" : "asynchronous (default)");
    return rig;
}
