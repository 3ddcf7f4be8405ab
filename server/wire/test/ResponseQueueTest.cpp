// Coalescing of responses: update responses wait for company or the flush
// timer, any other response sends everything at once.
#include "server/wire/ResponseQueue.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <condition_variable>
#include <thread>

#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// Runs a ResponseQueue whose writer records each write instead of sending it. With holdWrites set,
// the completion is kept in held, so a test decides when a write ends.
struct Fixture {
   boost::asio::io_context io;
   std::mutex m;
   std::condition_variable cv;
   std::vector<size_t> writes; // entries per write (headers counted)
   std::vector<ResponseQueue::WriteDone> held;
   bool holdWrites = false;
   int freed = 0;
   std::shared_ptr<ResponseQueue> queue;

   // The default flush time of a minute keeps the timer out of the tests that call Drain; the
   // timer test passes 1 ms instead.
   explicit Fixture(unsigned maxResponses = 32, unsigned flushMs = 60000)
   {
      queue = std::make_shared<ResponseQueue>(
         io,
         [this](const std::vector<boost::asio::const_buffer>& bufs, ResponseQueue::WriteDone done) {
            size_t headers = 0;
            for (const auto& b : bufs) {
               // Headers are recognised by buffer size alone. The entries pushed here carry no
               // body, so the number of headers is the number of responses.
               headers += b.size() == sizeof(TavWireHeader) ? 1 : 0;
            }
            // In the timer test the writer runs on another thread while the test waits on cv, so
            // writes is changed under m.
            std::lock_guard<std::mutex> g(m);
            writes.push_back(headers);
            if (holdWrites) {
               held.push_back(std::move(done));
            } else {
               done(TavError::NONE);
            }
            cv.notify_all();
         },
         nullptr, maxResponses, flushMs);
   }

   void Push(bool update)
   {
      auto e = queue->Take();
      e->answersUpdate = update;
      e->sendDone = [this] { ++freed; };
      queue->Queue(std::move(e));
   }
   void Drain()
   {
      // An io_context that ran out of work is stopped, and poll would then do nothing until
      // restart is called.
      io.restart();
      io.poll();
   }
};

TEST(ResponseQueue, ThirtyTwoUpdateResponsesLeaveInOneWrite)
{
   Fixture f;
   for (int i = 0; i < 31; ++i) {
      f.Push(true);
   }
   f.Drain();
   EXPECT_TRUE(f.writes.empty());
   f.Push(true);
   f.Drain();
   ASSERT_EQ(f.writes.size(), 1u);
   EXPECT_EQ(f.writes[0], 32u);
   EXPECT_EQ(f.freed, 32);
   EXPECT_EQ(f.queue->BytesWritten(), 32 * sizeof(TavWireHeader));
}

TEST(ResponseQueue, OtherResponseFlushesPendingUpdates)
{
   Fixture f;
   f.Push(true);
   f.Push(true);
   f.Push(false);
   f.Drain();
   ASSERT_EQ(f.writes.size(), 1u);
   EXPECT_EQ(f.writes[0], 3u);
}

TEST(ResponseQueue, FlushTimerSendsLoneUpdates)
{
   Fixture f(32, 1);
   f.Push(true);
   f.Push(true);
   // The guard keeps run from returning if it finds no work ready.
   auto work = boost::asio::make_work_guard(f.io);
   std::thread runner([&] { f.io.run(); });
   {
      std::unique_lock<std::mutex> g(f.m);
      ASSERT_TRUE(f.cv.wait_for(g, std::chrono::seconds(20), [&] { return !f.writes.empty(); }));
      EXPECT_EQ(f.writes[0], 2u);
   }
   work.reset();
   f.io.stop();
   runner.join();
}

TEST(ResponseQueue, OneWriteInFlightAndStopFreesPending)
{
   Fixture f;
   f.holdWrites = true;
   f.Push(false);
   f.Drain();
   ASSERT_EQ(f.writes.size(), 1u);
   // With no write in flight this response would go out at once. Here it waits, and the update
   // pushed after it joins it in the second write.
   f.Push(false); // waits behind the write in flight
   f.Push(true);
   f.Drain();
   EXPECT_EQ(f.writes.size(), 1u);
   auto done = std::move(f.held[0]);
   f.held.clear();
   done(TavError::NONE);
   f.Drain();
   ASSERT_EQ(f.writes.size(), 2u);
   EXPECT_EQ(f.writes[1], 2u);

   f.Push(false);
   f.queue->Stop(); // the pending entry is freed, the in-flight ones on completion
   f.Push(true);    // after Stop: freed at once
   // One from the first write, one that was pending at Stop and one pushed after it. The two
   // entries of the second write are still in flight and are freed only when done2 runs.
   EXPECT_EQ(f.freed, 1 + 2);
   auto done2 = std::move(f.held[0]);
   done2(TavError::NONE);
   EXPECT_EQ(f.freed, 1 + 2 + 2);
   f.Drain();
   EXPECT_EQ(f.writes.size(), 2u);
}

} // namespace
