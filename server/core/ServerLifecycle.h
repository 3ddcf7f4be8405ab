// ServerLifecycle: the process-wide state of starting, running and stopping
// tavd, and the two stop paths.
//
// The start-up-complete and stop-in-progress flags are the only state the
// main thread and the signal thread share; both are atomics. StopTavServer
// runs on the signal thread and ends the process itself while the main thread
// may still sit in the run loop.
#pragma once

#include <chrono>

namespace TavServer {

// Set (sequentially consistent) as the last start-up step.
void SetStartupComplete();
bool StartupComplete();

// Set by the main thread once the start-up table has stopped running its
// steps (completed, failed, or interrupted by a stop); a stop waiting for
// start-up goes on at once.
void SetStartupEnded();

// Set once the named log channels may be used; read by the terminate handler.
void SetLoggingReady();
bool LoggingReady();

bool StopInProgress();

// The orderly stop: once per process (a second call writes
// "StopTavServer called recursively." to standard error and returns), waits
// up to ten 1-second periods for start-up to finish or leave its table (it
// starts no step once the stop is under way), runs the stop table and ends
// the process with 0.
void StopTavServer();

// As StopTavServer, for tests: waits in steps of `wait` and returns the exit
// code instead of ending the process; returns -1 for the recursive call.
// Resets nothing: a process gets one stop.
int StopTavServerForTest(std::chrono::milliseconds wait);

// The main thread's shutdown path after the run loop returned: runs the
// shutdown table and returns the exit code (0).
int MainShutdown();

} // namespace TavServer
