#include "server/core/IoTracker.h"
#include "server/core/StatsEvents.h"
#include "tests/support/FreshProcess.h"

#include "platform/kernix/Logger.h"
#include "tests/support/SysCallCheck.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace TavServer;
using namespace std::chrono_literals;

namespace {

int64_t Count(const std::string& name)
{
   auto counts = IoTracker::CallCounts();
   auto it = counts.find(name);
   return it == counts.end() ? 0 : it->second;
}

// Limits a test shortens are given back to the options when it ends, so
// later tests in the process see the configured ones.
struct TestLimits {
   TestLimits(std::chrono::nanoseconds metadata, std::chrono::nanoseconds data, std::chrono::nanoseconds interval)
   {
      IoTracker::SetLimitsForTest(metadata, data, interval);
   }
   ~TestLimits() { IoTracker::SetLimitsForTest({}, {}, {}); }
   TestLimits(const TestLimits&) = delete;
   TestLimits& operator=(const TestLimits&) = delete;
};

std::string TempPath(const char* leaf)
{
   return std::string("/tmp/iotracker-") + std::to_string(getpid()) + "-" + leaf;
}

TEST(IoTracker, CountsNamedCallsOnly)
{
   IoTracker::Enable();
   std::string path = TempPath("file");
   int fd = -1;
   ASSERT_SYS_OK(fd = open(path.c_str(), O_CREAT | O_RDWR, 0600), path);
   EXPECT_EQ(write(fd, "abc", 3), 3);
   struct stat st;
   EXPECT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_EQ(fstat(fd, &st), 0);
   EXPECT_EQ(close(fd), 0);
   EXPECT_SYS_OK(unlink(path.c_str()), path);
   EXPECT_GE(Count("open"), 1);
   EXPECT_GE(Count("write"), 1);
   EXPECT_GE(Count("stat"), 1);
   EXPECT_GE(Count("fstat"), 1);
   EXPECT_GE(Count("close"), 1);
   EXPECT_GE(Count("unlink"), 1);

   // A descriptor never opened through open has no name: not tracked.
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   int64_t reads = Count("read");
   EXPECT_EQ(write(p[1], "x", 1), 1);
   char c;
   EXPECT_EQ(read(p[0], &c, 1), 1);
   EXPECT_EQ(Count("read"), reads);

   // errno passes through unchanged.
   errno = 0;
   EXPECT_EQ(open(TempPath("missing/dir/file").c_str(), O_RDONLY), -1);
   EXPECT_EQ(errno, ENOENT);

   StatsEvent posted;
   StatsEvents::SetSink([&](const StatsEvent& e) { posted = e; });
   IoTracker::ReportPosixStats();
   StatsEvents::SetSink(nullptr);
   EXPECT_EQ(posted.Text("eventID"), "posixCalls");
   EXPECT_GE(posted.Int("open"), 2);
}

TEST(IoTracker, SlowCallIsReportedWhileItLasts)
{
   IoTracker::Enable();
   TestLimits limits(1ms, 20ms, 1h);
   std::string fifo = TempPath("fifo");
   ASSERT_SYS_OK(mkfifo(fifo.c_str(), 0600), fifo);
   int fd = -1;
   ASSERT_SYS_OK(fd = open(fifo.c_str(), O_RDWR), fifo);
   int64_t reads = Count("read");
   std::thread reader([&] {
      char c;
      EXPECT_EQ(read(fd, &c, 1), 1);
   });
   auto deadline = std::chrono::steady_clock::now() + 20s;
   while (Count("read") == reads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
   }
   std::vector<std::string> lines;
   while (lines.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      lines = IoTracker::CheckNow();
   }
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_NE(lines[0].find(", read(\"" + fifo + "\") took over 0 sec."), std::string::npos) << lines[0];
   EXPECT_EQ(lines[0].rfind("In thread ", 0), 0u);

   // A second writer thread's descriptor is the same name; release the read.
   int wfd = -1;
   ASSERT_SYS_OK(wfd = open(fifo.c_str(), O_WRONLY), fifo);
   EXPECT_EQ(write(wfd, "x", 1), 1);
   reader.join();
   EXPECT_TRUE(IoTracker::CheckNow().empty());
   close(wfd);
   close(fd);
   unlink(fifo.c_str());
}

TEST(IoTracker, PeriodicCheckWarnsOnTheIoTrackersChannel)
{
   std::mutex lock;
   std::vector<std::string> warnings;
   struct Sink {
      int id;
      ~Sink() { Kernix::Service::LogManager::sInstance->RemoveSink(id); }
   } sink{Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
      // Before the application exists the channel is the default logger.
      if (r.level == Kernix::Service::Logger::LEVEL_WARNING) {
         std::lock_guard<std::mutex> guard(lock);
         warnings.emplace_back(r.text);
      }
   })};
   IoTracker::Enable();
   TestLimits limits(1ms, 1ms, 5ms);
   std::string fifo = TempPath("fifo2");
   ASSERT_SYS_OK(mkfifo(fifo.c_str(), 0600), fifo);
   int fd = open(fifo.c_str(), O_RDWR);
   std::thread reader([&] {
      char c;
      EXPECT_EQ(read(fd, &c, 1), 1);
   });
   auto deadline = std::chrono::steady_clock::now() + 20s;
   bool seen = false;
   while (!seen && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      std::lock_guard<std::mutex> guard(lock);
      for (const auto& w : warnings) {
         seen = seen || w.find("read(\"" + fifo + "\") took over") != std::string::npos;
      }
   }
   EXPECT_TRUE(seen);
   EXPECT_EQ(write(fd, "x", 1), 1);
   reader.join();
   close(fd);
   unlink(fifo.c_str());
}

TEST(IoTracker, CloseOfAnUnnamedDescriptorIsTrackedAsUnknown)
{
   IoTracker::Enable();
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   int64_t closes = Count("close");
   close(p[0]);
   close(p[1]);
   EXPECT_EQ(Count("close"), closes + 2);
}

std::atomic<bool> handlerSawUsr2Blocked{false};
std::atomic<int> handlerFd{-1};

void Handler(int)
{
   sigset_t set;
   pthread_sigmask(SIG_BLOCK, nullptr, &set);
   handlerSawUsr2Blocked = sigismember(&set, SIGUSR2) == 1;
   ssize_t ignored = write(handlerFd, "h", 1);
   (void)ignored;
}

TEST(IoTracker, HandlersRunWithUsr2BlockedAndAreNotTracked)
{
   IoTracker::Enable();
   std::string path = TempPath("handler");
   handlerFd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
   ASSERT_GE(handlerFd.load(), 0);
   __sighandler_t previous = signal(SIGUSR1, Handler);
   ASSERT_NE(previous, SIG_ERR);
   int64_t writes = Count("write");
   raise(SIGUSR1);
   EXPECT_TRUE(handlerSawUsr2Blocked.load());
   EXPECT_EQ(Count("write"), writes);
   signal(SIGUSR1, previous);
   close(handlerFd);
   unlink(path.c_str());
}

// Tracking cannot be turned off again in a process, so this looks at a new one.
TEST(IoTracker, NothingIsTrackedUntilEnabled)
{
   TavTest::InFreshProcess([] {
      std::string path = TempPath("off");
      int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
      close(fd);
      unlink(path.c_str());
      EXPECT_TRUE(IoTracker::CallCounts().empty());
      bool posted = false;
      StatsEvents::SetSink([&](const StatsEvent&) { posted = true; });
      IoTracker::ReportPosixStats();
      StatsEvents::SetSink(nullptr);
      EXPECT_FALSE(posted);
   });
}

} // namespace
