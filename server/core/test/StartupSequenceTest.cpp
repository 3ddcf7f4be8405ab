#include "server/core/StartupSequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace TavServer;

namespace {

StepSequence MakeTable()
{
   return StepSequence({{1, "one", std::nullopt}, {2, "two", 22}, {3, "three", std::nullopt}, {4, "four", 44}});
}

StepAction Record(std::vector<std::string>* log, std::string name, StepOutcome outcome = StepOutcome::Continue())
{
   return [=](StartupContext&) {
      log->push_back(name);
      return outcome;
   };
}

TEST(StartupSequence, RunsRowsInTableOrderWhateverTheRegistrationOrder)
{
   auto table = MakeTable();
   std::vector<std::string> log;
   table.Register(4, Record(&log, "4"));
   table.Register(1, Record(&log, "1"));
   table.Register(3, Record(&log, "3b"), 5);
   table.Register(3, Record(&log, "3a"), -5);
   table.Register(3, Record(&log, "3c"), 5);
   StartupContext ctx;
   EXPECT_FALSE(table.Run(ctx));
   EXPECT_EQ(log, (std::vector<std::string>{"1", "3a", "3b", "3c", "4"}));
   EXPECT_FALSE(table.HasAction(2)); // a row nobody registered is passed over
}

TEST(StartupSequence, FailureEndsWithTheRowsCodeAndStopsLaterSteps)
{
   struct Case {
      int failingRow;
      StepOutcome outcome;
      int expected;
      size_t stepsRun;
   } cases[] = {
      {2, StepOutcome::Fail(), 22, 2},   {4, StepOutcome::Fail(), 44, 4},
      {2, StepOutcome::Exit(0), 0, 2},   // maintenance modes end with their own code
      {4, StepOutcome::Exit(18), 18, 4}, // a step whose failure has several codes
      {1, StepOutcome::Fail(), 1, 1},    // a row without a code still ends the process
   };
   for (const auto& c : cases) {
      auto table = MakeTable();
      std::vector<std::string> log;
      for (int row = 1; row <= 4; ++row) {
         table.Register(row,
                        Record(&log, std::to_string(row), row == c.failingRow ? c.outcome : StepOutcome::Continue()));
      }
      StartupContext ctx;
      auto code = table.Run(ctx);
      ASSERT_TRUE(code);
      EXPECT_EQ(*code, c.expected);
      EXPECT_EQ(log.size(), c.stepsRun);
   }
}

TEST(StartupSequence, ProcessTableHasEveryStepWithItsExitCode)
{
   const auto& rows = StartupSequence().Rows();
   ASSERT_EQ(rows.size(), 51u);
   for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].id, static_cast<int>(i + 1));
   }
   auto code = [&](StartupStep s) { return rows[static_cast<int>(s) - 1].failureCode; };
   EXPECT_EQ(code(StartupStep::FatalSignalHandlers), 23);
   EXPECT_EQ(code(StartupStep::SignalThread), 23);
   EXPECT_EQ(code(StartupStep::KernelInterfaces), 32);
   EXPECT_EQ(code(StartupStep::AdapterServerAndStress), 27);
   EXPECT_EQ(code(StartupStep::KernelEventListener), 34);
   EXPECT_EQ(code(StartupStep::MirrorControlNode), 35);
   EXPECT_EQ(code(StartupStep::StorageMap), 24);
   EXPECT_EQ(code(StartupStep::PersistentCleanups), 26);
   EXPECT_EQ(code(StartupStep::ReplicaState), 14);
   EXPECT_EQ(code(StartupStep::LocalHost), 31);
   EXPECT_EQ(code(StartupStep::NetworkListeners), 18);
   EXPECT_EQ(code(StartupStep::StatSvc), std::nullopt); // a failing statistics service is only a warning
}

TEST(StartupSequence, AStopUnderWayStartsNoFurtherStep)
{
   auto table = MakeTable();
   std::vector<std::string> log;
   bool stopping = false;
   table.Register(1, [&](StartupContext&) {
      log.push_back("1");
      stopping = true;
      return StepOutcome::Continue();
   });
   table.Register(2, Record(&log, "2"));
   StartupContext ctx;
   EXPECT_EQ(table.Run(ctx, [&] { return stopping; }), StepSequence::kInterrupted);
   EXPECT_EQ(log, std::vector<std::string>{"1"});
}

TEST(StartupSequenceDeathTest, RegisteringAnUnknownRowIsFatal)
{
   auto table = MakeTable();
   EXPECT_DEATH(table.Register(9, [](StartupContext&) { return StepOutcome::Continue(); }), "not in the table");
}

} // namespace
