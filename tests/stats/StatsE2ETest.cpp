// The statistics of a started tavd-bin: with statistics files on, the file
// starts with its version line and holds the served group's record, and a
// delta replicated into the group is told as the service's JSON events. A
// management client that follows the server's and the group's statistics
// through the property collector is told when they change.
#include "tests/support/WireSessionClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/zulat/CorePropertyCollector.h"
#include "platform/zulat/Remote.h"
#include "tests/support/WireFrames.h"

using namespace TavTest;
using namespace WireTest;

namespace {

// The name is used three ways: to make the group on the host, to open the wire session, and as the
// tail of the managed object id "Tav.Replica.Group.stats-e2e-group".
const char* kGroup = "stats-e2e-group";
// 8 MiB. The updates below write at most 4 * 8192 = 32 KiB from offset 0, so they stay well inside
// the disk.
constexpr uint64_t kDiskSize = 8 << 20;

// Newlines are dropped and a final newline adds no empty entry: "a\nb\n" gives two lines and an
// empty text gives none.
std::vector<std::string> Lines(const std::string& text)
{
   std::vector<std::string> out;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      out.push_back(line);
   }
   return out;
}

// A watcher of the server's property collector, in one management session.
class CollectorWatcher {
public:
   // The client is held by reference, so it must outlive the watcher. The login belongs to the
   // client, which is why a watcher made before Login can be used after it.
   explicit CollectorWatcher(SoapTestClient& client)
      : _client(client)
   {}

   // The reply's fault type ("" for an answer) and, for an answer, its value.
   std::string Call(const Zulat::MoRef& self, const std::string& method, const std::vector<Zulat::SoapNode>& args,
                    Zulat::SoapNode& out)
   {
      // A fault leaves out as it was. Exceptions other than a method fault are not caught here and
      // end the test.
      const std::string reply = _client.Post(Zulat::WriteSoapCall(self, method, args));
      try {
         out = Zulat::ParseSoapAnswer(reply, method);
         return "";
      } catch (const Zulat::MethodFault::Exception& e) {
         // The whole reply follows the type name, so a failed comparison with "" prints it.
         // Callers that expect a fault therefore search for its name instead of comparing the
         // string.
         return e.GetMethodFault()->_GetDataType()->GetName() + std::string(": ") + reply;
      }
   }

   // Adds a filter for one property of one object and returns what Call returns, "" on success.
   // Filters add up within the session: after a second Follow, an update set may speak of either
   // object or both.
   std::string Follow(const std::string& moId, const std::string& property)
   {
      Zulat::Core::FilterSpec spec;
      spec.propSet.push_back({"", false, {property}});
      spec.objectSet.push_back({Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("ManagedObject", moId)), false, {}});
      Zulat::SoapNode ref;
      return Call(kCollector, "CreateFilter",
                  {Zulat::Core::FilterSpecToNode("spec", spec), Zulat::SoapNode("partialUpdates", "false")}, ref);
   }

   // The next update set (waiting up to maxWait seconds); its properties'
   // values by object id and name. False when none came.
   bool Next(int maxWait, std::map<std::string, Zulat::SoapNode>& values, std::string& kind)
   {
      // Each call sends the version of the last set received, so the answer holds what changed
      // since then. A new watcher sends an empty version and is given the current values, with
      // kind "enter".
      Zulat::SoapNode options("options");
      options.AddInt("maxWaitSeconds", maxWait);
      Zulat::SoapNode set;
      // A fault and a wait that ran out both end in false, with values, kind and the version
      // unchanged, so a later call asks again from the same point.
      if (!Call(kCollector, "WaitForUpdatesEx", {Zulat::SoapNode("version", _version), options}, set).empty() ||
          set.children.empty()) {
         return false;
      }
      const Zulat::Core::UpdateSet updates = Zulat::Core::UpdateSetFromNode(set);
      _version = updates.version;
      // The map holds this set alone, not a running total. A property that did not change this
      // time is missing from it.
      values.clear();
      for (const auto& f : *updates.filterSet) {
         for (const auto& o : *f.objectSet) {
            // Everything but enter reads as "modify". With several objects in one set, kind is
            // that of the last one, so it is worth checking only while one object is followed.
            kind = o.kind == Zulat::Core::ObjectUpdate::Kind::enter ? "enter" : "modify";
            for (const auto& c : o.changeSet) {
               // The key looks like "TavServer/serverStats". A change without a value still gets
               // its key, with an empty node.
               values[o.obj->GetId() + "/" + c.name] = c.val ? *c.val : Zulat::SoapNode();
            }
         }
      }
      return true;
   }

private:
   const Zulat::MoRef kCollector{"PropertyCollector", "PropertyCollectorID"};
   SoapTestClient& _client;
   std::string _version;
};

// The server's options for a case: the data path straight to the wire
// port, and the options given.
void Configure(TempHostLayout& host, const std::vector<std::pair<std::string, std::string>>& options)
{
   // Each case calls this before it builds TavdProcess, so the settings are in place when the
   // server starts.
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   for (const auto& [name, value] : options) {
      host.SetConfig("tavd/" + name, value);
   }
}

} // namespace

// Runs one complete delta over the wire, stops the server, and then judges the log and the
// statistics file it left behind.
TEST(StatsE2E, AStartedServerWritesItsStatisticsFileAndTellsTheDeltaAsEvents)
{
   TempHostLayout host;
   TestManagementService mgmt(host);
   TempGroup group(host, "ds1", kGroup, std::vector<TempGroup::Disk>{{"disk-a", kDiskSize}});
   Configure(host, {{"enableStatsFiles", "true"}});
   const int port = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(port)});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   // The group has to be served before the wire client opens its session for it.
   ASSERT_EQ(mgmt.Serve(tavd, group), "") << tavd.Stderr();

   WireSessionClient c(port, kGroup, 20);
   const uint64_t sid = c.Session();
   ASSERT_NE(sid, 0u);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("hourly", 1, {"disk-a"})));
   ASSERT_EQ(c.Read().header.code, 0u);
   // Four adjacent 8 KiB blocks at offsets 0, 8192, 16384 and 24576, each filled from a different
   // pattern. Every reply is read before the next frame goes out, so a refusal is pinned to its
   // own update.
   for (uint32_t i = 0; i < 4; ++i) {
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 10 + i, sid,
                   UpdateBody("disk-a", uint64_t{i} * 8192, Pattern(8192, uint8_t(i)), false)));
      ASSERT_EQ(c.Read().header.code, 0u);
   }
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 3, sid, SnapshotBody("disk-a")));
   auto snap = c.Read();
   ASSERT_EQ(snap.header.code, 0u) << snap.Message();

   // The snapshot's reply is not taken as the end of the delta; stopping before this event could
   // leave it out of the log. EXPECT lets the clean stop below run even if the event is missing.
   EXPECT_TRUE(tavd.WaitForLog("\"eventID\":\"deltaSyncComplete\"")) << tavd.Stderr();
   // The log and the statistics file are read after the stop, when the server can no longer add to
   // them.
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
      // Cuts out the whole line around the event: with newlines at 99 and 180 it takes 80
      // characters from offset 100. On the log's first line rfind gives npos, and npos + 1 wraps
      // to 0, so the cut starts at the beginning.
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
   // Must stop the test on failure, as files[0] is read next.
   ASSERT_EQ(files.size(), 1u);
   EXPECT_NE(files[0].find("/tavd-1-int.stats"), std::string::npos) << files[0];
   const std::vector<std::string> lines = Lines(ReadFile(files[0]));
   ASSERT_GE(lines.size(), 2u);
   EXPECT_EQ(lines[0], "0 FILEVERSION 2.0");
   bool groupRecord = false;
   // The server's channel writes its first record once the replication
   // manager knows the server's id, at start-up.
   const std::string idLine = "This TAV ZW uuid is ";
   const size_t idAt = log.find(idLine);
   ASSERT_NE(idAt, std::string::npos) << log;
   // The id runs from the end of the prefix to the end of the line: with idAt 500, a prefix of 20
   // characters and a newline at 556, it is the 36 characters from 520.
   const std::string serverId = log.substr(idAt + idLine.size(), log.find('\n', idAt) - idAt - idLine.size());
   bool serverRecord = false;
   for (const std::string& l : lines) {
      std::istringstream in(l);
      std::vector<std::string> fields;
      // Splits at runs of blanks, so the counts below hold only while every value is non-empty and
      // has no blank in it.
      for (std::string f; in >> f;) {
         fields.push_back(f);
      }
      if (fields.size() > 1 && fields[1] == "TAVGROUPSTATS") {
         // Two leading fields, the second being the record's name, then 26 values; value n stands
         // at fields[n + 1]. The count is checked first so that the index below is in range.
         ASSERT_EQ(fields.size(), 2u + 26u) << l;
         EXPECT_EQ(fields[4], kGroup) << l; // the third value, groupID
         groupRecord = true;
      }
      if (fields.size() > 1 && fields[1] == "TAVSERVERSTATS") {
         ASSERT_EQ(fields.size(), 2u + 15u) << l;
         EXPECT_EQ(fields[6], serverId) << l; // the fifth value, serverID
         serverRecord = true;
      }
   }
   // The checks in the loop run only for records that are found, so without these flags a file
   // lacking them would pass.
   EXPECT_TRUE(groupRecord) << ReadFile(files[0]);
   EXPECT_TRUE(serverRecord) << ReadFile(files[0]);
}

// A good file ends the process with 0 even though no host agent answers, while a file with an
// unknown keyword must not.
TEST(StatsE2E, TheStorageTestModeReadsItsFileAndEndsTheProcess)
{
   struct Case {
      const char* name;
      std::string file;
      bool exitsZero;
      // Every text listed must appear, in any order, on either output stream.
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
      // The mode has to end by itself, so nothing stops the process here; a run still going after
      // 60 seconds fails.
      auto status = tavd.Wait(std::chrono::seconds(60));
      ASSERT_TRUE(status.has_value()) << tavd.Stderr();
      // A process killed by a signal counts as not zero, whatever its code holds. The failing case
      // accepts any such end, not one particular exit code.
      EXPECT_EQ(status->exited && status->code == 0, c.exitsZero) << tavd.Stderr();
      const std::string log = tavd.Stderr() + tavd.Stdout();
      for (const std::string& text : c.logged) {
         EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
      }
      EXPECT_EQ(log.find("not available in this build"), std::string::npos);
   }
}

TEST(StatsE2E, APropertyCollectorWatcherIsToldTheServerAndGroupStatisticsChanged)
{
   TempHostLayout host;
   TestManagementService mgmt(host);
   TempGroup group(host, "ds1", kGroup, std::vector<TempGroup::Disk>{{"disk-a", kDiskSize}});
   // Short reporting intervals, so that changes are told well within the 30 second waits below.
   Configure(host, {{"serverStatsReportingInterval", "1"}, {"groupStatsReportingInterval", "1"}});
   const int port = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(port)});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();

   // The collector serves logged-in sessions only. The watcher has a
   // session of its own beside the management service's.
   SoapTestClient session(host.Path("/var/run/korvan/proxy-tav"));
   CollectorWatcher watcher(session);
   // Before the login the same call must be refused, which shows that the success below comes from
   // the login.
   EXPECT_NE(watcher.Follow("TavServer", "serverStats").find("SecurityError"), std::string::npos);
   ASSERT_TRUE(session.Login(TempGroup::kServiceId, mgmt.Token()));
   ASSERT_EQ(watcher.Follow("TavServer", "serverStats"), "");
   std::map<std::string, Zulat::SoapNode> values;
   std::string kind;
   // This first set is taken before the group is served. It fixes the version at a count of 0, so
   // the group's arrival is told as a change to 1.
   ASSERT_TRUE(watcher.Next(0, values, kind));
   EXPECT_EQ(kind, "enter");
   EXPECT_EQ(values["TavServer/serverStats"].Get("numGroups"), "0") << tavd.Stderr();

   // A loaded group is counted: the watcher is told, with the new value.
   ASSERT_EQ(mgmt.Serve(tavd, group), "") << tavd.Stderr();
   ASSERT_TRUE(watcher.Next(30, values, kind)) << tavd.Stderr();
   EXPECT_EQ(kind, "modify");
   EXPECT_EQ(values["TavServer/serverStats"].Get("numGroups"), "1") << tavd.Stderr();

   // Traffic into the group changes its statistics.
   const std::string groupId = std::string("Tav.Replica.Group.") + kGroup;
   // Follows the group only now that it is served and its object exists. The server's filter stays
   // in place beside this one.
   ASSERT_EQ(watcher.Follow(groupId, "groupStats"), "");
   WireSessionClient c(port, kGroup, 20);
   const uint64_t sid = c.Session();
   ASSERT_NE(sid, 0u);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("hourly", 1, {"disk-a"})));
   ASSERT_EQ(c.Read().header.code, 0u);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 10, sid, UpdateBody("disk-a", 0, Pattern(8192, 7), false)));
   ASSERT_EQ(c.Read().header.code, 0u);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 3, sid, SnapshotBody("disk-a")));
   ASSERT_EQ(c.Read().header.code, 0u);
   bool completed = false;
   // The counter may take several reports to reach 1, and a set may carry the server's statistics
   // alone, hence the find instead of an index. At worst the loop waits 10 * 30 = 300 seconds.
   for (int i = 0; i < 10 && !completed; ++i) {
      ASSERT_TRUE(watcher.Next(30, values, kind)) << tavd.Stderr();
      auto it = values.find(groupId + "/groupStats");
      completed = it != values.end() && it->second.Get("instancesCompletedCount") == "1";
   }
   EXPECT_TRUE(completed) << tavd.Stderr();
   EXPECT_EQ(tavd.Stderr().find("ScheduleUpdate cannot find obj for TavServer"), std::string::npos) << tavd.Stderr();
   ExpectCleanStop(tavd);
}

// Two server processes run one after the other on the same host folder and port. The first
// completes one instance; the second gets no traffic, so its count must come from what was stored.
TEST(StatsE2E, AGroupsCountersComeBackWhenTheServerStartsAgain)
{
   TempHostLayout host;
   TestManagementService mgmt(host);
   TempGroup group(host, "ds1", kGroup, std::vector<TempGroup::Disk>{{"disk-a", kDiskSize}});
   Configure(host, {});
   const int port = FreeLocalPort();
   const std::string groupId = std::string("Tav.Replica.Group.") + kGroup;
   {
      // The inner block ends the first process, and its wire client with it, before the second one
      // takes over the port and the folder.
      TavdProcess tavd(host, {"--mdvport", std::to_string(port)});
      ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
      ASSERT_EQ(mgmt.Serve(tavd, group), "") << tavd.Stderr();
      // An instance's completion stores the group's counters.
      WireSessionClient c(port, kGroup, 20);
      const uint64_t sid = c.Session();
      ASSERT_NE(sid, 0u);
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("hourly", 1, {"disk-a"})));
      ASSERT_EQ(c.Read().header.code, 0u);
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 10, sid, UpdateBody("disk-a", 0, Pattern(8192, 7), false)));
      ASSERT_EQ(c.Read().header.code, 0u);
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 3, sid, SnapshotBody("disk-a")));
      ASSERT_EQ(c.Read().header.code, 0u);
      // Stopping before the instance is complete could leave nothing stored for the second start
      // to load.
      ASSERT_TRUE(tavd.WaitForLog("instanceComplete")) << tavd.Stderr();
      ExpectCleanStop(tavd);
   }
   // The group is loaded at start-up with what it stored.
   TavdProcess tavd(host, {"--mdvport", std::to_string(port)});
   // The management service does not serve the group again here: the server must find it by
   // itself.
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   SoapTestClient session(host.Path("/var/run/korvan/proxy-tav"));
   ASSERT_TRUE(session.Login(TempGroup::kServiceId, mgmt.Token()));
   CollectorWatcher watcher(session);
   ASSERT_EQ(watcher.Follow(groupId, "groupStats"), "");
   std::map<std::string, Zulat::SoapNode> values;
   std::string kind;
   // A new watcher has no version yet, so it is given the current values without waiting for a
   // change.
   ASSERT_TRUE(watcher.Next(0, values, kind)) << tavd.Stderr();
   const Zulat::SoapNode stats = values[groupId + "/groupStats"];
   EXPECT_EQ(stats.Get("instancesCompletedCount"), "1") << tavd.Stderr();
   // Counted once: the group's one disk, not once more for each start.
   EXPECT_EQ(stats.Get("numDisksConfigured"), "1") << tavd.Stderr();
   ExpectCleanStop(tavd);
}
