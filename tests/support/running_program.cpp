// A child program on pipes that keeps running while the test talks to it; killed by PID at the
// latest when the test is done with it.
#include "running_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

using namespace std::chrono;

RunningProgram::RunningProgram(const std::vector<std::string>& argv) {
    int inPipe[2], outPipe[2], errPipe[2], execPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
        pipe2(execPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        // The child: only async-signal-safe calls until exec. It dies with the test process,
        // even one killed outright (a ctest time-out), so that no program outlives its test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The default actions for SIGINT and SIGPIPE and an empty signal mask, whatever the
        // test runner inherited (a shell ignores SIGINT in background jobs).
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(args[0], args.data());
        const int failure = errno;
        [[maybe_unused]] const ssize_t told = write(execPipe[1], &failure, sizeof failure);
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    close(execPipe[1]);
    input = inPipe[1];
    output = outPipe[0];
    error = errPipe[0];
    // The exec pipe closes on a successful exec; an errno arrives when it failed.
    int failure = 0;
    ssize_t n;
    while ((n = read(execPipe[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(execPipe[0]);
    if (pid < 0 || n > 0) {
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        pid = -1;
        close(input);
        close(output);
        close(error);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // A program that stops reading must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
}

RunningProgram::~RunningProgram() {
    if (pid > 0 && !Reap(false)) {
        kill(pid, SIGKILL);
        Reap(true);
    }
    for (int descriptor : {input, output, error})
        if (descriptor >= 0)
            close(descriptor);
}

bool RunningProgram::Write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(input, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RunningProgram::CloseInput() {
    if (input >= 0)
        close(input);
    input = -1;
}

long RunningProgram::Collect(milliseconds timeout) {
    if (output < 0 && error < 0)
        return -1;
    pollfd fds[2] = {{output, POLLIN, 0}, {error, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(timeout.count())) < 0)
        return 0;
    int* descriptors[2] = {&output, &error};
    std::string* sinks[2] = {&out, &err};
    long total = 0;
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
            total += n;
        } else if (n == 0 || errno != EINTR) {
            close(*descriptors[i]);
            *descriptors[i] = -1;
        }
    }
    return output < 0 && error < 0 ? -1 : total;
}

bool RunningProgram::WaitForError(std::string_view text, milliseconds timeout, std::size_t from) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        if (err.size() > from && err.find(text, from) != std::string::npos)
            return true;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0 || Collect(left) < 0)
            return err.size() > from && err.find(text, from) != std::string::npos;
    }
}

bool RunningProgram::Reap(bool block) {
    if (exited || termSignal != 0)
        return true;
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, block ? 0 : WNOHANG);
    if (reaped != pid)
        return false;
    if (WIFEXITED(status)) {
        exited = true;
        exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        termSignal = WTERMSIG(status);
    }
    return true;
}

bool RunningProgram::WaitForExit(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        if (Reap(false)) {
            // Only what is still in the pipes is left to read.
            while (Collect(milliseconds(0)) > 0)
                ;
            return true;
        }
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (Collect(std::min(left, milliseconds(20))) < 0)
            usleep(1000); // both streams closed, the program not yet reaped
    }
}

void RunningProgram::Signal(int signal) {
    if (pid > 0 && !exited && termSignal == 0)
        kill(pid, signal);
}
