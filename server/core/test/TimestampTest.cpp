#include "server/core/Timestamp.h"
#include "tests/support/TavTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Clocks the test moves by hand.
struct FakeClocks {
   int64_t wall = 1700000000LL * 1000000;
   int64_t mono = 5000LL * 1000000;
   FakeClocks()
   {
      TimestampState::SetWallClock([this] { return wall; });
      TimestampState::SetMonotonicClock([this] { return mono; });
   }
   ~FakeClocks()
   {
      TimestampState::SetWallClock(nullptr);
      TimestampState::SetMonotonicClock(nullptr);
   }
   void Advance(int64_t wallSec, int64_t monoSec)
   {
      wall += wallSec * 1000000;
      mono += monoSec * 1000000;
   }
};

// A persisted adjustment that can be made to fail.
struct Store {
   int64_t value = 0;
   bool fail = false;
   int writes = 0;
   TimestampState::Writer Writer()
   {
      return [this](int64_t v) {
         ++writes;
         if (fail) {
            return TavError::New().Comment("store is down");
         }
         value = v;
         return TavError::NONE;
      };
   }
   TimestampState::Reader Reader()
   {
      return [this](int64_t& v) {
         v = value;
         return TavError::NONE;
      };
   }
};

TEST(Timestamp, StoredForm)
{
   EXPECT_EQ(Timestamp::Serialize(Timestamp(0, 7)), "");
   EXPECT_EQ(Timestamp::Serialize(Timestamp(1000, -20)), "1000 -20");
   Timestamp t(5, 5);
   ASSERT_TRUE(Timestamp::Parse("1000 -20", &t));
   EXPECT_EQ(t, Timestamp(1000, -20));
   ASSERT_TRUE(Timestamp::Parse("", &t));
   EXPECT_EQ(t, Timestamp(0, 0));
   for (const char* bad : {"abc", "1000", "1000 -20 x", "x 1"}) {
      EXPECT_FALSE(Timestamp::Parse(bad, &t)) << bad;
   }
}

TEST(Timestamp, DateTexts)
{
   FakeClocks clocks;
   auto state = TavTimeUtil::CreateDefaultTimestampState();
   Timestamp t(1700000000 + 100, 100); // internal time 1700000000
   EXPECT_EQ(Timestamp::ToUncorrectedString(t), "2023-11-14 22:13:20Z (uncorrected)");
   EXPECT_EQ(Timestamp::ToUncorrectedString(t).size(), 34u);
   EXPECT_EQ(Timestamp::ToCorrectedString(t, state.get()), "2023-11-14 22:13:20 UTC");
   EXPECT_EQ(Timestamp::ParseDateTime("2023-11-14 22:13:20 UTC"), 1700000000LL * 1000000);
   EXPECT_EQ(Timestamp::ParseDateTime("2023-11-14 22:13"), -1);
   // Fields out of range name no time: they are not carried into the next.
   for (const char* bad :
        {"2023-13-01 00:00:00 UTC", "2023-02-29 00:00:00 UTC", "2023-11-31 00:00:00 UTC", "2023-11-14 24:00:00 UTC",
         "2023-11-14 22:60:00 UTC", "2023-11-14 22:13:61 UTC", "2023-00-10 22:13:20 UTC"}) {
      EXPECT_EQ(Timestamp::ParseDateTime(bad), -1) << bad;
   }
   EXPECT_EQ(Timestamp::ParseDateTime("2024-02-29 00:00:00 UTC"), 1709164800LL * 1000000);
}

TEST(TimestampState, ClockSetBackIsAbsorbed)
{
   FakeClocks clocks;
   Store store;
   TavError err;
   auto state = TimestampState::Create(store.Reader(), err);
   ASSERT_OK(err);
   Timestamp first = state->Now(store.Writer(), err);
   ASSERT_OK(err);
   EXPECT_EQ(first.adjustment, 0);

   clocks.Advance(-120 + 5, 5); // 5 s pass while the wall clock is set back 120 s
   Timestamp second = state->Now(store.Writer(), err);
   ASSERT_OK(err);
   EXPECT_EQ(second.adjustment, -120);
   EXPECT_EQ(store.value, -120);
   EXPECT_EQ(second.Internal() - first.Internal(), 5);

   clocks.Advance(300, 0); // set forward
   Timestamp third = state->Now(store.Writer(), err);
   EXPECT_EQ(third.adjustment, 180);
   EXPECT_EQ(third.Internal(), second.Internal());

   clocks.Advance(10, 10); // no jump: nothing written
   int writes = store.writes;
   state->Now(store.Writer(), err);
   EXPECT_EQ(store.writes, writes);
}

TEST(TimestampState, FailedWriteChangesNothing)
{
   FakeClocks clocks;
   Store store;
   TavError err;
   auto state = TimestampState::Create(store.Reader(), err);
   clocks.Advance(-60, 0);
   store.fail = true;
   Timestamp t = state->Now(store.Writer(), err);
   EXPECT_ERR(err);
   EXPECT_EQ(t, Timestamp(0, 0));
   EXPECT_EQ(state->Adjustment(), 0);
   store.fail = false;
   state->Now(store.Writer(), err); // the jump is still seen
   EXPECT_OK(err);
   EXPECT_EQ(state->Adjustment(), -60);
}

TEST(TimestampState, FutureTimestampPullsThePresentForward)
{
   FakeClocks clocks;
   Store store;
   store.value = -3600;
   TavError err;
   auto state = TimestampState::Create(store.Reader(), err);
   ASSERT_TRUE(state);
   EXPECT_EQ(state->Adjustment(), -3600);

   Timestamp now = state->Now(store.Writer(), err);
   Timestamp future(now.seconds + 50, now.adjustment);
   ASSERT_OK(state->EnsureTimestampNotInFuture(future, store.Writer()));
   EXPECT_EQ(state->Adjustment(), -3650);
   EXPECT_EQ(state->Now(store.Writer(), err).Internal(), future.Internal());

   Timestamp past(now.seconds - 10, now.adjustment);
   ASSERT_OK(state->EnsureTimestampNotInFuture(past, store.Writer()));
   EXPECT_EQ(state->Adjustment(), -3650);
}

TEST(TavTimeUtil, FailedStoreStillCorrectsInMemory)
{
   FakeClocks clocks;
   Store store;
   store.value = 7;
   TavError err;
   auto state = TimestampState::Create(store.Reader(), err);
   Timestamp now = state->Now(store.Writer(), err);
   store.fail = true;
   TavTimeUtil::EnsureTimestampNotInFuture(Timestamp(now.seconds + 30, now.adjustment), state.get(), store.Reader(),
                                           store.Writer());
   EXPECT_EQ(store.value, 7);           // the database keeps its value
   EXPECT_EQ(state->Adjustment(), -23); // the process still takes the correction
}

TEST(TavTimeUtil, WithoutACachedStateTheStoreIsReadAndWritten)
{
   FakeClocks clocks;
   Store store;
   store.value = 100;
   Timestamp future(clocks.wall / 1000000 + 40, 100); // 40 s ahead
   TavTimeUtil::EnsureTimestampNotInFuture(future, nullptr, store.Reader(), store.Writer());
   EXPECT_EQ(store.value, 60);
}

TEST(TimestampState, ReaderFailureGivesNoState)
{
   TavError err;
   auto state = TimestampState::Create([](int64_t&) { return TavError::New(); }, err);
   EXPECT_FALSE(state);
   EXPECT_ERR(err);
}

} // namespace
