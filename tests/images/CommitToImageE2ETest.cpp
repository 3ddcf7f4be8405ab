// The finalize half of a commit to image through tavd-bin: a failover image
// that a test run has written to is prepared for its commit and the server
// dies. Loaded again, the group holds the prepared image until
// finalizeCommitToImage ends the group; a server that died once the
// finalize was recorded as started finishes it when it loads the group.
// Either way the group goes and the image's disk and configuration file
// stay as the machine's own, with the test run's writes.
#include <csignal>

#include "server/db/DbServices.h"
#include "server/db/DistDb.h"
#include "tests/support/ImagesE2EFixture.h"
#include "tests/support/TavTestSupport.h"

namespace {

class CommitToImageE2E : public ImagesE2E {
protected:
   // A failover image of one instance, written to as a machine run on it
   // would, and prepared for its commit; the server is then killed.
   void PreparedImageThenKill()
   {
      using State = Tav::Replica::TaskInfo::State;
      auto tavd = Start(FreeLocalPort());
      ASSERT_NO_FATAL_FAILURE(WrittenFailoverImage(*tavd, _port, _imageDisk));
      SoapTestClient::Answer active = _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "activeImage");
      ASSERT_TRUE(active.result) << active.fault;
      auto prepared = WaitTask(_client.Call<Tav::Replica::ReplicationGroup>(kMoId, "prepareCommitToImage",
                                                                            {active.result, Zulat::Box::Of(false)}));
      ASSERT_TRUE(prepared);
      ASSERT_EQ(prepared->state, State::success) << Zulat::FormatObject(prepared->error.get(), 0) << tavd->Stderr();
      tavd->Signal(SIGKILL);
      ASSERT_TRUE(tavd->Wait().has_value());
   }
   std::unique_ptr<TavdProcess> Start(int port)
   {
      _port = port;
      return ImagesE2E::Start(port);
   }
   // The server again on the same host folder; it loads the group itself.
   std::unique_ptr<TavdProcess> Restart()
   {
      _port = FreeLocalPort();
      auto tavd = std::make_unique<TavdProcess>(_host, std::vector<std::string>{"--mdvport", std::to_string(_port)});
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      EXPECT_TRUE(_client.Login(TempGroup::kServiceId, Token(TempGroup::kServiceId))) << tavd->Stderr();
      return tavd;
   }
   // The finalize recorded as started, as a server that died right after
   // it would have left it. REQUIRES: no server runs.
   void RecordFinalizing()
   {
      Tav_UUID gid;
      ASSERT_OK(StringToGroupID(kGroup, gid));
      // Written as the server that owns the group would write it.
      const std::string saved = DbServices::DurableHostId();
      DbServices::SetDurableHostId(_group->MappingOwner());
      struct Restore {
         std::string id;
         ~Restore() { DbServices::SetDurableHostId(id); }
      } restore{saved};
      DistDb db;
      ASSERT_OK(DistDb::OpenAtPath(_group->GroupDbPath(), db));
      TavError e = db.SetFinalizingCommitToImage(gid);
      ASSERT_OK(e);
   }
   // The group is gone from the server and its folder; the image's files
   // stay and hold the test run's writes.
   void ExpectCommitted(TavdProcess& tavd)
   {
      SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "activeImageInfo");
      EXPECT_NE(a.fault, "") << tavd.Stderr();
      EXPECT_FALSE(std::filesystem::exists(_group->GroupDbPath()));
      EXPECT_EQ(ReadDiskFile(_imageDisk, 0, 4096), Pattern(4096, 9));
      const std::string config = ReadText(_host.Path("/kvol/volumes/ds1/fo/vm.qcf"));
      EXPECT_NE(config.find(_imageDisk), std::string::npos) << config;
   }

   int _port = 0;
   std::string _imageDisk;
};

TEST_F(CommitToImageE2E, FinalizeAfterARestartEndsTheGroupAndKeepsTheImage)
{
   using State = Tav::Replica::TaskInfo::State;
   PreparedImageThenKill();
   auto tavd = Restart();
   ASSERT_TRUE(tavd->WaitForLog(std::string("Group ") + kGroup + " loaded")) << tavd->Stderr();
   SoapTestClient::Answer active = _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "activeImage");
   ASSERT_EQ(active.fault, "") << tavd->Stderr();
   ASSERT_TRUE(active.result) << tavd->Stderr();
   auto done = WaitTask(_client.Call<Tav::Replica::ReplicationGroup>(kMoId, "finalizeCommitToImage", {active.result}));
   ASSERT_TRUE(done);
   ASSERT_EQ(done->state, State::success) << Zulat::FormatObject(done->error.get(), 0) << tavd->Stderr();
   EXPECT_EQ(done->operation, "groupCommitToImage");
   EXPECT_EQ(done->method.GetValueOr(""), "commitToImage");
   ExpectCommitted(*tavd);

   tavd->Signal(SIGTERM);
   auto status = tavd->Wait();
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(status->code, 0) << tavd->Stderr();
}

TEST_F(CommitToImageE2E, CommitToImageIsRolledForwardAfterARestart)
{
   PreparedImageThenKill();
   RecordFinalizing();
   auto tavd = Restart();
   ASSERT_TRUE(tavd->WaitForLog(std::string("Found a retriable CTIInProgress group ") + kGroup)) << tavd->Stderr();
   ExpectCommitted(*tavd);

   // The group stays gone on the next start.
   tavd->Signal(SIGTERM);
   ASSERT_TRUE(tavd->Wait().has_value());
   tavd = Restart();
   ExpectCommitted(*tavd);
   EXPECT_EQ(tavd->Stderr().find(std::string("Group ") + kGroup + " loaded"), std::string::npos);
   tavd->Signal(SIGTERM);
   auto status = tavd->Wait();
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(status->code, 0) << tavd->Stderr();
}

} // namespace
