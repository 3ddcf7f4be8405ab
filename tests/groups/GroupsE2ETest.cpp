// A started tavd-bin loads the groups of its datastores as group objects:
// each group's settings decide whether its sessions need TLS, and a
// management client reconfigures, pauses and releases a group through SOAP.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sqlite3.h>

#include "tests/support/RawWireClient.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/WireFrames.h"
#include "types/TavReplica.h"

using namespace TavTest;
using namespace WireTest;

namespace {

// The result code of a plaintext session set-up for group.
uint32_t PlainSessionCode(int port, const std::string& group)
{
   // The exchange has a fixed order: the handshake goes out and its whole response is read before
   // the session frame is sent. The bytes read after that belong to the answer about the session,
   // not to the handshake.
   RawWireClient c(port, 20);
   auto hs = Handshake();
   // The checks here are EXPECT and not ASSERT because GoogleTest's ASSERT macros return without a
   // value, which does not compile in a function that returns a code.
   EXPECT_TRUE(c.Send(hs.data(), hs.size()));
   TavWireHandshakeResponse hsr{};
   EXPECT_TRUE(c.Read(&hsr, sizeof(hsr)));
   auto init = Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody(group));
   EXPECT_TRUE(c.Send(init.data(), init.size()));
   // Reading the header is enough, since the result code is a field of it.
   Response r;
   if (!c.Read(&r.header, sizeof(r.header))) {
      ADD_FAILURE() << "no response";
      // This value is not 0, so a caller that expects a refusal with EXPECT_NE(..., 0u) would take
      // silence for one. The ADD_FAILURE above is what makes the test fail then.
      return ~0u;
   }
   return r.header.code;
}

// The first cell of a query on a database file; "<none>" without a row,
// "<null>" for NULL.
std::string Scalar(const std::string& file, const std::string& sql)
{
   sqlite3* db = nullptr;
   std::string out = "<none>";
   if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      // The server may hold a lock on the same database, so a busy read is retried for up to 5
      // seconds instead of failing at once.
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
         // SQLite owns this text and drops it when the statement is finalized, so it is copied
         // into out first. A null pointer here stands for an SQL NULL.
         const unsigned char* text = sqlite3_column_text(st, 0);
         out = text ? reinterpret_cast<const char*>(text) : "<null>";
      }
      // The statement has to go before the connection, because sqlite3_close refuses to close
      // while one is open. Finalizing a null statement does nothing, so a failed prepare needs no
      // branch of its own.
      sqlite3_finalize(st);
   }
   // This runs after a failed open too, since SQLite can hand out a connection that must be
   // released even then.
   sqlite3_close(db);
   return out;
}

// Shared set-up for the group tests: a temporary host, a management service bound to it, and that
// service's SOAP client. A test makes its groups on the host first and then calls Start, which
// returns once the named groups are loaded.
class GroupsE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      // With the tunnel off, the server takes plaintext sessions on the port given by --mdvport,
      // which is where PlainSessionCode connects.
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      _host.SetConfig("log/level", "verbose");
   }
   // Starts the server and has the test's management service load the
   // groups (they lie unowned on the datastore).
   std::unique_ptr<TavdProcess> Start(int port, const std::vector<std::string>& groups)
   {
      auto tavd = std::make_unique<TavdProcess>(_host, std::vector<std::string>{"--mdvport", std::to_string(port)});
      // The groups are loaded after this line is in the log, so the load calls meet a server that
      // is up. A timeout is recorded as a failure, but the function still returns the process.
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      for (const std::string& g : groups) {
         // An empty string means that the load worked. The datastore is fixed here, so a test has
         // to place its groups on "ds1".
         EXPECT_EQ(_mgmt.LoadGroup(*tavd, g, "ds1"), "") << tavd->Stderr();
      }
      return tavd;
   }

   // The order of these three members matters: the service is built from the host and the
   // reference is taken from the service. They are destroyed in reverse, after the groups and the
   // server process that a test body holds as locals.
   TempHostLayout _host;
   TestManagementService _mgmt{_host};
   SoapTestClient& _client = _mgmt.Client();
};

TEST_F(GroupsE2E, AGroupThatRequiresTlsRefusesPlaintextSessions)
{
   // Both groups are served by one process on one port and differ in RequireTls. The accepted
   // session of the second group shows that the port and the handshake work, so the refusal of the
   // first is due to its setting.
   TempGroup tls(_host, "ds1", "groups-tls", {{"disk-a", 1 << 20}});
   tls.RequireTls();
   TempGroup plain(_host, "ds1", "groups-plain", {{"disk-b", 1 << 20}});
   const int port = FreeLocalPort();
   auto tavd = Start(port, {"groups-tls", "groups-plain"});
   EXPECT_NE(PlainSessionCode(port, "groups-tls"), 0u) << tavd->Stderr();
   EXPECT_EQ(PlainSessionCode(port, "groups-plain"), 0u) << tavd->Stderr();
   // A nonzero code alone could have another cause; the log line ties the refusal to the TLS rule
   // and to this group. The text searched for leaves the parenthesis open, so more fields may
   // follow the id.
   EXPECT_NE(tavd->Stderr().find("Secure connection required (groupID=groups-tls"), std::string::npos);
}

TEST_F(GroupsE2E, ReconfigurePauseAndReleaseThroughSoap)
{
   TempGroup group(_host, "ds1", "groups-soap", {{"disk-a", 1 << 20}});
   const int port = FreeLocalPort();
   auto tavd = Start(port, {"groups-soap"});
   SoapTestClient& client = _client;
   // The object's id is a fixed prefix followed by the group's id, so the test can address the
   // group without looking it up first.
   const std::string moId = "Tav.Replica.Group.groups-soap";
   using Tav::Replica::ReplicationGroup;

   // A refused configuration starts nothing.
   Kernix::Ref<Tav::Replica::ReplicationConfig> bad(new Tav::Replica::ReplicationConfig());
   // The same object is sent through both calls below. The V2 call must name the invalid argument,
   // while for updateRepConfig any fault will do.
   bad->rpo = 1441;
   EXPECT_EQ(client.Call<ReplicationGroup>(moId, "updateRepConfigV2", {Zulat::Box::Of(bad.get())}).fault,
             "sirex.fault.InvalidArgument");
   EXPECT_NE(client.Call<ReplicationGroup>(moId, "updateRepConfig", {Zulat::Box::Of(bad.get())}).fault, "");

   // Requiring encryption moves the group's sessions to TLS at once.
   Kernix::Ref<Tav::Replica::ReplicationConfig> config(new Tav::Replica::ReplicationConfig());
   config->rpo = 90;
   config->clientEncryptionRequired = true;
   SoapTestClient::Answer update =
      client.Call<ReplicationGroup>(moId, "updateRepConfigV2", {Zulat::Box::Of(config.get())});
   ASSERT_EQ(update.fault, "") << tavd->Stderr();
   // The cast also gives null when the result is missing or of another type, so this checks that
   // the call answered with an object reference.
   EXPECT_TRUE(dynamic_cast<Zulat::MoRef*>(update.result.get())) << "a task";
   bool applied = false;
   // The call returns a task, so the new row may appear later than the answer. The loop reads it
   // up to 100 times with 50 ms between reads, about 5 seconds, and stops after the first match.
   for (int i = 0; i < 100 && !applied; ++i) {
      const DbGroupInfo row = group.GroupRow();
      // Both values must be present in the same read, so a row with the new rpo but the old
      // encryption flag does not count as applied.
      applied = row.rpo == 90 && row.clientEncryptionReq;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   ASSERT_TRUE(applied) << tavd->Stderr();
   // The server was not restarted and the group not loaded again, so this refusal comes from the
   // changed setting in the running process.
   EXPECT_NE(PlainSessionCode(port, "groups-soap"), 0u);

   EXPECT_EQ(client.Call<ReplicationGroup>(moId, "pauseReplication", {Zulat::Box::Of(-1L)}).fault,
             "sirex.fault.InvalidArgument");
   // Here 1L << 62 is 4611686018427387904, which still fits a signed 64-bit number. The value can
   // therefore be sent unchanged, and it is the server that has to refuse it as too large.
   EXPECT_EQ(client.Call<ReplicationGroup>(moId, "pauseReplication", {Zulat::Box::Of(1L << 62)}).fault,
             "sirex.fault.InvalidArgument");
   // A small positive value shows that the two refusals above were about their arguments and not
   // about the method or the group's state.
   SoapTestClient::Answer pause = client.Call<ReplicationGroup>(moId, "pauseReplication", {Zulat::Box::Of(1L)});
   EXPECT_EQ(pause.fault, "") << tavd->Stderr();

   SoapTestClient::Answer release = client.Call<ReplicationGroup>(moId, "release");
   ASSERT_EQ(release.fault, "") << tavd->Stderr();
   EXPECT_TRUE(tavd->WaitForLog("Received request to release group groups-soap")) << tavd->Stderr();
   // An answer without a fault does not yet mean that the object is gone, so the test keeps
   // asking. getInstanceCount serves as a probe here: success or any other fault keeps the loop
   // going, and ManagedObjectNotFound ends it.
   bool gone = false;
   for (int i = 0; i < 100 && !gone; ++i) {
      gone = client.Call<ReplicationGroup>(moId, "getInstanceCount").fault == "sirex.fault.ManagedObjectNotFound";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   EXPECT_TRUE(gone) << tavd->Stderr();

   ExpectCleanStop(*tavd);
}

// Another server took the group over: its id stands in the group
// database's header now. The next write of this server is refused by the
// owner barrier, and the replication manager releases the group, leaving the
// database as the new owner stamped it.
TEST_F(GroupsE2E, AGroupAnotherServerTookOverIsReleasedAtTheNextWrite)
{
   TempGroup group(_host, "ds1", "groups-owner", {{"disk-a", 1 << 20}});
   const int port = FreeLocalPort();
   auto tavd = Start(port, {"groups-owner"});
   const std::string moId = "Tav.Replica.Group.groups-owner";
   using Tav::Replica::ReplicationGroup;
   // The stored value is kept from before the takeover, both to choose a different one for the
   // update and to prove at the end that the row was left alone.
   const int32_t rpo = group.GroupRow().rpo;
   const std::string other = "0badc0de-0000-4000-8000-00000000beef";
   // This goes straight into the database file while the server has the group loaded, so the
   // server is not told of the change. It must come before the update, which is the write that is
   // meant to run into it.
   ASSERT_EQ(group.Exec("UPDATE DistDbHeader SET ownerId = '" + other + "';"), "");

   Kernix::Ref<Tav::Replica::ReplicationConfig> config(new Tav::Replica::ReplicationConfig());
   // The new value has to differ from the stored one, or a write that slipped through would go
   // unseen. A stored 90 gives 91, and any other value gives 90.
   config->rpo = rpo == 90 ? 91 : 90;
   SoapTestClient::Answer update =
      _client.Call<ReplicationGroup>(moId, "updateRepConfigV2", {Zulat::Box::Of(config.get())});
   // The request itself is accepted. The owner change shows afterwards in the log, and then by the
   // group disappearing.
   ASSERT_EQ(update.fault, "") << tavd->Stderr();
   EXPECT_TRUE(tavd->WaitForLog("reports owner change event")) << tavd->Stderr();
   bool gone = false;
   // Up to 200 rounds with 50 ms between them allow about 10 seconds for the release to finish.
   for (int i = 0; i < 200 && !gone; ++i) {
      gone = _client.Call<ReplicationGroup>(moId, "getInstanceCount").fault == "sirex.fault.ManagedObjectNotFound";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   EXPECT_TRUE(gone) << tavd->Stderr();
   // The object's id no longer resolving is one half of the release; the manager must also have
   // dropped the group from its own lookup.
   EXPECT_EQ(_client
                .Call<Tav::Replica::ReplicationManager>("TavServer", "getReplicationGroup",
                                                        {Zulat::Box::Of(std::string("groups-owner"))})
                .fault,
             "tav.replica.fault.GroupNotFound");
   // Giving the group up must not clear or overwrite the header, since the id there now belongs to
   // the other server.
   EXPECT_EQ(Scalar(group.GroupDbPath(), "SELECT ownerId FROM DistDbHeader"), other);
   EXPECT_EQ(group.GroupRow().rpo, rpo) << "the refused write changed nothing";
   ExpectCleanStop(*tavd);
}

// Names from outside: a group description naming a datastore this host
// does not have, or a path the host could never make, is refused with its
// level's spec fault and leaves no file behind; a second create with
// another description says that the group exists, in the server's words.
TEST_F(GroupsE2E, GroupDescriptionsAreRefusedBeforeAnyFileIsMade)
{
   // No TempGroup is made in this test, so the datastore is added by hand.
   _host.AddDatastore("ds1");
   const int port = FreeLocalPort();
   // With an empty list Start loads nothing, so the client is logged in explicitly on the next
   // line before it sends its calls.
   auto tavd = Start(port, {});
   ASSERT_TRUE(_mgmt.Login()) << tavd->Stderr();
   using Tav::Replica::GroupSpec;
   using Tav::Replica::HostFilePathLocation;
   // Turns a create into one string: empty on success, "no task: " and the fault when the call
   // gave no task to wait for, otherwise the type name of the task's error, a colon and its
   // message. The checks below rely on the type name coming first.
   const auto create = [&](const Kernix::Ref<GroupSpec>& spec) {
      SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationManager>("TavServer", "createReplicationGroup",
                                                                                {Zulat::Box::Of(spec.get())});
      Kernix::Ref<Tav::Replica::TaskInfo> info = _client.WaitTask(a);
      if (!info) {
         return std::string("no task: ") + a.fault;
      }
      return info->error ? std::string(info->error->_GetType()->GetName()) + ": " + info->error->GetMessage()
                         : std::string();
   };
   // The pointer still belongs to the spec. It is used at once to overwrite the path in a
   // description that is otherwise well formed, so each spec has one thing wrong with it.
   const auto locationOf = [](const Kernix::Ref<Tav::Replica::IdentSpec>& ident) {
      return dynamic_cast<HostFilePathLocation*>(ident->location.get());
   };
   Kernix::Ref<GroupSpec> elsewhere = TavTools::TavSoapClient::SimpleGroupSpec("grp-x", "no-such-ds", {"d1"});
   Kernix::Ref<GroupSpec> longVm = TavTools::TavSoapClient::SimpleGroupSpec("grp-y", "ds1", {"d1"});
   // 5000 characters are more than the 4096 bytes that Linux takes for a path.
   locationOf(longVm->vms->items[0]->virtualMachineIdent)->hostPathname = std::string(5000, 'p');
   Kernix::Ref<GroupSpec> longDisk = TavTools::TavSoapClient::SimpleGroupSpec("grp-z", "ds1", {"d1"});
   // The name is 300 characters plus the 5 of ".zimg", so 305, above the usual limit of 255 bytes
   // for one name. The path as a whole stays short, so it is the disk's name that is at fault.
   locationOf(longDisk->vms->items[0]->replicatedDisks->items[0]->diskIdent)->hostPathname =
      "grp-z/" + std::string(300, 'd') + ".zimg";
   const struct {
      const char* name;
      Kernix::Ref<GroupSpec> spec;
      const char* fault;
   } cases[] = {
      {"a datastore this host lacks", elsewhere, "tav.replica.fault.InvalidVirtualMachineSpec"},
      {"a folder path of 5000 characters", longVm, "tav.replica.fault.InvalidVirtualMachineSpec"},
      {"a disk name of 305 characters", longDisk, "tav.replica.fault.InvalidTavDiskSpec"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string failure = create(c.spec);
      // Searching backwards from position 0 can match at the start alone, so this asks whether the
      // text begins with the fault's name. A "no task: " answer fails it too.
      EXPECT_EQ(failure.rfind(c.fault, 0), 0u) << failure;
   }
   EXPECT_FALSE(std::filesystem::exists(_host.Path("/kvol/volumes/no-such-ds")));
   EXPECT_FALSE(std::filesystem::exists(_host.Path("/kvol/volumes/ds1/grp-z")));

   Kernix::Ref<GroupSpec> first = TavTools::TavSoapClient::SimpleGroupSpec("grp-dup", "ds1", {"d1"});
   // The group's folder is made before the create that is meant to succeed.
   std::filesystem::create_directories(_host.Path("/kvol/volumes/ds1/grp-dup"));
   ASSERT_EQ(create(first), "") << tavd->Stderr();
   Kernix::Ref<GroupSpec> other = TavTools::TavSoapClient::SimpleGroupSpec("grp-dup", "ds1", {"d1"});
   // The id stays the same and the rpo changes, which makes this another description of an
   // existing group and not a repeat of the first request.
   other->rpo = 30;
   const std::string failure = create(other);
   EXPECT_EQ(failure.rfind("tav.replica.fault.GroupAlreadyExists", 0), 0u) << failure;
   // SQLite's own message for a duplicate key contains "UNIQUE", so finding it would mean that the
   // raw database error reached the client.
   EXPECT_EQ(failure.find("UNIQUE"), std::string::npos) << failure;
   EXPECT_NE(failure.find("exists with another description"), std::string::npos) << failure;
   ExpectCleanStop(*tavd);
}

// A removal refused at one of its steps (a trigger on the group's database
// or on the datastore's mapping database) and asked again at once, with the
// refusal gone, finishes without a restart: the group's object, database
// and mapping row go, and no message takes the deleted database for a
// damaged one.
TEST_F(GroupsE2E, ARemovalRefusedAtEachStepFinishesWhenAskedAgain)
{
   // Each trigger blocks one statement of the removal, and inMapping tells which database file it
   // has to be put in.
   const struct {
      const char* step;
      bool inMapping;
      const char* trigger;
   } cases[] = {
      {"recording the removal", false, "BEFORE INSERT ON OpInProgress"},
      {"marking the mapping", true, "BEFORE UPDATE ON Mapping"},
      {"deleting the group row", false, "BEFORE DELETE ON ReplicationGroup"},
      {"removing the mapping", true, "BEFORE DELETE ON Mapping"},
   };
   std::vector<std::unique_ptr<TempGroup>> groups;
   std::vector<std::string> ids;
   // A finished removal uses up its group, so each case gets one of its own, all loaded in the
   // same server.
   for (size_t i = 0; i < std::size(cases); ++i) {
      ids.push_back("groups-rm-" + std::to_string(i));
      groups.push_back(
         std::make_unique<TempGroup>(_host, "ds1", ids.back(), std::vector<TempGroup::Disk>{{"disk-a", 1 << 20}}));
   }
   // The database is found by its file name anywhere below the datastore, so the test need not
   // know its folder. The groups are created before this search.
   std::string mappingDb;
   for (const auto& e : std::filesystem::recursive_directory_iterator(_host.Path("/kvol/volumes/ds1"))) {
      if (e.path().filename() == "mapping.db") {
         mappingDb = e.path().string();
      }
   }
   ASSERT_NE(mappingDb, "");
   const int port = FreeLocalPort();
   auto tavd = Start(port, ids);
   using Tav::Replica::ReplicationGroup;
   const auto remove = [&](const std::string& moId) {
      SoapTestClient::Answer a = _client.Call<ReplicationGroup>(moId, "remove");
      Kernix::Ref<Tav::Replica::TaskInfo> info = _client.WaitTask(a);
      if (!info) {
         return std::string("no task: ") + a.fault;
      }
      return info->error ? std::string(info->error->_GetType()->GetName()) + ": " + info->error->GetMessage()
                         : std::string();
   };
   for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].step);
      const TempGroup& group = *groups[i];
      const std::string moId = "Tav.Replica.Group." + ids[i];
      const std::string file = cases[i].inMapping ? mappingDb : group.GroupDbPath();
      // RAISE(ABORT) makes the triggering statement fail with the text 'refused' and undoes what
      // that statement changed. The first case, for example, refuses every insert into
      // OpInProgress.
      ASSERT_EQ(ExecSql(file, std::string("CREATE TRIGGER refuse ") + cases[i].trigger +
                                 " BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
                "");
      EXPECT_NE(remove(moId), "") << tavd->Stderr();
      // The trigger must be gone before the second attempt. In the mapping database it would also
      // stand in the way of the later cases, which share that file.
      ASSERT_EQ(ExecSql(file, "DROP TRIGGER refuse;"), "");
      // Remembers the log's length, so that the search below covers what was written from the
      // second attempt on.
      const size_t from = tavd->Stderr().size();
      EXPECT_EQ(remove(moId), "") << tavd->Stderr().substr(from);
      // SQLite reports a corrupt database as "malformed", so the word would show that the server
      // had read the deleted file as a damaged one.
      EXPECT_EQ(tavd->Stderr().find("malformed", from), std::string::npos) << tavd->Stderr().substr(from);
      // There is no polling here: remove waits for the task, so the object has to be gone by the
      // time the task has ended.
      EXPECT_EQ(_client.Call<ReplicationGroup>(moId, "getInstanceCount").fault, "sirex.fault.ManagedObjectNotFound");
      EXPECT_FALSE(std::filesystem::exists(group.GroupDbPath()));
      EXPECT_EQ(Scalar(mappingDb, "SELECT count(*) FROM Mapping WHERE groupID = '" + ids[i] + "';"), "0");
   }
   ExpectCleanStop(*tavd);
}

} // namespace
