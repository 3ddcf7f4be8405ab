/*
 * Checks locks, date-time conversion and thread-local values, using a short-lived second thread
 * wherever the result depends on who asks. The cases are independent and share no state.
 */
#include "platform/kernix/Sync.h"
#include "platform/kernix/Time.h"
#include "platform/kernix/Tls.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Kernix;
using namespace Kernix::System;

TEST(KernixSync, RecursiveMutexAndConditionKeepDepth)
{
   Ref<Mutex> m = CreateSimpleMutex();
   Condition c;
   bool ready = false;
   m->Lock();
   m->Lock();
   std::thread t([&] {
      ScopedLock g(*m); // only possible while the waiter has released both levels
      ready = true;
      c.Signal();
   });
   // ready is written and read under the mutex, and the loop tests it again after a wakeup. Wait
   // must restore both lock levels, which the two Unlock calls below take off one at a time.
   while (!ready)
      c.Wait(*m);
   EXPECT_TRUE(m->IsLockedByCurrentThread());
   m->Unlock();
   EXPECT_TRUE(m->IsLockedByCurrentThread());
   EXPECT_FALSE(c.TimedWait(*m, 1000)); // nobody signals
   m->Unlock();
   EXPECT_FALSE(m->IsLocked());
   t.join();
}

namespace {
struct Notified : RWLockableNotifiedObjectImpl {
   std::vector<std::string> events;
   // Records which lock is held while the hook runs. The expected "hook:read" means the write lock
   // has already been reduced to a read lock at that point.
   void BeforeWriteLockRelease() override
   {
      events.push_back(std::string("hook:") + (GetRWLock().IsReadLocked() ? "read" : "other") +
                       (GetRWLock().IsWriteLocked() ? "+write" : ""));
   }
};
} // namespace

TEST(KernixSync, RWLockUpgradeDowngradeAndNotification)
{
   RWLock l(3);
   l.ReadLock();
   l.ReadLock();
   EXPECT_FALSE(l.UpgradeReadLock()); // two readers
   l.Unlock();
   // With one of the two read holds given back, the remaining one can be upgraded.
   EXPECT_TRUE(l.UpgradeReadLock());
   EXPECT_TRUE(l.IsWriteLocked());
   bool otherRead = true;
   // otherRead starts as true, so false can only come from TryReadLock on the other thread.
   std::thread([&] { otherRead = l.TryReadLock(); }).join();
   EXPECT_FALSE(otherRead);
   l.DowngradeWriteLock();
   EXPECT_TRUE(l.IsReadLocked());
   l.Unlock();
   EXPECT_TRUE(l.IsUnlocked());

   Ref<Notified> n(new Notified);
   n->WriteLock();
   n->WriteLock(); // nested: only the outermost release notifies
   n->Unlock();
   EXPECT_TRUE(n->events.empty());
   n->Unlock();
   ASSERT_EQ(n->events.size(), 1u);
   EXPECT_EQ(n->events[0], "hook:read");
   EXPECT_TRUE(n->IsUnlocked());
   // Releasing a read lock must not call the hook, so the event count stays at 1.
   n->ReadLock();
   n->Unlock();
   EXPECT_EQ(n->events.size(), 1u);
}

TEST(KernixTime, DateTimeFieldsTextAndOrder)
{
   EXPECT_EQ(DateTime().ToString(), "1970-01-01T00:00:00Z");
   DateTime d = DateTime::FromFields(2024, 2, 29, 23, 59, 58, 250000);
   EXPECT_EQ(d.ToString(), "2024-02-29T23:59:58.250000Z");
   DateTime back;
   ASSERT_TRUE(DateTime::Parse(d.ToString(), back));
   EXPECT_EQ(back, d);
   // 01:59:58.25 on 1 March at +02:00 is 23:59:58.25 UTC on 29 February, so the offset also
   // crosses a month end.
   ASSERT_TRUE(DateTime::Parse("2024-03-01T01:59:58.25+02:00", back));
   EXPECT_EQ(back, d);
   EXPECT_FALSE(DateTime::Parse("2024-13-01T00:00:00Z", back));
   EXPECT_FALSE(DateTime::Parse("2024-01-01T00:00:00Zjunk", back));
   // Times before the epoch must sort below it and still print correctly.
   EXPECT_LT(DateTime::FromFields(1969, 12, 31, 23, 59, 59), DateTime());
   EXPECT_EQ(DateTime::FromFields(1969, 12, 31, 23, 59, 59).ToString(), "1969-12-31T23:59:59Z");
   EXPECT_GT(GetUtcDateTime(), d);
   uint64_t a = GetMonotonicTime();
   UncheckedSleep(1000);
   EXPECT_GE(GetMonotonicTime() - a, 1000u);
}

TEST(KernixTls, KeysAreNonZeroAndPerThread)
{
   TlsKey k = ReserveTlsKey();
   EXPECT_NE(k, 0u);
   int here = 1;
   SetTlsValue(k, &here);
   // Starts non-null so that the null seen afterwards must come from the other thread's lookup.
   void* seen = &here;
   std::thread([&] { seen = GetTlsValue(k); }).join();
   EXPECT_EQ(seen, nullptr);
   EXPECT_EQ(GetTlsValue(k), &here);
   ReleaseTlsKey(k);
}
