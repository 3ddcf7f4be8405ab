// The RPO violation of a group: the minutes past its RPO and when the value
// next needs a look, for the ages of a latest instance around the RPO.
#include "server/replica/GroupRpoViolation.h"

#include <gtest/gtest.h>

namespace {

using TavServer::GroupRpoViolation;

TEST(GroupRpoViolationCompute, MinutesPastTheRpoAndTheNextLook)
{
   constexpr int64_t kSpam = 900;
   constexpr uint32_t kUnknown = GroupRpoViolation::kRpoUnknown;
   const struct {
      const char* name;
      uint32_t rpo;
      std::optional<int64_t> elapsed;
      uint32_t minutes;
      std::optional<int64_t> next;
   } cases[] = {
      {"rpo 0 tracks nothing", 0, 86400, 0, std::nullopt},
      {"rpo 0 without an instance", 0, std::nullopt, 0, std::nullopt},
      {"no instance yet", 15, std::nullopt, kUnknown, std::nullopt},
      {"14:30 into 15 minutes", 15, 14 * 60 + 30, 0, 90},
      {"exactly at the rpo", 15, 15 * 60, 0, 60},
      {"15:59: past, not a whole minute", 15, 15 * 60 + 59, 0, kSpam},
      {"17 minutes", 15, 17 * 60, 2, kSpam},
      {"a day at the longest rpo", 1440, 86400, 0, 60},
      {"a year late", 1440, 366 * 86400, 365 * 1440, kSpam},
      {"stamped a minute ahead of the clock", 15, -60, 0, 15 * 60 + 120},
      {"ages beyond 32 bits of minutes", 1, int64_t{1} << 60, kUnknown - 1, kSpam},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const GroupRpoViolation::Violation v = GroupRpoViolation::Compute(c.rpo, c.elapsed, kSpam);
      EXPECT_EQ(v.minutes, c.minutes);
      EXPECT_EQ(v.next, c.next);
   }
}

} // namespace
