// Retry policy of the database units' loops (open, directory and file ops).
//
// INTERIM stand-in with the contract of the shared Retry policy: WaitNext()
// sleeps the next interval (each grows by the back-off percentage; jitter
// adds up to half an interval) and returns false once maxRetries waits were
// granted or the total-time limit is reached (0 means no limit for both, but
// the database units always pass a count of at least 1). Not thread-safe.
#pragma once

#include <cstdint>
#include <string>

class DbRetry {
public:
   DbRetry(std::string name, int64_t firstUs, int64_t totalLimitUs, int64_t maxIntervalUs, int maxRetries,
           int backoffPct, bool jitter);

   bool WaitNext();
   std::string ToString() const;
   int Count() const { return _count; }

private:
   std::string _name;
   int64_t _intervalUs;
   int64_t _totalLimitUs;
   int64_t _maxIntervalUs;
   int _maxRetries;
   int _backoffPct;
   bool _jitter;
   int _count = 0;
   int64_t _sleptUs = 0;
};
