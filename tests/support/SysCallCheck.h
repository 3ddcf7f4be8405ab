// SysCallCheck: assertions on the system calls a test makes itself (making
// its folders, opening, renaming or removing its files), so that a failure
// says which call failed, on which path, and why, instead of "-1 vs 0":
//
//   ASSERT_SYS_OK(::mkdir(dir.c_str(), 0700), dir);
//   int fd = -1;
//   ASSERT_SYS_OK(fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC), file);
//   EXPECT_SYS_OK(::rename(from.c_str(), to.c_str()), from + " -> " + to);
//
// The call succeeded when it returned 0 or more (a descriptor, a count) or,
// for a call that returns a pointer (fopen, opendir), anything but null.
// errno is read as soon as the call returns, before the path is formatted.
// A failure prints, for instance:
//   ::mkdir(dir.c_str(), 0700) failed for /tmp/x/kvol/volumes/ds1:
//   No such file or directory (errno 2)
// Further text may be streamed in, as with every assertion.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace TavTest {

// What a system call returned and errno right after it.
struct SysCallResult {
   bool ok;
   int error;

   static SysCallResult Of(long long rc);
   static SysCallResult Of(const void* pointer);
};

// The check behind ASSERT_SYS_OK and EXPECT_SYS_OK; `text` is the call's text.
::testing::AssertionResult SysCallSucceeded(const char* text, const SysCallResult& result, const std::string& path);

} // namespace TavTest

#define TAV_TEST_SYS_OK_(on_failure, call, path) \
   GTEST_ASSERT_(::TavTest::SysCallSucceeded(#call, ::TavTest::SysCallResult::Of((call)), (path)), on_failure)
#define EXPECT_SYS_OK(call, path) TAV_TEST_SYS_OK_(GTEST_NONFATAL_FAILURE_, call, path)
#define ASSERT_SYS_OK(call, path) TAV_TEST_SYS_OK_(GTEST_FATAL_FAILURE_, call, path)
