// Windows on a tally, what they saw in words, and the tallies of programs started by a
// test with the counting library preloaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "allocation_count.h"

using namespace allocation_tally;

// The per-entry counts are read before the total, and detailFrom is set to that total last. The
// next allocation Count numbers is then w.from and lands in details[0]. For example, with a total
// of 120 at opening, allocations 120 to 135 fill details[0] to details[15], and 136 onward are
// only counted. to starts equal to from, so a window that is never closed describes as empty.
AllocationWindow OpenAllocationWindow(Tally& tally) {
    AllocationWindow w;
    for (int e = 0; e < entry_count; ++e)
        w.byEntryFrom[e] = tally.byEntry[e].load(std::memory_order_relaxed);
    w.from = tally.total.load(std::memory_order_relaxed);
    w.to = w.from;
    tally.detailFrom.store(w.from, std::memory_order_relaxed);
    return w;
}

// The total is read first. Only then is detailFrom raised to UINT64_MAX, which no allocation
// number reaches, so Count stops writing details. The slots kept stay readable for
// DescribeAllocations after the window closes.
void CloseAllocationWindow(Tally& tally, AllocationWindow& w) {
    w.to = tally.total.load(std::memory_order_relaxed);
    tally.detailFrom.store(UINT64_MAX, std::memory_order_relaxed);
    for (int e = 0; e < entry_count; ++e)
        w.byEntryTo[e] = tally.byEntry[e].load(std::memory_order_relaxed);
}

namespace {

// One line of a process's memory map: the address range, the file offset at its start, and the
// backing path, which is empty for anonymous memory.
struct Mapping {
    std::uint64_t start, end, offset;
    std::string path;
};

// If the process has gone, the file does not open and the list is empty, so Place prints bare
// addresses. Lines without a dash in their first field are skipped.
std::vector<Mapping> ReadMaps(pid_t pid) {
    std::vector<Mapping> maps;
    std::ifstream file("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, path;
        fields >> range >> permissions >> offset >> device >> inode >> path;
        const std::size_t dash = range.find('-');
        if (dash == std::string::npos)
            continue;
        // The fields are hexadecimal without a 0x prefix, as in "7f00a000-7f00c000", so stoull
        // parses them in base 16.
        maps.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                        std::stoull(range.substr(dash + 1), nullptr, 16),
                        std::stoull(offset, nullptr, 16), path});
    }
    return maps;
}

// "file+0xOFFSET" (an offset addr2line -e file takes), or the bare address.
std::string Place(std::uint64_t address, const std::vector<Mapping>& maps) {
    // The first mapping with a path that contains the address wins. The address is turned into an
    // offset in that file by adding the mapping's file offset. For example, 0x7f00a123 in a
    // mapping at 0x7f00a000 with offset 0x2000 gives "+0x2123".
    char text[64];
    for (const Mapping& m : maps)
        if (address >= m.start && address < m.end && !m.path.empty()) {
            std::snprintf(text, sizeof text, "+0x%llx",
                          static_cast<unsigned long long>(address - m.start + m.offset));
            return m.path + text;
        }
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

} // namespace

// The summary line comes from the difference of the two per-entry snapshots, and entries with no
// calls are left out. At most details_kept detail slots were written for the window, so only
// min(count, 16) of them are read.
std::string DescribeAllocations(const Tally& tally, const AllocationWindow& w, pid_t pid) {
    if (w.to == w.from)
        return "";
    std::string text = std::to_string(w.to - w.from) + " allocations:";
    for (int e = 0; e < entry_count; ++e)
        if (const std::uint64_t n = w.byEntryTo[e] - w.byEntryFrom[e])
            text += " " + std::to_string(n) + " " + entry_names[e] + ";";
    text += "\nthe first ones:\n";
    // Alike ones (same entry point, size, thread and caller) on one line, with their number.
    std::vector<std::pair<std::string, int>> lines;
    // The maps are read once for every detail, from the counting process, so that process must
    // still be running.
    const std::vector<Mapping> maps = ReadMaps(pid);
    const std::uint64_t kept = std::min<std::uint64_t>(w.to - w.from, details_kept);
    for (std::uint64_t i = 0; i < kept; ++i) {
        const Detail& d = tally.details[i];
        const std::uint64_t words[2] = {d.name[0].load(std::memory_order_relaxed),
                                        d.name[1].load(std::memory_order_relaxed)};
        // The buffer has 17 bytes, zeroed, so a 16-byte thread name with no zero of its own still
        // ends.
        char name[17] = {};
        std::memcpy(name, words, 16);
        const std::uint64_t entry = d.entry.load(std::memory_order_relaxed);
        const std::uint64_t caller = d.caller.load(std::memory_order_relaxed);
        const std::uint64_t thread = d.thread.load(std::memory_order_relaxed);
        // An entry value outside the enum, read from memory another process writes, prints "?"
        // instead of indexing past entry_names.
        std::string line = entry < entry_count ? entry_names[entry] : "?";
        line += " of " + std::to_string(d.bytes.load(std::memory_order_relaxed)) +
                " bytes on thread " + std::to_string(thread) + " \"" + name + "\"" +
                (thread == static_cast<std::uint64_t>(pid) ? " (the main thread)" : "");
        // The caller is 0 when the sanitizer hook counted the allocation, and then no place is
        // printed.
        if (caller != 0)
            line += ", called from " + Place(caller, maps);
        // Lines are grouped by exact text, in order of first appearance. A linear search is enough
        // for at most 16 lines.
        const auto same = std::find_if(lines.begin(), lines.end(),
                                       [&line](const auto& l) { return l.first == line; });
        if (same != lines.end())
            ++same->second;
        else
            lines.emplace_back(line, 1);
    }
    for (const auto& [line, times] : lines)
        text += "  " + line + (times > 1 ? " (" + std::to_string(times) + " times)" : "") + "\n";
    return text;
}

// ---- Programs ----

namespace {

// Where the loader found this library, and under AddressSanitizer its runtime, which must
// come first of all libraries.
std::string PreloadList() {
    // dladdr on a function of this library gives the path the loader opened it from. If no path is
    // found, the list is empty.
    Dl_info self{};
    dladdr(reinterpret_cast<void*>(&DescribeAllocations), &self);
    std::string list = self.dli_fname ? self.dli_fname : "";
#if defined(TARVEL_COUNT_THROUGH_SANITIZER)
    Dl_info runtime{};
    // LD_PRELOAD entries are separated by ':' and loaded in order, so prefixing the sanitizer
    // runtime's path puts it first.
    if (void* init = dlsym(RTLD_DEFAULT, "__asan_init"); init && dladdr(init, &runtime) &&
                                                        runtime.dli_fname)
        list = std::string(runtime.dli_fname) + ":" + list;
#endif
    return list;
}

} // namespace

// A fresh memfd extended by ftruncate reads as zeros, so pid, total and every per-entry count
// start at 0. On any failure error_ is set and fd_ and tally_ stay unset, so ready() is false and
// the other members return 0 or "".
ProgramAllocations::ProgramAllocations() {
    // Memory without a name in any file system, so that nothing is left behind however the
    // test ends; the program opens it through this process's descriptor in /proc.
    const int fd = memfd_create("tarvel-allocations", MFD_CLOEXEC);
    if (fd < 0) {
        error_ = std::string("no memory for the tally: ") + std::strerror(errno);
        return;
    }
    // Starting from MAP_FAILED sends a failing ftruncate down the same error path, with errno set
    // by ftruncate.
    void* mapped = MAP_FAILED;
    if (ftruncate(fd, sizeof(Tally)) == 0)
        mapped = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        error_ = std::string("the tally cannot be mapped: ") + std::strerror(errno);
        close(fd);
        return;
    }
    fd_ = fd;
    tally_ = static_cast<Tally*>(mapped);
    tally_->detailFrom.store(UINT64_MAX); // nothing in detail until a window opens
}

// Only this process's mapping and descriptor go. A program that mapped the same memory keeps its
// own mapping.
ProgramAllocations::~ProgramAllocations() {
    if (tally_)
        munmap(tally_, sizeof(Tally));
    if (fd_ >= 0)
        close(fd_);
}

// MFD_CLOEXEC keeps the descriptor out of the child, so the child opens the memory through this
// process's /proc entry. For example, pid 4242 and fd 7 give
// TARVEL_ALLOCATION_TALLY=/proc/4242/fd/7. The result is env, the two assignments, and then argv.
std::vector<std::string> ProgramAllocations::Preloaded(const std::vector<std::string>& argv) const {
    const std::string tally =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
    std::vector<std::string> preloaded{"env", "LD_PRELOAD=" + PreloadList(),
                                       std::string(file_variable) + "=" + tally};
    preloaded.insert(preloaded.end(), argv.begin(), argv.end());
    return preloaded;
}

// pid is written only after the program's constructor has mapped the tally; until then it is 0
// from the fresh memory.
bool ProgramAllocations::counting() const {
    return tally_ && tally_->pid.load() != 0;
}

// Allocations the program made before its constructor mapped this tally went to its own record and
// are not included here.
long ProgramAllocations::total() const {
    return tally_ ? static_cast<long>(tally_->total.load()) : 0;
}

void ProgramAllocations::OpenWindow() {
    if (tally_)
        window_ = OpenAllocationWindow(*tally_);
}

// Without a tally this returns 0, the same as a window with no allocations, so callers check
// ready() to tell the two apart.
long ProgramAllocations::CloseWindow() {
    if (!tally_)
        return 0;
    CloseAllocationWindow(*tally_, window_);
    return static_cast<long>(window_.to - window_.from);
}

std::string ProgramAllocations::Describe() const {
    // The pid the program stored is used, so the maps read are the program's own.
    return tally_ ? DescribeAllocations(*tally_, window_, static_cast<pid_t>(tally_->pid.load()))
                  : "";
}
