// The LRO registry: throttle queues, the per-group wait of a destroying
// operation and the server's stop with operations in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "server/core/TavWorkQueue.h"
#include "server/lro/LroRegistry.h"
#include "server/lro/TavLroOptions.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {
namespace {

// Blocks in its body until released or (when cancellable) cancelled, and
// records the order in which bodies started.
class BlockingLro : public TavLro {
public:
   // A null order turns recording off, and the lock is then never touched, so both may be null.
   // When given, both must outlive the body, which uses them from whatever thread runs it.
   BlockingLro(int id, std::vector<int>* order, std::mutex* orderLock, bool cancellable = true,
               LroTarget target = LroTarget::Generic("blocking"))
      : TavLro(cancellable, std::move(target)),
        _id(id),
        _order(order),
        _orderLock(orderLock)
   {}

   // The flag is never cleared, so a release may come before the operation starts: the body then
   // skips its loop and succeeds at once.
   void Release() { _released = true; }
   bool Started() const { return _started; }

protected:
   void DoWork() override
   {
      // The id goes in before _started is set, so a test that has seen Started() also finds the id
      // in the order.
      if (_order != nullptr) {
         std::lock_guard<std::mutex> g(*_orderLock);
         _order->push_back(_id);
      }
      _started = true;
      // A cancel request ends the loop only for a cancellable operation; the others spin until
      // Release(), whatever is asked of them.
      while (!_released && !(IsCancellable() && IsCancelRequested())) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Release wins over cancellation: an operation both released and cancelled reports success.
      // TaskCanceled therefore means that nobody had released it.
      SetResult(_released ? LroResult() : LroResult(TavError::NewTav(TavErrorCode::TaskCanceled)));
   }

private:
   const int _id;
   std::vector<int>* _order;
   std::mutex* _orderLock;
   // Both flags are atomic because the test thread and the thread running the body share them
   // without a lock.
   std::atomic<bool> _started{false};
   std::atomic<bool> _released{false};
};

// Polls on the calling thread for at least ten seconds (10000 sleeps of 1 ms), then tries once
// more after the last sleep. The predicate may run many times, so it must have no side effects.
template <class Pred>
bool WaitUntil(Pred pred)
{
   for (int i = 0; i < 10000; ++i) {
      if (pred()) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return pred();
}

// The same text gives the same id, which is how operations are put in one group. The rest of the
// id stays zero, and text longer than the field is cut to leave room for the terminator.
Tav_UUID GroupId(const char* text)
{
   Tav_UUID g{};
   std::snprintf(g.id, sizeof(g.id), "%s", text);
   return g;
}

class LroRegistryTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TavWorkQueue::CreateAll(); }

   // Must stay ahead of _registry: members are initialised in declaration order, and the reference
   // is taken from this object.
   ScopedLroRegistryForTest _scoped;
   LroRegistry& _registry = _scoped.Get();
   std::mutex _orderLock;
   std::vector<int> _order;
};

TEST_F(LroRegistryTest, ThrottleQueueReleasesTheNextWaiterInArrivalOrder)
{
   // The default limit of 8: the ninth waits until one of the first eight
   // returns, the tenth starts after the ninth.
   std::vector<Kernix::Ref<BlockingLro>> lros;
   for (int i = 0; i < 10; ++i) {
      lros.emplace_back(new BlockingLro(i, &_order, &_orderLock));
      _registry.StartThrottled(LroKind::create, lros.back().get());
   }
   TavLroThrottleQueue& queue = _registry.GetThrottleQueue(LroKind::create);
   // A waiting operation is not registered yet, so the count settles at 8 and not at 10.
   ASSERT_TRUE(WaitUntil([&] { return _registry.GetRegisteredCount() == 8; }));
   EXPECT_EQ(queue.GetRunning(), 8u);
   EXPECT_EQ(queue.GetWaiting(), 2u);
   EXPECT_FALSE(lros[8]->Started());

   // Number 3 and not 0, to show that any running operation frees a place. Seven old ones and
   // number 8 then fill the limit again, so number 9 still waits.
   lros[3]->Release();
   ASSERT_TRUE(WaitUntil([&] { return lros[8]->Started(); }));
   EXPECT_FALSE(lros[9]->Started());
   lros[0]->Release();
   ASSERT_TRUE(WaitUntil([&] { return lros[9]->Started(); }));
   {
      // The first eight bodies may start in any order among themselves, so just the last two
      // positions are checked.
      std::lock_guard<std::mutex> g(_orderLock);
      ASSERT_EQ(_order.size(), 10u);
      EXPECT_EQ(_order[8], 8);
      EXPECT_EQ(_order[9], 9);
   }
   for (auto& l : lros) {
      l->Release();
   }
   // The registered count below is read without polling, so an operation must be unregistered by
   // the time its queue counts it as no longer running.
   ASSERT_TRUE(WaitUntil([&] { return queue.GetRunning() == 0; }));
   EXPECT_EQ(_registry.GetRegisteredCount(), 0u);
}

TEST_F(LroRegistryTest, ThrottleLimitsAreReadAfterTheConfigurationIsLoaded)
{
   // The registry is made before main loads the configuration; loading
   // sets the option's variable, as here.
   unsigned int saved = TavLroOptions::removeGroupConcurrency;
   TavLroOptions::removeGroupConcurrency = 1;
   // The queue holds its own copy of the limit: changing the option does nothing until
   // ReadThrottleLimits().
   EXPECT_EQ(_registry.GetThrottleQueue(LroKind::remove).GetLimit(), 8u);
   _registry.ReadThrottleLimits();
   EXPECT_EQ(_registry.GetThrottleQueue(LroKind::remove).GetLimit(), 1u);

   Kernix::Ref<BlockingLro> a(new BlockingLro(0, &_order, &_orderLock)), b(new BlockingLro(1, &_order, &_orderLock));
   _registry.StartThrottled(LroKind::remove, a.get());
   _registry.StartThrottled(LroKind::remove, b.get());
   ASSERT_TRUE(WaitUntil([&] { return a->Started(); }));
   // That something does not happen cannot be polled for; the pause gives b time to start if the
   // limit were ignored.
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   EXPECT_FALSE(b->Started());
   a->Release();
   ASSERT_TRUE(WaitUntil([&] { return b->Started(); }));
   b->Release();
   ASSERT_TRUE(WaitUntil([&] { return _registry.GetThrottleQueue(LroKind::remove).GetRunning() == 0; }));
   TavLroOptions::removeGroupConcurrency = saved;
}

TEST_F(LroRegistryTest, GroupWaitCancelsOthersAndWaitsForTheUncancellable)
{
   const Tav_UUID gid = GroupId("group-a");
   Kernix::Ref<BlockingLro> remover(new BlockingLro(0, nullptr, nullptr, true, LroTarget::Group(gid)));
   Kernix::Ref<BlockingLro> soft(new BlockingLro(1, nullptr, nullptr, true, LroTarget::Group(gid)));
   Kernix::Ref<BlockingLro> hard(new BlockingLro(2, nullptr, nullptr, false, LroTarget::Group(gid)));
   Kernix::Ref<BlockingLro> other(new BlockingLro(3, nullptr, nullptr, true, LroTarget::Group(GroupId("group-b"))));
   for (auto* l : {remover.get(), soft.get(), hard.get(), other.get()}) {
      l->RunInBackground();
   }
   // All four must be registered before the wait begins, since the group refuses newcomers from
   // then on.
   ASSERT_TRUE(WaitUntil([&] { return _registry.GetRegisteredCount() == 4; }));

   std::atomic<bool> waited{false};
   std::thread waiter([&] {
      // The remover belongs to the group too; it is passed in so that the wait neither cancels it
      // nor waits for it.
      _registry.WaitForGroupLros(gid, remover.get());
      waited = true;
   });
   // Nobody releases soft, so only the cancellation from the wait can end it.
   ASSERT_TRUE(WaitUntil([&] { return soft->GetState() == TavLro::Failed; }));
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   EXPECT_FALSE(waited) << "the uncancellable operation still runs";
   EXPECT_EQ(hard->GetState(), TavLro::Running);
   EXPECT_EQ(other->GetState(), TavLro::Running) << "another group's operation is left alone";
   EXPECT_FALSE(remover->IsCancelRequested());

   // While the group goes away a new group operation is refused; one on a
   // disk is not.
   Kernix::Ref<BlockingLro> late(new BlockingLro(4, nullptr, nullptr, true, LroTarget::Group(gid)));
   TavError err = late->Run();
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
   Kernix::Ref<BlockingLro> disk(new BlockingLro(5, nullptr, nullptr, true, LroTarget::Disk(Tav_DiskUUID{})));
   // Released beforehand because Run() hands back the body's result: otherwise this thread would
   // wait on a body that nobody ends.
   disk->Release();
   EXPECT_OK(disk->Run());

   hard->Release();
   waiter.join();
   EXPECT_TRUE(waited);

   // The entry goes with its last operation, and with it the mark.
   remover->Release();
   ASSERT_TRUE(WaitUntil([&] { return remover->IsFinished(); }));
   Kernix::Ref<BlockingLro> after(new BlockingLro(6, nullptr, nullptr, true, LroTarget::Group(gid)));
   after->Release();
   EXPECT_OK(after->Run());
   other->Release();
   ASSERT_TRUE(WaitUntil([&] { return _registry.GetRegisteredCount() == 0; }));
}

TEST_F(LroRegistryTest, StopWaitsForOperationsInFlightAndRefusesNewOnes)
{
   // Of one kind only a single operation runs, so the second waits in its
   // queue when the stop begins.
   _registry.GetThrottleQueue(LroKind::release).SetLimit(1);
   Kernix::Ref<BlockingLro> groupLro(new BlockingLro(0, nullptr, nullptr, true, LroTarget::Group(GroupId("g"))));
   Kernix::Ref<BlockingLro> diskLro(new BlockingLro(1, nullptr, nullptr, true, LroTarget::Disk(Tav_DiskUUID{})));
   Kernix::Ref<BlockingLro> hard(new BlockingLro(2, nullptr, nullptr, false));
   Kernix::Ref<BlockingLro> queued(new BlockingLro(3, nullptr, nullptr, true));
   // The order matters: hard takes the single place and queued lines up behind it.
   _registry.StartThrottled(LroKind::release, hard.get());
   _registry.StartThrottled(LroKind::release, queued.get());
   groupLro->RunInBackground();
   diskLro->RunInBackground();
   // The three are groupLro, diskLro and hard; queued is not counted while it waits.
   ASSERT_TRUE(WaitUntil([&] { return _registry.GetRegisteredCount() == 3; }));

   std::atomic<bool> stopped{false};
   std::thread stopper([&] {
      _registry.StopAndWaitAll();
      stopped = true;
   });
   ASSERT_TRUE(WaitUntil([&] { return groupLro->IsFinished() && diskLro->IsFinished(); }));
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   EXPECT_FALSE(stopped);
   EXPECT_TRUE(_registry.IsStopping());

   Kernix::Ref<BlockingLro> fresh(new BlockingLro(4, nullptr, nullptr, true));
   TavError err = fresh->Run();
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TaskCanceled);

   hard->Release();
   stopper.join();
   EXPECT_TRUE(stopped);
   // The one that waited in its queue runs when the first returns, and is
   // refused.
   ASSERT_TRUE(WaitUntil([&] { return queued->IsFinished(); }));
   LroResult r;
   EXPECT_EQ(queued->GetState(&r), TavLro::Failed);
   EXPECT_TAV_CODE(r.error, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
   // The body sets the flag before it looks at cancellation, so a false here shows that the
   // refusal came before the body was entered.
   EXPECT_FALSE(queued->Started());
}

TEST_F(LroRegistryTest, StopUnderLoadLeavesNothingRunning)
{
   // Operations that start, finish and are refused while the stop waits:
   // the stop must neither return early nor miss the last unregistration.
   std::vector<Kernix::Ref<BlockingLro>> lros;
   // The remainders by 3, 2 and 4 mix the kinds: number 0 is uncancellable, in the group and
   // throttled, while number 1 is cancellable, generic and started directly.
   for (int i = 0; i < 200; ++i) {
      const bool cancellable = i % 3 != 0;
      lros.emplace_back(new BlockingLro(i, nullptr, nullptr, cancellable,
                                        i % 2 == 0 ? LroTarget::Group(GroupId("load")) : LroTarget::Generic("load")));
      // The stop cannot cancel these, so without an early release it would wait for ever. The
      // cancellable ones stay unreleased and end by cancellation or refusal.
      if (!cancellable) {
         lros.back()->Release();
      }
      if (i % 4 == 0) {
         _registry.StartThrottled(LroKind::load, lros.back().get());
      } else {
         lros.back()->RunInBackground();
      }
   }
   _registry.StopAndWaitAll();
   // Read once, without polling: the registry must already be empty when the stop returns.
   EXPECT_EQ(_registry.GetRegisteredCount(), 0u);
   for (auto& l : lros) {
      l->Release();
   }
   // Throttled operations can still be leaving their queue after the stop; each must finish, and
   // the last check shows that none stayed registered.
   for (auto& l : lros) {
      ASSERT_TRUE(WaitUntil([&] { return l->IsFinished(); }));
   }
   EXPECT_EQ(_registry.GetRegisteredCount(), 0u);
}

} // namespace
} // namespace TavServer
