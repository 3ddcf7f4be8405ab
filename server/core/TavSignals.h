// TavSignals: signals and fatal errors of the tavd process.
//
// No real work runs in signal context. SIGTERM and SIGHUP are counted and
// one byte is written into a self-pipe; the thread "tavd-signal" reads the
// pipe and acts: SIGTERM stops the server once, SIGHUP tells the holders of
// the TLS identity to reload it. Crash signals write a fixed one-line report
// with raw writes to standard error and panic. An uncaught exception reaches
// the terminate handler, which names it in the system log and panics.
//
// Threads: InitFatalHandlers and StartHandlerThread are called once, by the
// main thread, in that order. The handlers may run on any thread.
#pragma once

#include <functional>
#include <string>

namespace TavServer {

// Creates the signal pipe and installs the signal table (SIGPIPE ignored;
// SIGQUIT, SIGILL, SIGFPE, SIGSEGV, SIGBUS fatal; SIGTERM, SIGHUP counted).
// Returns false after reporting to the system log; rows already installed
// stay installed.
bool TavSignals_InitFatalHandlers();

// Starts the thread "tavd-signal" and writes one byte into the pipe, so
// that signals counted before the thread existed are acted on. Returns false
// when that write fails.
// REQUIRES: TavSignals_InitFatalHandlers succeeded.
bool TavSignals_StartHandlerThread();

// What the signal thread does on SIGTERM; StopTavServer unless a test
// replaces it. REQUIRES: called before TavSignals_StartHandlerThread.
void TavSignals_SetStopAction(std::function<void()> stop);

// The C++ terminate handler; never returns.
[[noreturn]] void TavTerminateHandler();

// The one-line report the fatal handler writes for a signal, e.g.
// "tavd-bin: Fatal Signal 0xB (SIGSEGV); si_code: 0x1; si_addr: 0x10\n".
// Exposed for tests; the handler builds the same text without allocating.
std::string TavSignals_FatalReport(int signo, int code, const void* address);

} // namespace TavServer
