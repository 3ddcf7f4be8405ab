// The statistics' rows of the server's start-up and stop sequences.

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "server/core/IoStatsCollector.h"
#include "server/core/StartupSequence.h"
#include "server/mgmt/StatSvc.h"
#include "server/mgmt/StatsLogChannel.h"
#include "server/mgmt/TavStats.h"
#include "shared/TavLogger.h"

namespace {

using namespace TavServer;
using Kernix::Service::Logger;

// The statistics file, then the server's counters; both before any group
// object exists. A statistics file that cannot be made costs the records,
// not the server.
const StartupStepRegistration sStats(
   StartupStep::RecoveryAndStats,
   [](StartupContext&) {
      try {
         InitStatsLog();
      } catch (const Kernix::Throwable& e) {
         Kernix::Service::Log(TavLogger::StatsLogLog(), Logger::LEVEL_ERROR, "Cannot create the stats log: %1",
                              e.GetMessage());
      }
      CreateServerStats();
      return StepOutcome::Continue();
   },
   10);

// The IO statistics collectors' periodic records reach only the service.
std::shared_ptr<void> IoStatsChannel(const std::string& entityId, uint32_t periodSec,
                                     std::function<void(StatsEvent&)> tick)
{
   Kernix::Ref<StatsLogChannel> channel(
      new StatsLogChannel("IOSTATS-" + entityId, periodSec, false, [tick](StatsLogChannel& c) {
         StatsEvent record;
         tick(record);
         for (const auto& [key, value] : record.fields) {
            if (std::holds_alternative<std::string>(value)) {
               c.Add(key, std::get<std::string>(value));
            } else {
               c.Add(key, static_cast<uint64_t>(std::get<int64_t>(value)));
            }
         }
      }));
   channel->Start();
   return std::shared_ptr<void>(nullptr, [channel](void*) { channel->StopTimer(); });
}

// A statistics service that does not start costs the statistics, not the
// server.
const StartupStepRegistration sStatSvc(StartupStep::StatSvc, [](StartupContext&) {
   Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_INFO, "Starting StatSvc");
   TavError err = StatSvc::Create();
   if (err) {
      err.Comment("Failed to start StatSvc.");
      err.PrintMessages(TavLogger::MainLog(), Logger::LEVEL_WARNING);
   }
   IoStatsCollector::SetLogChannelFactory(IoStatsChannel);
   return StepOutcome::Continue();
});

// Before the IO thread pool stops.
const StopStepRegistration sStopStatSvc(
   StopStep::StatsAndIoServices,
   [] {
      Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_INFO, "Shutting down Stat service.");
      if (Kernix::Ref<StatSvc> svc = StatSvc::Get()) {
         if (auto* base = dynamic_cast<StatSvcBase*>(svc.get())) {
            base->Stop();
         }
      }
   },
   0);

} // namespace
