// Figures of a running process read from /proc.
#include "proc_stats.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

std::string TaskPath(int pid, int tid) {
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
}

// The first field of a schedstat file: nanoseconds spent running.
std::int64_t RunNs(const std::filesystem::path& schedstat) {
    std::ifstream in(schedstat);
    std::int64_t ns = -1;
    return in >> ns ? ns : -1;
}

// The number after "name:" in a status file.
long StatusField(const std::string& path, const std::string& name) {
    std::ifstream status(path);
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

} // namespace

std::int64_t ProcessCpuNs(int pid) {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    if (error)
        return -1;
    std::int64_t total = 0;
    for (const auto& task : tasks) {
        // A thread that ended meanwhile no longer counts; its time is gone with it.
        const std::int64_t ns = RunNs(task.path() / "schedstat");
        if (ns > 0)
            total += ns;
    }
    return total;
}

std::int64_t ThreadCpuNs(int pid, int tid) {
    return RunNs(TaskPath(pid, tid) + "/schedstat");
}

long ThreadWakeups(int pid, int tid) {
    return StatusField(TaskPath(pid, tid) + "/status", "voluntary_ctxt_switches");
}

int CountOpenDescriptors(int pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error)
        return -1;
    return static_cast<int>(std::distance(entries, std::filesystem::directory_iterator{}));
}

long ResidentKiB(int pid) {
    return StatusField("/proc/" + std::to_string(pid) + "/status", "VmRSS");
}
