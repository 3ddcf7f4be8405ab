#include "server/core/ServerLifecycle.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "server/core/CoreLog.h"
#include "server/core/StartupSequence.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace TavServer {
namespace {
std::atomic<bool> startupComplete{false};
std::atomic<bool> startupEnded{false};
std::atomic<bool> loggingReady{false};
std::atomic<bool> stopInProgress{false};
// Wakes a stop that waits for start-up as soon as start-up completes or
// leaves its table, rather than at the end of its next turn.
std::mutex startupLock;
std::condition_variable startupChanged;

bool StartupSettled() { return startupComplete.load() || startupEnded.load(); }

void Notify(std::atomic<bool>& flag)
{
   {
      std::lock_guard<std::mutex> g(startupLock);
      flag.store(true, std::memory_order_seq_cst);
   }
   startupChanged.notify_all();
}

int Stop(std::chrono::milliseconds wait)
{
   bool expected = false;
   if (!stopInProgress.compare_exchange_strong(expected, true)) {
      static const char text[] = "StopTavServer called recursively.\n";
      ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
      (void)ignored;
      return -1;
   }
   if (!startupComplete.load()) {
      CoreLog::Info("Got shutdown request while starting up");
      // Start-up starts no step once the stop is under way: the wait ends
      // with the step that was running, not after every turn.
      int remaining = 10;
      std::unique_lock<std::mutex> g(startupLock);
      while (remaining > 0 && !StartupSettled()) {
         startupChanged.wait_for(g, wait, StartupSettled);
         --remaining;
      }
      g.unlock();
      if (!startupComplete.load()) {
         remaining = 0;
      }
      CoreLog::Info("Remaining retries to complete startup on shutdown: " + std::to_string(remaining));
   }
   StartupContext ctx;
   StopSequence().Run(ctx);
   return 0;
}
} // namespace

void SetStartupComplete() { Notify(startupComplete); }
void SetStartupEnded() { Notify(startupEnded); }
bool StartupComplete() { return startupComplete.load(); }
bool StopInProgress() { return stopInProgress.load(); }
void SetLoggingReady() { loggingReady.store(true); }
bool LoggingReady() { return loggingReady.load(); }

void StopTavServer()
{
   if (Stop(std::chrono::seconds(1)) < 0) {
      return;
   }
   Kernix::Service::LogManager::sInstance->Flush();
   std::fflush(nullptr);
   Kernix::QuickExit(0);
}

int StopTavServerForTest(std::chrono::milliseconds wait) { return Stop(wait); }

int MainShutdown()
{
   StartupContext ctx;
   MainShutdownSequence().Run(ctx);
   return 0;
}

} // namespace TavServer
