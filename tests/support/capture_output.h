// What the process writes to its standard output and standard error while a piece of code runs,
// for checking messages byte for byte.
#pragma once

#include <functional>
#include <string>

struct CapturedOutput {
    std::string out;
    std::string err;
};

// Points descriptors 1 and 2 at memory files while work runs (on this thread or any other),
// then puts them back. stdio buffers are flushed on both sides.
CapturedOutput CaptureOutput(const std::function<void()> &work);
