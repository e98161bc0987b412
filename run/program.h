// The program that tarvel-run starts: its three standard streams on pipes, standard output
// passed on as it comes, standard error collected for the caller, the signals that should
// reach it forwarded, and its end reported as it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

struct Program {
    pid_t pid = -1;
    int input = -1;  // its standard input
    int output = -1; // its standard output
    int error = -1;  // its standard error
    bool ended = false;
    int status = 0; // waitpid's status, once ended
    std::chrono::steady_clock::time_point endedAt;
};

// Blocks SIGCHLD and the signals to forward (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
// SIGUSR2) and returns a descriptor that reads them. Called once, before the first program
// starts.
int WatchSignals();

// Starts argv[0] (searched in PATH) with argv; the program gets the signal mask and
// dispositions tarvel-run started with, and SIGTERM should tarvel-run die first. 0, or the
// errno of the failed fork or exec.
int StartProgram(const std::vector<std::string>& argv, Program* program);

// Waits at most timeout for output, the program's end or a signal, and handles what came:
// standard output goes to ours at once, standard error is appended to err, a signal to forward
// is sent to the running program, and a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) is kept
// in *forwarded. With no program (pid -1) it only watches the signals.
void Pump(Program& program, int signals, std::chrono::milliseconds timeout, std::string* err,
          int* forwarded);

// The program has ended and its output has been read to the end.
bool Finished(const Program& program);

// Ends a program that waits at its menu: closes its input (it ends with "No selection made"),
// or kills it when it has not ended after a few seconds. Its output is dropped.
void EndProgram(Program& program, int signals, int* forwarded);

// Writes all of text to a descriptor of tarvel-run; a reader that has gone is ignored.
void WriteOut(int descriptor, std::string_view text);

// Ends tarvel-run as the program ended (waitpid's status): with its exit status, or by the
// same signal.
[[noreturn]] void ExitLike(int status);

// Ends tarvel-run by this signal, as the program would have ended.
[[noreturn]] void DieOf(int signal);
