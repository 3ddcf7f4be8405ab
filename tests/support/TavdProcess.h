// TavdProcess: tavd-bin started as a child process for an end-to-end test.
//
// The child runs with TAVD_HOST_ROOT set to the given host layout, its
// standard output and error in files of the layout's /var/log/korvan (the
// log channels write to standard error until a log file is configured), and
// its own process group, so that the destructor can end it and anything it
// started. Waiting is by polling with a deadline: a test either sees what it
// waits for or fails at the deadline, whatever the machine's speed.
//
// One TavdProcess is used by one test thread. Not copyable: it owns the child.
#pragma once

#include "tests/support/TempHostLayout.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TavTest {

// Path of the tavd-bin under test: the build's, or $TAVD_TEST_BIN when set
// (a copy kept for a long run, say, while the build changes).
const char* TavdBinary();

// A loopback TCP port that was free a moment ago, and that no other caller
// of this function on the machine is given for the next minute, so that it
// stays free until a server binds it.
int FreeLocalPort();

// How a child ended.
struct ExitStatus {
   bool exited = false; // ended by exit (code valid) rather than a signal
   int code = -1;
   int signal = 0;
};

class TavdProcess {
public:
   // Starts tavd-bin with args (argv[0] is added). extraEnv entries are
   // "NAME=value". Throws std::runtime_error when the child cannot start.
   // A server given a plain data-path port but no TLS port gets a free TLS
   // port too, so servers of tests running side by side never share the
   // default one.
   // With runAsUid the child runs as that uid and gid, with no
   // supplementary groups (a server the kernel holds to its task limit, as
   // root never is).
   TavdProcess(const TempHostLayout& layout, std::vector<std::string> args, std::vector<std::string> extraEnv = {},
               std::optional<uid_t> runAsUid = std::nullopt);
   // Ends a child still running (SIGKILL to its process group) and reaps it.
   ~TavdProcess();
   TavdProcess(const TavdProcess&) = delete;
   TavdProcess& operator=(const TavdProcess&) = delete;

   pid_t Pid() const { return _pid; }
   void Signal(int signo) const;

   // Waits for the child to end; nullopt at the deadline (the child runs on).
   std::optional<ExitStatus> Wait(std::chrono::milliseconds deadline = std::chrono::seconds(30));

   // Waits until standard error (the log) holds text; false at the deadline
   // or when the child ended without writing it.
   bool WaitForLog(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(30));

   // The child's resident memory in bytes (VmRSS), and the most it has held
   // (VmHWM); 0 once it has ended.
   uint64_t ResidentBytes() const { return StatusBytes("VmRSS:"); }
   uint64_t PeakResidentBytes() const { return StatusBytes("VmHWM:"); }
   // The processor time the child has used so far, user and system, in
   // seconds; 0 once it has ended.
   double CpuSeconds() const;

   std::string Stdout() const { return ReadFile(_stdoutPath); }
   std::string Stderr() const { return ReadFile(_stderrPath); }

private:
   // A "<field> <n> kB" line of the child's /proc status, in bytes.
   uint64_t StatusBytes(const char* field) const;
   bool Reap(int flags);

   pid_t _pid = -1;
   std::optional<ExitStatus> _status;
   std::string _stdoutPath;
   std::string _stderrPath;
};

// Ends the server with SIGTERM and expects it to exit with 0 within Wait's
// deadline; a test failure showing the server's log otherwise.
void ExpectCleanStop(TavdProcess& tavd);

// Runs tavd-bin to its end (killing it at the deadline) and returns how it
// ended with its output.
struct TavdRun {
   ExitStatus status;
   std::string out;
   std::string err;
};
TavdRun RunTavd(const TempHostLayout& layout, std::vector<std::string> args,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

} // namespace TavTest
