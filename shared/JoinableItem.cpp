/*
 * Runs functions once on a work queue, after a delay or on descriptor readiness, and lets other
 * threads wait for or cancel them. Scheduling wraps the function in an item and registers a
 * callback that holds a reference to it. Run and a competing Cancel both test for the pending
 * state under the item's lock, so just one of them wins, and the item's joiners wake when it is
 * finished.
 */
#include "shared/JoinableItem.h"

#include <atomic>

#include "platform/kernix/ThreadPool.h"

namespace {

class JoinableWorkItem : public JoinableItem {
public:
   explicit JoinableWorkItem(JoinableFunc f)
      : _func(std::move(f))
   {}

   // The task queued for the item.
   void Run()
   {
      Kernix::System::ScopedLock g(_lock);
      if (_state != kPending) {
         return;
      }
      _state = kRunning;
      JoinableFunc f = std::move(_func);
      // A moved-from std::function has unspecified content, so it is cleared explicitly.
      _func = nullptr;
      {
         Kernix::System::ScopedUnlock u(_lock);
         f();
         // The captures die here, without the lock and before the joiners wake, so a joiner can
         // rely on this copy being gone.
         f = nullptr;
      }
      BroadcastCompleted();
   }

private:
   void CancelHook() override
   {
      Kernix::System::ScopedLock g(_lock);
      _func = nullptr;
   }

   JoinableFunc _func;
};

class JoinableTimerItem : public JoinableItem {
public:
   explicit JoinableTimerItem(JoinableTimerFunc f)
      : _func(std::move(f))
   {}

   void Run(Kernix::System::ScheduledItem* fired)
   {
      Kernix::System::ScopedLock g(_lock);
      if (_state != kPending) {
         return;
      }
      _state = kRunning;
      _scheduled = nullptr;
      JoinableTimerFunc f = std::move(_func);
      _func = nullptr;
      {
         Kernix::System::ScopedUnlock u(_lock);
         f(fired);
         f = nullptr;
      }
      BroadcastCompleted();
   }

   // Registration runs under the item's lock, so the task cannot run before
   // the platform item is stored.
   Kernix::System::Mutex& Lock() { return _lock; }
   void SetScheduled(Kernix::Ref<Kernix::System::ScheduledItem> item) { _scheduled = std::move(item); }

private:
   void CancelHook() override
   {
      // Both are moved out under the lock but cancelled and destroyed after its release, as Run or
      // a capture's destructor may need that lock.
      Kernix::Ref<Kernix::System::ScheduledItem> scheduled;
      JoinableTimerFunc f;
      {
         Kernix::System::ScopedLock g(_lock);
         scheduled = std::move(_scheduled);
         f = std::move(_func);
         _func = nullptr;
      }
      if (scheduled) {
         scheduled->Cancel();
      }
   }

   JoinableTimerFunc _func;
   Kernix::Ref<Kernix::System::ScheduledItem> _scheduled;
};

Kernix::System::WorkQueue* DefaultQueue() { return Kernix::System::GetThreadPool()->GetDefaultWorkQueue(); }

} // namespace

void JoinableItem::Join()
{
   Kernix::System::ScopedLock g(_lock);
   // The loop guards against wake-ups that come without the state having changed.
   while (_state != kFinished) {
      _cond.Wait(_lock);
   }
}

bool JoinableItem::Cancel()
{
   {
      Kernix::System::ScopedLock g(_lock);
      if (_state != kPending) {
         return false;
      }
      // Finishing the item under the same lock as the test makes a later Run return at once.
      // Joiners can wake before CancelHook has dropped the function.
      BroadcastCompleted();
   }
   // The hooks take _lock themselves, so it is released first.
   CancelHook();
   return true;
}

JoinableItem::State JoinableItem::GetState() const
{
   Kernix::System::ScopedLock g(_lock);
   return _state;
}

void JoinableItem::BroadcastCompleted()
{
   _state = kFinished;
   std::atomic_thread_fence(std::memory_order_seq_cst);
   _cond.Broadcast();
}

Kernix::Ref<JoinableItem> ScheduleJoinableFunc(Kernix::System::WorkQueue* queue, JoinableFunc f)
{
   Kernix::Ref<JoinableWorkItem> item(new JoinableWorkItem(std::move(f)));
   // The callback's reference keeps the item alive even when the caller drops the returned one.
   queue->Queue([item]() { item->Run(); });
   return Kernix::Ref<JoinableItem>(item.get());
}

Kernix::Ref<JoinableItem> ScheduleJoinableFunc(JoinableFunc f)
{
   return ScheduleJoinableFunc(DefaultQueue(), std::move(f));
}

Kernix::Ref<JoinableItem> ScheduleJoinableTimer(Kernix::System::WorkQueue* queue, JoinableTimerFunc f, uint64_t delayUs)
{
   Kernix::Ref<JoinableTimerItem> item(new JoinableTimerItem(std::move(f)));
   {
      // With a delay of 0 the timer may fire before SetScheduled. Run then waits for this lock;
      // otherwise it could clear _scheduled first and have a spent timer stored afterwards.
      Kernix::System::ScopedLock g(item->Lock());
      Kernix::Ref<Kernix::System::ScheduledItem> scheduled;
      queue->ScheduleTimer(
         delayUs, [item](Kernix::System::ScheduledItem* fired) { item->Run(fired); }, scheduled);
      item->SetScheduled(std::move(scheduled));
   }
   return Kernix::Ref<JoinableItem>(item.get());
}

Kernix::Ref<JoinableItem> ScheduleJoinableTimer(JoinableTimerFunc f, uint64_t delayUs)
{
   return ScheduleJoinableTimer(DefaultQueue(), std::move(f), delayUs);
}

Kernix::Ref<JoinableItem> ScheduleJoinableReadReady(JoinableTimerFunc f, int fd)
{
   Kernix::Ref<JoinableTimerItem> item(new JoinableTimerItem(std::move(f)));
   {
      Kernix::System::ScopedLock g(item->Lock());
      Kernix::Ref<Kernix::System::ScheduledItem> scheduled;
      Kernix::System::GetThreadPool()->ScheduleReadReady(
         fd, [item](Kernix::System::ScheduledItem*) { item->Run(nullptr); }, scheduled);
      item->SetScheduled(std::move(scheduled));
   }
   return Kernix::Ref<JoinableItem>(item.get());
}
