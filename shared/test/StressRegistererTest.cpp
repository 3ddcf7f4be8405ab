#include "shared/StressRegisterer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/kernix/Stress.h"
#include "shared/TavError.h"
#include "tests/support/TavTestSupport.h"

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
   EXPECT_OK(SetStressOption("crash.testBeforeNewRedoLog", "5", previous));
   EXPECT_EQ(previous, 0);
   EXPECT_EQ(crash->level, 5);
   // An empty value only reports the level.
   EXPECT_OK(SetStressOption("crash.testBeforeNewRedoLog", "", previous));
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

TEST(StressRegistererDeathTest, FiredCrashPointEndsTheProcessAtOnce)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   Kernix::Ref<Kernix::StressOption> point(
      GetStressRegisterer()->NewOption("crash.testEndsAtOnce", 0, 1000000, 0, 0, "Crash for the test"));
   GetStressRegisterer()->AddOptionsToKernix();
   CrashIfHit(point); // level 0 never fires
   CrashIfHit(Kernix::Ref<Kernix::StressOption>());
   // What sits in a user-space buffer never reaches its file: no flush runs.
   const std::string file = ::testing::TempDir() + "crash-point-buffer";
   std::remove(file.c_str());
   EXPECT_EXIT(
      {
         point->level = 1;
         FILE* f = std::fopen(file.c_str(), "w");
         std::fputs("buffered", f);
         CrashIfHit(point);
         std::fclose(f);
         std::exit(0);
      },
      ::testing::ExitedWithCode(kStressCrashExitCode), "STRESS: Crashing at crash.testEndsAtOnce");
   FILE* f = std::fopen(file.c_str(), "r");
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(std::fgetc(f), EOF);
   std::fclose(f);
   std::remove(file.c_str());
}

} // namespace
