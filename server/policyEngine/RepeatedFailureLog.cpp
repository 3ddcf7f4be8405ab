/*
 * Sorts each failure of a run into full, summary or quiet, by its text and the time since the last
 * written line.
 */
#include "server/policyEngine/RepeatedFailureLog.h"

#include <algorithm>

namespace Tav::PolicyEngine {

RepeatedFailureLog::Verdict RepeatedFailureLog::Failed(const std::string& text, Clock::time_point now,
                                                       Clock::time_point began)
{
   if (_failures++ == 0) {
      _began = began;
      _known.clear();
   } else {
      _began = std::min(_began, began);
   }
   if (std::find(_known.begin(), _known.end(), text) == _known.end()) {
      // Oldest text goes first: with A, B, C and D known, E pushes out A, and a later A is written
      // in full again.
      if (_known.size() == kKnownTexts)
         _known.erase(_known.begin());
      _known.push_back(text);
      _lastWritten = now;
      return Verdict::Full;
   }
   if (now - _lastWritten >= _period) {
      _lastWritten = now;
      return Verdict::Summary;
   }
   return Verdict::Quiet;
}

uint64_t RepeatedFailureLog::Succeeded()
{
   const uint64_t failed = _failures;
   _failures = 0;
   _known.clear();
   return failed;
}

} // namespace Tav::PolicyEngine
