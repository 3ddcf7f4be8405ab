// ReplicationScheduler: decides when each source replication group takes its
// next replica, so that every group meets its RPO while the replicas that
// overlap stay within the maximum bandwidth.
//
// It keeps one record per group with a duration and a bandwidth estimate
// learned from the group's finished replicas, hands the records to its
// scheduling engine on its work queue "tav-scheduler-queue" whenever
// something changed (at most once every 15 s), and its thread
// "wyd-tav-policy" starts each group's replica when the schedule's entry
// comes due (CreateInstance with origin Scheduler). A refused start is
// retried through a new computation after RPO / 10 seconds (60 to 300).
//
// One scheduler per process, made at start-up when the source side is on.
// Threads and locks: one mutex guards every field. The engine runs without
// it, on the work queue; its result is installed under it. The groups are
// called with the mutex held, so the mutex comes before any group's lock;
// a group tells the scheduler of a change only through RefreshState, which
// takes no scheduler lock on the caller's thread. Every job and the thread
// hold a counted reference to the scheduler.
#pragma once

#include "platform/kernix/Logger.h"
#include "platform/kernix/Object.h"
#include "platform/kernix/Sync.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/kernix/WorkQueue.h"
#include "server/policyEngine/Estimator.h"
#include "server/policyEngine/ReplicationPolicyEngine.h"
#include "server/policyEngine/ReplicationSchedule.h"
#include "server/policyEngine/ScheduledReplicationObj.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Tav::PolicyEngine {

class ReplicationScheduler : public Kernix::ObjectImpl {
public:
   static constexpr double kMaxBandwidth = 20000; // MB/s
   static constexpr uint32_t kMinInterval = 15;   // s between two computations
   static constexpr uint32_t kLongestSleep = 300; // s
   static constexpr uint32_t kNone = 0xFFFFFFFFu; // "no such start"

   // The time the scheduler plans with, and its sleeps; tests replace it.
   class Clock {
   public:
      virtual ~Clock() = default;
      // Whole seconds of the monotonic clock.
      virtual uint32_t Now() = 0;
      // Waits on cond for at most seconds, or until it is signalled.
      // REQUIRES: mutex locked by the caller.
      virtual void Wait(Kernix::System::Condition& cond, Kernix::System::Mutex& mutex, uint32_t seconds) = 0;
   };
   using EngineFactory =
      std::function<Kernix::Ref<ReplicationPolicyEngine>(uint32_t, Kernix::Ref<Kernix::Service::Logger>, double)>;

   explicit ReplicationScheduler(uint32_t algorithm);
   // For tests: a clock that outlives the scheduler and an engine factory.
   ReplicationScheduler(uint32_t algorithm, Clock* clock, EngineFactory factory);
   ~ReplicationScheduler() override;
   ReplicationScheduler(const ReplicationScheduler&) = delete;
   ReplicationScheduler& operator=(const ReplicationScheduler&) = delete;

   // Installs the process-wide scheduler; only the first call wins.
   static void SetInstance(ReplicationScheduler* scheduler);
   // The process-wide scheduler, or null.
   static ReplicationScheduler* Get();

   // Creates the work queue and the engine, installs an empty schedule and
   // starts the scheduling thread; the first pass computes at once.
   void Start();
   // Ends the thread, waits for a computation in flight, releases the
   // engine and destroys the work queue. Does nothing when not started.
   void Stop();

   // Adds a record for the group unless its id has one.
   void AddGroup(Kernix::Ref<ScheduledReplicationObj> group);
   // Drops the group's record; an unknown id changes nothing.
   void RemoveGroup(const std::string& groupId);
   // Wakes the scheduling thread (a replica or full sync ended). Takes no
   // scheduler lock on the calling thread; safe at any time, also after
   // Stop.
   void RefreshState();

   // Where the HTML page of each computed schedule goes; empty: nowhere.
   void SetReportPath(const std::string& path);

private:
   struct Record {
      Kernix::Ref<ScheduledReplicationObj> group;
      std::string groupId;
      uint32_t rpo = 0; // seconds
      bool inProgress = false;
      uint32_t last = kNone;
      int32_t estimatedDuration = 15;
      double estimatedBandwidth = 1.0;
      uint32_t category = 0;
      uint32_t observedLastCompletedStart = kNone;
      uint32_t observedCurrentStart = kNone;
      Kernix::Ref<Estimator> durationEstimator;
      Kernix::Ref<Estimator> bandwidthEstimator;
   };

   void ThreadMain();
   void UpdateStats(Record& record);
   void RefreshGroupsLocked();
   void StartScheduleComputationLocked();
   void ComputeScheduleJob(std::vector<GroupSchedulingState> groups);
   bool StartReplica(Record& record, uint32_t now);
   void WriteHtmlSchedule(const Kernix::Ref<ReplicationSchedule>& schedule,
                          const std::vector<GroupSchedulingState>& groups);

   Kernix::System::Mutex _mutex;
   Kernix::System::Condition _wake;
   Kernix::System::Condition _exit;
   const uint32_t _algorithm;
   bool _stopping = false;
   bool _threadRunning = false;
   bool _started = false;
   uint32_t _lastComputation = 0;
   // The plan last written at info: one computed again the same is not
   // written again there.
   std::string _lastPlan;
   bool _dirty = false;
   std::map<std::string, Record> _groups;
   Kernix::Ref<ReplicationPolicyEngine> _engine;
   Kernix::Ref<ReplicationSchedule> _schedule;
   uint32_t _startTime = 0;
   size_t _nextEntry = 0;
   std::string _reportPath;
   Kernix::Ref<Kernix::System::Thread> _thread;
   Kernix::Ref<Kernix::Service::Logger> _log;
   Clock* _clock;
   EngineFactory _factory;

   // The work queue handle has a lock of its own, below every other lock:
   // RefreshState reads it on threads that hold a group's lock, and Stop
   // clears it.
   std::mutex _queueLock;
   Kernix::Ref<Kernix::System::WorkQueue> _workQueue;
};

} // namespace Tav::PolicyEngine
