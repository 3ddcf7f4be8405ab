#include "shared/Retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint64_t> Grants(Retry& r, int n, uint64_t nowNs = 1000)
{
   std::vector<uint64_t> out;
   for (int i = 0; i < n; ++i) {
      uint64_t us = 99;
      if (!r.GetNextIntervalUs(us, nowNs)) {
         EXPECT_EQ(us, 0u);
         break;
      }
      out.push_back(us);
   }
   return out;
}

TEST(Retry, BackoffCapAndRounding)
{
   Retry r(Retry::Spec{"op", 1000000, 0, 30000000, 0, 20, false});
   std::vector<uint64_t> g = Grants(r, 25);
   ASSERT_EQ(g.size(), 25u);
   EXPECT_EQ(std::vector<uint64_t>(g.begin(), g.begin() + 5),
             (std::vector<uint64_t>{1000000, 1200000, 1440000, 1728000, 2073600}));
   EXPECT_EQ(g[23], 30000000u);
   EXPECT_EQ(g[24], 30000000u);

   Retry half(Retry::Spec{"half", 3, 0, 0, 0, 50, false});
   EXPECT_EQ(Grants(half, 4), (std::vector<uint64_t>{3, 5, 8, 12}));

   Retry forever(Retry::Spec{"forever", 7, 0, 0, 0, 0, false});
   EXPECT_EQ(Grants(forever, 1000), std::vector<uint64_t>(1000, 7));
}

TEST(Retry, CountLimitAndReset)
{
   Retry r(Retry::Spec{"three", 10, 0, 0, 3, 100, false});
   EXPECT_EQ(Grants(r, 10), (std::vector<uint64_t>{10, 20, 40}));
   EXPECT_TRUE(r.IsExhausted());
   uint64_t us = 5;
   EXPECT_FALSE(r.GetNextIntervalUs(us, 2000));
   EXPECT_EQ(us, 0u);
   r.Reset();
   EXPECT_EQ(Grants(r, 1, 5000000), std::vector<uint64_t>{10});
   EXPECT_EQ(r.ToString(5000000 + 1500000000), "Retry #1 for operation 'three', Total time retrying: 1.5 secs.");
}

TEST(Retry, TotalTimeLimit)
{
   // 10 ms total; waits of 4 ms.
   Retry r(Retry::Spec{"total", 4000, 10000, 0, 0, 0, false});
   uint64_t us = 0;
   const uint64_t t0 = 1000000000;
   ASSERT_TRUE(r.GetNextIntervalUs(us, t0));
   EXPECT_EQ(us, 4000u);
   ASSERT_TRUE(r.GetNextIntervalUs(us, t0 + 8000000));
   EXPECT_EQ(us, 2000u) << "the last wait is cut to the limit";
   ASSERT_TRUE(r.GetNextIntervalUs(us, t0 + 10000000));
   EXPECT_EQ(us, 0u) << "elapsed equal to the limit still grants a wait of 0";
   EXPECT_FALSE(r.GetNextIntervalUs(us, t0 + 10001000));
   // The refused call was counted.
   EXPECT_EQ(r.GetRetryCount(), 4u);
   EXPECT_EQ(r.ToString(t0 + 10001000).rfind("Retry #4 for operation 'total'", 0), 0u);
}

TEST(Retry, Jitter)
{
   Retry one(Retry::Spec{"j", 1, 0, 0, 0, 0, true});
   for (uint64_t g : Grants(one, 100)) {
      EXPECT_EQ(g, 1u);
   }
   Retry r(Retry::Spec{"j", 1000, 0, 1000, 0, 0, true});
   bool varied = false;
   for (uint64_t g : Grants(r, 200)) {
      EXPECT_GE(g, 1000u);
      EXPECT_LE(g, 1500u);
      varied |= g != 1000;
   }
   EXPECT_TRUE(varied);
}

TEST(Retry, Descriptions)
{
   Retry r(Retry::Spec{"op", 1000000, 0, 0, 0, 0, false});
   EXPECT_EQ(r.GetFullDescription(),
             "Retry for operation 'op', Start interval: 1 secs, Max total retry time: <no limit>, Max single retry "
             "time: <no limit>, Max retry count: <no limit>, Backoff scale: 0, Jitter: false.");
   EXPECT_EQ(r.ToString(), r.GetFullDescription());
   Retry s("Delta sync retry", 500000, 60000000, 30000000, 5, 20, true);
   EXPECT_EQ(s.GetFullDescription(),
             "Retry for operation 'Delta sync retry', Start interval: 0.5 secs, Max total retry time: 60.000000 "
             "secs, Max single retry time: 30.000000 secs, Max retry count: 5, Backoff scale: 20, Jitter: true.");
}

TEST(Retry, WaitNextSleepsOnlyWhenGranted)
{
   Retry r(Retry::Spec{"sleep", 1000, 0, 0, 2, 0, false});
   EXPECT_TRUE(r.WaitNext());
   EXPECT_TRUE(r.WaitNext());
   EXPECT_FALSE(r.WaitNext());
}

} // namespace
