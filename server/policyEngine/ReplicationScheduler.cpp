/*
 * Runs the scheduling loop: each working pass of ThreadMain copies the groups' state into their
 * records, starts the replicas whose entries are due, then asks for a new schedule or sleeps until
 * the next thing to do. RefreshGroupsLocked turns a difference between a group and its record into
 * _dirty, which leads to StartScheduleComputationLocked. That sets _schedule to null and queues
 * ComputeScheduleJob, which runs the engine and installs the result. A null _schedule thus means a
 * computation is in flight, and both the thread and Stop wait for its end on _wake.
 */
#include "server/policyEngine/ReplicationScheduler.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/Time.h"
#include "platform/kernix/SystemFactory.h"
#include "server/policyEngine/ReplicationPolicyEngineFactory.h"
#include "server/policyEngine/ReplicationScheduleHTMLConverter.h"
#include "shared/TavLogger.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace Tav::PolicyEngine {

namespace {

using Kernix::Service::Logger;

class MonotonicClock : public ReplicationScheduler::Clock {
public:
   // Microseconds are cut down to whole seconds, so 12,999,999 gives 12.
   uint32_t Now() override { return static_cast<uint32_t>(Kernix::System::GetMonotonicTime() / 1000000); }
   void Wait(Kernix::System::Condition& cond, Kernix::System::Mutex& mutex, uint32_t seconds) override
   {
      // Widened before the multiplication, which in 32 bits would overflow from 4295 seconds on.
      cond.TimedWait(mutex, static_cast<uint64_t>(seconds) * 1000000);
   }
};

MonotonicClock sMonotonicClock;

Kernix::StaticSingletonRef<ReplicationScheduler> sInstance;

std::string Fixed2(double v)
{
   char buf[64];
   std::snprintf(buf, sizeof buf, "%.2f", v);
   return buf;
}

// Paused groups cannot be scheduled; otherwise idle (0), replicating (1) or
// neither (2).
uint32_t Category(uint32_t state, bool paused)
{
   if (paused) {
      return 2;
   }
   switch (state) {
      case GROUP_STATE_INACTIVE: return 0;
      case GROUP_STATE_CONSISTENT_MDV: return 1;
      default: return 2;
   }
}

} // namespace

ReplicationScheduler::ReplicationScheduler(uint32_t algorithm)
   : ReplicationScheduler(algorithm, &sMonotonicClock, CreateReplicationPolicyEngine)
{}

// The clock is kept as a plain pointer and not deleted here; the factory is first called in Start,
// not during construction.
ReplicationScheduler::ReplicationScheduler(uint32_t algorithm, Clock* clock, EngineFactory factory)
   : _algorithm(algorithm),
     _log(TavLogger::SchedulerLog()),
     _clock(clock),
     _factory(std::move(factory))
{}

ReplicationScheduler::~ReplicationScheduler() = default;

void ReplicationScheduler::SetInstance(ReplicationScheduler* scheduler) { sInstance.Install(scheduler); }

ReplicationScheduler* ReplicationScheduler::Get() { return sInstance.Get(); }

void ReplicationScheduler::Start()
{
   Kernix::Ref<Kernix::System::WorkQueue> queue =
      Kernix::System::GetThreadPool()->CreateWorkQueue("tav-scheduler-queue", 1, "Replication scheduler");
   {
      std::lock_guard<std::mutex> guard(_queueLock);
      // The queue has to be in place before the thread exists, since the thread's first pass
      // already queues a computation on it.
      _workQueue = queue;
   }
   _mutex.Lock();
   const uint32_t now = _clock->Now();
   _startTime = now;
   // Makes the minimum interval look elapsed: with now at 1000 this is 985, and 1000 - 985 passes
   // the 15 s test in ThreadMain. If now is below 15 the unsigned value wraps, and the later
   // subtraction wraps back to the same 15.
   _lastComputation = now - kMinInterval;
   _dirty = true;
   _stopping = false;
   _engine = _factory(_algorithm, _log, kMaxBandwidth);
   // Empty rather than null, because on null ThreadMain would wait for a job that nobody has
   // queued.
   _schedule = Kernix::Ref<ReplicationSchedule>(new ReplicationSchedule({}, now));
   _nextEntry = 0;
   _started = true;
   Kernix::Ref<ReplicationScheduler> self(this);
   // Created with the mutex held, so ThreadMain blocks on its first Lock until _thread is stored
   // and the rest of the state is complete.
   _thread = Kernix::System::GetThreadPool()->CreateThread("wyd-tav-policy", [self] { self->ThreadMain(); });
   _mutex.Unlock();
   _log->Log(Logger::LEVEL_INFO, "Replication Scheduler started; using the '%1' algorithm with max bandwidth = %2.",
             AlgorithmToString(_algorithm), kMaxBandwidth);
}

void ReplicationScheduler::Stop()
{
   _log->Log(Logger::LEVEL_VERBOSE, "ReplicationScheduler stopping");
   Kernix::Ref<Kernix::System::Thread> thread;
   _mutex.Lock();
   if (!_started) {
      _mutex.Unlock();
      return;
   }
   _stopping = true;
   _wake.Broadcast();
   while (_threadRunning) {
      _exit.Wait(_mutex);
   }
   // A computation in flight installs its schedule and signals the wake
   // condition.
   while (!_schedule) {
      _wake.Wait(_mutex);
   }
   // ComputeScheduleJob uses the engine without the mutex, so the engine may go only once a
   // non-null _schedule shows that no job is still inside it.
   _engine = nullptr;
   _started = false;
   thread = std::move(_thread);
   _mutex.Unlock();
   // Joined after unlocking: a thread that had not yet reached ThreadMain's first Lock still needs
   // the mutex to see _stopping and leave. The thread cannot join itself, hence the check.
   if (thread && !thread->IsCurrentThread()) {
      thread->Join();
   }
   {
      std::lock_guard<std::mutex> guard(_queueLock);
      // Cleared after the join, because StartScheduleComputationLocked on that thread counts on a
      // queue being there. From here on RefreshState finds null and returns.
      _workQueue = nullptr;
   }
   _log->Log(Logger::LEVEL_INFO, "ReplicationScheduler stopped.");
}

void ReplicationScheduler::AddGroup(Kernix::Ref<ScheduledReplicationObj> group)
{
   _mutex.Lock();
   std::string id = group->GetGroupId();
   _log->Log(Logger::LEVEL_INFO, "ReplicationScheduler: adding group (groupID=%1) ", id);
   if (_groups.count(id) == 0) {
      Record record;
      record.group = group;
      record.groupId = id;
      record.durationEstimator = CreateScaleEstimator(CreateMaximumEstimator(5), 1.2);
      record.bandwidthEstimator = CreateExponentialDecayEstimator(0.5);
      // Takes in the figures of a replica that finished before the group was added. Both
      // estimators must exist by now, as UpdateStats feeds them.
      UpdateStats(record);
      _groups.emplace(id, std::move(record));
   } else {
      _log->Log(Logger::LEVEL_INFO, "ReplicationScheduler: group %1 already added.", id);
   }
   // _dirty is not set here: the new record still has rpo 0 and last kNone, so the woken thread
   // sees the difference in RefreshGroupsLocked and marks the change itself.
   _wake.Broadcast();
   _mutex.Unlock();
}

void ReplicationScheduler::RemoveGroup(const std::string& groupId)
{
   _mutex.Lock();
   _log->Log(Logger::LEVEL_INFO, "ReplicationScheduler: removing group (groupID=%1)", groupId);
   auto it = _groups.find(groupId);
   if (it != _groups.end()) {
      _groups.erase(it);
      // Must be set by hand, since with the record gone RefreshGroupsLocked has nothing left to
      // compare.
      _dirty = true;
      _wake.Broadcast();
   }
   _mutex.Unlock();
}

void ReplicationScheduler::RefreshState()
{
   Kernix::Ref<Kernix::System::WorkQueue> queue;
   {
      std::lock_guard<std::mutex> guard(_queueLock);
      // Copied under the lock, so that Stop can clear the member while this call still holds a
      // valid queue.
      queue = _workQueue;
   }
   if (!queue) {
      return;
   }
   Kernix::Ref<ReplicationScheduler> self(this);
   queue->Queue([self] {
      self->_mutex.Lock();
      self->_wake.Broadcast();
      self->_mutex.Unlock();
   });
}

void ReplicationScheduler::SetReportPath(const std::string& path)
{
   _mutex.Lock();
   _reportPath = path;
   _mutex.Unlock();
}

void ReplicationScheduler::UpdateStats(Record& record)
{
   uint64_t lastDurationMs = 0;
   uint64_t bytes = 0;
   // The group hands out the figures of a successful replica once.
   if (!record.group->GetLastReplicaStats(&lastDurationMs, &bytes)) {
      return;
   }
   // Rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2. Anything under 500 ms is
   // raised to 1 below, because d is also the divisor for the bandwidth.
   uint64_t d = (lastDurationMs + 500) / 1000;
   if (d == 0) {
      d = 1;
   }
   record.durationEstimator->AddValue(static_cast<double>(d));
   double estimate = record.durationEstimator->GetEstimate() + 0.5;
   // The range is checked before the cast, as converting a double that does not fit an int32_t is
   // undefined. A value out of range, or NaN, becomes 0 and ends up as a duration of 1 with an
   // error in the log.
   int32_t duration = estimate >= 1 && estimate < static_cast<double>(std::numeric_limits<int32_t>::max())
                         ? static_cast<int32_t>(estimate)
                         : 0;
   if (duration < 1) {
      _log->Log(Logger::LEVEL_ERROR, "ReplicationScheduler: invalid duration for (groupID=%1): %2", record.groupId, d);
      duration = 1;
   }
   record.estimatedDuration = duration;
   double megabytes = static_cast<double>(bytes) / 1024 / 1024;
   double bandwidth = megabytes / static_cast<double>(d);
   // A replica of less than half a megabyte counts for the duration but leaves the bandwidth
   // estimate as it was. For a larger one, 30 MB in 10 s adds the value 3; the floor keeps the
   // estimate above zero.
   if (megabytes >= 0.5) {
      record.bandwidthEstimator->AddValue(bandwidth);
      record.estimatedBandwidth = std::max(record.bandwidthEstimator->GetEstimate(), 0.000001);
   }
   _log->Log(Logger::LEVEL_INFO,
             "ReplicationScheduler: stats updated for (groupID=%1): last duration was %2s, bandwidth was %3 MB/s; "
             "estimated duration is now %4s, estimated bandwidth is %5 MB/s.",
             record.groupId, d, Fixed2(bandwidth), record.estimatedDuration, Fixed2(record.estimatedBandwidth));
}

void ReplicationScheduler::RefreshGroupsLocked()
{
   for (auto& [id, record] : _groups) {
      int64_t rpoMinutes = 0;
      uint32_t state = GROUP_STATE_NONE;
      bool paused = false;
      uint32_t lastCompleted = kNone;
      int32_t current = -1;
      record.group->GetScheduleState(&rpoMinutes, &state, &paused, &lastCompleted, &current);
      // A current start of -1, meaning none, becomes 0xFFFFFFFF here, which is kNone.
      const uint32_t currentStart = static_cast<uint32_t>(current);
      uint32_t rpo = static_cast<uint32_t>(rpoMinutes * 60);
      if (rpo != record.rpo) {
         record.rpo = rpo;
         _dirty = true;
      }
      uint32_t category = Category(state, paused);
      // A new completed start while the group is idle: a replica finished
      // (also one the scheduler never saw running, started by a management
      // call); the group hands out its figures once.
      if (category == 0 && lastCompleted != record.observedLastCompletedStart) {
         UpdateStats(record);
      }
      if (category != record.category) {
         record.category = category;
         record.inProgress = category == 1;
         _dirty = true;
      }
      record.observedLastCompletedStart = lastCompleted;
      record.observedCurrentStart = currentStart;
      uint32_t last = 0;
      if (record.inProgress && currentStart != kNone) {
         last = currentStart;
      } else if (lastCompleted != kNone) {
         last = lastCompleted;
      } else {
         // With a start time of 1000 and an RPO of 900 s this gives 100, so last + rpo falls
         // exactly on 1000.
         last = _startTime - rpo; // never replicated: due since the scheduler started
      }
      if (last != record.last) {
         record.last = last;
         _dirty = true;
      }
   }
}

void ReplicationScheduler::StartScheduleComputationLocked()
{
   _schedule = nullptr;
   // Cleared before the job runs, so a change seen while the engine is working sets it again and
   // leads to a further computation.
   _dirty = false;
   _log->Log(Logger::LEVEL_INFO, "ReplicationScheduler: computing schedule");
   std::vector<GroupSchedulingState> list;
   for (const auto& [id, record] : _groups) {
      // A group left out here gets no entry in the new schedule but keeps its record; a later
      // change of category or RPO sets _dirty and brings it back.
      if (record.category == 2 || record.rpo == 0) {
         _log->Log(Logger::LEVEL_TRIVIA, "Ignoring group %1 in the scheduler computation.", id);
         continue;
      }
      _log->Log(Logger::LEVEL_TRIVIA, "Group %1 inProgress=%2 last=%3 duration=%4", id, record.inProgress, record.last,
                record.estimatedDuration);
      GroupSchedulingState g;
      g.groupId = id;
      g.rpo = static_cast<int32_t>(record.rpo);
      g.inProgress = record.inProgress;
      // Brings a wrapped start back below zero: scheduler start 600 and RPO 900 s are stored as
      // 4294966996, which becomes -300.
      g.lastStart = static_cast<int32_t>(record.last);
      g.estimatedDuration = record.estimatedDuration;
      g.estimatedBandwidth = record.estimatedBandwidth;
      list.push_back(std::move(g));
   }
   Kernix::Ref<Kernix::System::WorkQueue> queue;
   {
      std::lock_guard<std::mutex> guard(_queueLock);
      queue = _workQueue;
   }
   Kernix::Ref<ReplicationScheduler> self(this);
   // The job owns its copy of the list, so the engine never touches _groups and can run without
   // the mutex.
   queue->Queue([self, list = std::move(list)]() mutable { self->ComputeScheduleJob(std::move(list)); });
}

void ReplicationScheduler::ComputeScheduleJob(std::vector<GroupSchedulingState> groups)
{
   // The engine is set from Start to the end of Stop, and Stop waits for
   // this job.
   Kernix::Ref<ReplicationSchedule> schedule = _engine->ComputeSchedule(_clock->Now(), groups);
   _mutex.Lock();
   _schedule = schedule;
   // The index belongs to one schedule and has to be reset together with it.
   _nextEntry = 0;
   // Taken after the engine is done, so the minimum interval counts from the end of a computation,
   // not from its request.
   _lastComputation = _clock->Now();
   WriteHtmlSchedule(schedule, groups);
   _log->Log(Logger::LEVEL_INFO, "ReplicationScheduler: Schedule computed.");
   // What the engine chose, for whoever follows the starts below.
   std::string planned;
   for (const ScheduleEntry& e : schedule->_entries) {
      planned += (planned.empty() ? "" : ", ") + e.groupId + " in " +
                 std::to_string(static_cast<int64_t>(e.time) - static_cast<int64_t>(schedule->time)) + " s";
   }
   if (planned.empty())
      planned = "none";
   _log->Log(planned == _lastPlan ? Logger::LEVEL_VERBOSE : Logger::LEVEL_INFO,
             "ReplicationScheduler: planned replica starts: %1", planned);
   _lastPlan = planned;
   _wake.Broadcast();
   _mutex.Unlock();
}

bool ReplicationScheduler::StartReplica(Record& record, uint32_t now)
{
   // The schedule may be older than the group's present state, which this pass has just refreshed.
   // This also refuses a second due entry for a group started a moment ago, as its category is
   // then 1.
   if (record.category != 0) {
      _log->Log(Logger::LEVEL_INFO,
                "ReplicationScheduler: replication scheduled for group %1, but last replica still runningor this group "
                "has been paused for replication.",
                record.groupId);
      return false;
   }
   _log->Log(Logger::LEVEL_INFO,
             "ReplicationScheduler: starting replica for group %1. Estimated maximum duration: %2 seconds. Estimated "
             "average bandwidth: %3 MB/s.",
             record.groupId, record.estimatedDuration, Fixed2(record.estimatedBandwidth));
   try {
      Kernix::Ref<Zulat::MoRef> task = record.group->CreateInstance(EventOrigin::Scheduler, {});
   } catch (const Kernix::Throwable& e) {
      _log->Log(Logger::LEVEL_INFO, "ReplicationScheduler: could not start replica for group %1: %2", record.groupId,
                e.what());
      return false;
   }
   // Written as the next refresh should find them: if the group then reports a running replica
   // with this start time, nothing differs and a planned start causes no new computation.
   record.inProgress = true;
   record.category = 1;
   record.last = now;
   record.observedCurrentStart = now;
   return true;
}

void ReplicationScheduler::WriteHtmlSchedule(const Kernix::Ref<ReplicationSchedule>& schedule,
                                             const std::vector<GroupSchedulingState>& groups)
{
   if (_reportPath.empty()) {
      return;
   }
   // Kernix exceptions end here in the log, so a page that cannot be written does not keep
   // ComputeScheduleJob from signalling the new schedule.
   try {
      Kernix::Ref<Kernix::System::FileStream> writer =
         Kernix::System::GetSystemFactory()->CreateFileStream(_reportPath);
      if (!writer) {
         return;
      }
      writer->Open(Kernix::System::File::OPEN_CLEAR);
      Kernix::Ref<ReplicationScheduleHTMLConverter> converter(new ReplicationScheduleHTMLConverter(groups, schedule));
      writer->Write(converter->Render());
      writer->Flush();
      writer->Close();
   } catch (const Kernix::SystemException& e) {
      _log->Log(Logger::LEVEL_ERROR, "Couldn't update HTML schedule: %1", e.what());
   } catch (const Kernix::Throwable& e) {
      _log->Log(Logger::LEVEL_ERROR, "Failed to create file writer: %1", e.what());
   }
}

void ReplicationScheduler::ThreadMain()
{
   _mutex.Lock();
   _log->Log(Logger::LEVEL_INFO, "ReplicationScheduler: Scheduling thread started.");
   _threadRunning = true;
   constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
   // The time at which a refused start calls for a new computation; kLargest means that none is
   // pending.
   int64_t nextWake = kLargest;
   while (!_stopping) {
      RefreshGroupsLocked();
      // No replica is started while a computation is in flight; each wake only refreshes the
      // records and looks again.
      if (!_schedule) {
         _clock->Wait(_wake, _mutex, kLongestSleep);
         continue;
      }
      if (_stopping) {
         break;
      }
      const uint32_t now = _clock->Now();
      // Copied: a refused start may not change the schedule, but the
      // reference keeps the entries alive while the records are touched.
      Kernix::Ref<ReplicationSchedule> schedule = _schedule;
      const auto& entries = schedule->_entries;
      while (_nextEntry < entries.size() && static_cast<int64_t>(entries[_nextEntry].time) <= now) {
         auto it = _groups.find(entries[_nextEntry].groupId);
         if (it != _groups.end() && !StartReplica(it->second, now)) {
            // A tenth of the RPO within 60 to 300 s: an RPO of 300 s gives 60, 900 s gives 90 and
            // 3600 s gives 300.
            int64_t retry = std::clamp<uint32_t>(it->second.rpo / 10, 60, 300);
            nextWake = std::min(nextWake, static_cast<int64_t>(now) + retry);
         }
         // Each entry is tried once, whether it was started, refused or its group is gone.
         ++_nextEntry;
      }
      int64_t waitTime = kLongestSleep;
      bool dirtyPath = true;
      if (nextWake > now) {
         dirtyPath = _dirty;
      } else {
         // The retry time has come. The groups may look unchanged, so the computation has to be
         // forced.
         _dirty = true;
      }
      if (dirtyPath) {
         if (now - _lastComputation >= kMinInterval) {
            StartScheduleComputationLocked();
            nextWake = kLargest;
            continue;
         }
         // Too early, so sleep out the interval: last computed at 1000 and now 1006 gives 9 s.
         // _dirty stays set and the computation it brings also serves a pending retry, so nextWake
         // can be reset.
         waitTime = static_cast<int64_t>(_lastComputation + kMinInterval - now);
         nextWake = kLargest;
      }
      if (_nextEntry < entries.size()) {
         // The loop above stopped at an entry later than now, so this difference is at least 1.
         waitTime = std::min(waitTime, static_cast<int64_t>(entries[_nextEntry].time) - now);
      }
      if (now + waitTime > nextWake) {
         waitTime = nextWake - now;
      }
      _clock->Wait(_wake, _mutex, static_cast<uint32_t>(std::max<int64_t>(waitTime, 0)));
   }
   _threadRunning = false;
   _exit.Broadcast();
   _mutex.Unlock();
}

} // namespace Tav::PolicyEngine
