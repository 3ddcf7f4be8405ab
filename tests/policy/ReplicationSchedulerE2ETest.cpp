// End-to-end: a started tavd-bin runs the replication scheduler only with the
// source side on, with the configured algorithm, falling back to the hybrid
// one for an unknown name, and stops it on SIGTERM; the policy-engine
// statistics provider starts beside it; each schedule is written as a page
// at the absolute path an option names.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"

using namespace TavTest;

namespace {

std::unique_ptr<TavdProcess> StartTavd(TempHostLayout& host, bool sourceSide)
{
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   if (sourceSide) {
      std::ofstream(host.Path("/etc/korvan/featureSwitches")) << "tavd.sourceSide\n";
   }
   auto tavd =
      std::make_unique<TavdProcess>(host, std::vector<std::string>{"--mdvport", std::to_string(FreeLocalPort())});
   EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
   return tavd;
}

void StopTavd(TavdProcess& tavd) { ExpectCleanStop(tavd); }

TEST(ReplicationSchedulerE2E, ConfiguredAlgorithmRunsAndStopsWithTheServer)
{
   TempHostLayout host;
   host.SetConfig("tavd/replicationSchedulerAlgo", "naive");
   // A host without the policy engine's statistics configuration.
   std::filesystem::remove(host.Path("/etc/korvan/stats.d/peStatsProvider.conf"));
   auto tavd = StartTavd(host, true);
   EXPECT_TRUE(
      tavd->WaitForLog("Replication Scheduler started; using the 'naive' algorithm with max bandwidth = 20000."))
      << tavd->Stderr();
   EXPECT_TRUE(tavd->WaitForLog("ReplicationScheduler: Scheduling thread started.")) << tavd->Stderr();
   // The host has no policy-engine statistics configuration: the server runs on without the provider.
   EXPECT_TRUE(tavd->WaitForLog("Starting up policy engine stats provider")) << tavd->Stderr();
   EXPECT_TRUE(tavd->WaitForLog("Failed to initialize policy engine stats provider")) << tavd->Stderr();
   StopTavd(*tavd);
   EXPECT_NE(std::string::npos, tavd->Stderr().find("ReplicationScheduler stopped."));
}

TEST(ReplicationSchedulerE2E, AnUnknownAlgorithmFallsBackToHybrid)
{
   TempHostLayout host;
   host.SetConfig("tavd/replicationSchedulerAlgo", "Hybrid");
   auto tavd = StartTavd(host, true);
   EXPECT_TRUE(tavd->WaitForLog("Unknown replication scheduler algorithm: 'Hybrid', falling back to: 'hybrid'"))
      << tavd->Stderr();
   EXPECT_TRUE(tavd->WaitForLog("Replication Scheduler started; using the 'hybrid' algorithm")) << tavd->Stderr();
   StopTavd(*tavd);
}

TEST(ReplicationSchedulerE2E, EachScheduleIsWrittenWhereTheOptionSaysAndARelativePathIsRefused)
{
   {
      TempHostLayout host;
      const std::string page = host.Path("/reports/schedule.html");
      std::filesystem::create_directories(host.Path("/reports"));
      host.SetConfig("tavd/replicationScheduleReportPath", page);
      auto tavd = StartTavd(host, true);
      EXPECT_TRUE(tavd->WaitForLog("ReplicationScheduler: Schedule computed.")) << tavd->Stderr();
      StopTavd(*tavd);
      std::ifstream in(page);
      std::stringstream text;
      text << in.rdbuf();
      // No group: the page says that nothing is planned.
      EXPECT_NE(text.str().find("No replica is planned."), std::string::npos) << text.str();
   }
   {
      TempHostLayout host;
      host.SetConfig("tavd/replicationScheduleReportPath", "schedule.html");
      auto tavd = StartTavd(host, true);
      EXPECT_TRUE(tavd->WaitForLog("replicationScheduleReportPath 'schedule.html' is not an absolute path"))
         << tavd->Stderr();
      EXPECT_TRUE(tavd->WaitForLog("ReplicationScheduler: Schedule computed.")) << tavd->Stderr();
      StopTavd(*tavd);
   }
}

TEST(ReplicationSchedulerE2E, NoSchedulerWithTheSourceSideOff)
{
   TempHostLayout host;
   auto tavd = StartTavd(host, false);
   StopTavd(*tavd);
   EXPECT_EQ(std::string::npos, tavd->Stderr().find("Replication Scheduler started"));
}

} // namespace
