/*
 * Computes the waits between the tries of a repeated operation and keeps count of them. The
 * overload that takes a clock reading does the whole calculation; the other overload, and WaitNext
 * through it, just supply the current time, and Reset makes the next call begin a new sequence.
 */
#include "shared/Retry.h"

#include <cstdio>

#include "platform/kernix/Format.h"
#include "platform/kernix/Time.h"
#include "shared/TavUtil.h"

namespace {

std::string SecondsOrNoLimit(uint64_t us)
{
   if (us == 0) {
      return "<no limit>";
   }
   char text[64];
   std::snprintf(text, sizeof text, "%f secs", double(us) * 0.000001);
   return text;
}

} // namespace

Retry::Retry(const std::string& name, uint64_t startIntervalUs, uint64_t maxTotalTimeUs, uint64_t maxIntervalUs,
             uint32_t maxRetries, uint32_t backoffPercent, bool jitter)
   : _name(name),
     _startIntervalUs(startIntervalUs),
     _maxTotalTimeUs(maxTotalTimeUs),
     _maxIntervalUs(maxIntervalUs),
     _maxRetries(maxRetries),
     _backoffPercent(backoffPercent),
     _jitter(jitter)
{}

Retry::Retry(const Spec& spec)
   : Retry(spec.name ? spec.name : "", spec.startIntervalUs, spec.maxTotalTimeUs, spec.maxIntervalUs, spec.maxRetries,
           spec.backoffPercent, spec.jitter)
{}

bool Retry::GetNextIntervalUs(uint64_t& out) { return GetNextIntervalUs(out, Kernix::System::GetMonotonicTimeNs()); }

bool Retry::GetNextIntervalUs(uint64_t& out, uint64_t nowNs)
{
   out = 0;
   if (_exhausted) {
      return false;
   }
   if (_retryCount == 0) {
      _startTimeNs = nowNs;
      _currentIntervalUs = _startIntervalUs;
   } else if (_backoffPercent != 0) {
      // Grows by the percentage, rounded to the nearest microsecond: 1000 us at 50 percent gives
      // 1500, then 2250, 3375 and 5063. The capped value is what is stored, so later growth starts
      // from the cap.
      _currentIntervalUs += (_currentIntervalUs * _backoffPercent + 50) / 100;
   }
   if (_maxIntervalUs != 0 && _currentIntervalUs > _maxIntervalUs) {
      _currentIntervalUs = _maxIntervalUs;
   }
   if (_maxRetries != 0 && _retryCount >= _maxRetries) {
      _exhausted = true;
      return false;
   }
   const uint64_t elapsedUs = (nowNs - _startTimeNs) / 1000;
   // Counted before the time check, so a call refused for elapsed time still adds one to the count
   // that ToString prints.
   ++_retryCount;
   if (_maxTotalTimeUs != 0 && elapsedUs > _maxTotalTimeUs) {
      _exhausted = true;
      return false;
   }
   uint64_t wait = _currentIntervalUs;
   if (_jitter) {
      wait += uint64_t(RandRangeInt64(0, int64_t(_currentIntervalUs / 2)));
   }
   if (_maxTotalTimeUs != 0 && wait + elapsedUs > _maxTotalTimeUs) {
      // Cannot underflow, because an elapsedUs above the limit was refused earlier. With a limit
      // of 10 s, 9 s elapsed and a wait of 2 s, the wait becomes 1 s; at exactly 10 s elapsed it
      // is 0 and still granted.
      wait = _maxTotalTimeUs - elapsedUs;
   }
   out = wait;
   return true;
}

bool Retry::WaitNext()
{
   uint64_t us = 0;
   if (!GetNextIntervalUs(us)) {
      return false;
   }
   Kernix::System::UncheckedSleep(us);
   return true;
}

void Retry::Reset()
{
   // A zero count is enough: the next grant then sets the start time and interval afresh.
   _retryCount = 0;
   _exhausted = false;
}

std::string Retry::GetFullDescription() const
{
   const std::string count = _maxRetries == 0 ? std::string("<no limit>") : std::to_string(_maxRetries);
   return Kernix::ASPrint(
      "Retry for operation '%1', Start interval: %2 secs, Max total retry time: %3, Max single retry time: %4, "
      "Max retry count: %5, Backoff scale: %6, Jitter: %7.",
      _name, double(_startIntervalUs) * 0.000001, SecondsOrNoLimit(_maxTotalTimeUs), SecondsOrNoLimit(_maxIntervalUs),
      count, _backoffPercent, _jitter);
}

std::string Retry::ToString() const { return ToString(Kernix::System::GetMonotonicTimeNs()); }

std::string Retry::ToString(uint64_t nowNs) const
{
   if (_retryCount == 0) {
      return GetFullDescription();
   }
   return Kernix::ASPrint("Retry #%1 for operation '%2', Total time retrying: %3 secs.", _retryCount, _name,
                          double(nowNs - _startTimeNs) / 1e9);
}
