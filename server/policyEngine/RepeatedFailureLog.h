// RepeatedFailureLog: what a step that is tried again for as long as it
// fails writes to the log, so that a peer away for hours costs a few lines
// a group, not a few hundred a minute.
//
// A run of failures begins with the first failure after a success (or
// ever), and lasts from the start of its first failed try: a try that waits
// minutes for a peer that never answers counts from when it was begun. Its
// first failure is written in full, and so is a failure whose
// text the run has not seen yet; while known failures repeat, at most one
// summary a period says how many tries have failed; the first success after
// failures ends the run and gets one line. The owner writes the lines; this
// class only decides which.
//
// Not thread-safe: the owner calls it under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Tav::PolicyEngine {

class RepeatedFailureLog {
public:
   using Clock = std::chrono::steady_clock;
   enum class Verdict {
      Full,    // write the failure in full
      Summary, // write one line saying how many tries failed in how long
      Quiet,   // write nothing
   };

   explicit RepeatedFailureLog(Clock::duration period = std::chrono::minutes(1))
      : _period(period)
   {}

   // A try begun at `began` failed with `text` (the error's one-line
   // summary) at `now`.
   Verdict Failed(const std::string& text, Clock::time_point now, Clock::time_point began);
   Verdict Failed(const std::string& text, Clock::time_point now) { return Failed(text, now, now); }
   // True while a run lasts: a further try would most likely repeat a
   // failure already written, so its own lines may be left out.
   bool Repeating() const { return _failures != 0; }
   // Tries failed since the run began; 0 outside a run.
   uint64_t Failures() const { return _failures; }
   // How long the run has lasted at `now`; 0 outside a run.
   Clock::duration Lasted(Clock::time_point now) const { return _failures != 0 ? now - _began : Clock::duration(); }
   // A try succeeded: ends the run, and returns how many tries it had
   // failed (0: there was no run, nothing to write).
   uint64_t Succeeded();

private:
   // Texts remembered in a run: a peer answering two ways in turn still
   // counts as repeating.
   static constexpr size_t kKnownTexts = 4;

   const Clock::duration _period;
   uint64_t _failures = 0;
   Clock::time_point _began;
   Clock::time_point _lastWritten;
   std::vector<std::string> _known;
};

} // namespace Tav::PolicyEngine
