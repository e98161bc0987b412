// tarvel-run: starts tarvelrx or tarveltx, answers its port menu with the entry the user named
// (the program's own virtual endpoint, or a port by its name), and then stays out of the way.
// When no entry matches it ends the program and starts it again a little later, until the
// port is there: it never answers with a number that it did not read from the menu.
#include <getopt.h>
#include <libgen.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "menu_choice.h"
#include "program.h"

using namespace std::chrono;

namespace {

// Exit statuses of tarvel-run's own (sysexits.h), apart from the program's.
constexpr int usage_error = 64;      // a wrong command line
constexpr int port_never_came = 69;  // --tries ran out
constexpr int menu_not_read = 70;    // the program printed a prompt but no menu of ours
constexpr int system_refused = 71;   // no descriptor for the signals
constexpr int port_ambiguous = 78;   // --port names several ports
constexpr int cannot_execute = 126;  // as a shell says
constexpr int program_missing = 127; // as a shell says

constexpr char help[] =
    "Usage: tarvel-run (--virtual | --port NAME) [--wait SECONDS] [--tries N]\n"
    "                  PROGRAM [ARGUMENT...]\n"
    "Starts PROGRAM (tarvelrx or tarveltx) with its arguments and answers its port menu:\n"
    "  --virtual        the program's own virtual endpoint (its last entry)\n"
    "  --port NAME      the port whose name holds NAME (case ignored); when none is\n"
    "                   listed yet, the program is started again until it is\n"
    "  --wait SECONDS   seconds between two starts while waiting for the port\n"
    "                   (default 5)\n"
    "  --tries N        give up after N starts without the port (default 0: never)\n"
    "Afterwards the program's output is passed on as it is, SIGINT, SIGTERM, SIGHUP,\n"
    "SIGQUIT, SIGUSR1 and SIGUSR2 are passed to it, and its exit status is\n"
    "tarvel-run's. See tarvel-run(1).\n";

struct Options {
    Wanted wanted;
    int waitSeconds = 5;
    int tries = 0;
    std::vector<std::string> program;
};

void Say(const std::string& line) {
    WriteOut(2, "tarvel-run: " + line + "\n");
}

[[noreturn]] void UsageError(const std::string& what) {
    Say(what);
    WriteOut(2, "Try 'tarvel-run --help'.\n");
    std::exit(usage_error);
}

int Number(const char* option, const char* text, int lowest, int highest) {
    const std::string_view word(text);
    int value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || error != std::errc() || end != word.data() + word.size() ||
        value < lowest || value > highest)
        UsageError(std::string("--") + option + " takes a whole number from " +
                   std::to_string(lowest) + " to " + std::to_string(highest) + ", not \"" +
                   text + "\"");
    return value;
}

Options ParseCommandLine(int argc, char* argv[]) {
    enum { virtualOption = 1, portOption, waitOption, triesOption, helpOption, versionOption };
    static const option longOptions[] = {
        {"virtual", no_argument, nullptr, virtualOption},
        {"port", required_argument, nullptr, portOption},
        {"wait", required_argument, nullptr, waitOption},
        {"tries", required_argument, nullptr, triesOption},
        {"help", no_argument, nullptr, helpOption},
        {"version", no_argument, nullptr, versionOption},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    bool portGiven = false;
    opterr = 0;
    // "+": the first word that is not one of ours is the program, and the rest is its own.
    for (int option; (option = getopt_long(argc, argv, "+", longOptions, nullptr)) != -1;) {
        switch (option) {
        case virtualOption:
            options.wanted.virtualEndpoint = true;
            break;
        case portOption:
            if (*optarg == '\0')
                UsageError("--port needs a name, or a part of one");
            options.wanted.port = optarg;
            portGiven = true;
            break;
        case waitOption:
            options.waitSeconds = Number("wait", optarg, 1, 3600);
            break;
        case triesOption:
            options.tries = Number("tries", optarg, 0, 1000000);
            break;
        case helpOption:
            WriteOut(1, help);
            std::exit(0);
        case versionOption:
            WriteOut(1, "tarvel-run (Tarvel) " TARVEL_VERSION "\n");
            std::exit(0);
        default:
            UsageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (options.wanted.virtualEndpoint == portGiven)
        UsageError("give either --virtual or --port NAME");
    if (optind >= argc)
        UsageError("no program to start (tarvelrx or tarveltx)");
    options.program.assign(argv + optind, argv + argc);
    return options;
}

std::string ProgramName(const Options& options) {
    std::string path = options.program.front();
    return basename(path.data());
}

std::string EntryList(const std::vector<MenuEntry>& entries) {
    std::string list;
    for (const MenuEntry& entry : entries) {
        if (!list.empty())
            list += ", ";
        list.append("[").append(std::to_string(entry.number)).append("] ").append(entry.name);
    }
    return list;
}

// Passes everything on until the program has ended, then ends as it did.
[[noreturn]] void Relay(Program& program, int signals) {
    int forwarded = 0;
    while (!Finished(program)) {
        std::string err;
        Pump(program, signals, seconds(1), &err, &forwarded);
        WriteOut(2, err);
    }
    ExitLike(program.status);
}

// Waits between two starts; a stop signal ends tarvel-run as it would have ended the program.
void WaitBeforeNextStart(int signals, int seconds) {
    Program none;
    const auto until = steady_clock::now() + std::chrono::seconds(seconds);
    for (auto now = steady_clock::now(); now < until; now = steady_clock::now()) {
        int received = 0;
        std::string nothing;
        Pump(none, signals, duration_cast<milliseconds>(until - now) + milliseconds(1), &nothing,
             &received);
        if (received != 0)
            DieOf(received);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    const Options options = ParseCommandLine(argc, argv);
    const std::string name = ProgramName(options);
    const int signals = WatchSignals();
    if (signals < 0) {
        Say(std::string("cannot watch signals: ") + std::strerror(errno));
        return system_refused;
    }
    std::string menuShown; // the last menu shown for a start that found no match

    for (int start = 1;; ++start) {
        Program program;
        if (const int failure = StartProgram(options.program, &program); failure != 0) {
            Say("cannot run " + options.program.front() + ": " + std::strerror(failure));
            return failure == ENOENT ? program_missing : cannot_execute;
        }

        // Standard error is held back until the prompt, to be shown with the answer.
        std::string err;
        int forwarded = 0;
        Menu menu;
        while ((menu = ReadMenu(err)).state == MenuState::incomplete) {
            if (Finished(program) || forwarded != 0) {
                WriteOut(2, err);
                Relay(program, signals);
            }
            Pump(program, signals, seconds(1), &err, &forwarded);
        }

        const Choice choice = ChooseEntry(menu, options.wanted);
        if (choice.state == ChoiceState::chosen) {
            // Shown as a console shows a typed answer: after the prompt, with its line feed.
            const std::string answer = std::to_string(choice.number) + "\n";
            WriteOut(2, std::string_view(err).substr(0, menu.end));
            WriteOut(2, answer);
            WriteOut(2, std::string_view(err).substr(menu.end));
            WriteOut(program.input, answer);
            close(program.input);
            program.input = -1;
            Relay(program, signals);
        }

        if (err != menuShown) {
            WriteOut(2, err + "\n");
            menuShown = err;
        }
        EndProgram(program, signals, &forwarded);
        // Told to stop meanwhile: end as the program would have, by that signal.
        if (forwarded != 0 && WIFSIGNALED(program.status))
            ExitLike(program.status);
        if (forwarded != 0)
            DieOf(forwarded);
        if (menu.state == MenuState::unreadable) {
            Say("cannot read the menu of " + name + ": " + menu.why);
            return menu_not_read;
        }
        if (choice.state == ChoiceState::several) {
            Say(std::to_string(choice.matches.size()) + " ports match \"" + options.wanted.port +
                "\": " + EntryList(choice.matches) + "; give more of the name");
            return port_ambiguous;
        }
        if (options.tries != 0 && start >= options.tries) {
            Say("no port matching \"" + options.wanted.port + "\" after " + std::to_string(start) +
                (start == 1 ? " start" : " starts") + "; giving up");
            return port_never_came;
        }
        Say("no port matching \"" + options.wanted.port + "\" yet (start " +
            std::to_string(start) + "); starting " + name + " again in " +
            std::to_string(options.waitSeconds) + " s");
        WaitBeforeNextStart(signals, options.waitSeconds);
    }
}
