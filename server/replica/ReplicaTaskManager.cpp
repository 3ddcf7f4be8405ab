/*
 * Keeps every tracked task alive through two books under one lock: _active, a map by task id, and
 * _completed, a list in order of completion. A task's record moves from the first to the second
 * when it completes, and leaves the second from the front, by expiry or by overflow. The cleanup
 * timer fires once per arming, so each run decides whether to schedule the next. The process-wide
 * instance pointer has a separate mutex, held just long enough to copy or swap the pointer.
 */
#include "server/replica/ReplicaTaskManager.h"

#include <mutex>

#include "server/core/OpIdUtil.h"
#include "server/replica/ReplicaTaskImpl.h"
#include "server/replica/ReplicaTaskManagerOptions.h"
#include "server/replica/TaskReporter.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

std::mutex g_instanceLock;
Kernix::Ref<ReplicaTaskManager> g_instance;

Logger* Log() { return TavLogger::ReplicaTaskManagerLog(); }

// Gives an empty reference for a null object and for one whose lookup yields no TaskReporter.
// Callers then skip the task list and carry on with the registration work.
Kernix::Ref<TaskReporter> FindReporter(const Zulat::MoRef* object)
{
   if (object == nullptr) {
      return {};
   }
   Kernix::Ref<Zulat::ManagedObject> found = LookupServerObject(object->GetId());
   return Kernix::Ref<TaskReporter>(dynamic_cast<TaskReporter*>(found.get()));
}

} // namespace

ReplicaTaskManager::ReplicaTaskManager()
   : RankLockableObjectImpl(LockRank::REPLICATASKMANAGER),
     _timeState(TavTimeUtil::CreateDefaultTimestampState())
{}

void ReplicaTaskManager::Create()
{
   std::lock_guard<std::mutex> g(g_instanceLock);
   if (!g_instance) {
      g_instance = new ReplicaTaskManager();
   }
}

void ReplicaTaskManager::Install(Kernix::Ref<ReplicaTaskManager> manager)
{
   std::lock_guard<std::mutex> g(g_instanceLock);
   g_instance = std::move(manager);
}

Kernix::Ref<ReplicaTaskManager> ReplicaTaskManager::Get()
{
   std::lock_guard<std::mutex> g(g_instanceLock);
   return g_instance;
}

void ReplicaTaskManager::Destroy()
{
   Kernix::Ref<ReplicaTaskManager> manager;
   {
      std::lock_guard<std::mutex> g(g_instanceLock);
      // Swapped out first, so Get returns null at once and tasks completing from now on skip the
      // manager. The cleanup then runs without the instance mutex, which therefore never nests
      // around the manager's lock here.
      manager.swap(g_instance);
   }
   if (manager) {
      manager->FinalCleanup();
   }
}

int64_t ReplicaTaskManager::Now() { return TavTimeUtil::Now(*_timeState).seconds; }

void ReplicaTaskManager::ScheduleCleanup(int64_t delaySec)
{
   // The timer's closure owns a reference, so the manager can't be destroyed while a run is still
   // scheduled.
   Kernix::Ref<ReplicaTaskManager> self(this);
   // The delay is scaled up from seconds: 600 becomes 600000000.
   ScheduleTimerPreservingOpId([self] { self->RunCleanup(); }, static_cast<uint64_t>(delaySec) * 1000000,
                               _cleanupTimer);
}

void ReplicaTaskManager::Track(ReplicaTaskImpl* task, Zulat::MoRef* object)
{
   Kernix::System::ScopedLock lock(*this);
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Tracking task %1", task->GetTaskId());
   // A task made under the id of one still running takes its place on the
   // endpoint, so the record follows it: kept on the old task, the record
   // would never see the new one complete, which would then stay registered
   // for the life of the process.
   Kernix::Ref<ReplicaTaskRecord>& record = _active[task->GetTaskId()];
   if (!record) {
      record = new ReplicaTaskRecord();
   }
   record->task = task;
   record->object = object;
   RegisterServerObject(task);
   if (Kernix::Ref<TaskReporter> reporter = FindReporter(object)) {
      Kernix::Ref<Zulat::MoRef> ref = task->_GetRef();
      reporter->AddTask(ref.get());
   }
}

void ReplicaTaskManager::OnTaskCompleted(ReplicaTaskImpl* task)
{
   Kernix::System::ScopedLock lock(*this);
   auto it = _active.find(task->GetTaskId());
   // A task whose id was taken over by a newer one no longer matches the record. Its completion is
   // ignored, so the newer task's record stays active.
   if (it == _active.end() || it->second->task.get() != task) {
      return;
   }
   // This copy keeps the record alive between the erase from the map and the push onto the list.
   Kernix::Ref<ReplicaTaskRecord> record = it->second;
   // With the default retention of 600, a task completing at 1000 expires at 1600.
   record->expiry = Now() + ReplicaTaskManagerOptions::taskRetentionSec;
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Completed task %1. Cleanup after %2.", task->GetTaskId(),
                        record->expiry);
   _active.erase(it);
   _completed.push_back(record);
   size_t n = _completed.size();
   // Only an empty list has no run scheduled, so only its first entry arms the timer. Later
   // entries expire behind it and are picked up when a run re-arms.
   if (n == 1) {
      Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA,
                           "This is the only completed task. Arming the cleanup timer for %1 seconds",
                           ReplicaTaskManagerOptions::taskRetentionSec);
      ScheduleCleanup(ReplicaTaskManagerOptions::taskRetentionSec);
   } else if (n <= TavConfigOpts::maxCompletedTasks()) {
      Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA,
                           "There are %1 tasks in the completed queue. Letting the existing timer run.",
                           static_cast<uint64_t>(n));
   } else {
      // With a limit of 2000, the 2001st entry pushes out the front one. One entry goes per
      // completion, so after the limit is lowered at run time the list stops growing and shrinks
      // to it through expiry.
      Kernix::Ref<ReplicaTaskRecord> oldest = _completed.front();
      Kernix::Service::Log(Log(), Logger::LEVEL_WARNING, "Too many completed tasks, dropping last task %1",
                           oldest->task->GetTaskId());
      CleanupRecord(oldest.get());
      _completed.pop_front();
   }
}

// Looks the reporter up afresh, because the object may have gone since Track. The record itself
// stays in the list; the caller removes it afterwards and must keep it alive during this call.
void ReplicaTaskManager::CleanupRecord(ReplicaTaskRecord* record)
{
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Cleaning up task %1", record->task->GetTaskId());
   if (Kernix::Ref<TaskReporter> reporter = FindReporter(record->object.get())) {
      Kernix::Ref<Zulat::MoRef> ref = record->task->_GetRef();
      reporter->RemoveTask(ref.get());
   }
   UnregisterServerObject(record->task.get());
}

void ReplicaTaskManager::RunCleanup()
{
   Kernix::System::ScopedLock lock(*this);
   // Read once, so that all records in this run are judged against the same moment.
   int64_t now = Now();
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Cleanup timer fired at %1!", now);
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Running cleanup loop.");
   int64_t nextDelay = 0;
   while (!_completed.empty()) {
      Kernix::Ref<ReplicaTaskRecord> record = _completed.front();
      int64_t remaining = record->expiry - now;
      Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Evaluating Task %1 Cleanup After %2 Seconds Left %3",
                           record->task->GetTaskId(), record->expiry, remaining);
      // The list is in completion order, so the first unexpired record ends the scan. At 1600, an
      // expiry of 1600 leaves 0 and is removed; 1630 leaves 30, raised to the 60 second period;
      // 1700 leaves 100, used as it is.
      if (remaining > 0) {
         Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Task expires %1 seconds in the future.", remaining);
         const long period = ReplicaTaskManagerOptions::taskCleanupSec;
         if (remaining > period) {
            Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Expiration time %1 is further in the future than %2",
                                 remaining, period);
            nextDelay = remaining;
         } else {
            Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Expiration time %1 is within than the cleanup period %2",
                                 remaining, period);
            nextDelay = period;
         }
         break;
      }
      CleanupRecord(record.get());
      _completed.pop_front();
   }
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Cleanup loop complete.");
   if (_completed.empty()) {
      Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Cleanup queue empty. Cleanup timer disarmed.");
      // Dropping the finished timer makes IsCleanupArmed report false; the next completion finds
      // an empty list and arms a new one. Below this branch nextDelay has been set, since the loop
      // leaves records behind only through its break.
      _cleanupTimer = nullptr;
      return;
   }
   Kernix::Service::Log(Log(), Logger::LEVEL_TRIVIA, "Cleanup will fire again after %1", now + nextDelay);
   ScheduleCleanup(nextDelay);
}

// Touches completed tasks only; active ones keep their records. A cleanup run already waiting for
// the lock finds the list empty afterwards and does not re-arm.
void ReplicaTaskManager::FinalCleanup()
{
   Kernix::System::ScopedLock lock(*this);
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Running final cleanup.");
   if (_cleanupTimer) {
      _cleanupTimer->Cancel();
      _cleanupTimer = nullptr;
   }
   for (const auto& record : _completed) {
      CleanupRecord(record.get());
   }
   _completed.clear();
}

size_t ReplicaTaskManager::GetActiveCount()
{
   Kernix::System::ScopedLock lock(*this);
   return _active.size();
}

size_t ReplicaTaskManager::GetCompletedCount()
{
   Kernix::System::ScopedLock lock(*this);
   return _completed.size();
}

bool ReplicaTaskManager::IsCleanupArmed()
{
   Kernix::System::ScopedLock lock(*this);
   // Both tests are needed: while a run is executing, the member still holds the item that fired.
   return _cleanupTimer && _cleanupTimer->IsPending();
}

} // namespace TavServer
