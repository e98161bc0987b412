// Redirects descriptors 1 and 2 to memory files around a call.
#include "capture_output.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace {

// The descriptor being redirected, a duplicate of what it pointed to before, and the memory file
// now behind it.
struct Redirect {
    int target;
    int saved;
    int file;
};

Redirect Start(int target) {
    const int file = memfd_create("captured", MFD_CLOEXEC);
    // The original is duplicated before dup2 replaces it, so Finish can put it back.
    const int saved = dup(target);
    if (file < 0 || saved < 0 || dup2(file, target) < 0)
        throw std::runtime_error("cannot redirect a standard stream");
    return {target, saved, file};
}

std::string Finish(const Redirect &r) {
    // The original is restored before reading, so later writes go there again. The read starts
    // from offset 0, because the writes left the file offset at the end.
    dup2(r.saved, r.target);
    close(r.saved);
    std::string text;
    char buffer[4096];
    ssize_t n;
    lseek(r.file, 0, SEEK_SET);
    while ((n = read(r.file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(r.file);
    return text;
}

} // namespace

CapturedOutput CaptureOutput(const std::function<void()> &work) {
    // Flushing before the redirect keeps earlier buffered output out of the capture. Flushing
    // after work puts buffered output into the files before they are read.
    std::fflush(stdout);
    std::fflush(stderr);
    const Redirect out = Start(STDOUT_FILENO);
    const Redirect err = Start(STDERR_FILENO);
    work();
    std::fflush(stdout);
    std::fflush(stderr);
    CapturedOutput captured;
    captured.err = Finish(err);
    captured.out = Finish(out);
    return captured;
}
