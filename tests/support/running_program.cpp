// A child process kept on pipes, with every wait bounded and the child always reaped.
#include "running_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

extern char **environ;

RunningProgram::RunningProgram(const std::vector<std::string> &argv) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0)
        return;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        for (int f : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]})
            close(f);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The child gets the default SIGINT action and an empty mask, whatever the test runner has.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    err_ = errPipe[0];
    // A program that has stopped reading gives EPIPE on write, not a dead test runner.
    signal(SIGPIPE, SIG_IGN);
    if (spawned == 0)
        pid_ = pid;
}

RunningProgram::~RunningProgram() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    for (int f : {in_, out_, err_})
        if (f >= 0)
            close(f);
}

bool RunningProgram::Write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RunningProgram::Collect(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string *sinks[2] = {&result_.out, &result_.err};
    if (out_ < 0 && err_ < 0)
        return;
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0)
        return;
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fds[i].fd);
            (i == 0 ? out_ : err_) = -1;
        }
    }
}

bool RunningProgram::WaitForError(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (result_.err.find(text) != std::string::npos)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (out_ < 0 && err_ < 0))
            return false;
        Collect(left);
    }
}

const std::string &RunningProgram::err() {
    Collect(std::chrono::milliseconds(0));
    return result_.err;
}

const std::string &RunningProgram::out() {
    Collect(std::chrono::milliseconds(0));
    return result_.out;
}

bool RunningProgram::Signal(int signalNumber) {
    return pid_ > 0 && !ended_ && kill(pid_, signalNumber) == 0;
}

ProgramResult RunningProgram::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || ended_)
        return result_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool killed = false;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            killed = true;
            break;
        }
        // Keep draining the pipes so the program never blocks on a full one.
        if (out_ < 0 && err_ < 0)
            usleep(5000);
        else
            Collect(std::min(left, std::chrono::milliseconds(20)));
    }
    ended_ = true;
    // What it wrote before it ended is still in the pipes; a child of its own that kept them
    // open must not hold the test up.
    const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while ((out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < drained)
        Collect(std::chrono::milliseconds(100));
    if (!killed && WIFEXITED(status)) {
        result_.exited = true;
        result_.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
    return result_;
}

int CountOpenDescriptors(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error)
        return -1;
    int count = 0;
    for (const auto &entry : entries) {
        (void)entry;
        ++count;
    }
    return count;
}
