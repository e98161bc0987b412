// A real program kept running while a test talks to it: standard input to write to, standard
// output and error collected as they come, every wait with a deadline. The destructor kills
// the program by its PID if it still runs, so a failing test leaves nothing behind, and the
// program is killed when the thread that started it ends, however the test process ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

struct RunningProgram {
    // Starts argv[0] (searched in PATH) with argv; throws std::runtime_error when it cannot.
    explicit RunningProgram(const std::vector<std::string>& argv);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Writes to the program's standard input; false once it no longer reads it.
    bool Write(std::string_view text);
    void CloseInput();

    // Collects output until standard error holds text, counted from byte `from` on; false when
    // the deadline passes or the program's output ends first.
    bool WaitForError(std::string_view text, std::chrono::milliseconds timeout,
                      std::size_t from = 0);

    // Waits for the program to end, collecting the rest of its output. True when it ended
    // within the deadline; then exitStatus or termSignal says how.
    bool WaitForExit(std::chrono::milliseconds timeout);

    void Signal(int signal);

    pid_t pid = -1;
    std::string out; // standard output so far
    std::string err; // standard error so far
    bool exited = false;
    int exitStatus = -1; // when it exited normally
    int termSignal = 0;  // when a signal ended it

  private:
    // Reads what is ready, waiting at most timeout: the bytes read, or -1 when both streams
    // are closed.
    long Collect(std::chrono::milliseconds timeout);
    bool Reap(bool block);

    int input = -1;
    int output = -1;
    int error = -1;
};
