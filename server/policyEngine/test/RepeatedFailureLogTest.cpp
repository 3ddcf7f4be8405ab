#include "server/policyEngine/RepeatedFailureLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Tav::PolicyEngine::RepeatedFailureLog;
using Verdict = RepeatedFailureLog::Verdict;
using namespace std::chrono_literals;

struct Try {
   int atSeconds;
   std::string text;          // "" for a success
   Verdict verdict;           // for a failure
   uint64_t failedBefore = 0; // for a success: what Succeeded() returns
};

TEST(RepeatedFailureLogTest, TheFirstAndEveryNewFailureInFullThenOneSummaryAMinute)
{
   const std::vector<std::vector<Try>> cases = {
      // One failure a second for three minutes: the first in full, then one
      // summary each minute, then the success's line.
      {{0, "down", Verdict::Full},
       {1, "down", Verdict::Quiet},
       {59, "down", Verdict::Quiet},
       {60, "down", Verdict::Summary},
       {61, "down", Verdict::Quiet},
       {120, "down", Verdict::Summary},
       {121, "", Verdict::Quiet, 6}},
      // A new failure is written in full at once, and restarts the minute;
      // two failures in turn are both known.
      {{0, "down", Verdict::Full},
       {10, "refused", Verdict::Full},
       {11, "down", Verdict::Quiet},
       {12, "refused", Verdict::Quiet},
       {70, "down", Verdict::Summary}},
      // A success ends the run: the next failure is a first one again.
      {{0, "down", Verdict::Full},
       {1, "", Verdict::Quiet, 1},
       {2, "", Verdict::Quiet, 0},
       {3, "down", Verdict::Full},
       {4, "down", Verdict::Quiet}},
      // Past four texts the oldest is forgotten, and is new again.
      {{0, "a", Verdict::Full},
       {1, "b", Verdict::Full},
       {2, "c", Verdict::Full},
       {3, "d", Verdict::Full},
       {4, "e", Verdict::Full},
       {5, "b", Verdict::Quiet},
       {6, "a", Verdict::Full}},
   };
   const auto start = RepeatedFailureLog::Clock::time_point() + 1000h;
   for (size_t c = 0; c < cases.size(); ++c) {
      SCOPED_TRACE(c);
      RepeatedFailureLog log;
      EXPECT_FALSE(log.Repeating());
      for (const Try& t : cases[c]) {
         SCOPED_TRACE(t.atSeconds);
         const auto now = start + std::chrono::seconds(t.atSeconds);
         if (t.text.empty()) {
            EXPECT_EQ(log.Succeeded(), t.failedBefore);
            EXPECT_FALSE(log.Repeating());
            EXPECT_EQ(log.Lasted(now), RepeatedFailureLog::Clock::duration());
         } else {
            EXPECT_EQ(log.Failed(t.text, now), t.verdict);
            EXPECT_TRUE(log.Repeating());
         }
      }
   }
}

TEST(RepeatedFailureLogTest, CountsTheRunsTriesAndHowLongItLasted)
{
   RepeatedFailureLog log(10s);
   const auto start = RepeatedFailureLog::Clock::time_point() + 1000h;
   for (int s = 0; s < 25; ++s)
      log.Failed("down", start + std::chrono::seconds(s));
   EXPECT_EQ(log.Failures(), 25u);
   EXPECT_EQ(log.Lasted(start + 30s), 30s);
   // The period is the owner's: summaries at 10 s and 20 s.
   RepeatedFailureLog again(10s);
   size_t summaries = 0;
   for (int s = 0; s < 25; ++s)
      summaries += again.Failed("down", start + std::chrono::seconds(s)) == RepeatedFailureLog::Verdict::Summary;
   EXPECT_EQ(summaries, 2u);
}

// Tries against a peer that never answers each end at a read time-out: the
// run lasts from the first try's start, not from its failure.
TEST(RepeatedFailureLogTest, ARunLastsFromItsFirstTrysStart)
{
   RepeatedFailureLog log;
   const auto start = RepeatedFailureLog::Clock::time_point() + 1000h;
   log.Failed("timed out", start + 300s, start);
   log.Failed("timed out", start + 600s, start + 300s);
   EXPECT_EQ(log.Lasted(start + 610s), 610s);
   // A try begun before one that failed first (two of them side by side).
   RepeatedFailureLog sideBySide;
   sideBySide.Failed("refused", start + 20s, start + 15s);
   sideBySide.Failed("timed out", start + 300s, start);
   EXPECT_EQ(sideBySide.Lasted(start + 300s), 300s);
}

} // namespace
