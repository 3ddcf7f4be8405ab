// ProcessSetup: what the process does to itself right after the command line
// is parsed and before any library is touched: the system log, daemonising,
// standard streams sent to a log file or to a system-logger child, the start
// notice, and the writing of the pid file.
//
// All messages go to the system log (identity "tavd") or standard error; the
// named log channels do not exist yet. Only the main thread calls these,
// before other threads are started.
#pragma once

#include "server/core/CommandLine.h"

#include <optional>
#include <string>

namespace TavServer {
namespace ProcessSetup {

// Opens the system log: identity "tavd", pid in every entry, console when the
// log cannot be reached, daemon facility.
void OpenSystemLog();

// Sends one line to the system log at error priority (the form Finish uses
// for an unknown word).
void SyslogError(const char* text);

// Daemonises when settings ask for it, redirects the standard streams and
// sends the start notice. Returns 22 when daemon() fails; every other failure
// is reported to the system log and start-up goes on. The pid file is written
// later, once the server holds its host folder (HostFolderLock.cpp): a second
// server that is refused must leave the first one's pid file as it is.
std::optional<int> Run(const CommandLineSettings& settings);

// Writes the pid file: created or truncated, write only, not following a
// symbolic link, mode 0600, "%u\n". On failure returns the system-log text
// "Failed to write to pid file (%s): %s: %s" naming the failing step.
std::optional<std::string> WritePidFile(const std::string& path);

// The command of the system-logger child for this process.
std::string LoggerCommand(int pid);

// At the end of the main thread's shutdown path: when a system-logger child
// was started, closes standard output and error, then the child's pipe, and
// waits for it ("Trouble terminating child process (%s).").
void CloseLoggerChild();

} // namespace ProcessSetup
} // namespace TavServer
