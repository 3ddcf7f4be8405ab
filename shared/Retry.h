// Retry: a named retry policy (start interval, percentage growth, cap on one
// wait, limits on the number of waits and on the total time, optional random
// jitter) together with the running state of one retry sequence.
//
// Loops ask for the next wait and sleep (WaitNext); the state executor asks
// for the next wait and arms a timer instead (GetNextIntervalUs).
//
// A value type without locking: one owner serialises all calls. Copying a
// policy copies its sequence state.
#pragma once

#include <cstdint>
#include <string>

class Retry {
public:
   // The constant record a policy is built from. The caller keeps it alive
   // only for the construction.
   struct Spec {
      const char* name;
      uint64_t startIntervalUs;
      uint64_t maxTotalTimeUs; // from the sequence's first grant; 0 = no limit
      uint64_t maxIntervalUs;  // cap on one wait before jitter; 0 = no cap
      uint32_t maxRetries;     // waits that may be granted; 0 = no limit
      uint32_t backoffPercent; // growth from one grant to the next; 0 = constant
      bool jitter;             // add a random extra of up to half the wait
   };

   Retry(const std::string& name, uint64_t startIntervalUs, uint64_t maxTotalTimeUs, uint64_t maxIntervalUs,
         uint32_t maxRetries, uint32_t backoffPercent, bool jitter);
   explicit Retry(const Spec& spec);

   // True with the next wait in microseconds in `out`; false with out = 0
   // once a limit has been reached (and on every call after, until Reset).
   // The first grant of a sequence is the start interval; growth applies from
   // the second grant on; the cap applies before the jitter; the total limit
   // cuts the last wait short so that the sequence never sleeps past it.
   bool GetNextIntervalUs(uint64_t& out);
   // The same with the caller's reading of the monotonic clock in
   // nanoseconds (readings must not go backwards within a sequence).
   bool GetNextIntervalUs(uint64_t& out, uint64_t nowNs);

   // Sleeps the next wait on the calling thread and returns true, or returns
   // false at once when the policy is exhausted.
   bool WaitNext();

   // Starts a new sequence with the next grant (new start time, start
   // interval, no count).
   void Reset();

   bool IsExhausted() const { return _exhausted; }
   uint32_t GetRetryCount() const { return _retryCount; }
   const std::string& GetName() const { return _name; }

   // "Retry for operation '<name>', Start interval: ... secs, Max total retry
   // time: ..., Max single retry time: ..., Max retry count: ..., Backoff
   // scale: ..., Jitter: ...."
   std::string GetFullDescription() const;
   // The state of the sequence in words; the full description before the
   // first grant.
   std::string ToString() const;
   std::string ToString(uint64_t nowNs) const;

private:
   std::string _name;
   uint64_t _startIntervalUs;
   uint64_t _maxTotalTimeUs;
   uint64_t _maxIntervalUs;
   uint32_t _maxRetries;
   uint32_t _backoffPercent;
   bool _jitter;

   uint64_t _startTimeNs = 0;
   uint32_t _retryCount = 0;
   uint64_t _currentIntervalUs = 0;
   bool _exhausted = false;
};
