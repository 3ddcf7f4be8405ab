#include "server/core/LocalHostConnection.h"

#include "server/core/CommandLine.h"
#include "server/core/CoreLog.h"
#include "server/core/RetryHelper.h"
#include "server/core/StartupSequence.h"

#include <mutex>

namespace TavServer {
namespace LocalHostConnection {
namespace {
std::mutex lock;
std::function<bool()> probe;

std::function<bool()> Probe()
{
   std::lock_guard<std::mutex> guard(lock);
   return probe;
}

const StartupStepRegistration sLocalHost(StartupStep::LocalHost, [](StartupContext&) {
   if (!HasProbe()) {
      return StepOutcome::Continue();
   }
   int code = WaitForLocalHost();
   return code == ExitCode::Ok ? StepOutcome::Continue() : StepOutcome::Exit(code);
});
} // namespace

void SetProbe(std::function<bool()> localHostExists)
{
   std::lock_guard<std::mutex> guard(lock);
   probe = std::move(localHostExists);
}

bool HasProbe() { return static_cast<bool>(Probe()); }

int WaitForLocalHost()
{
   auto exists = Probe();
   RetryClassObj critical(kRetryClassCritical);
   RetryHelper retry;
   RetryHelper::Init(retry);
   TavError err;
   do {
      err = exists() ? TavError::NONE
                     : TavError::New().Comment("No connection to the local host yet").SetFlag(TavErrorFlag::Retriable);
   } while (RetryHelper::Retry(retry, err));
   if (err.IsError()) {
      CoreLog::Error("Failed to establish connection to local host. Giving up...");
      return ExitCode::NoLocalHost;
   }
   return ExitCode::Ok;
}

} // namespace LocalHostConnection
} // namespace TavServer
