// The error assertions of the test support: what a failure prints, that each
// argument is evaluated once, and that a TavError does not pass as a boolean.
#include "tests/support/TavTestSupport.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Satisfied when the call compiles for an argument of T's exact value category; nothing is run, so
// the checks below cost nothing at run time.
template <class T>
concept BooleanConditionTakes = requires(T&& t)
{
   TavTest::BooleanCondition(std::forward<T>(t));
};

// A bare TavError stands for a temporary, the & form for a named variable and the const & form for
// a constant one. Each resolves its overload separately, so refusing one does not prove that the
// others are refused.
static_assert(!BooleanConditionTakes<TavError>);
static_assert(!BooleanConditionTakes<TavError&>);
static_assert(!BooleanConditionTakes<const TavError&>);
static_assert(BooleanConditionTakes<bool>);
static_assert(BooleanConditionTakes<const TavErrorObj*>);
static_assert(BooleanConditionTakes<::testing::AssertionResult>);

// Adds a comment to the error so that the tests can look for its text in a failure message.
TavError Denied()
{
   TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
   err.Comment("While denying the call");
   return err;
}

TEST(TavTestSupportTest, AFailureSaysWhatWasWantedAndPrintsTheErrorItGot)
{
   const TavError none = TavError::NONE;
   const TavError denied = Denied();
   EXPECT_NONFATAL_FAILURE(EXPECT_ERR(none), "Expected: none fails\n  Actual: it succeeded");
   EXPECT_NONFATAL_FAILURE(EXPECT_TAV_CODE(denied, TavErrorClass::Tav, TavErrorCode::NoSuchGroup),
                           "Expected: denied is TavErrorClass::Tav, TavErrorCode::NoSuchGroup (class TAV");
   // The wanted code matches the error's own and only the class differs, so a check that compared
   // codes alone would pass here and miss the failure.
   EXPECT_NONFATAL_FAILURE(EXPECT_TAV_CODE(denied, TavErrorClass::Errno, TavErrorCode::InvalidArgument),
                           "While denying the call");
   EXPECT_NONFATAL_FAILURE(EXPECT_TAV_CODE(none, TavErrorClass::Tav, TavErrorCode::InvalidArgument),
                           "Actual: No error");
   EXPECT_NONFATAL_FAILURE(
      EXPECT_TAV_CLASS(denied, TavErrorClass::SQLite),
      "Expected: denied is of TavErrorClass::SQLite (class SQLite)\n  Actual: TavError, class TAV");
   // EXPECT_FATAL_FAILURE runs its statement inside a static function, which cannot see the test's
   // locals; hence TavError::NONE and Denied() here instead of none and denied.
   EXPECT_FATAL_FAILURE(ASSERT_ERR(TavError::NONE), "it succeeded");
   EXPECT_FATAL_FAILURE(ASSERT_TAV_CODE(Denied(), TavErrorClass::Tav, TavErrorCode::NoSuchGroup),
                        "While denying the call");
   EXPECT_FATAL_FAILURE(ASSERT_TAV_CLASS(TavError::NONE, TavErrorClass::Tav), "Actual: No error");
}

TEST(TavTestSupportTest, EachArgumentIsEvaluatedOnce)
{
   int calls = 0;
   auto call = [&calls] {
      ++calls;
      return Denied();
   };
   EXPECT_ERR(call());
   ASSERT_ERR(call()) << "streamed text is taken";
   EXPECT_TAV_CODE(call(), TavErrorClass::Tav, TavErrorCode::InvalidArgument);
   ASSERT_TAV_CODE(call(), TavErrorClass::Tav, TavErrorCode::InvalidArgument);
   EXPECT_TAV_CLASS(call(), TavErrorClass::Tav);
   ASSERT_TAV_CLASS(call(), TavErrorClass::Tav);
   // Six assertions each call the lambda once; a macro that evaluated its argument again to print
   // it would raise the count.
   EXPECT_EQ(calls, 6);
   // The boolean assertions still take what they took before.
   bool yes = true;
   EXPECT_TRUE(yes);
   ASSERT_FALSE(!yes);
   EXPECT_TRUE(::testing::AssertionSuccess());
}

} // namespace
