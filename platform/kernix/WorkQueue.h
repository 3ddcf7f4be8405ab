// Work queues, delayed items and descriptor-readiness callbacks.
//
// Contract the system relies on:
//  - Queue runs the function exactly once on a pool thread (never on the
//    caller's thread inside Queue). Functions of one queue start in the
//    order they were queued; at most the queue's concurrency limit run at
//    once (a limit of 1 makes the queue serial: each function finishes
//    before the next starts, with memory effects visible to the next).
//  - ScheduleTimer runs the function once on the queue when the delay (in
//    microseconds) has passed; a delay beyond kMaxTimerDelayUs (about 100
//    years) is taken as that, so no delay wraps into one due at once.
//    Items with distinct due times are queued in due-time order. The item handed back (and passed to the function) can
//    be cancelled: Cancel returns true exactly when the function had not
//    started and now never will; the function object is then destroyed by
//    Cancel. A Cancel after the function started (or a second Cancel)
//    returns false and changes nothing.
//  - ScheduleReadReady runs the function once on the queue when the
//    descriptor becomes readable (or has an error or hang-up). The caller
//    keeps owning the descriptor and must keep it open until the function ran
//    or the item was cancelled.
//  - An exception that escapes a queued function is logged and dropped.
//  - All operations are safe on any thread, including from queued functions.
#pragma once

#include "platform/kernix/Object.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Kernix::System {

inline constexpr uint64_t kMaxTimerDelayUs = uint64_t{100} * 365 * 24 * 3600 * 1000000;

class ScheduledItem : public ObjectImpl {
public:
   // True when the item was pending and is now cancelled.
   virtual bool Cancel() = 0;
   virtual bool IsCanceled() const = 0;
   // Not started and not cancelled.
   virtual bool IsPending() const = 0;
};

using WorkFunc = std::function<void()>;
using ScheduledFunc = std::function<void(ScheduledItem*)>;

// One performance statistic: a name and its samples, newest last.
struct PerfSample {
   int64_t value = 0;
   bool present = false;
};
struct PerfStat {
   std::string name;
   std::vector<PerfSample> samples;
};

struct WorkQueueStats {
   int64_t queueSize = 0;           // waiting, not started
   int64_t running = 0;             // started, not finished
   int64_t executionCount = 0;      // finished since the previous CollectStats
   int64_t totalExecutionCount = 0; // finished since creation
};

class WorkQueue : public virtual Object {
public:
   virtual void Queue(WorkFunc f) = 0;
   virtual void ScheduleTimer(uint64_t delayUs, ScheduledFunc f, Ref<ScheduledItem>& item) = 0;
   virtual void ScheduleReadReady(int fd, ScheduledFunc f, Ref<ScheduledItem>& item) = 0;
   virtual std::string GetName() const = 0;
   virtual void GetStats(WorkQueueStats& out) const = 0;
   // Starts a new period for executionCount and refreshes the performance
   // counters "/ThreadPool/Kernix/WorkQueue/<name>/{QueueSize,
   // ExecutionCount,TotalExecutionCount}".
   virtual void CollectStats() = 0;
   virtual void GetPerfStats(std::vector<PerfStat>& out) const = 0;
   // Waits until nothing is queued or running.
   // REQUIRES: not called from a function of this queue.
   virtual void Drain() = 0;
   // Whether the calling thread is running a function of this queue.
   virtual bool IsCurrentThreadInQueue() const = 0;

   Ref<ScheduledItem> ScheduleTimer(uint64_t delayUs, ScheduledFunc f)
   {
      Ref<ScheduledItem> item;
      ScheduleTimer(delayUs, std::move(f), item);
      return item;
   }
   Ref<ScheduledItem> ScheduleReadReady(int fd, ScheduledFunc f)
   {
      Ref<ScheduledItem> item;
      ScheduleReadReady(fd, std::move(f), item);
      return item;
   }
};

} // namespace Kernix::System
