// Stored persistent cleanups reach a started server two ways: through
// another host's cleanup index whose lease has lapsed (the periodic
// takeover adopts its groups), and through this server's own index after a
// restart. Either way the file goes and its row with it; a row of a batch
// never committed stays untouched.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "server/db/CleanupIndex.h"
#include "server/db/DatastoreRootDir.h"
#include "server/db/DbServices.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/TempHostLayout.h"
#include "types/TavReplica.h"

using namespace TavTest;

namespace {

const char* const kForeignHost = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const char* const kGroup = "cleanup-e2e-group";
Kernix::Ref<Zulat::Array<std::string>> Names(std::vector<std::string> names)
{
   Kernix::Ref<Zulat::Array<std::string>> a(new Zulat::Array<std::string>());
   a->values = std::move(names);
   return a;
}

std::string Scalar(const std::string& file, const std::string& sql)
{
   sqlite3* db = nullptr;
   std::string out = "<none>";
   if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
         out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
   }
   sqlite3_close(db);
   return out;
}

// A file-system file cleanup of <ds>/<rel>; batch "" is committed.
std::string CleanupRow(const std::string& rel, const std::string& batch, const std::string& ds = "ds1")
{
   const std::string b = batch.empty() ? "NULL" : "'" + batch + "'";
   return "INSERT INTO PersistentCleanups (cleanupType, dsPath, relPath, diskHostReq, useNativeSnapshots, batchID, "
          "waitCommit, cleanupOnInit) VALUES (3, '" +
          ds + "', '" + rel + "', 0, 0, " + b + ", " + (batch.empty() ? "0" : "1") + ", 0);";
}

// Lists the group in the host's index of ds1, under a lease that has long
// run out (a host that stopped renewing it).
void ListInLapsedIndex(const TempGroup& group, const std::string& host)
{
   const std::string saved = DbServices::DurableHostId();
   DbServices::SetDurableHostId(host);
   {
      CleanupIndex idx("ds1", TempGroup::kServiceId, "", host, true);
      ASSERT_OK(idx.Open());
      int64_t token = 0;
      ASSERT_OK(idx.AcquireLease(2, true, token));
      Tav_UUID g{};
      group.GroupId().copy(g.id, 63);
      (void)idx.RemoveGroup(g, token); // listed already when the server's last run ended within its grace period
      ASSERT_OK(idx.AddGroup(g, token));
      ASSERT_OK(idx.Close());
   }
   DbServices::SetDurableHostId(saved);
   EXPECT_EQ(ExecSql(DatastoreRootDir::Create("ds1", TempGroup::kServiceId, "")->GetCleanupIndexPath(host),
                     "UPDATE CleanupIndexHeader SET leaseStart = '1000 0';"),
             "");
}

bool WaitGone(const std::string& file)
{
   for (int i = 0; i < 300 && std::filesystem::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   return !std::filesystem::exists(file);
}

TEST(CleanupE2E, AdoptedAndLeftOverCleanupsRunAndUncommittedBatchesStay)
{
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   host.SetConfig("tavd/cleanupIndexTakeoverIntervalSec", "1");
   TempGroup group(host, "ds1", kGroup, {});
   const std::string ds1 = host.Path("/kvol/volumes/ds1");
   for (const char* f : {"adopted", "uncommitted", "left-by-a-crash"})
      std::ofstream(ds1 + "/" + f) << "x";
   EXPECT_EQ(ExecSql(group.GroupDbPath(), CleanupRow("adopted", "") + CleanupRow("uncommitted", "never-run")), "");
   ListInLapsedIndex(group, kForeignHost);

   {
      TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())});
      ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
      EXPECT_TRUE(WaitGone(ds1 + "/adopted")) << tavd.Stderr();
      EXPECT_TRUE(std::filesystem::exists(ds1 + "/uncommitted"));
      ExpectCleanStop(tavd);
   }
   EXPECT_EQ(Scalar(group.GroupDbPath(), "SELECT group_concat(relPath) FROM PersistentCleanups;"), "uncommitted");
   EXPECT_EQ(Scalar(DatastoreRootDir::Create("ds1", TempGroup::kServiceId, "")->GetCleanupIndexPath(kForeignHost),
                    "SELECT COUNT(*) FROM CleanupIndex;"),
             "0");

   // A server that stored a cleanup and died before the deletion left its
   // row and its own index entry behind.
   std::string own;
   for (const auto& e : std::filesystem::directory_iterator(DatastoreRootDir::Create("ds1", TempGroup::kServiceId, "")
                                                               ->MakeRootDirPath(TempGroup::kServiceId)
                                                               .FullPath())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("persistent-cleanup-index-", 0) == 0 && name.find(kForeignHost) == std::string::npos)
         own = name.substr(25, name.size() - 25 - 3);
   }
   ASSERT_FALSE(own.empty());
   EXPECT_EQ(ExecSql(group.GroupDbPath(), CleanupRow("left-by-a-crash", "")), "");
   ListInLapsedIndex(group, own);
   host.SetConfig("tavd/cleanupIndexTakeoverIntervalSec", "43200");
   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   EXPECT_TRUE(WaitGone(ds1 + "/left-by-a-crash")) << tavd.Stderr();
   EXPECT_TRUE(std::filesystem::exists(ds1 + "/uncommitted"));
   tavd.Signal(SIGTERM);
   ASSERT_TRUE(tavd.Wait());
   EXPECT_EQ(Scalar(group.GroupDbPath(), "SELECT group_concat(relPath) FROM PersistentCleanups;"), "uncommitted");
}

// A management client need not wait for the periodic takeover: a forced
// cleanup of a datastore adopts the lapsed indexes of its service at once.
// The storage manager lists the unconfigured datastores its stored
// cleanups name and drops those rows on request.
TEST(CleanupE2E, ForcedCleanupAdoptsAtOnceAndTheStorageManagerListsAndDropsRows)
{
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   TestManagementService mgmt(host);
   TempGroup group(host, "ds1", kGroup, {});
   const std::string ds1 = host.Path("/kvol/volumes/ds1");
   std::ofstream(ds1 + "/forced") << "x";
   EXPECT_EQ(ExecSql(group.GroupDbPath(), CleanupRow("forced", "") + CleanupRow("kept", "b", "ds1") +
                                             CleanupRow("elsewhere", "b", "old-ds")),
             "");
   ListInLapsedIndex(group, kForeignHost);

   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   SoapTestClient& client = mgmt.Client();
   ASSERT_TRUE(mgmt.Login()) << tavd.Stderr();
   EXPECT_TRUE(std::filesystem::exists(ds1 + "/forced")); // the takeover is hours away

   SoapTestClient::Answer a =
      client.Call<Tav::Replica::ServerManager>("TavServerManager", "forceCleanup", {Names({"ds1", "not-here"})});
   ASSERT_EQ(a.fault, "") << tavd.Stderr();
   auto* task = dynamic_cast<Zulat::MoRef*>(a.result.get());
   ASSERT_NE(task, nullptr);
   Kernix::Ref<Tav::Replica::TaskInfo> info = client.WaitTask(task->GetId());
   ASSERT_TRUE(info);
   EXPECT_EQ(info->state, Tav::Replica::TaskInfo::State::success) << tavd.Stderr();
   EXPECT_EQ(info->operation, "forceCleanup");
   EXPECT_TRUE(WaitGone(ds1 + "/forced")) << tavd.Stderr();

   a = client.Call<Tav::Replica::StorageManager>("TavStorageManager", "getOrphanedDsPathsFromPersistanceCleanups");
   ASSERT_EQ(a.fault, "") << tavd.Stderr();
   auto* orphaned = dynamic_cast<Zulat::Array<std::string>*>(a.result.get());
   ASSERT_NE(orphaned, nullptr);
   EXPECT_EQ(orphaned->values, (std::vector<std::string>{"ds1", "old-ds"}));
   a = client.Call<Tav::Replica::StorageManager>("TavStorageManager", "deleteDsFromPersistanceCleanups",
                                                 {Names({"ds1"})});
   EXPECT_EQ(a.fault, "") << tavd.Stderr();
   EXPECT_EQ(Scalar(group.GroupDbPath(), "SELECT group_concat(relPath) FROM PersistentCleanups;"), "elsewhere");
   tavd.Signal(SIGTERM);
   ASSERT_TRUE(tavd.Wait());
}

} // namespace
