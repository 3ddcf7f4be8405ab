// Runs a test body in a freshly started copy of this test program.
//
// Some state is once per process by design: IO tracking once enabled, the
// count of platform threads ever started, the one orderly stop. A test about
// what a new process does cannot run after another test used that state, so
// the body runs in a child that re-executes the program with only this test
// selected ("threadsafe" death-test style: exec, not a bare fork, so nothing
// of this process's state is inherited). The child writes its failures to
// standard error, which the parent shows when the child does not end with 0.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace TavTest {

// The child reports nothing itself, so its failures are written out here.
inline int ChildResult()
{
   const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
   for (int i = 0; i < result->total_part_count(); ++i) {
      const testing::TestPartResult& part = result->GetTestPartResult(i);
      if (part.failed()) {
         std::fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?", part.line_number(),
                      part.message());
      }
   }
   return result->Failed() ? 1 : 0;
}

template <class Body>
void InFreshProcess(Body body)
{
   const std::string style = GTEST_FLAG_GET(death_test_style);
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         body();
         int code = ChildResult();
         std::fflush(stdout);
         std::fflush(stderr);
         // _exit: the body may leave threads or process-wide objects whose
         // static destructors must not decide the result.
         _exit(code);
      },
      testing::ExitedWithCode(0), "");
   GTEST_FLAG_SET(death_test_style, style);
}

} // namespace TavTest
