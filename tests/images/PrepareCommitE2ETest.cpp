// Preparing a commit to image, and the commit, through tavd-bin over SOAP:
// prepareCommitToImage ends with the image's machines and leaves the group
// with its image, refusing to revert it; a second prepare answers the same;
// commitToImage then ends the group and the image's files stay the
// machine's own with the test run's writes.
#include <csignal>

#include "tests/support/ImagesE2EFixture.h"

namespace {

using State = Tav::Replica::TaskInfo::State;

class PrepareCommitE2E : public ImagesE2E {
protected:
   Kernix::Ref<Zulat::Any> ActiveImage()
   {
      SoapTestClient::Answer active = _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "activeImage");
      EXPECT_EQ(active.fault, "");
      return active.result;
   }
   // The machine a commit task ended with: its configuration file names the
   // image's disk.
   void ExpectMachine(const Tav::Replica::TaskInfo& info)
   {
      auto* vms = dynamic_cast<Zulat::DataArray<Tav::Replica::VirtualMachineImage>*>(info.result.get());
      ASSERT_TRUE(vms) << Zulat::FormatObject(info.result.get(), 0);
      ASSERT_EQ(vms->items.size(), 1u);
      ASSERT_TRUE(vms->items[0]->configFiles);
      ASSERT_EQ(vms->items[0]->configFiles->items.size(), 1u);
      EXPECT_EQ(vms->items[0]->configFiles->items[0]->baseFileName, "vm.qcf");
      ASSERT_TRUE(vms->items[0]->disks);
      ASSERT_EQ(vms->items[0]->disks->items.size(), 1u);
   }

   int _port = FreeLocalPort();
   std::string _imageDisk;
};

TEST_F(PrepareCommitE2E, PrepareThenCommitEndsTheGroupWithTheImageAsTheMachine)
{
   auto tavd = Start(_port);
   WrittenFailoverImage(*tavd, _port, _imageDisk);
   Kernix::Ref<Zulat::Any> image = ActiveImage();
   ASSERT_TRUE(image);

   for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto prepared = WaitTask(
         _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "prepareCommitToImage", {image, Zulat::Box::Of(false)}));
      ASSERT_TRUE(prepared);
      ASSERT_EQ(prepared->state, State::success) << Zulat::FormatObject(prepared->error.get(), 0) << tavd->Stderr();
      ExpectMachine(*prepared);
   }
   // The group keeps its image; the image may not be reverted any more.
   ASSERT_TRUE(ActiveInfo());
   auto revert = WaitTask(_client.Call<Tav::Replica::ReplicationGroup>(kMoId, "revertImage", {image, nullptr}));
   ASSERT_TRUE(revert);
   EXPECT_EQ(revert->state, State::error);

   auto committed =
      WaitTask(_client.Call<Tav::Replica::ReplicationGroup>(kMoId, "commitToImage", {image, Zulat::Box::Of(false)}));
   ASSERT_TRUE(committed);
   ASSERT_EQ(committed->state, State::success) << Zulat::FormatObject(committed->error.get(), 0) << tavd->Stderr();
   ExpectMachine(*committed);
   SoapTestClient::Answer gone = _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "activeImageInfo");
   EXPECT_NE(gone.fault, "") << tavd->Stderr();
   EXPECT_FALSE(std::filesystem::exists(_group->GroupDbPath()));
   EXPECT_EQ(ReadDiskFile(_imageDisk, 0, 4096), Pattern(4096, 9));
   const std::string config = ReadText(_host.Path("/kvol/volumes/ds1/fo/vm.qcf"));
   EXPECT_NE(config.find(_imageDisk), std::string::npos) << config;

   tavd->Signal(SIGTERM);
   auto status = tavd->Wait();
   ASSERT_TRUE(status.has_value());
   EXPECT_EQ(status->code, 0) << tavd->Stderr();
}

} // namespace
