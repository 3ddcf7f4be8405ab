#include "shared/StressRegisterer.h"

#include <gtest/gtest.h>

#include "platform/kernix/Stress.h"
#include "shared/TavError.h"

namespace {

bool Mentions(const TavError& err, const std::string& text) { return err.Summarize().find(text) != std::string::npos; }

TEST(StressRegisterer, RegisterHandOverAndSet)
{
   StressRegisterer* r = GetStressRegisterer();
   ASSERT_EQ(r, GetStressRegisterer());
   const size_t before = r->PendingCount();
   Kernix::Ref<Kernix::StressOption> crash(
      r->NewOption("crash.testBeforeNewRedoLog", 0, 1000000, 0, 10, "Crash before a new redo log"));
   Kernix::Ref<Kernix::StressOption> bounded(r->NewOption("errors.testBounded", 1, 10, 3, 0, "bounded"));
   EXPECT_EQ(r->PendingCount(), before + 2);
   EXPECT_EQ(crash->level, 0);
   EXPECT_EQ(crash->defaultLevel, 0);
   EXPECT_EQ(crash->extraNumber, 10);
   EXPECT_EQ(bounded->level, 3);
   EXPECT_EQ(Kernix::GetStressOptionByName("crash.testBeforeNewRedoLog"), nullptr);

   r->AddOptionsToKernix();
   EXPECT_EQ(r->PendingCount(), 0u);
   ASSERT_EQ(Kernix::GetStressOptionByName("crash.testBeforeNewRedoLog"), crash.get());
   EXPECT_FALSE(Kernix::GetRandomStressOptionHit(crash));

   int previous = -1;
   EXPECT_FALSE(SetStressOption("crash.testBeforeNewRedoLog", "5", previous).IsError());
   EXPECT_EQ(previous, 0);
   EXPECT_EQ(crash->level, 5);
   // An empty value only reports the level.
   EXPECT_FALSE(SetStressOption("crash.testBeforeNewRedoLog", "", previous).IsError());
   EXPECT_EQ(previous, 5);
   EXPECT_EQ(crash->level, 5);

   struct Bad {
      const char* name;
      const char* value;
      const char* text;
   };
   const Bad bad[] = {
      {"crash.testBeforeNewRedoLog", "5x", "Invalid stress option level: '5x' (bounds 0 to 1000000)"},
      {"crash.testBeforeNewRedoLog", "1000001", "Invalid stress option level: '1000001' (bounds 0 to 1000000)"},
      {"crash.testBeforeNewRedoLog", "99999999999999999999", "(bounds 0 to 1000000)"},
      {"errors.testBounded", "", "Invalid stress option level: '' (bounds 1 to 10)"},
      {"errors.testBounded", "0", "(bounds 1 to 10)"},
      {"no.suchPoint", "1", "Unknown stress option: no.suchPoint"},
   };
   for (const Bad& b : bad) {
      previous = -7;
      TavError err = SetStressOption(b.name, b.value, previous);
      EXPECT_TRUE(Mentions(err, b.text)) << b.value << ": " << err.Summarize();
      EXPECT_EQ(previous, -7);
   }
   EXPECT_EQ(crash->level, 5);
   EXPECT_EQ(bounded->level, 3);
   crash->level = 0;
}

} // namespace
