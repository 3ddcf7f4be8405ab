// Work scheduled on the platform's work queues (now, after a delay, or when
// a descriptor becomes readable) that its owner can wait for or cancel
// before it starts.
//
// An item moves from pending (0) to running (1) to finished (2), or from
// pending straight to finished when cancelled. Its function always runs
// without the item's lock, so it may Join or Cancel other items, but must
// never Join its own item. The function and its captures are destroyed once
// it has run or been cancelled, not when the item goes away.
//
// Thread safety: Join and Cancel may be called by any number of threads at
// once; all joiners are woken together.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/kernix/Object.h"
#include "platform/kernix/Sync.h"
#include "platform/kernix/WorkQueue.h"

class JoinableItem : public Kernix::Shared<JoinableItem> {
public:
   enum State : int32_t { kPending = 0, kRunning = 1, kFinished = 2 };

   JoinableItem(const JoinableItem&) = delete;
   JoinableItem& operator=(const JoinableItem&) = delete;
   virtual ~JoinableItem() = default;

   // Waits until the item is finished; at once when it already is.
   // REQUIRES: not called from the item's own function.
   void Join();
   // True when the item had not started and now never will; false when it is
   // running or finished (nothing changes then).
   bool Cancel();

   State GetState() const;

protected:
   JoinableItem() = default;

   // Drops what the item scheduled (its function, its platform timer).
   // Called once, without the item's lock.
   virtual void CancelHook() = 0;
   // Marks the item finished and wakes every joiner.
   // REQUIRES: the caller holds _lock.
   void BroadcastCompleted();

   mutable Kernix::System::Mutex _lock;
   Kernix::System::Condition _cond;
   State _state = kPending;

   friend struct JoinableItemRunner;
};

using JoinableFunc = std::function<void()>;
using JoinableTimerFunc = std::function<void(Kernix::System::ScheduledItem*)>;

// Runs f once on `queue` (the thread pool's default queue without one).
Kernix::Ref<JoinableItem> ScheduleJoinableFunc(Kernix::System::WorkQueue* queue, JoinableFunc f);
Kernix::Ref<JoinableItem> ScheduleJoinableFunc(JoinableFunc f);
// Runs f once on `queue` when delayUs microseconds have passed; f receives
// the firing platform item.
Kernix::Ref<JoinableItem> ScheduleJoinableTimer(Kernix::System::WorkQueue* queue, JoinableTimerFunc f,
                                                uint64_t delayUs);
Kernix::Ref<JoinableItem> ScheduleJoinableTimer(JoinableTimerFunc f, uint64_t delayUs);
// Runs f once on the default queue when fd becomes readable; f receives
// null. The caller keeps fd open until f ran or the item was cancelled.
Kernix::Ref<JoinableItem> ScheduleJoinableReadReady(JoinableTimerFunc f, int fd);
