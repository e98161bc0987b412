// One child at a time, reaped only here, so a PID that is signalled is always still ours.
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>

using namespace std::chrono;

namespace {

// The stop signals, and those a program may use for something else (tarvelrx and tarveltx
// report their drops on SIGUSR1): tarvel-run itself must not end on any of them.
constexpr int forwardable[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

bool StopSignal(int number) {
    return number == SIGINT || number == SIGTERM || number == SIGHUP || number == SIGQUIT;
}

// What the program must start with: tarvel-run's own state at its start.
sigset_t entryMask;
struct sigaction entryPipe, entryChild, entryForwardable[std::size(forwardable)];
sigset_t watched;

// After the program ended, a descendant could keep its pipes open; it is not waited for long.
constexpr auto output_grace = seconds(2);

void CloseDescriptor(int* descriptor) {
    if (*descriptor >= 0)
        close(*descriptor);
    *descriptor = -1;
}

void Reap(Program& program) {
    int status = 0;
    if (program.pid > 0 && !program.ended && waitpid(program.pid, &status, WNOHANG) == program.pid) {
        program.ended = true;
        program.status = status;
        program.endedAt = steady_clock::now();
    }
}

// Reads what one pipe has; false at its end.
bool Drain(int descriptor, std::string* sink) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(descriptor, buffer, sizeof buffer);
        if (n > 0) {
            if (sink)
                sink->append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

void ReadSignals(Program& program, int signals, int* forwarded) {
    signalfd_siginfo info;
    while (read(signals, &info, sizeof info) == sizeof info) {
        const int number = static_cast<int>(info.ssi_signo);
        if (number == SIGCHLD) {
            Reap(program);
            continue;
        }
        if (StopSignal(number))
            *forwarded = number;
        if (program.pid > 0 && !program.ended)
            kill(program.pid, number);
    }
}

} // namespace

int WatchSignals() {
    sigprocmask(SIG_SETMASK, nullptr, &entryMask);
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    // Forwarded even when ignored at the start (a shell ignores SIGINT in its background jobs):
    // the program decides, as it would when started directly; it inherits the ignoring.
    struct sigaction ignore {}, standard {};
    ignore.sa_handler = SIG_IGN;
    standard.sa_handler = SIG_DFL;
    for (std::size_t i = 0; i < std::size(forwardable); ++i) {
        sigaddset(&watched, forwardable[i]);
        sigaction(forwardable[i], &standard, &entryForwardable[i]);
    }
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    // A reader of our output that goes away must not end tarvel-run before the program; and
    // an ignored SIGCHLD would reap the program before we can.
    sigaction(SIGPIPE, &ignore, &entryPipe);
    sigaction(SIGCHLD, &standard, &entryChild);
    return signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
}

int StartProgram(const std::vector<std::string>& argv, Program* program) {
    int in[2], out[2], err[2], exec[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return errno;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(exec, O_CLOEXEC) != 0)
        return errno;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        sigaction(SIGPIPE, &entryPipe, nullptr);
        sigaction(SIGCHLD, &entryChild, nullptr);
        for (std::size_t i = 0; i < std::size(forwardable); ++i)
            sigaction(forwardable[i], &entryForwardable[i], nullptr);
        sigprocmask(SIG_SETMASK, &entryMask, nullptr);
        execvp(args[0], args.data());
        const int failure = errno;
        [[maybe_unused]] const ssize_t told = write(exec[1], &failure, sizeof failure);
        _exit(127);
    }
    const int forkError = errno;
    for (int descriptor : {in[0], out[1], err[1], exec[1]})
        close(descriptor);
    // The exec pipe closes when exec succeeds; the errno arrives when it failed.
    int failure = pid < 0 ? forkError : 0;
    if (pid > 0) {
        ssize_t n;
        while ((n = read(exec[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
        }
        if (n <= 0)
            failure = 0;
        else
            waitpid(pid, nullptr, 0);
    }
    close(exec[0]);
    if (failure != 0) {
        for (int descriptor : {in[1], out[0], err[0]})
            close(descriptor);
        return failure;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    *program = Program{};
    program->pid = pid;
    program->input = in[1];
    program->output = out[0];
    program->error = err[0];
    return 0;
}

void Pump(Program& program, int signals, milliseconds timeout, std::string* err, int* forwarded) {
    if (program.ended && steady_clock::now() - program.endedAt > output_grace) {
        CloseDescriptor(&program.output);
        CloseDescriptor(&program.error);
    }
    pollfd fds[3] = {{signals, POLLIN, 0}, {program.output, POLLIN, 0}, {program.error, POLLIN, 0}};
    if (poll(fds, 3, static_cast<int>(timeout.count())) <= 0)
        return;
    if (fds[0].revents)
        ReadSignals(program, signals, forwarded);
    if (fds[1].revents) {
        std::string out;
        if (!Drain(program.output, &out))
            CloseDescriptor(&program.output);
        WriteOut(1, out);
    }
    if (fds[2].revents && !Drain(program.error, err))
        CloseDescriptor(&program.error);
}

bool Finished(const Program& program) {
    return program.ended && program.output < 0 && program.error < 0;
}

void EndProgram(Program& program, int signals, int* forwarded) {
    CloseDescriptor(&program.input);
    const auto killAt = steady_clock::now() + seconds(5);
    bool killed = false;
    while (!Finished(program)) {
        if (!killed && !program.ended && steady_clock::now() > killAt) {
            kill(program.pid, SIGKILL);
            killed = true;
        }
        std::string dropped;
        Pump(program, signals, milliseconds(100), &dropped, forwarded);
    }
}

void WriteOut(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(descriptor, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ExitLike(int status) {
    if (WIFEXITED(status))
        std::exit(WEXITSTATUS(status));
    DieOf(WTERMSIG(status));
}

void DieOf(int number) {
    // The same signal ends tarvel-run, so that a shell or systemd sees what the program got;
    // no core file of tarvel-run's own.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    std::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    raise(number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::_Exit(128 + number);
}
