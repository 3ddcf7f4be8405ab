// LroRegistry: every long-running operation that is running at the moment,
// and the throttle queues of the six heavy group operations.
//
// It exists so that:
//  - at server stop no new operation starts, every running one is asked to
//    cancel, and the stop waits until none is left (StopAndWaitAll);
//  - while a replication group is destroyed (removed or released) no new
//    operation on it starts, its other operations are cancelled, and the
//    destroying operation waits until they are gone (WaitForGroupLros);
//  - the group operations create, load, recover, remove, release and
//    unconfigure each run at most `limit` at a time, the rest waiting in
//    arrival order (StartThrottled and TavLroThrottleQueue).
//
// Operations enter the registry themselves when they start (TavLro::RunInt)
// and leave it when their body returns, or in Complete for asynchronous
// ones. The registry holds plain pointers: an operation unregisters before
// it can be destroyed. A refused operation finishes with error 101 "Task
// canceled by user." (TavLro). Operations still waiting in a throttle queue
// are not registered: the waits neither cancel nor wait for them, and they
// are refused when their turn comes if the registry stops or their group is
// still going away.
//
// Throttle limits: each queue takes its option of the group "Lro" when the
// registry is made and again, through ReadThrottleLimits, once the
// configuration has been loaded at start-up, so configured limits apply.
//
// Threads: every operation is safe for concurrent use. One registry lock
// guards the books; cancels that the waits trigger run on the thread pool,
// outside it, so no operation lock is ever taken under the registry lock.
// Each throttle queue has its own lock, held while the next operation is
// posted, never while one runs. The waits have no time limit.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "server/lro/TavLro.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/RankWaitableObjectImpl.h"

namespace TavServer {

enum class LroKind : int { create = 0, load = 1, recover = 2, remove = 3, release = 4, unconfigure = 5 };

class TavLroThrottleQueue : public RankLockableObjectImpl {
public:
   // queueClass: a TavWorkQueue::Class, or kPlatformThreadPool.
   static constexpr uint32_t kPlatformThreadPool = 9;

   TavLroThrottleQueue(uint32_t queueClass, uint32_t limit);

   // Starts the operation at once while fewer than limit run, else keeps it
   // (with a reference) behind the ones already waiting. The caller has
   // made the operation's task already.
   void Enqueue(TavLro* lro);

   void SetLimit(uint32_t limit);
   uint32_t GetLimit();
   uint32_t GetRunning();
   size_t GetWaiting();

protected:
   ~TavLroThrottleQueue() override = default;

private:
   // REQUIRES: the queue's lock is held.
   void StartLro(Kernix::Ref<TavLro> lro);
   void OnLroReturned();

   const uint32_t _queueClass;
   uint32_t _limit;
   uint32_t _running = 0;
   std::deque<Kernix::Ref<TavLro>> _waiting;
};

class LroRegistry {
public:
   LroRegistry();
   LroRegistry(const LroRegistry&) = delete;
   LroRegistry& operator=(const LroRegistry&) = delete;
   ~LroRegistry();

   // True when the operation may run (and is now registered). False while
   // the registry stops, or when the operation's group is going away.
   bool Register(TavLro* lro);
   void Unregister(TavLro* lro);

   // Marks the group as going away, cancels its registered, cancellable
   // operations other than except and waits until none but except is left.
   // Returns at once when the group has no registered operation (nothing is
   // marked then). except may be null.
   void WaitForGroupLros(const Tav_UUID& groupId, TavLro* except);

   // From now on refuses every operation; cancels every registered one and
   // waits until none is left. Called once by the server's stop.
   void StopAndWaitAll();

   // Hands the operation to the throttle queue of kind.
   void StartThrottled(LroKind kind, TavLro* lro);
   TavLroThrottleQueue& GetThrottleQueue(LroKind kind);

   // Takes the six limits from their options again.
   void ReadThrottleLimits();

   size_t GetRegisteredCount();
   bool IsStopping();

private:
   struct GroupLroEntry {
      bool goingAway = false;
      std::unordered_set<TavLro*> lros;
   };
   struct UuidHash {
      size_t operator()(const Tav_UUID& u) const;
   };

   Kernix::Ref<RankWaitableObjectImpl> _registryLock;
   bool _stopping = false;
   std::unordered_set<TavLro*> _allLros;
   std::unordered_map<Tav_UUID, GroupLroEntry, UuidHash> _groupLros;
   std::map<LroKind, Kernix::Ref<TavLroThrottleQueue>> _throttleQueues;
};

// The process-wide registry.
LroRegistry& GetLroRegistry();

// Queues on the thread pool, with the caller's log context, a job that
// cancels every cancellable operation of lros except except; the job holds
// a reference to each. REQUIRES: the registry lock is held by the caller,
// so none of lros can unregister before the references are taken.
void CancelLro(const std::unordered_set<TavLro*>& lros, TavLro* except);

// Tests run each case against a registry of their own (a stopped registry
// stays stopped): while one of these lives, GetLroRegistry returns it.
class ScopedLroRegistryForTest {
public:
   ScopedLroRegistryForTest();
   ~ScopedLroRegistryForTest();
   ScopedLroRegistryForTest(const ScopedLroRegistryForTest&) = delete;
   ScopedLroRegistryForTest& operator=(const ScopedLroRegistryForTest&) = delete;
   LroRegistry& Get() { return *_registry; }

private:
   LroRegistry* _registry;
   LroRegistry* _previous;
};

} // namespace TavServer
