// TavWorkQueue: the nine named work queues of the process.
//
// All asynchronous work that is not network IO runs on the platform thread
// pool through one queue per kind of work, so that a burst of one kind
// (checksums, unmaps, long-running operations) cannot starve another
// (network and write completions). Every queued function is measured: the
// time it waited, the time it ran and how many functions of its queue ran
// at once; ReportStats posts the figures once per statistics period as a
// "queue" event and starts a new period.
//
// Threads: CreateAll runs once at start-up before anything is queued; Queue,
// StartTimer and ReportStats may be called from any thread. The statistics
// lock of a queue is held only around the bookkeeping, never while a
// function runs.
#pragma once

#include "platform/kernix/Object.h"
#include "platform/kernix/WorkQueue.h"

#include <cstdint>
#include <functional>

namespace TavWorkQueue {

enum Class : int {
   NetCompletionWorkQueue = 0,
   CompletionWorkQueue = 1,
   UpdateWorkQueue = 2,
   ChecksumWorkQueue = 3,
   AllocatedBlocksWorkQueue = 4,
   UnmapWorkQueue = 5,
   ConsolidationWorkQueue = 6,
   CombineFinalizeQueue = 7,
   RepSchedulerQueue = 8,
   NumClasses = 9,
};

const char* Name(Class c);

// Creates the platform queue of every class and clears the running counts.
void CreateAll();

// Queues f on the class's queue; with preserveOpId, f runs with the caller's
// "opID" and "groupID". REQUIRES: CreateAll has run.
void Queue(Class c, bool preserveOpId, std::function<void()> f);

// Runs f on the class's queue after delayUs; item lets the caller cancel it.
// Timers never carry the caller's ids (preserveOpId is accepted for the
// callers' sake). The wait recorded includes the delay.
void StartTimer(Class c, bool preserveOpId, long delayUs, Kernix::Ref<Kernix::System::ScheduledItem>& item,
                std::function<void(Kernix::System::ScheduledItem*)> f);

// Posts one "queue" event per class that ran something since the last report
// and resets the statistics of those classes.
void ReportStats();

// The platform queue of a class (for the proxy and tests).
Kernix::System::WorkQueue* GetPlatformQueue(Class c);

} // namespace TavWorkQueue

// One class presented as a platform work queue, for code that expects one
// (state machines, the policy engine). Queueing and timers go through
// TavWorkQueue; the other operations are the class's platform queue's.
class TavWorkQueueProxy : public Kernix::ObjectImpl, public virtual Kernix::System::WorkQueue {
public:
   TavWorkQueueProxy(Kernix::Ref<Kernix::System::WorkQueue>& out, TavWorkQueue::Class c, bool preserveOpId);

   void Queue(Kernix::System::WorkFunc f) override;
   void ScheduleTimer(uint64_t delayUs, Kernix::System::ScheduledFunc f,
                      Kernix::Ref<Kernix::System::ScheduledItem>& item) override;
   void ScheduleReadReady(int fd, Kernix::System::ScheduledFunc f,
                          Kernix::Ref<Kernix::System::ScheduledItem>& item) override;
   std::string GetName() const override;
   void GetStats(Kernix::System::WorkQueueStats& out) const override;
   void CollectStats() override;
   void GetPerfStats(std::vector<Kernix::System::PerfStat>& out) const override;
   void Drain() override;
   bool IsCurrentThreadInQueue() const override;

private:
   TavWorkQueue::Class _class;
   int _preserveOpId;
};
