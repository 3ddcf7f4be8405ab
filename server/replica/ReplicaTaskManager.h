// ReplicaTaskManager: the process-wide tracker of task objects, from their
// creation until some time after they complete.
//
// Track (from the task's constructor) records the task as active, registers
// it on the managed-object endpoint and adds it to the task list of the
// object it works on when that object is a TaskReporter. OnTaskCompleted
// (from the task's completion) moves it to the completed list with an
// expiry of now + taskRetentionSec. A completed task stays registered and
// readable until it expires (tested by cleanup runs: the first completion
// into an empty list arms a timer for taskRetentionSec; each run removes
// the expired tasks and re-arms for the next expiry, never sooner than
// taskCleanupSec; an empty list disarms it), until more than
// maxCompletedTasks wait (the oldest goes at once, with a warning), or
// until the final cleanup at shutdown (Destroy). Cleaning a task up removes
// it from its reporter and unregisters it; the object goes when its last
// reference does. Tasks that have not completed stay tracked until then.
//
// Options ("Replica Task Manager"): taskRetentionSec and taskCleanupSec are
// read at each use; maxCompletedTasks through its run-time accessor, so a
// change made while the server runs applies at the next completion.
//
// Threads: safe for concurrent use; one lock (rank REPLICATASKMANAGER) over
// the books, taken after a task's write lock and before a reporter's.
// Cleanup runs execute on the platform thread pool.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "platform/kernix/WorkQueue.h"
#include "server/core/Timestamp.h"
#include "shared/RankLockableObjectImpl.h"

namespace TavServer {

class ReplicaTaskImpl;

class ReplicaTaskRecord : public Kernix::ObjectImpl {
public:
   Kernix::Ref<ReplicaTaskImpl> task;
   Kernix::Ref<Zulat::MoRef> object; // may be null
   int64_t expiry = 0;               // corrected seconds; set at completion
};

class ReplicaTaskManager : public RankLockableObjectImpl {
public:
   // At start-up, before the replication manager. A second Create is ignored.
   static void Create();
   // Null before Create and after Destroy.
   static Kernix::Ref<ReplicaTaskManager> Get();
   // At shutdown: the final cleanup, then the process-wide reference goes.
   static void Destroy();

   void Track(ReplicaTaskImpl* task, Zulat::MoRef* object);
   void OnTaskCompleted(ReplicaTaskImpl* task);
   // One cleanup run (the timer's body).
   void RunCleanup();

   size_t GetActiveCount();
   size_t GetCompletedCount();
   // Whether a cleanup run is scheduled.
   bool IsCleanupArmed();

protected:
   ReplicaTaskManager();
   ~ReplicaTaskManager() override = default;

   // Create with a manager of a subclass (tests' clock and timer).
   static void Install(Kernix::Ref<ReplicaTaskManager> manager);

   // Corrected current time in seconds, and the timer; tests replace them.
   virtual int64_t Now();
   virtual void ScheduleCleanup(int64_t delaySec);

private:
   // REQUIRES: the manager's lock is held.
   void CleanupRecord(ReplicaTaskRecord* record);
   void FinalCleanup();

   std::unordered_map<std::string, Kernix::Ref<ReplicaTaskRecord>> _active;
   std::list<Kernix::Ref<ReplicaTaskRecord>> _completed;
   Kernix::Ref<Kernix::System::ScheduledItem> _cleanupTimer;
   Kernix::Ref<TimestampState> _timeState;
};

} // namespace TavServer
