// The delta synchronisation of a group against a wire client that records
// the delta's description and drives the delegate as the client would: the
// instance's required label and sequence, the files and disks copied and
// their results summed, and a cancel while the client owns the delta.
#include "server/transport/DeltaSyncWorkflow.h"

#include <gtest/gtest.h>

#include <future>

#include "server/transport/TransportKeys.h"
#include "server/transport/test/SnapshotSyncSupport.h"
#include "shared/TavWireFormat.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavTransport;
using namespace TavTransportTest;
using namespace std::chrono_literals;
using Kernix::Ref;

class NullFiles : public TavWireProtocolClient::FileInterface {
public:
   void SendFileUpdate(TavWireType::FileType, const std::string& name, TavWireType::TavDigest*,
                       TavWireType::Region piece, bool, const uint8_t*, TavWireProtocolClient::Completion done) override
   {
      {
         std::lock_guard<std::mutex> g(lock);
         names.push_back(name + "@" + std::to_string(piece.offset));
      }
      ScheduleJoinableFunc([done] { done(TavError::NONE); });
   }
   std::mutex lock;
   std::vector<std::string> names;
};

// A client whose delta the test steps through.
class SteppedClient : public TavWireProtocolClient {
public:
   TavWireType::WireProtocolClientConfig* GetConfig() override { return &_config; }
   void Cancel() override {}
   TavWireProtocolStats* GetStats() override { return nullptr; }
   uint64_t ResetCounter(TavWireProtocolClientStream::StatCounter) override { return 0; }
   void BeginActivateGroup(const ActivateGroupSpec*, Completion) override {}
   void CompleteActivateGroup(Completion) override {}
   void DeactivateGroup(Completion) override {}
   void StartFullSync(const FullSyncSpec*) override {}
   void StartDelta(DeltaSyncSpec* spec, Completion completion) override
   {
      std::lock_guard<std::mutex> g(lock);
      this->spec = spec;
      done = std::move(completion);
      started.set_value();
   }
   Ref<TavWireType::TavDigest> CreateDigest() override
   {
      return Ref<TavWireType::TavDigest>(new TavWireProtoDigestImpl());
   }
   void GetServerState(std::vector<TavWireType::DiskId>, Ref<GetServerStateResponse>&, Completion) override {}

   TavError FilePhase(FileInterface* files)
   {
      std::promise<TavError> p;
      spec->delegate->FilePhaseBegin(files, [&](TavError e) { p.set_value(e); });
      auto f = p.get_future();
      EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
      return f.get();
   }
   std::pair<TavError, TavWireType::QuiesceType> DiskPhase(SyncInterface* disk)
   {
      std::promise<std::pair<TavError, TavWireType::QuiesceType>> p;
      spec->delegate->UpdatePhaseBegin(disk, [&](TavError e, TavWireType::QuiesceType q) { p.set_value({e, q}); });
      auto f = p.get_future();
      EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
      return f.get();
   }

   std::mutex lock;
   DeltaSyncSpec* spec = nullptr;
   Completion done;
   std::promise<void> started;

private:
   TavWireType::WireProtocolClientConfig _config;
};

class DeltaSyncWorkflowTest : public SnapshotSyncTest {
protected:
   // The disk copies read into the transport's IO memory.
   static void SetUpTestSuite()
   {
      SnapshotSyncTest::SetUpTestSuite();
      TavServer::IoMemoryControl::Init(true);
   }

   Ref<SyncWorkflow> Workflow(std::map<std::string, std::string> options,
                              const std::vector<UqTransportDriverFile>& files)
   {
      _image = std::string(8 * 65536, 'd');
      _path = WriteImage("disk.img", _image);
      UqTransportDriverDisk disk{};
      disk.diskKey = Key(0x2a);
      disk.diskId = "disk-a";
      disk.imagePath = _path.c_str();
      disk.extentSize = 65536;
      static const uint64_t kChanged[] = {2, 3};
      disk.changed = kChanged;
      disk.changedCount = 2;
      _op = Ref<SyncOp>(new SyncOp());
      _op->sync = Start({disk}, files);
      _op->peId = "11111111-1111-1111-1111-111111111111";
      _op->groupId = TavWireType::GroupId::FromString("g-1");
      _op->options = Ref<KvMap>(new KvMap());
      for (const auto& [k, v] : options) {
         _op->options->Set(k, v);
      }
      _op->diskKeys["disk-a"] = Key(0x2a);
      _op->sourceDisks["disk-a.zimg"] = "disk-a";
      _disks.resize(1);
      _disks[0].diskId = TavWireType::DiskId::FromString("disk-a");
      _disks[0].localSizeBytes = _image.size();
      DeltaSyncParams p;
      p.op = _op;
      p.disks = &_disks;
      p.client = _client;
      p.progress = _progress;
      // As the group's workflow does before a delta: its disk and its files.
      _progress->Reset(_op->sync, 2);
      p.fileCopyBufferSize = 131072;
      _params = p;
      return CreateDeltaSyncWorkflowImpl(p);
   }

   // Another delta over the same snapshot, of the instance (label, seq),
   // through a fresh client: as the group's next try after a reconnect.
   Ref<SyncWorkflow> Again(const std::string& label, const std::string& seq)
   {
      _client = Ref<SteppedClient>(new SteppedClient());
      _op->options->Set(Keys::kInstanceLabel, label);
      _op->options->Set(Keys::kInstanceSeq, seq);
      DeltaSyncParams p = _params;
      p.client = _client;
      return CreateDeltaSyncWorkflowImpl(p);
   }

   void WaitStarted() { ASSERT_EQ(_client->started.get_future().wait_for(30s), std::future_status::ready); }

   int32_t Progress()
   {
      Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo info;
      _progress->FillProgressInfo(info);
      return info.progress;
   }

   std::string _image;
   std::string _path;
   Ref<SyncOp> _op;
   std::vector<TavWireType::TavWireProtocolClientDisk> _disks;
   Ref<SteppedClient> _client{new SteppedClient()};
   Ref<TavProgressManager> _progress{new TavProgressManager()};
   DeltaSyncParams _params;
};

const std::map<std::string, std::string> kInstance = {{Keys::kInstanceLabel, "replica-1"}, {Keys::kInstanceSeq, "77"}};

TEST_F(DeltaSyncWorkflowTest, WithoutAnInstanceLabelNothingReachesTheClient)
{
   Outcome out;
   Workflow({{Keys::kInstanceSeq, "77"}}, {})->Run(out.Fn());
   auto [err, results] = out.Get();
   std::string text = TavTest::ErrorText(err);
   EXPECT_NE(text.find("Empty instance label for group g-1"), std::string::npos) << text;
   EXPECT_NE(text.find("On setup delta sync for g-1"), std::string::npos) << text;
   EXPECT_EQ(_client->spec, nullptr);
}

TEST_F(DeltaSyncWorkflowTest, FilesAndDisksAreCopiedAndTheirResultsSummed)
{
   std::string p0 = "/ds/vm/a.nvram", p1 = "/ds/vm/b.nvram", d0(100, 'x'), d1(200, 'y');
   Outcome out;
   Workflow(kInstance, {{1, 0, p0.data(), p0.size()},
                        {0, 0, d0.data(), d0.size()},
                        {1, 1, p1.data(), p1.size()},
                        {0, 1, d1.data(), d1.size()}})
      ->Run(out.Fn());
   WaitStarted();
   EXPECT_EQ(_client->spec->instanceLabel, "replica-1");
   EXPECT_EQ(_client->spec->instanceSequence, 77u);
   EXPECT_EQ(_client->spec->numFilesToReceive, 2u);
   ASSERT_EQ(_client->spec->disks->size(), 1u);
   const TavWireType::Disk& disk = (*_client->spec->disks)[0];
   EXPECT_EQ(disk.toolsVersion, 1u);
   EXPECT_EQ(disk.cylinders, 100u);
   EXPECT_EQ(disk.biosSectors, 100u);
   EXPECT_EQ(disk.sizeBytes, _image.size());
   EXPECT_EQ(Progress(), 0) << "the files are still to come";
   Ref<NullFiles> files(new NullFiles());
   ASSERT_OK(_client->FilePhase(files.get()));
   EXPECT_EQ(files->names.size(), 2u);
   EXPECT_EQ(Progress(), 50);
   Ref<RecordingSyncInterface> target(new RecordingSyncInterface("disk-a", _image.size()));
   auto [err, quiesce] = _client->DiskPhase(target.get());
   ASSERT_OK(err);
   EXPECT_EQ(quiesce, TavWireType::kQuiesceFilesystem);
   EXPECT_EQ(target->updates.size(), 1u); // extents 2 and 3 as one region
   _client->done(TavError::NONE);
   auto [status, results] = out.Get();
   ASSERT_OK(status);
   EXPECT_EQ(results[Keys::kConfigBytesTransferred], "304"); // 104 (padded) + 200
   EXPECT_EQ(results["disk-a-tav.bytesTransferred"], "131072");
   EXPECT_EQ(out.calls.load(), 1);
}

TEST_F(DeltaSyncWorkflowTest, ACancelWhileTheClientOwnsTheDeltaRefusesLaterDisks)
{
   Outcome out;
   Ref<SyncWorkflow> wf = Workflow(kInstance, {});
   wf->Run(out.Fn());
   WaitStarted();
   EXPECT_EQ(_client->spec->numFilesToReceive, 0u);
   wf->Cancel(TavError::New().Comment("stop now"));
   Ref<RecordingSyncInterface> target(new RecordingSyncInterface("disk-a", _image.size()));
   auto [err, quiesce] = _client->DiskPhase(target.get());
   EXPECT_NE(TavTest::ErrorText(err).find("stop now"), std::string::npos) << TavTest::ErrorText(err);
   EXPECT_EQ(quiesce, TavWireType::kQuiesceFilesystem);
   EXPECT_TRUE(target->updates.empty());
   EXPECT_FALSE(out.Ready(100ms)); // the client still owns the delta
   _client->done(err);
   auto [status, results] = out.Get();
   EXPECT_NE(TavTest::ErrorText(status).find("stop now"), std::string::npos);
}

// The target's refusal of a start whose label names an instance it has
// completed, as the client receives it.
TavError LabelTaken(const std::string& label)
{
   return TavError::New()
      .Comment("Received Protocol Error: Instance was aborted.. Gen -1, Additional message: Error for (groupId: "
               "\"g-1\"): Instance was aborted; %1; Start new instance for group (groupID=g-1)",
               TavWire::InstanceLabelExistsText(label))
      .Comment("On sending replica start for instance %1 (seq: 90)", label);
}

// A target that completed an instance and ended before its answer came
// refuses the same instance's start on the next try, naming its label: that
// delta is done. A label refused before any start of it was accepted (one
// given again for a new replica), or the label under another sequence, stays
// the failure it is.
TEST_F(DeltaSyncWorkflowTest, AStartRefusedAsAlreadyCompleteIsDoneOnlyAfterItsOwnStartWasAccepted)
{
   struct Try {
      const char* seq;
      bool accepted; // the client reaches the disk phase
      TavError end;  // what the client then reports
      bool succeeds;
   };
   const TavError lost = TavError::New().Comment("connection lost");
   const Try tries[] = {
      {"90", false, LabelTaken("replica-again"), false}, // never accepted before
      {"90", true, lost, false},                         // accepted; the answer to its last disk is lost
      {"91", false, LabelTaken("replica-again"), false}, // another instance under the label
      {"90", false, LabelTaken("replica-again"), true},  // the same instance again
      {"90", false, lost, false},                        // any other failure stays one
   };
   Workflow(kInstance, {});
   for (const Try& t : tries) {
      SCOPED_TRACE(std::string("seq ") + t.seq + (t.accepted ? " accepted" : ""));
      Outcome out;
      Again("replica-again", t.seq)->Run(out.Fn());
      WaitStarted();
      if (t.accepted) {
         Ref<RecordingSyncInterface> target(new RecordingSyncInterface("disk-a", _image.size()));
         ASSERT_OK(_client->DiskPhase(target.get()).first);
      }
      _client->done(t.end);
      auto [status, results] = out.Get();
      if (t.succeeds) {
         EXPECT_OK(status);
         EXPECT_EQ(results.count("disk-a-tav.bytesTransferred"), 0u) << "nothing was sent again";
      } else {
         EXPECT_ERR(status);
      }
   }
}

} // namespace

TEST_F(DeltaSyncWorkflowTest, WithoutConfigurationFilesTheDeltaReachesAHundredOnceItsDisksAreSent)
{
   Outcome out;
   Workflow(kInstance, {})->Run(out.Fn());
   WaitStarted();
   ASSERT_EQ(_client->spec->numFilesToReceive, 0u);
   EXPECT_EQ(Progress(), 50) << "no file phase comes: the files are done";
   Ref<RecordingSyncInterface> target(new RecordingSyncInterface("disk-a", _image.size()));
   ASSERT_OK(_client->DiskPhase(target.get()).first);
   _client->done(TavError::NONE);
   ASSERT_OK(out.Get().first);
   EXPECT_EQ(Progress(), 100);
   EXPECT_EQ(UqTransportDriver_GetProgress(_op->sync), 100u);
}
