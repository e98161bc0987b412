// A program run to its end with a bounded wait: the test never hangs on a program that does
// not end.
#include "run_program.h"

#include <signal.h>

#include "running_program.h"

ProgramResult RunProgram(const std::vector<std::string>& argv, std::string_view input,
                         std::chrono::milliseconds timeout) {
    RunningProgram program(argv);
    // A program that does not read its input is fine.
    program.Write(input);
    program.CloseInput();
    ProgramResult result;
    if (!program.WaitForExit(timeout)) {
        program.Signal(SIGKILL);
        program.WaitForExit(std::chrono::seconds(5));
        result.signal = program.termSignal;
    } else {
        result.exited = program.exited;
        result.status = program.exitStatus;
        result.signal = program.termSignal;
    }
    result.out = std::move(program.out);
    result.err = std::move(program.err);
    return result;
}
