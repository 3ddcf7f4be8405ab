// TavLro and TavAsyncLro: the base classes of every long-running operation
// (LRO) of the server: group creation, removal and release, disk copies,
// moves and prunes, group moves, cleanups, the server-management and the
// source-side operations.
//
// What the bases give every operation:
//  - one result (LroResult), set exactly once; after it nothing changes:
//    progress updates, cancels and further results are ignored;
//  - a run state: 0 not started, 1 running, 2 failed, 3 succeeded;
//  - weighted progress: the operation's own percent mixed with its
//    children's percents by weight, published to its task at every change
//    and, no more often than minEventInterval, as a progress event with an
//    estimated completion time (PostProgressEvent);
//  - cancellation: Cancel sets a flag once, cancels the cancellable children
//    and calls OnCancel; bodies poll IsCancelRequested at their checkpoints
//    and finish with error 101 "Task canceled by user." themselves. An
//    operation cancelled before it starts never runs its body;
//  - admission through the LRO registry (LroRegistry.h) while it runs, so
//    that the server's stop and a group's removal can refuse, cancel and
//    wait for operations. A refused operation finishes with error 101;
//  - a task (LroTask.h) through which a management client follows and
//    cancels it;
//  - ways to run it: Run (inline, on the calling thread), RunInBackground
//    (platform thread pool), RunInBackgroundQueue (a named work queue), or a
//    throttle queue of the registry. Background jobs carry the caller's
//    "opID" and "groupID" and hold a reference to the operation until they
//    end.
//
// A TavLro runs its body DoWork on one thread; DoWork must call SetResult
// before it returns. A TavAsyncLro starts DoAsyncWork on its work queue and
// finishes later, from any thread, with exactly one Complete.
//
// Calling order for a managed-object method that returns a task: create the
// operation, CreateTask, then RunInBackground / RunInBackgroundQueue /
// RunInt (asynchronous classes) or LroRegistry::StartThrottled, and return
// the task's reference. Internal operations may skip the task and Run.
//
// Undo is never called by the framework: an operation that rolls back calls
// Undo on the children it has run, in the order it needs.
//
// Locks: each operation has its own LRO lock (the object is the lock) over
// its state, result, task, children, parent and progress. A parent's LRO
// lock is taken before a child's (AddChild, the cancel pass of
// WaitForChildren); a child releases its own lock before it calls into its
// parent; Cancel holds no lock while it cancels children. Pass a rank from
// the PARENTLRO .. GRANDGRANDCHILDLRO rows by the operation's depth.
//
// Threads: every public operation is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "platform/kernix/Sync.h"
#include "server/core/TavWorkQueue.h"
#include "server/lro/LroTarget.h"
#include "server/lro/LroTask.h"
#include "shared/RankWaitableObjectImpl.h"

namespace TavServer {

class TavLro : public RankWaitableObjectImpl {
public:
   // The interval that most operations pass: 31 days, so no progress event
   // is ever posted (the task still sees every percent change).
   static constexpr uint64_t kNoProgressEventsSec = 2678400;

   enum State : int { NotStarted = 0, Running = 1, Failed = 2, Succeeded = 3 };

   TavLro(bool cancellable, LroTarget target, uint64_t minEventIntervalSec = kNoProgressEventsSec,
          LockRank::LockRankNum rank = LockRank::UNRANKED);
   TavLro(const TavLro&) = delete;
   TavLro& operator=(const TavLro&) = delete;

   // ---- running ----
   // RunInt on the calling thread; its error (parents run a child inline).
   TavError Run() { return RunInt(); }
   // Marks the operation running (and its task), then, unless it was
   // cancelled before it started or the registry refuses it, runs DoWork
   // while registered. Returns a copy of the result's error.
   virtual TavError RunInt();
   // Validate; on failure the operation finishes with that error (it is then
   // not to be run). Returns the error.
   TavError CheckValid();
   // RunInt on the platform thread pool, then completion (when not empty)
   // with RunInt's error.
   void RunInBackground(std::function<void(TavError)> completion = {});
   // The same on a work queue.
   void RunInBackgroundQueue(TavWorkQueue::Class queue, std::function<void(TavError)> completion = {});

   // ---- result and state ----
   // Finishes the operation: percent 100 on success, the error's messages
   // logged on failure; the task completes; children are let go; the parent
   // hears of the change. A second result is ignored.
   void SetResult(const LroResult& result);
   // 0 not started, 1 running, 2 failed, 3 succeeded. Reads without the lock:
   // the result is written once, before the operation counts as finished.
   int GetState(LroResult* result = nullptr, uint32_t* percent = nullptr) const;
   LroResult GetResult();
   Kernix::Ref<LroTask> GetTask();
   bool IsCancelRequested();
   // REQUIRES: the LRO lock is held.
   bool IsCancelRequestedLocked() const { return _cancelRequested; }
   bool IsFinished();
   bool IsCancellable() const { return _cancellable; }
   const LroTarget& GetTarget() const { return _target; }
   // A stable, readable name of the operation's class, for the logs.
   virtual std::string GetClassName() const;

   // ---- progress ----
   // Percent of the operation's own work (0..100).
   void SetProgress(uint32_t percent);
   // REQUIRES: the LRO lock is held.
   void SetProgressLocked(uint32_t percent);
   // Weight of the operation's own work against its children's (default 0:
   // the parent's percent is the mean of its children's).
   void SetOwnWeight(float weight);
   // Weight of this operation inside its parent (default 1e12). No
   // recomputation until the next progress change.
   void SetWeight(float weight);
   // child becomes a child of this operation (references both ways until
   // the child finishes). REQUIRES: child is not null and has no parent.
   void AddChild(TavLro* child);
   // Waits until every child has finished; returns the first failure seen
   // (NONE when all succeeded) and, when it sees it, cancels the cancellable
   // children once.
   TavError WaitForChildren();

   // ---- cancellation and task ----
   // Logs, then (once, unless finished) requests cancellation, cancels the
   // cancellable children and calls OnCancel. Never blocks on the work.
   void Cancel();
   // Makes the operation's task (through the installed task factory) and,
   // when the operation is cancellable and neither cancelled nor finished,
   // gives it a cancel handler that cancels the operation. Null when no
   // factory is installed.
   Kernix::Ref<LroTask> CreateTask(const LroTaskSpec& spec);

   // ---- what subclasses provide ----
   virtual TavError Validate() { return TavError::NONE; }
   virtual void Undo() {}

protected:
   ~TavLro() override;

   // The body of a synchronous operation; must call SetResult once.
   virtual void DoWork() = 0;
   // The error of an operation the registry does not let start (the server
   // stops, or its group is going away); the body is not run. By default
   // 101 "Task canceled by user.". Called once.
   virtual TavError RefusedError();
   // Interrupts blocked work after a cancel request.
   virtual void OnCancel() {}
   // Publishes the subclass's own progress event (percent, estimated
   // completion as nanoseconds since the Unix epoch).
   virtual void PostProgressEvent(uint32_t /*percent*/, int64_t /*etaNs*/) {}

   // Clocks of the progress events; tests replace them.
   virtual int64_t MonotonicNowUs() const;
   virtual int64_t SystemNowNs() const;

   // REQUIRES: the LRO lock is held (released around the call into the
   // parent).
   void SetResultLocked(const LroResult& result);
   void UpdateProgressLocked();
   // REQUIRES: the LRO lock is held.
   void MarkRunningLocked();

   // Called on a parent by a child, without the child's lock.
   void ChildProgressChanged();

private:
   friend class TavAsyncLro;

   // Empty when no estimate is due yet.
   bool EstimateCompletion(uint32_t p, int64_t& etaNs) const;

   const bool _cancellable;
   Kernix::Ref<TavLro> _parent;
   // Written under the LRO lock; read without it (GetState, a parent's
   // progress).
   std::atomic<uint8_t> _state{NotStarted};
   std::atomic<bool> _finished{false};
   bool _waitingForChildren = false;
   Kernix::Ref<LroTask> _task;
   bool _cancelRequested = false;
   const LroTarget _target;
   std::atomic<uint32_t> _percent{0};
   std::atomic<float> _weightInParent{1e12f};
   float _ownWeight = 0;
   uint32_t _ownPercent = 0;
   LroResult _result;
   struct RefHash {
      size_t operator()(const Kernix::Ref<TavLro>& r) const { return std::hash<const TavLro*>()(r.get()); }
   };
   std::unordered_set<Kernix::Ref<TavLro>, RefHash> _children;
   Kernix::Ref<Kernix::System::Mutex> _childWaitLock;
   Kernix::Ref<Kernix::System::Condition> _childWaitCondition;
   int64_t _lastEventTime = 0; // set at construction
   uint32_t _lastEventPercent = 0;
   const int64_t _minEventInterval;
};

class TavAsyncLro : public TavLro {
public:
   using DoneCallback = std::function<void(TavLro*)>;

   TavAsyncLro(bool cancellable, LroTarget target, uint64_t minEventIntervalSec, TavWorkQueue::Class queue,
               DoneCallback done = {}, LockRank::LockRankNum rank = LockRank::UNRANKED);

   // Queues the start on the operation's work queue and returns NONE at
   // once. The job marks the operation running, then finishes it with 101
   // when it was cancelled before it started or the registry refuses it
   // (calling the done-callback, not OnCompleted), else runs DoAsyncWork
   // while registered.
   TavError RunInt() override;

   // f on the operation's work queue, with the caller's log context.
   void Queue(std::function<void()> f);
   // f on the operation's work queue after delayUs; cannot be cancelled.
   void QueueAfter(std::function<void()> f, long delayUs);
   // Sets the result, leaves the registry, then calls the done-callback and
   // OnCompleted. Exactly once per admitted run.
   void Complete(const LroResult& result);

   TavWorkQueue::Class GetWorkQueueClass() const { return _queue; }

protected:
   ~TavAsyncLro() override = default;

   // Starts the asynchronous body, which ends with Complete.
   virtual void DoAsyncWork() = 0;
   virtual void OnCompleted() {}

private:
   void DoWork() final;
   void Start();

   const TavWorkQueue::Class _queue;
   DoneCallback _done;
};

} // namespace TavServer
