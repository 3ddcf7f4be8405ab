// A test process the host refuses new threads, as a service whose task
// limit is reached: the kernel counts the tasks of the process's real uid
// against its soft task limit (RLIMIT_NPROC), except for root and for a
// process that holds CAP_SYS_RESOURCE or CAP_SYS_ADMIN.
//
// InProcessWithoutThreads runs a body in a fresh copy of the test program (a
// death test in the "threadsafe" style). That copy, before any thread of it
// exists, takes a real uid of its own and gives up the two capabilities; its
// effective uid stays root, so the files the test makes stay reachable.
// Refuse() then lowers the soft limit to the tasks it runs and Lift() raises
// it again.
#pragma once

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace TavTest::ThreadRefusal {

inline constexpr const char* kChildEnv = "TAVTEST_THREAD_REFUSAL_CHILD";

inline unsigned TasksOfThisProcess()
{
   unsigned n = 0;
   for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)e;
      ++n;
   }
   return n;
}

// Threads made later inherit what the calling thread holds.
inline bool PrepareChild()
{
   if (::geteuid() != 0)
      return true; // not root: the limit holds already
   // No other process runs under this uid: the limit counts this one alone.
   const uid_t uid = 0x40000000u + static_cast<uid_t>(::getpid());
   if (::setresuid(uid, 0, 0) != 0)
      return false;
   __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
   __user_cap_data_struct data[2] = {};
   if (::syscall(SYS_capget, &header, data) != 0)
      return false;
   for (int cap : {CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
      const unsigned bit = 1u << (cap % 32);
      data[cap / 32].effective &= ~bit;
      data[cap / 32].permitted &= ~bit;
      data[cap / 32].inheritable &= ~bit;
   }
   return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs while the program starts, before its first thread: only in the copy
// that InProcessWithoutThreads starts.
inline const bool kChildPrepared = std::getenv(kChildEnv) != nullptr && PrepareChild();

// True once no thread more can be made; why says what failed.
inline bool Refuse(std::string& why)
{
   if (::getuid() == 0) {
      why = "the process still runs as root";
      return false;
   }
   struct rlimit lim {};
   if (::getrlimit(RLIMIT_NPROC, &lim) != 0) {
      why = "cannot read the task limit";
      return false;
   }
   lim.rlim_cur = TasksOfThisProcess();
   if (::setrlimit(RLIMIT_NPROC, &lim) != 0) {
      why = "cannot lower the task limit";
      return false;
   }
   return true;
}

// Threads can be made again (up to the hard limit).
inline bool Lift()
{
   struct rlimit lim {};
   if (::getrlimit(RLIMIT_NPROC, &lim) != 0)
      return false;
   lim.rlim_cur = lim.rlim_max;
   return ::setrlimit(RLIMIT_NPROC, &lim) == 0;
}

// Runs body in a fresh copy of the test program whose new threads the host
// refuses; the test fails unless body returns 0 (a check that fails writes
// why to stderr and returns a code of its own). What the test does before
// the call runs in that copy too, while threads can still be made.
inline void InProcessWithoutThreads(const std::function<int()>& body)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   ::setenv(kChildEnv, "1", 1);
   EXPECT_EXIT(
      {
         std::string why;
         ::alarm(120); // a body that hangs fails the test too
         if (!kChildPrepared || !Refuse(why)) {
            std::fprintf(stderr, "cannot refuse threads: %s\n", why.c_str());
            std::_Exit(3);
         }
         std::fflush(stderr);
         std::_Exit(body());
      },
      ::testing::ExitedWithCode(0), "");
   ::unsetenv(kChildEnv);
}

} // namespace TavTest::ThreadRefusal
