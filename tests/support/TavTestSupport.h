// TavTestSupport: what the test programs of the shared library and of every
// module above it have in common.
//
// - A GoogleTest printer for TavError, so that an error in a failed
//   assertion shows its class, code, arguments, flags and every comment
//   ("While ...") oldest first, instead of its bytes.
// - ASSERT_OK(expr) / EXPECT_OK(expr): expr is a TavError (anything else
//   does not compile); it is evaluated once, and a failure prints the error
//   in full. Further text may be streamed in, as with every assertion:
//     ASSERT_OK(db.Open(path)) << "on the second open";
// - ASSERT_ERR(expr) / EXPECT_ERR(expr): expr is a TavError that holds an
//   error; a failure names the expression and says that it succeeded.
// - ASSERT_TAV_CODE(err, class, code) / EXPECT_TAV_CODE(...): err.Is(class,
//   code), as in EXPECT_TAV_CODE(err, TavErrorClass::Tav,
//   TavErrorCode::InvalidArgument); ASSERT_TAV_CLASS(err, class) /
//   EXPECT_TAV_CLASS(...): err.IsClass(class). A failure prints the class and
//   code wanted and the whole error got. Each argument is evaluated once; one
//   with a comma outside brackets (a template argument list) is put in
//   parentheses.
// - A TavError itself in EXPECT_TRUE, EXPECT_FALSE, ASSERT_TRUE or
//   ASSERT_FALSE does not compile: their failure would print only "true" or
//   "false". scripts/check-tests refuses the forms that compile but hide the
//   error the same way (EXPECT_TRUE(err.IsTavCode(c)), ...).
// - UseTempHostRoot / TempHostRootTest: the host layout of the program
//   pointed at a temporary folder.
// - TempDir / TempDirTest (tests/support/TempDir.h), which the lower layers
//   use on their own.
// - After its last test, a program waits (up to 30 s) until the thread pool
//   has run the work its tests left there, so that none of it still runs
//   while the program's exit destroys what it uses.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>

#include "shared/TavError.h"
#include "tests/support/TempDir.h"

// Found by GoogleTest through the argument's namespace, so it must be in the
// namespace of TavError.
void PrintTo(const TavError& err, std::ostream* os);

namespace TavTest {

// "No error", or the error's class and code, its arguments and flags, then
// one line per comment, oldest first.
std::string ErrorText(const TavError& err);

// The checks behind the assertions above; the texts are the arguments' own.
::testing::AssertionResult IsOk(const char* text, const TavError& err);
::testing::AssertionResult IsErr(const char* text, const TavError& err);
::testing::AssertionResult HasTavCode(const char* errText, const char* classText, const char* codeText,
                                      const TavError& err, TavErrorClass errorClass, int code);
::testing::AssertionResult HasTavClass(const char* errText, const char* classText, const TavError& err,
                                       TavErrorClass errorClass);

// The condition of a boolean assertion, passed on as it is; a TavError takes
// the deleted overload, so that the assertion does not compile.
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, TavError>) T && BooleanCondition(T&& condition)
{
   return static_cast<T&&>(condition);
}
void BooleanCondition(const TavError&) = delete; // use EXPECT_OK, EXPECT_ERR or EXPECT_TAV_CODE for a TavError

// Whether the rollback journal at path still holds a transaction to roll
// back. The server's databases keep their journal between transactions and
// end each one by zeroing its header; only a journal that opens with the
// header magic is played back. A missing file is not hot.
bool IsHotJournal(const std::string& path);

// Lays out the fixed host folders in the program's temporary host root
// (ProcessHostRoot, tests/support/TempDir.h, which every test program's main
// points TAVD_HOST_ROOT at) and returns the root. The server's host layout
// reads the root once per process, so the first call must come before
// anything reads the host layout; a program whose code under test reads it
// during static initialisation calls this from a namespace-scope initialiser.
// Later calls return the same root. Throws std::logic_error when the layout
// was read before the root was made. The folder is removed when the program
// ends (see TempDir).
const std::string& UseTempHostRoot();

// A fixture for tests whose code reaches the fixed host paths: every test
// sees the program's temporary host root, with the fixed folders present.
// Tests of one program share the root; a test that leaves files there that
// another could trip on removes them itself.
class TempHostRootTest : public ::testing::Test {
protected:
   void SetUp() override;
   // TavShared::HostLayout::Resolve(absolutePath).
   static std::string HostPath(const std::string& absolutePath);
};

} // namespace TavTest

// Parenthesised, so that an expression with a comma in a template argument
// list stays one argument of IsOk.
#define TAV_TEST_OK_(on_failure, ...) GTEST_ASSERT_(::TavTest::IsOk(#__VA_ARGS__, (__VA_ARGS__)), on_failure)
#define EXPECT_OK(...) TAV_TEST_OK_(GTEST_NONFATAL_FAILURE_, __VA_ARGS__)
#define ASSERT_OK(...) TAV_TEST_OK_(GTEST_FATAL_FAILURE_, __VA_ARGS__)

#define TAV_TEST_ERR_(on_failure, ...) GTEST_ASSERT_(::TavTest::IsErr(#__VA_ARGS__, (__VA_ARGS__)), on_failure)
#define EXPECT_ERR(...) TAV_TEST_ERR_(GTEST_NONFATAL_FAILURE_, __VA_ARGS__)
#define ASSERT_ERR(...) TAV_TEST_ERR_(GTEST_FATAL_FAILURE_, __VA_ARGS__)

#define TAV_TEST_CODE_(on_failure, err, errorClass, code) \
   GTEST_ASSERT_(::TavTest::HasTavCode(#err, #errorClass, #code, (err), (errorClass), (code)), on_failure)
#define EXPECT_TAV_CODE(err, errorClass, code) TAV_TEST_CODE_(GTEST_NONFATAL_FAILURE_, err, errorClass, code)
#define ASSERT_TAV_CODE(err, errorClass, code) TAV_TEST_CODE_(GTEST_FATAL_FAILURE_, err, errorClass, code)

#define TAV_TEST_CLASS_(on_failure, err, errorClass) \
   GTEST_ASSERT_(::TavTest::HasTavClass(#err, #errorClass, (err), (errorClass)), on_failure)
#define EXPECT_TAV_CLASS(err, errorClass) TAV_TEST_CLASS_(GTEST_NONFATAL_FAILURE_, err, errorClass)
#define ASSERT_TAV_CLASS(err, errorClass) TAV_TEST_CLASS_(GTEST_FATAL_FAILURE_, err, errorClass)

// GoogleTest's boolean assertions as GoogleTest writes them, with the
// condition passed through TavTest::BooleanCondition.
#undef GTEST_EXPECT_TRUE
#undef GTEST_EXPECT_FALSE
#undef GTEST_ASSERT_TRUE
#undef GTEST_ASSERT_FALSE
#define GTEST_EXPECT_TRUE(condition) \
   GTEST_TEST_BOOLEAN_(::TavTest::BooleanCondition(condition), #condition, false, true, GTEST_NONFATAL_FAILURE_)
#define GTEST_EXPECT_FALSE(condition) \
   GTEST_TEST_BOOLEAN_(!(::TavTest::BooleanCondition(condition)), #condition, true, false, GTEST_NONFATAL_FAILURE_)
#define GTEST_ASSERT_TRUE(condition) \
   GTEST_TEST_BOOLEAN_(::TavTest::BooleanCondition(condition), #condition, false, true, GTEST_FATAL_FAILURE_)
#define GTEST_ASSERT_FALSE(condition) \
   GTEST_TEST_BOOLEAN_(!(::TavTest::BooleanCondition(condition)), #condition, true, false, GTEST_FATAL_FAILURE_)
