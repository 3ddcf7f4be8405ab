#include "shared/ClientFailureLog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Clock = ClientFailureLog::Clock;

// Failures of one cause from one client: how many of n were written in full
// and the counts given back, at one failure per step.
struct Tally {
   size_t full = 0;
   uint64_t counted = 0;
   size_t countLines = 0;
};

Tally Repeat(ClientFailureLog& log, const std::string& client, const std::string& cause, size_t n,
             Clock::time_point& now, Clock::duration step)
{
   Tally r;
   for (size_t i = 0; i < n; ++i) {
      ClientFailureLog::Verdict v = log.Note(client, cause, now);
      r.full += v.writeInFull ? 1 : 0;
      for (const auto& u : v.counts) {
         r.counted += u.count;
         ++r.countLines;
      }
      now += step;
   }
   return r;
}

TEST(ClientFailureLogTest, RepeatsAreWrittenFirstInFullThenCountedOncePerPeriod)
{
   ClientFailureLog log;
   Clock::time_point now{};
   // 1000 failures over 10 periods: the first few in full, the rest counted
   // and each of them given back in a line of counts, one per period.
   Tally r = Repeat(log, "10.0.0.1", "handshake", 1000, now,
                    std::chrono::duration_cast<std::chrono::milliseconds>(ClientFailureLog::kPeriod) * 10 / 1000);
   EXPECT_EQ(r.full, ClientFailureLog::kWrittenInFull);
   EXPECT_GE(r.countLines, 9u);
   EXPECT_LE(r.countLines, 10u);
   // What is still held is given back once its period has ended.
   now += ClientFailureLog::kPeriod;
   ClientFailureLog::Verdict v = log.Note("10.0.0.9", "other", now);
   ASSERT_EQ(v.counts.size(), 1u);
   EXPECT_EQ(v.counts[0].client, "10.0.0.1");
   EXPECT_EQ(v.counts[0].cause, "handshake");
   EXPECT_EQ(r.full + r.counted + v.counts[0].count, 1000u);
   // A quiet period later the cause is written in full again.
   now += ClientFailureLog::kPeriod * 2;
   EXPECT_TRUE(log.Note("10.0.0.1", "handshake", now).writeInFull);
}

TEST(ClientFailureLogTest, ClientsAndCausesAreCountedApart)
{
   ClientFailureLog log;
   Clock::time_point now{};
   for (const char* client : {"a", "b"}) {
      for (const char* cause : {"x", "y"}) {
         SCOPED_TRACE(std::string(client) + "/" + cause);
         EXPECT_EQ(Repeat(log, client, cause, 10, now, std::chrono::milliseconds(1)).full,
                   ClientFailureLog::kWrittenInFull);
      }
   }
}

TEST(ClientFailureLogTest, ManyClientsShareOneEntryPastTheBound)
{
   ClientFailureLog log;
   Clock::time_point now{};
   size_t full = 0;
   for (size_t i = 0; i < ClientFailureLog::kMaxKeys + 100; ++i) {
      full += log.Note("client-" + std::to_string(i), "cause", now).writeInFull ? 1 : 0;
   }
   EXPECT_EQ(full, ClientFailureLog::kMaxKeys + ClientFailureLog::kWrittenInFull);
   // Once their periods end the table has room again.
   now += ClientFailureLog::kPeriod;
   ClientFailureLog::Verdict v = log.Note("late", "cause", now);
   EXPECT_TRUE(v.writeInFull);
   ASSERT_EQ(v.counts.size(), 1u);
   EXPECT_EQ(v.counts[0].client, "other clients");
   EXPECT_EQ(v.counts[0].count, 100u - ClientFailureLog::kWrittenInFull);
}

} // namespace
