#include "server/core/HostSSLCertChange.h"
#include "server/core/ServerLifecycle.h"
#include "server/core/TavSignals.h"
#include "tests/support/FreshProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include "platform/kernix/Channel.h"
#include "platform/kernix/Exception.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <future>

using namespace TavServer;

namespace {

TEST(TavSignals, FatalReportLines)
{
   EXPECT_EQ(TavSignals_FatalReport(SIGSEGV, 1, reinterpret_cast<void*>(0x10)),
             "tavd-bin: Fatal Signal 0xB (SIGSEGV); si_code: 0x1; si_addr: 0x10\n");
   EXPECT_EQ(TavSignals_FatalReport(SIGBUS, 2, reinterpret_cast<void*>(0xABC0)),
             "tavd-bin: Fatal Signal 0x7 (SIG?\?\?); si_code: 0x2; si_addr: 0xABC0\n");
   EXPECT_EQ(TavSignals_FatalReport(SIGQUIT, 5, nullptr), "tavd-bin: Fatal Signal 0x3 (SIGQUIT); <no details>\n");
   EXPECT_EQ(TavSignals_FatalReport(SIGFPE, 0, nullptr),
             "tavd-bin: Fatal Signal 0x8 (SIGFPE); si_code: 0x0; si_addr: 0x0\n");
}

TEST(TavSignalsDeathTest, SegfaultWritesTheReportAndPanics)
{
   EXPECT_DEATH(
      {
         TavSignals_InitFatalHandlers();
         raise(SIGSEGV);
      },
      "tavd-bin: Fatal Signal 0xB \\(SIGSEGV\\); si_code: 0x[0-9A-F]+; si_addr: 0x[0-9A-F]+\n");
}

TEST(TavSignalsDeathTest, UncaughtExceptionsAreNamed)
{
   EXPECT_DEATH(
      {
         std::set_terminate(TavTerminateHandler);
         std::thread([] { throw std::runtime_error("disk gone"); }).join();
      },
      "C\\+\\+ run-time terminate handler invoked(.|\n)*Unhandled std exception 'std::runtime_error': disk gone");
   EXPECT_DEATH(
      {
         std::set_terminate(TavTerminateHandler);
         std::thread([] { throw Kernix::NotFoundException("no such group"); }).join();
      },
      "no such group");
}

// Signals counted before the thread runs are acted on once; SIGTERM is looked
// at before SIGHUP. The handler thread and the stop action are once per
// process, so the case runs in a new one.
TEST(TavSignals, RepeatedSignalsBeforeTheThreadWakesAreHandledOnce)
{
   TavTest::InFreshProcess([] {
      std::atomic<int> reloads{0};
      std::promise<void> reloaded;
      Kernix::Ref<Kernix::Service::ChannelReader> reader(
         new Kernix::Service::ChannelReader(kHostManagerChannel, [&](Kernix::Object* message) {
            if (dynamic_cast<HostSSLCertChange*>(message) != nullptr && ++reloads == 1) {
               reloaded.set_value();
            }
         }));
      std::promise<int> stopped;
      TavSignals_SetStopAction([&] { stopped.set_value(reloads.load()); });

      ASSERT_TRUE(TavSignals_InitFatalHandlers());
      raise(SIGHUP);
      raise(SIGHUP);
      raise(SIGHUP);
      ASSERT_TRUE(TavSignals_StartHandlerThread());
      reloaded.get_future().wait();

      raise(SIGTERM);
      EXPECT_EQ(stopped.get_future().get(), 1);
      EXPECT_EQ(reloads.load(), 1);
      reader->Close();
   });
}

TEST(TavSignals, SigpipeIsIgnored)
{
   ASSERT_TRUE(TavSignals_InitFatalHandlers());
   raise(SIGPIPE);
   SUCCEED();
}

// A process gets one stop and start-up completes once, so each case runs in a
// new process.
TEST(ServerLifecycle, StopDuringStartupWaitsThenStopsOnce)
{
   TavTest::InFreshProcess([] {
      testing::internal::CaptureStderr();
      EXPECT_EQ(StopTavServerForTest(std::chrono::milliseconds(1)), 0);
      EXPECT_EQ(StopTavServerForTest(std::chrono::milliseconds(1)), -1);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("Got shutdown request while starting up"), std::string::npos);
      EXPECT_NE(err.find("Remaining retries to complete startup on shutdown: 0"), std::string::npos);
      EXPECT_NE(err.find("StopTavServer called recursively.\n"), std::string::npos);
   });
}

TEST(ServerLifecycle, StopDuringStartupGoesOnOnceStartUpLeavesItsTable)
{
   TavTest::InFreshProcess([] {
      std::thread mainThread([] {
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         SetStartupEnded();
      });
      testing::internal::CaptureStderr();
      auto begun = std::chrono::steady_clock::now();
      // One turn is two seconds: waiting out the turns would take twenty.
      EXPECT_EQ(StopTavServerForTest(std::chrono::seconds(2)), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
      mainThread.join();
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("Remaining retries to complete startup on shutdown: 0"), std::string::npos) << err;
   });
}

TEST(ServerLifecycle, StopAfterStartupDoesNotWait)
{
   TavTest::InFreshProcess([] {
      SetStartupComplete();
      testing::internal::CaptureStderr();
      EXPECT_EQ(StopTavServerForTest(std::chrono::hours(1)), 0);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(err.find("Got shutdown request while starting up"), std::string::npos);
   });
}

} // namespace
