// IoTracker: slow-call tracking of the C library's file functions.
//
// A server that hangs in a file-system call on a datastore (an unreachable
// NFS server, a stuck storage path) is hard to diagnose. The program defines
// its own open, read, write, close, the stat calls and the rest (see
// IoTracker.cpp), which the dynamic linker resolves for the whole process,
// platform libraries included. Each forwards to the C library's function
// and, while tracking is on, records the call in flight; a periodic check
// logs every call running longer than its limit ("In thread %1, %2(\"%3\")
// took over %4 sec." on the IoTrackers channel), and ReportPosixStats counts
// the calls by name ("posixCalls").
//
// The program's own sigaction and signal add SIGUSR2 to the mask of every
// handler; a thread with SIGUSR2 blocked (a handler running) is never
// tracked, so no handler enters the tracker's lock or allocates.
//
// Threads: every function may be called from any thread. One lock guards all
// state and is held only for bookkeeping. In a child after fork nothing is
// tracked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>
#include <string>

namespace TavServer {
namespace IoTracker {

// Turns tracking on (and off in children after fork).
void Enable();
bool IsEnabled();

// Posts the call counts since start as a "posixCalls" event when tracking is
// on and a call was counted.
void ReportPosixStats();

// The calls counted so far, by tracked name.
std::map<std::string, int64_t> CallCounts();

// Runs the periodic check now and returns the lines it logged (tests).
std::vector<std::string> CheckNow();

// The limits and check interval; from the IoTrackers options unless a test
// sets them (zero durations restore the options). A check already scheduled
// is rescheduled with the new interval.
void SetLimitsForTest(std::chrono::nanoseconds metadata, std::chrono::nanoseconds data,
                      std::chrono::nanoseconds interval);

} // namespace IoTracker
} // namespace TavServer
