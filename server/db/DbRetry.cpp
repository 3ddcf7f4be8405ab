#include "server/db/DbRetry.h"

#include <chrono>
#include <random>
#include <thread>

#include "platform/kernix/Format.h"

DbRetry::DbRetry(std::string name, int64_t firstUs, int64_t totalLimitUs, int64_t maxIntervalUs, int maxRetries,
                 int backoffPct, bool jitter)
    : _name(std::move(name)), _intervalUs(firstUs < 0 ? 0 : firstUs), _totalLimitUs(totalLimitUs),
      _maxIntervalUs(maxIntervalUs), _maxRetries(maxRetries), _backoffPct(backoffPct), _jitter(jitter) {}

bool DbRetry::WaitNext() {
   if (_maxRetries > 0 && _count >= _maxRetries) return false;
   if (_totalLimitUs > 0 && _sleptUs >= _totalLimitUs) return false;
   int64_t wait = _intervalUs;
   if (_jitter && wait > 1) {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      wait += static_cast<int64_t>(rng() % static_cast<uint64_t>(wait / 2 + 1));
   }
   if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
   _sleptUs += wait;
   ++_count;
   _intervalUs += (_intervalUs * _backoffPct + 50) / 100;
   if (_maxIntervalUs > 0 && _intervalUs > _maxIntervalUs) _intervalUs = _maxIntervalUs;
   return true;
}

std::string DbRetry::ToString() const {
   return Kernix::ASPrint("Retry #%1 for operation '%2', Total time retrying: %3 secs.", _count, _name,
                    _sleptUs / 1000000);
}
