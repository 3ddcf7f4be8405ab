/*
 * Tests that retry limits follow the retry class set on the current thread, and that retry and
 * workflow classes nest by scope. A RetryHelper is filled by Init from the class in force at that
 * moment, then Retry is asked after each failure whether to run again.
 */
#include "server/core/RetryHelper.h"
#include "server/core/RetryHelperOptions.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

TavError Retriable() { return TavError::New().SetFlag(TavErrorFlag::Retriable); }

bool HasComment(const TavError& err, const std::string& text)
{
   return err.Summarize().find(text) != std::string::npos;
}

TEST(RetryHelper, OptionsFollowTheThreadsRetryClass)
{
   // Class 7 has no settings of its own and gets the same 4 tries and 50 ms as class 0 or no scope
   // at all.
   struct Case {
      std::optional<int> retryClass;
      int tries;
      int delay;
   } cases[] = {{std::nullopt, 4, 50}, {0, 4, 50}, {1, 8, 1000}, {2, 20, 10000}, {7, 4, 50}};
   for (const auto& c : cases) {
      // The optional lets the scope outlive the if block, so it is still in force when Init reads
      // the class.
      std::optional<RetryClassObj> scope;
      if (c.retryClass) {
         scope.emplace(*c.retryClass);
      }
      RetryHelper state;
      RetryHelper::Init(state);
      EXPECT_EQ(state.tries, c.tries);
      EXPECT_EQ(state.delayMs, c.delay);
   }
}

TEST(RetryHelper, CriticalOperationRunsEightTimes)
{
   RetryClassObj critical(kRetryClassCritical);
   RetryHelper state;
   RetryHelper::Init(state);
   state.delayMs = 0; // the 1000 ms of the option are checked above
   int attempts = 0;
   TavError err;
   // The first run counts as a try: Retry returns true after runs 1 to 7 and false after run 8,
   // when it also adds the comment to the error.
   do {
      ++attempts;
      err = Retriable();
   } while (RetryHelper::Retry(state, err));
   EXPECT_EQ(attempts, 8);
   EXPECT_TRUE(HasComment(err, "Tried operation 8 times, giving up."));
}

TEST(RetryHelper, NotRetriedWithoutTheFlag)
{
   RetryHelper state;
   RetryHelper::Init(state);
   TavError plain = TavError::New();
   EXPECT_FALSE(RetryHelper::Retry(state, plain));
   // A refused error keeps its text: no comment about giving up is added.
   EXPECT_EQ(plain.Summarize(), TavError::New().Summarize());
   TavError retried = Retriable().SetFlag(TavErrorFlag::AlreadyRetried);
   EXPECT_FALSE(RetryHelper::Retry(state, retried));
   TavError none;
   EXPECT_FALSE(RetryHelper::Retry(state, none));
   // None of the three refusals used up an attempt.
   EXPECT_EQ(state.attempts, 0);
}

TEST(RetryHelper, ScopesNest)
{
   EXPECT_EQ(RetryClassObj::Current(), 0);
   {
      RetryClassObj a(1);
      {
         RetryClassObj b(2);
         EXPECT_EQ(RetryClassObj::Current(), 2);
      }
      EXPECT_EQ(RetryClassObj::Current(), 1);
   }
   EXPECT_EQ(RetryClassObj::Current(), 0);
}

TEST(WorkflowClassObj, ThreadWithoutScopeAndNestedScopes)
{
   // A record stays on a thread once it entered a scope, so the thread that
   // never did is a new one.
   std::thread([] {
      WorkflowClassObj::Current fresh;
      WorkflowClassObj::Init(fresh);
      EXPECT_FALSE(fresh.found);
      EXPECT_FALSE(fresh.set);
      EXPECT_EQ(fresh.workflowClass, 0);
   }).join();
   WorkflowClassObj::Current c;
   {
      // An empty name is accepted; the class alone is enough to open a scope.
      WorkflowClassObj backup(4, "");
      {
         WorkflowClassObj inner(5, "wipe");
         WorkflowClassObj::Init(c);
         EXPECT_TRUE(c.found);
         EXPECT_TRUE(c.set);
         EXPECT_EQ(c.workflowClass, 5);
         EXPECT_EQ(c.name, "wipe");
      }
      EXPECT_EQ(WorkflowClassObj::CurrentClass(), 4);
   }
   // After the last scope ends the thread's record remains, but it counts as not set and its class
   // reads 0.
   EXPECT_FALSE(WorkflowClassObj::IsSet());
   EXPECT_EQ(WorkflowClassObj::CurrentClass(), 0);
}

} // namespace
