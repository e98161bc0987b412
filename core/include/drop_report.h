// What a program dropped, by cause, on one line of standard error whenever the process gets
// SIGUSR1 (kill -USR1 PID): a user who lost notes learns where, without restarting. A thread of
// its own waits for the signal; the data paths only count, lock-free, as they always do.
#pragma once

#include <cstdint>

// Holds SIGUSR1 back from the calling thread and every thread it starts from now on, so that
// only the report thread takes it. Call in main before any MIDI client exists.
void HoldDropReportSignal();

// Starts the report thread. captureDrops, when given, reads the frames the capture lost (it
// runs on the report thread). False, with a line saying why, when no thread could be started.
bool StartDropReports(std::uint64_t (*captureDrops)());
