// The replication scheduler with a fake clock: the first pass computes at
// once, a refused start retries after RPO / 10 (60 to 300 s), a finished
// replica feeds the estimators once, Stop waits for a computation in flight.

#include "server/policyEngine/ReplicationPolicyEngineNaiveImpl.h"
#include "server/policyEngine/ReplicationScheduler.h"
#include "server/policyEngine/test/SchedulerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace Tav::PolicyEngine;
using namespace std::chrono_literals;

// Polls in real time, 1 ms apart, and gives up after 20 s. The predicate runs on the test's thread
// with no lock held, so it must do its own locking.
bool WaitUntil(const std::function<bool()>& pred)
{
   auto deadline = std::chrono::steady_clock::now() + 20s;
   while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(1ms);
   }
   return true;
}

// Time moves only when the test says so; every sleep of the scheduler is
// recorded and ends when the time is advanced or the condition signalled.
class FakeClock : public ReplicationScheduler::Clock {
public:
   uint32_t Now() override { return _now.load(); }
   // The caller holds mutex, as a condition wait requires. The seconds are only recorded and never
   // time the sleep out; just a signal ends it.
   void Wait(Kernix::System::Condition& cond, Kernix::System::Mutex& mutex, uint32_t seconds) override
   {
      {
         // _lock is released before the sleep, otherwise Advance() and WaitCount() would block
         // until the sleeper woke. The sleep is recorded slightly before it begins, but the
         // scheduler's mutex is held throughout, so Advance() cannot slip its broadcast in
         // between.
         std::lock_guard<std::mutex> guard(_lock);
         _cond = &cond;
         _mutex = &mutex;
         _waits.push_back(seconds);
      }
      cond.Wait(mutex);
   }
   // Needs at least one recorded sleep, because the mutex and condition used here are those the
   // scheduler last slept on and are null before that.
   void Advance(uint32_t seconds)
   {
      Kernix::System::Mutex* m;
      Kernix::System::Condition* c;
      {
         std::lock_guard<std::mutex> guard(_lock);
         m = _mutex;
         c = _cond;
      }
      // Time moves under the scheduler's own mutex, so a sleeper cannot miss the broadcast and
      // sees the new time as soon as it wakes.
      m->Lock();
      _now += seconds;
      c->Broadcast();
      m->Unlock();
   }
   size_t WaitCount()
   {
      std::lock_guard<std::mutex> guard(_lock);
      return _waits.size();
   }
   // Zero means that no sleep has been recorded yet.
   uint32_t LastWait()
   {
      std::lock_guard<std::mutex> guard(_lock);
      return _waits.empty() ? 0 : _waits.back();
   }
   // Waits until the scheduler sleeps again after the n-th recorded sleep.
   bool SleepsAfter(size_t n)
   {
      // Take n before the call to Advance(). A count read afterwards might already include the new
      // sleep, and this would then wait for one more that never comes.
      return WaitUntil([&] { return WaitCount() > n; });
   }

private:
   // Well above the RPOs in use, so that "start minus RPO" stays positive: 100000 - 900 = 99100.
   std::atomic<uint32_t> _now{100000};
   std::mutex _lock;
   std::vector<uint32_t> _waits;
   Kernix::System::Condition* _cond = nullptr;
   Kernix::System::Mutex* _mutex = nullptr;
};

// The naive engine, recording each input and able to hold a computation.
class RecordingEngine : public ReplicationPolicyEngine {
public:
   explicit RecordingEngine(Kernix::Ref<Kernix::Service::Logger> log)
      : ReplicationPolicyEngine(log, 20000),
        _naive(new ReplicationPolicyEngineNaiveImpl(log, 20000))
   {}
   Kernix::Ref<ReplicationSchedule> ComputeSchedule(uint32_t now,
                                                    const std::vector<GroupSchedulingState>& groups) override
   {
      std::unique_lock<std::mutex> guard(_lock);
      // The input is recorded before the hold, so a test can see from Computations() that a
      // computation has begun while it is still being kept from ending.
      _inputs.push_back(groups);
      _cv.notify_all();
      // Waiting releases _lock, which lets Computations() and Hold() work during a held
      // computation.
      _cv.wait(guard, [&] { return !_hold; });
      _last = _naive->ComputeSchedule(now, groups);
      return _last;
   }
   Kernix::Ref<ReplicationSchedule> LastSchedule()
   {
      std::lock_guard<std::mutex> guard(_lock);
      return _last;
   }
   size_t Computations()
   {
      std::lock_guard<std::mutex> guard(_lock);
      return _inputs.size();
   }
   // Call it only once a computation has begun, as there is no last element before that.
   std::vector<GroupSchedulingState> LastInput()
   {
      std::lock_guard<std::mutex> guard(_lock);
      return _inputs.back();
   }
   // Hold(true) stops the next computation at its wait; Hold(false) lets it run on.
   void Hold(bool hold)
   {
      std::lock_guard<std::mutex> guard(_lock);
      _hold = hold;
      _cv.notify_all();
   }

private:
   Kernix::Ref<ReplicationPolicyEngine> _naive;
   std::mutex _lock;
   std::condition_variable _cv;
   std::vector<std::vector<GroupSchedulingState>> _inputs;
   Kernix::Ref<ReplicationSchedule> _last;
   bool _hold = false;
};

// A group whose replicas run only in its fields: CreateInstance() begins one and Finish() ends it.
// The scheduler and the test call it from different threads, so the changing fields are guarded by
// _lock.
class FakeGroup : public ScheduledReplicationObj, public Kernix::ObjectImpl {
public:
   FakeGroup(std::string id, uint32_t rpoMinutes, FakeClock& clock)
      : _id(std::move(id)),
        _rpoMinutes(rpoMinutes),
        _clock(clock)
   {}
   std::string GetGroupId() const override { return _id; }
   std::string GetVmInstanceUuid() const override { return "uuid-" + _id; }
   // Hands out the figures of a finished replica once. Later calls return false and leave the
   // outputs untouched until Finish() is called again.
   bool GetLastReplicaStats(uint64_t* ms, uint64_t* bytes) override
   {
      std::lock_guard<std::mutex> guard(_lock);
      if (!_fresh) {
         return false;
      }
      _fresh = false;
      *ms = _lastMs;
      *bytes = _bytes;
      return true;
   }
   // The RPO is given in minutes; the scheduler turns it into seconds, so 15 shows up as 900 in
   // the engine's input.
   void GetScheduleState(int64_t* rpo, uint32_t* state, bool* paused, uint32_t* lastCompleted,
                         int32_t* current) override
   {
      std::lock_guard<std::mutex> guard(_lock);
      *rpo = _rpoMinutes;
      *state = _state;
      *paused = _paused;
      *lastCompleted = _lastCompleted;
      *current = static_cast<int32_t>(_current);
   }
   Kernix::Ref<Zulat::MoRef> CreateInstance(EventOrigin origin, const Kernix::Optional<std::string>&) override
   {
      std::lock_guard<std::mutex> guard(_lock);
      EXPECT_EQ(EventOrigin::Scheduler, origin);
      // Counted before the refusal, so Attempts() includes refused starts.
      ++_attempts;
      if (_order) {
         // Taken while _lock is held. Code that holds the order lock must therefore not call into
         // a group, or the two locks would be taken in opposite orders.
         std::lock_guard<std::mutex> orderGuard(*_orderLock);
         _order->push_back(_id);
      }
      if (_refuse) {
         // Thrown before the state changes, so a refused group stays inactive with no current
         // replica and can be planned again.
         throw Kernix::Exception("group is busy");
      }
      _state = GROUP_STATE_CONSISTENT_MDV;
      _current = _clock.Now();
      return Kernix::Ref<Zulat::MoRef>();
   }

   // The running replica ends successfully with these figures.
   void Finish(uint64_t ms, uint64_t bytes)
   {
      std::lock_guard<std::mutex> guard(_lock);
      _state = GROUP_STATE_INACTIVE;
      // What is kept is the time the replica started, not when it ended. A replica begun at 100000
      // is reported as 100000 however far the clock has moved since.
      _lastCompleted = _current;
      _current = ReplicationScheduler::kNone;
      _lastMs = ms;
      _bytes = bytes;
      _fresh = true;
   }
   int Attempts()
   {
      std::lock_guard<std::mutex> guard(_lock);
      return _attempts;
   }
   void Set(SourceGroupState state, bool paused, bool refuse)
   {
      std::lock_guard<std::mutex> guard(_lock);
      _state = state;
      _paused = paused;
      _refuse = refuse;
   }
   void RecordStartsIn(std::vector<std::string>* order, std::mutex* lock)
   {
      std::lock_guard<std::mutex> guard(_lock);
      _order = order;
      _orderLock = lock;
   }
   void SetRpo(uint32_t minutes)
   {
      std::lock_guard<std::mutex> guard(_lock);
      _rpoMinutes = minutes;
   }

private:
   const std::string _id;
   std::mutex _lock;
   uint32_t _rpoMinutes;
   FakeClock& _clock;
   SourceGroupState _state = GROUP_STATE_INACTIVE;
   bool _paused = false;
   bool _refuse = false;
   uint32_t _lastCompleted = ReplicationScheduler::kNone;
   uint32_t _current = ReplicationScheduler::kNone;
   uint64_t _lastMs = 0;
   uint64_t _bytes = 0;
   bool _fresh = false;
   int _attempts = 0;
   std::vector<std::string>* _order = nullptr;
   std::mutex* _orderLock = nullptr;
};

class ReplicationSchedulerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      _log = SchedulerTest::Channel();
      _engine = Kernix::Ref<RecordingEngine>(new RecordingEngine(_log));
      // The factory captures this local reference instead of the fixture, and it ignores its
      // arguments. The scheduler thus works with the same engine object that the test inspects
      // through _engine.
      Kernix::Ref<RecordingEngine> engine = _engine;
      _scheduler = Kernix::Ref<ReplicationScheduler>(
         new ReplicationScheduler(3, &_clock, [engine](uint32_t, Kernix::Ref<Kernix::Service::Logger>, double) {
            return Kernix::Ref<ReplicationPolicyEngine>(engine.get());
         }));
   }
   void TearDown() override
   {
      // Released first because Stop() waits for a computation in flight and would hang on a held
      // one.
      _engine->Hold(false);
      // Some tests have already stopped the scheduler themselves, so Stop() has to bear being
      // called twice.
      _scheduler->Stop();
   }
   Kernix::Ref<FakeGroup> AddGroup(const std::string& id, uint32_t rpoMinutes)
   {
      Kernix::Ref<FakeGroup> g(new FakeGroup(id, rpoMinutes, _clock));
      _scheduler->AddGroup(g);
      return g;
   }

   Kernix::Ref<Kernix::Service::Logger> _log;
   // Declared before the scheduler, which keeps a pointer to it, and so destroyed after it.
   FakeClock _clock;
   Kernix::Ref<RecordingEngine> _engine;
   Kernix::Ref<ReplicationScheduler> _scheduler;
};

TEST_F(ReplicationSchedulerTest, FirstPassComputesAtOnceAndANewGroupIsDue)
{
   SchedulerTest::LogCapture capture;
   Kernix::Ref<FakeGroup> g = AddGroup("g1", 15);
   _scheduler->Start();
   ASSERT_TRUE(WaitUntil([&] { return g->Attempts() == 1; }));
   EXPECT_EQ(1u, _engine->Computations());
   auto input = _engine->LastInput();
   ASSERT_EQ(1u, input.size());
   EXPECT_EQ(900, input[0].rpo);
   EXPECT_EQ(100000 - 900, input[0].lastStart); // never replicated: due since the start
   EXPECT_EQ(15, input[0].estimatedDuration);
   EXPECT_EQ(1.0, input[0].estimatedBandwidth);
   EXPECT_EQ(1u, capture.Count("ReplicationScheduler: starting replica for group g1."));
   EXPECT_EQ(1u, capture.Count("Replication Scheduler started; using the 'hybrid' algorithm with max bandwidth = "
                               "20000."));
}

TEST_F(ReplicationSchedulerTest, ARefusedStartRetriesAfterATenthOfTheRpo)
{
   // A tenth of the RPO, kept within 60 to 300 s: 15 min is 900 s and gives 90; 5 min gives 30,
   // raised to 60; 120 min gives 720, cut to 300.
   const std::pair<uint32_t, uint32_t> table[] = {{15, 90}, {5, 60}, {120, 300}};
   for (const auto& [rpoMinutes, retry] : table) {
      SCOPED_TRACE(::testing::Message() << "RPO " << rpoMinutes << " min");
      Kernix::Ref<FakeGroup> g(new FakeGroup(std::string("r").append(std::to_string(rpoMinutes)), rpoMinutes, _clock));
      // Set before the group is added, so that its very first start is refused.
      g->Set(GROUP_STATE_INACTIVE, false, true);
      // Replaces the engine and the scheduler but not the clock, which runs on from the row
      // before. The last recorded wait is also left over, but neighbouring rows expect different
      // waits, so the old value cannot be mistaken for the new one.
      SetUp(); // a fresh scheduler per row
      _scheduler->AddGroup(g);
      _scheduler->Start();
      ASSERT_TRUE(WaitUntil([&] { return g->Attempts() == 1; }));
      ASSERT_TRUE(WaitUntil([&] { return _clock.LastWait() == retry; }));
      size_t waits = _clock.WaitCount();
      // One second short of the retry: the scheduler wakes, finds nothing due and sleeps again
      // without a new computation or attempt. The single second added below then brings both.
      _clock.Advance(retry - 1);
      ASSERT_TRUE(_clock.SleepsAfter(waits));
      EXPECT_EQ(1u, _engine->Computations());
      EXPECT_EQ(1, g->Attempts());
      _clock.Advance(1);
      ASSERT_TRUE(WaitUntil([&] { return g->Attempts() == 2; }));
      EXPECT_EQ(2u, _engine->Computations());
      // Stopped before the next SetUp() drops it, so that two schedulers never sleep on the shared
      // clock at once.
      _scheduler->Stop();
   }
}

// A group refused again and again (its target away) is planned the same at
// each computation: the plan is written once at info, not at every retry.
TEST_F(ReplicationSchedulerTest, APlanComputedAgainTheSameIsWrittenOnceAtInfo)
{
   _log->SetLevel(Kernix::Service::Logger::LEVEL_INFO);
   SchedulerTest::LogCapture capture;
   Kernix::Ref<FakeGroup> g = AddGroup("g1", 15);
   g->Set(GROUP_STATE_INACTIVE, false, true);
   _scheduler->Start();
   ASSERT_TRUE(WaitUntil([&] { return g->Attempts() == 1; }));
   // The retry must be asleep on the clock before time is advanced, or the broadcast would find
   // nobody to wake.
   ASSERT_TRUE(WaitUntil([&] { return _clock.LastWait() == 90; }));
   _clock.Advance(90);
   ASSERT_TRUE(WaitUntil([&] { return g->Attempts() == 2; }));
   // Shows that a second computation did take place, so the single plan line below is due to the
   // plan being unchanged.
   EXPECT_EQ(2u, capture.Count("ReplicationScheduler: Schedule computed."));
   const auto plans = capture.Matching("ReplicationScheduler: planned replica starts: ");
   EXPECT_EQ(1u, plans.size()) << (plans.empty() ? std::string() : plans.back());
}

TEST_F(ReplicationSchedulerTest, AFinishedReplicaFeedsTheEstimatorsOnce)
{
   Kernix::Ref<FakeGroup> g = AddGroup("g1", 15);
   _scheduler->Start();
   ASSERT_TRUE(WaitUntil([&] { return g->Attempts() == 1; }));
   // 400 ms counts as 1 s; under 0.5 MB leaves the bandwidth estimate.
   g->Finish(400, 400 * 1024);
   _clock.Advance(20);
   _scheduler->RefreshState();
   ASSERT_TRUE(WaitUntil([&] { return _engine->Computations() == 2; }));
   auto input = _engine->LastInput();
   ASSERT_EQ(1u, input.size());
   EXPECT_EQ(1, input[0].estimatedDuration); // 1.2 x 1 + 0.5, truncated
   EXPECT_EQ(1.0, input[0].estimatedBandwidth);
   EXPECT_FALSE(input[0].inProgress);
   // The replica's start, although the clock had moved on by 20 s when the state was refreshed.
   EXPECT_EQ(100000, input[0].lastStart);

   // The next replica is due at 100000 + 900 - 1; let it run 10 s for 20 MB.
   _clock.Advance(900);
   // The clock stands at 100000 + 20 + 900 = 100920, past the due time of 100899.
   ASSERT_TRUE(WaitUntil([&] { return g->Attempts() == 2; }));
   g->Finish(10000, 20 * 1024 * 1024);
   _clock.Advance(20);
   _scheduler->RefreshState();
   ASSERT_TRUE(WaitUntil([&] { return _engine->Computations() == 3; }));
   input = _engine->LastInput();
   EXPECT_EQ(12, input[0].estimatedDuration);          // 1.2 x max(1, 10)
   EXPECT_DOUBLE_EQ(2.0, input[0].estimatedBandwidth); // 20 MB / 10 s
}

TEST_F(ReplicationSchedulerTest, PausedAndZeroRpoGroupsAreLeftOutAndDuplicatesKeepTheFirstRecord)
{
   SchedulerTest::LogCapture capture;
   Kernix::Ref<FakeGroup> a = AddGroup("a", 15);
   Kernix::Ref<FakeGroup> paused = AddGroup("b-paused", 15);
   // The scheduler has not been started yet, so its first pass already finds the group paused.
   paused->Set(GROUP_STATE_INACTIVE, true, false);
   Kernix::Ref<FakeGroup> zero = AddGroup("c-zero", 0);
   // The same id with another RPO: had it replaced the first record, the input would show 1800
   // instead of 900.
   Kernix::Ref<FakeGroup> again(new FakeGroup("a", 30, _clock));
   _scheduler->AddGroup(again);
   // Removing an unknown id must pass quietly and leave the other groups alone.
   _scheduler->RemoveGroup("no-such-group");
   EXPECT_EQ(1u, capture.Count("ReplicationScheduler: group a already added."));
   _scheduler->Start();
   ASSERT_TRUE(WaitUntil([&] { return a->Attempts() == 1; }));
   auto input = _engine->LastInput();
   ASSERT_EQ(1u, input.size());
   EXPECT_EQ("a", input[0].groupId);
   EXPECT_EQ(900, input[0].rpo); // the first record's group
   EXPECT_EQ(0, again->Attempts());
   EXPECT_EQ(1u, capture.Count("Ignoring group b-paused in the scheduler computation."));
   EXPECT_EQ(1u, capture.Count("Ignoring group c-zero in the scheduler computation."));
}

TEST_F(ReplicationSchedulerTest, StopWaitsForTheComputationInFlight)
{
   SchedulerTest::LogCapture capture;
   AddGroup("g1", 15);
   // Set before Start(), so that the first computation is certain to be caught.
   _engine->Hold(true);
   _scheduler->Start();
   ASSERT_TRUE(WaitUntil([&] { return _engine->Computations() == 1; }));
   // Stop() would block this thread, which is needed to release the engine. The checks up to the
   // release are non-fatal on purpose: leaving the test early would destroy the future, which
   // waits for Stop(), before TearDown could lift the hold.
   auto stopped = std::async(std::launch::async, [&] { _scheduler->Stop(); });
   // Still waiting after 300 ms means that Stop() is held up by the computation.
   EXPECT_EQ(std::future_status::timeout, stopped.wait_for(300ms));
   _engine->Hold(false);
   EXPECT_EQ(std::future_status::ready, stopped.wait_for(20s));
   EXPECT_EQ(1u, capture.Count("ReplicationScheduler stopped."));
   // A finished replica after the stop wakes nothing and reads no destroyed
   // queue.
   _scheduler->RefreshState();
}

TEST_F(ReplicationSchedulerTest, EachScheduleIsWrittenAsAPageAndAFailedWriteChangesNothing)
{
   SchedulerTest::LogCapture capture;
   const std::string dir = ::testing::TempDir();
   // The process id keeps test runs side by side from sharing one page.
   const std::string path = dir + "/tav-schedule-" + std::to_string(::getpid()) + ".html";
   _scheduler->SetReportPath(path);
   Kernix::Ref<FakeGroup> g = AddGroup("g1", 15);
   _scheduler->Start();
   ASSERT_TRUE(WaitUntil([&] { return g->Attempts() == 1; }));
   // Read as soon as the first start is seen, so the page has to be written before replicas are
   // started.
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   EXPECT_NE(std::string::npos, text.str().find("Schedule generated at"));
   EXPECT_NE(std::string::npos, text.str().find("Replication Group g1."));
   std::remove(path.c_str());
   _scheduler->Stop();

   // A second scheduler, since the first is stopped. Its report path lies in a folder that does
   // not exist, so the write must fail.
   SetUp();
   _scheduler->SetReportPath(dir + "/no-such-folder/schedule.html");
   Kernix::Ref<FakeGroup> h = AddGroup("g2", 15);
   _scheduler->Start();
   // The replica starts although its schedule could not be written.
   ASSERT_TRUE(WaitUntil([&] { return h->Attempts() == 1; }));
   EXPECT_EQ(1u, capture.Count("Couldn't update HTML schedule: "));
}

TEST_F(ReplicationSchedulerTest, AGroupAddedLaterIsDueSinceTheStart)
{
   _scheduler->Start();
   ASSERT_TRUE(WaitUntil([&] { return _engine->Computations() == 1; }));
   // With no groups the scheduler just sleeps. Advance() needs that sleep to have been recorded.
   ASSERT_TRUE(_clock.SleepsAfter(0));
   _clock.Advance(100);
   Kernix::Ref<FakeGroup> late = AddGroup("late", 15);
   // The clock is not moved after the group is added, so its start cannot depend on a further
   // advance.
   ASSERT_TRUE(WaitUntil([&] { return late->Attempts() == 1; }));
   auto input = _engine->LastInput();
   ASSERT_EQ(1u, input.size());
   // Counted from the scheduler's start at 100000, not from the 100100 at which the group was
   // added, so it is overdue at once.
   EXPECT_EQ(100000 - 900, input[0].lastStart);
}

TEST_F(ReplicationSchedulerTest, GroupsDueInTheSameSecondStartInScheduleOrder)
{
   std::vector<std::string> order;
   std::mutex orderLock;
   // Added out of id order, so that the sorted input checked below cannot simply be the order of
   // adding.
   for (const char* id : {"b", "a", "c"}) {
      AddGroup(id, 15)->RecordStartsIn(&order, &orderLock);
   }
   _scheduler->Start();
   ASSERT_TRUE(WaitUntil([&] {
      // The groups append under this lock on the scheduler's side, so the size is read under it
      // too.
      std::lock_guard<std::mutex> guard(orderLock);
      return order.size() == 3;
   }));
   auto input = _engine->LastInput();
   ASSERT_EQ(3u, input.size());
   EXPECT_EQ("a", input[0].groupId); // in id order
   auto schedule = _engine->LastSchedule();
   ASSERT_EQ(3u, schedule->_entries.size());
   std::vector<std::string> entries;
   for (const ScheduleEntry& e : schedule->_entries) {
      // All three were due since the start, so they share one second and only their place in the
      // schedule can order them.
      EXPECT_EQ(100000, e.time);
      entries.push_back(e.groupId);
   }
   std::lock_guard<std::mutex> guard(orderLock);
   // Compared with the engine's own entries and not with the id order, as the engine is free to
   // arrange equal times differently.
   EXPECT_EQ(entries, order);
}

} // namespace
