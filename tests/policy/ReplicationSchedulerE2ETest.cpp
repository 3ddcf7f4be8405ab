// End-to-end: a started tavd-bin runs the replication scheduler only with the
// source side on, with the configured algorithm, falling back to the hybrid
// one for an unknown name, and stops it on SIGTERM; the policy-engine
// statistics provider starts beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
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

TEST(ReplicationSchedulerE2E, NoSchedulerWithTheSourceSideOff)
{
   TempHostLayout host;
   auto tavd = StartTavd(host, false);
   StopTavd(*tavd);
   EXPECT_EQ(std::string::npos, tavd->Stderr().find("Replication Scheduler started"));
}

} // namespace
