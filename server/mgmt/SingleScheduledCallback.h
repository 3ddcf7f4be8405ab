// SingleScheduledCallback: a re-armable one-shot timer that runs one
// callback, coalescing requests.
//
// At most one timer is pending and the callback never runs twice at once.
// A request while a timer is pending changes nothing (the earlier one
// stands); requests made while the callback runs lead to exactly one more
// run, due at the time of the first of them (at once when that time has
// passed by the end of the run). There is no cancel: a pending timer keeps
// the object alive.
//
// Threads: Schedule may be called from any thread, also from inside the
// callback and with locks held that the callback takes: the callback runs
// with this object's own lock released (the storage map schedules under its
// write lock, which the callback then takes).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/kernix/Object.h"

namespace TavServer {

class SingleScheduledCallback : public Kernix::ObjectImpl {
public:
   // Runs fire once after delayUs (default: the platform thread pool, with
   // the caller's operation id); tests pass one of their own. now gives the
   // monotonic time in microseconds.
   using Timer = std::function<void(uint64_t delayUs, std::function<void()> fire)>;
   using Clock = std::function<uint64_t()>;

   explicit SingleScheduledCallback(std::function<void()> callback, Timer timer = {}, Clock now = {});
   SingleScheduledCallback(const SingleScheduledCallback&) = delete;
   SingleScheduledCallback& operator=(const SingleScheduledCallback&) = delete;

   void Schedule(uint64_t delayUs);

private:
   // REQUIRES: _lock held.
   void StartTimerLocked(uint64_t delayUs);
   void Fire();
   void FinishRun();

   const std::function<void()> _callback;
   const Timer _timer;
   const Clock _now;
   std::mutex _lock;
   bool _scheduled = false;
   bool _running = false;
   std::optional<uint64_t> _nextSchedule; // monotonic µs
};

} // namespace TavServer
