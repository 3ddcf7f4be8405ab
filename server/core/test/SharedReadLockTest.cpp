#include "server/core/SharedReadLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace TavServer;

namespace {

TEST(SharedReadLock, JoinedReaderDoesNotWaitForAWaitingWriter)
{
   auto lock = Kernix::MakeRef<SharedReadLock>();
   lock->ReadLock(false); // the outer, plain reader
   std::atomic<bool> writerHas{false};
   std::thread writer([&] {
      lock->WriteLock();
      writerHas = true;
      lock->Unlock();
   });
   // A joinable reader on another thread gets in even if the writer queued.
   std::atomic<bool> joined{false}, release{false};
   std::thread reader([&] {
      lock->ReadLock(true);
      EXPECT_TRUE(lock->IsReadLocked());
      EXPECT_FALSE(lock->UpgradeReadLock()); // a joined hold cannot upgrade
      joined = true;
      while (!release)
         std::this_thread::yield();
      lock->Unlock();
   });
   while (!joined)
      std::this_thread::yield();
   EXPECT_FALSE(writerHas);
   // The plain reader's release waits for the joined reader; the underlying
   // lock stays read-held until then, so the writer is still out.
   std::thread outer([&] { lock->Unlock(); });
   EXPECT_FALSE(writerHas);
   release = true;
   reader.join();
   outer.join();
   writer.join();
   EXPECT_TRUE(writerHas);
   EXPECT_TRUE(lock->IsUnlocked());
}

TEST(SharedReadLock, FirstJoinableReaderTakesTheLockAndTheSecondJoins)
{
   auto lock = Kernix::MakeRef<SharedReadLock>();
   lock->ReadLock(true);
   std::atomic<bool> done{false};
   std::thread t([&] {
      lock->ReadLock(true);
      EXPECT_TRUE(lock->IsReadLocked());
      lock->Unlock();
      done = true;
   });
   t.join();
   EXPECT_TRUE(done);
   EXPECT_TRUE(lock->IsReadLocked());
   lock->Unlock();
   EXPECT_TRUE(lock->IsUnlocked());
   lock->WriteLock();
   EXPECT_TRUE(lock->IsWriteLocked());
   lock->Unlock();
}

TEST(SharedReadLock, JoinedHoldsOfSeveralLocksAreKeptApartOnOneThread)
{
   auto a = Kernix::MakeRef<SharedReadLock>();
   auto b = Kernix::MakeRef<SharedReadLock>();
   a->ReadLock(false);
   b->ReadLock(false);
   // Twice, so that the thread's table is made again after it emptied.
   std::thread t([&] {
      for (int round = 0; round < 2; ++round) {
         a->ReadLock(true);
         a->ReadLock(true);
         b->ReadLock(true);
         a->Unlock();
         a->Unlock();
         EXPECT_FALSE(b->UpgradeReadLock()); // still a joined hold of b
         b->Unlock();
      }
   });
   t.join();
   // Every joined hold is gone, so the plain readers' releases do not wait.
   a->Unlock();
   b->Unlock();
   EXPECT_TRUE(a->IsUnlocked());
   EXPECT_TRUE(b->IsUnlocked());
   b->WriteLock();
   EXPECT_TRUE(b->IsWriteLocked());
   b->Unlock();
}

} // namespace
