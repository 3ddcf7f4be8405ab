// StressRegisterer: the process-wide list of named fault-injection points.
//
// Every module of the server program and of the wire-protocol client library
// registers its points ("crash.", "errors.", "delay.", "stress.", "other.")
// from static initialisers, before main runs. The server's start-up hands all
// of them to the platform's stress-option registry once (AddOptionsToKernix),
// after which the points are found by name there, listed by the server
// manager and consulted with Kernix::GetRandomStressOptionHit at each site.
//
// Typical use in a module:
//
//   static Kernix::Ref<Kernix::StressOption> sCrashBeforeX(
//       GetStressRegisterer()->NewOption("crash.beforeX", 0, 1000000, 0, 0,
//                                        "Crash before doing X"));
//   ...
//   if (Kernix::GetRandomStressOptionHit(sCrashBeforeX)) { ... }
//
// Threads: NewOption and AddOptionsToKernix are meant for the loading thread
// and the start-up thread, but they take an internal lock, so a late
// registration from another thread is still safe. SetStressOption may run on
// any thread.
#pragma once

#include <string>

#include "platform/kernix/Object.h"

class TavError;

namespace Kernix {
class StressOption;
}

class StressRegisterer {
public:
   StressRegisterer();
   ~StressRegisterer();
   StressRegisterer(const StressRegisterer&) = delete;
   StressRegisterer& operator=(const StressRegisterer&) = delete;

   // Creates a point with level == default level == initialLevel and keeps a
   // reference to it until the next hand-over. The returned point is alive at
   // least as long as the registerer's list or the platform registry holds it;
   // the caller takes its own reference for the life of the process.
   // REQUIRES: minimum <= initialLevel <= maximum.
   Kernix::StressOption* NewOption(const std::string& name, int minimum, int maximum, int initialLevel, int extraNumber,
                                   const std::string& description);

   // Hands every listed point, in registration order, to the platform registry
   // and empties the list. Points registered afterwards wait for the next call.
   void AddOptionsToKernix();

   // Number of points waiting for the next hand-over.
   size_t PendingCount() const;

private:
   struct Impl;
   Impl* _impl;
};

// The process-wide registerer, created on first call (safe to race); never
// destroyed, so static destructors of modules may still reach it.
StressRegisterer* GetStressRegisterer();

// Sets the level of a point already in the platform registry from its decimal
// text. On success stores the former level in previousLevel; an empty value
// changes nothing and only reports the current level (accepted when 0 lies in
// the point's bounds). On failure (unknown name, not a whole decimal number,
// outside the point's bounds) returns the error and leaves level and
// previousLevel untouched.
TavError SetStressOption(const std::string& name, const std::string& value, int& previousLevel);

// The exit code of a process ended by a fired "crash." point.
constexpr int kStressCrashExitCode = 99;

// When point fires, writes "STRESS: Crashing at <name>" to the Main channel at
// panic level and ends the process at once, as a power cut would: no
// destructor, exit handler or flush of user-space buffers runs, so whatever
// was not yet handed to the kernel is lost. Returns when point is null or
// does not fire. Safe on any thread.
void CrashIfHit(const Kernix::Ref<Kernix::StressOption>& point);
