// The process-wide thread pool: worker threads, named threads, the default
// work queue and named work queues.
//
// Contract the system relies on:
//  - GetThreadPool() gives the same pool for the life of the process; it is
//    created on first use and never destroyed.
//  - The pool adds worker threads while every worker is busy and work is
//    waiting (up to a bound), so a function that blocks waiting for another
//    queued function does not starve the pool.
//  - A worker thread the host refuses (its task limit reached) is not
//    counted and fails nothing: Queue, the timers and the work queues never
//    throw for it; the function waits until a running worker is free, and
//    each later Queue that finds every worker busy tries again to add one.
//    While the host refuses threads, a function that blocks waiting for
//    another queued function holds its worker until that one runs.
//  - CreateThread starts a dedicated thread with the name (the kernel keeps
//    at most 15 characters; the full name is kept by the pool). The thread
//    counts as running pool work for its life. A thread the host refuses
//    is a SystemException with its errno (EAGAIN) to the caller, which
//    fails what needed the thread; nothing of it is left counted or running.
//  - Enlisted (or EnlistThread/DelistThread) announces a thread the pool did
//    not create, for the thread statistics.
//  - Performance statistics "/ThreadPool/Kernix/IdleThreads" and
//    "/ThreadPool/Kernix/RunningThreads" each have one present sample.
//  - All operations are safe on any thread.
#pragma once

#include "platform/kernix/Object.h"
#include "platform/kernix/WorkQueue.h"

#include <functional>
#include <string>
#include <vector>

namespace Kernix::System {

class Thread : public ObjectImpl {
public:
   virtual const std::string& GetName() const = 0;
   // Waits for the thread's body to return. REQUIRES: not the thread itself.
   virtual void Join() = 0;
   virtual bool IsCurrentThread() const = 0;
};

class ThreadPool : public ObjectImpl {
public:
   virtual WorkQueue* GetDefaultWorkQueue() = 0;

   // Runs f once on the default work queue.
   virtual void Queue(WorkFunc f) = 0;
   virtual void ScheduleTimer(uint64_t delayUs, ScheduledFunc f, Ref<ScheduledItem>& item) = 0;
   virtual void ScheduleReadReady(int fd, ScheduledFunc f, Ref<ScheduledItem>& item) = 0;

   // A queue named name running at most maxConcurrency functions at once
   // (0 or less: no limit). description, priority and flags are kept for the
   // callers' sake. A second queue with a name in use is a distinct queue.
   virtual void CreateWorkQueue(const std::string& name, int maxConcurrency, const std::string& description,
                                int priority, int flags, Ref<WorkQueue>& out) = 0;

   // Starts a dedicated thread running body. Throws SystemException when the
   // thread cannot be created.
   virtual Ref<Thread> CreateThread(const std::string& name, std::function<void()> body) = 0;

   virtual void EnlistThread() = 0;
   virtual void DelistThread() = 0;

   virtual void GetPerfStats(std::vector<PerfStat>& out) const = 0;
   // The newest present sample of the statistic named path; false when none.
   virtual bool GetPerfCounter(const std::string& path, int64_t& value) const = 0;
   virtual int GetWorkerCount() const = 0;

   Ref<ScheduledItem> ScheduleTimer(uint64_t delayUs, ScheduledFunc f)
   {
      Ref<ScheduledItem> item;
      ScheduleTimer(delayUs, std::move(f), item);
      return item;
   }
   Ref<WorkQueue> CreateWorkQueue(const std::string& name, int maxConcurrency, const std::string& description = "",
                                  int priority = 1, int flags = 0)
   {
      Ref<WorkQueue> q;
      CreateWorkQueue(name, maxConcurrency, description, priority, flags, q);
      return q;
   }
};

ThreadPool* GetThreadPool();

// Sets the calling thread's kernel name (cut to 15 characters).
void SetCurrentThreadName(const std::string& name);

// Announces the current thread to the pool for the object's life.
class Enlisted {
public:
   Enlisted() { GetThreadPool()->EnlistThread(); }
   ~Enlisted() { GetThreadPool()->DelistThread(); }
   Enlisted(const Enlisted&) = delete;
   Enlisted& operator=(const Enlisted&) = delete;
};

} // namespace Kernix::System
