// One of the real programs kept running while a test talks to it: standard input to write,
// standard error and output collected as they come, signals, and a bounded wait for its end.
// The destructor kills it (by its PID) if it is still running.
//
//   RunningProgram rx(InNamespace(net.b(), {TARVELRX_PATH, "-i", "en0"}));
//   ASSERT_TRUE(rx.WaitForError("Select the number", 10s)) << rx.err();
//   rx.Write("1\n");
//   rx.Signal(SIGINT);
//   const ProgramResult end = rx.Wait(5s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.h"

class RunningProgram {
  public:
    explicit RunningProgram(const std::vector<std::string> &argv);
    ~RunningProgram();
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Writes text to its standard input.
    bool Write(std::string_view text);
    // True as soon as its standard error holds text (counting from the start of the run);
    // false when it has not appeared when the timeout passes or the program ends first.
    bool WaitForError(std::string_view text, std::chrono::milliseconds timeout);
    // Everything collected so far.
    const std::string &err();
    const std::string &out();

    bool Signal(int signalNumber);
    // Collects its output until it ends; kills it when it is still running at the timeout
    // (then the result's `exited` is false).
    ProgramResult Wait(std::chrono::milliseconds timeout);

  private:
    // Reads what is ready on the pipes, waiting at most timeout for something to come.
    void Collect(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool ended_ = false;
    ProgramResult result_;
};

// Open descriptors of a process, from /proc; -1 when it cannot be read.
int CountOpenDescriptors(pid_t pid);
