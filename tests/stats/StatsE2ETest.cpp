// The statistics of a started tavd-bin: with statistics files on, the file
// starts with its version line and holds the served group's record, and a
// delta replicated into the group is told as the service's JSON events.
#include "tests/support/WireSessionClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>

#include "tests/support/WireFrames.h"

using namespace TavTest;
using namespace WireTest;

namespace {

const char* kGroup = "stats-e2e-group";
constexpr uint64_t kDiskSize = 8 << 20;

std::vector<std::string> Lines(const std::string& text)
{
   std::vector<std::string> out;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      out.push_back(line);
   }
   return out;
}

} // namespace

TEST(StatsE2E, AStartedServerWritesItsStatisticsFileAndTellsTheDeltaAsEvents)
{
   TempHostLayout host;
   TestManagementService mgmt(host);
   TempGroup group(host, "ds1", kGroup, std::vector<TempGroup::Disk>{{"disk-a", kDiskSize}});
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   host.SetConfig("tavd/enableStatsFiles", "true");
   const int port = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(port)});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_EQ(mgmt.Serve(tavd, group), "") << tavd.Stderr();

   WireSessionClient c(port, kGroup, 20);
   const uint64_t sid = c.Session();
   ASSERT_NE(sid, 0u);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("hourly", 1, {"disk-a"})));
   ASSERT_EQ(c.Read().header.code, 0u);
   for (uint32_t i = 0; i < 4; ++i) {
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 10 + i, sid,
                   UpdateBody("disk-a", uint64_t{i} * 8192, Pattern(8192, uint8_t(i)), false)));
      ASSERT_EQ(c.Read().header.code, 0u);
   }
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 3, sid, SnapshotBody("disk-a")));
   auto snap = c.Read();
   ASSERT_EQ(snap.header.code, 0u) << snap.Message();

   EXPECT_TRUE(tavd.WaitForLog("\"eventID\":\"deltaSyncComplete\"")) << tavd.Stderr();
   ExpectCleanStop(tavd);

   const std::string log = tavd.Stderr();
   // The events are the service's JSON lines, with the host's entries.
   for (const char* event : {"deltaSyncStart", "deltaSyncComplete", "clientConnect"}) {
      SCOPED_TRACE(event);
      const size_t at = log.find(std::string("TavEvent: {"));
      ASSERT_NE(at, std::string::npos);
      const size_t ev = log.find(std::string("\"eventID\":\"") + event + "\"");
      ASSERT_NE(ev, std::string::npos) << log;
      const size_t lineEnd = log.find('\n', ev);
      const std::string line = log.substr(log.rfind('\n', ev) + 1, lineEnd - log.rfind('\n', ev) - 1);
      EXPECT_NE(line.find("TavEvent: {"), std::string::npos) << line;
      EXPECT_NE(line.find("\"tavEvent\":1}"), std::string::npos) << line;
      EXPECT_NE(line.find(std::string("\"groupID\":\"") + kGroup + "\""), std::string::npos) << line;
   }
   EXPECT_EQ(log.find("TavEvent: eventID="), std::string::npos) << "no event as a plain log line";

   // One statistics file: the version line, then the group's first record.
   std::vector<std::string> files;
   for (const auto& e : std::filesystem::directory_iterator(host.Path("/var/log/korvan"))) {
      if (e.path().filename().string().find("-int.stats") != std::string::npos) {
         files.push_back(e.path().string());
      }
   }
   ASSERT_EQ(files.size(), 1u);
   EXPECT_NE(files[0].find("/tavd-1-int.stats"), std::string::npos) << files[0];
   const std::vector<std::string> lines = Lines(ReadFile(files[0]));
   ASSERT_GE(lines.size(), 2u);
   EXPECT_EQ(lines[0], "0 FILEVERSION 2.0");
   bool groupRecord = false;
   for (const std::string& l : lines) {
      std::istringstream in(l);
      std::vector<std::string> fields;
      for (std::string f; in >> f;) {
         fields.push_back(f);
      }
      if (fields.size() > 1 && fields[1] == "TAVGROUPSTATS") {
         ASSERT_EQ(fields.size(), 2u + 26u) << l;
         EXPECT_EQ(fields[4], kGroup) << l; // the third value, groupID
         groupRecord = true;
      }
   }
   EXPECT_TRUE(groupRecord) << ReadFile(files[0]);
}

TEST(StatsE2E, TheStorageTestModeReadsItsFileAndEndsTheProcess)
{
   struct Case {
      const char* name;
      std::string file;
      bool exitsZero;
      std::vector<std::string> logged;
   } cases[] = {
      {"good file, no local host",
       "# a comment\ndisk-size 4096\ninstance-size 1024\nno-delete\n",
       true,
       {"TEST: remote storage testing", "Parsing config file", "Initializing test", "No connection to local kelpd"}},
      {"unknown keyword", "disk-size 4096\nbogus 1\n", false, {"Unknown command on line 'bogus 1"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TempHostLayout host;
      const std::string file = host.Path("/etc/korvan/storage-test.cfg");
      ASSERT_TRUE(WriteFile(file, c.file));
      TavdProcess tavd(host, {"--testmode-storage", file});
      auto status = tavd.Wait(std::chrono::seconds(60));
      ASSERT_TRUE(status.has_value()) << tavd.Stderr();
      EXPECT_EQ(status->exited && status->code == 0, c.exitsZero) << tavd.Stderr();
      const std::string log = tavd.Stderr() + tavd.Stdout();
      for (const std::string& text : c.logged) {
         EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
      }
      EXPECT_EQ(log.find("not available in this build"), std::string::npos);
   }
}
