// The wire-protocol client library as a source host against a started
// tavd-bin on loopback: activation, a full sync and a delta, after which the
// replica disk holds exactly the source's bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "shared/TavStream.h"
#include "tests/support/FileSource.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/SysCallCheck.h"

using namespace TavTest;
using Interop::Region;
using Kernix::Ref;

namespace {

const char* kGroup = "interop-group";
const char* kDisk = "disk-a";
constexpr uint32_t kChunk = 128 * 1024;
constexpr uint64_t kDiskSize = 12 * 1024 * 1024 + 3 * 4096; // the last region and chunk are partial


std::string Random(size_t len, uint32_t seed)
{
   std::mt19937_64 rng(seed);
   std::string s(len, '\0');
   for (size_t i = 0; i < len; i += 8) {
      uint64_t v = rng();
      std::memcpy(s.data() + i, &v, std::min<size_t>(8, len - i));
   }
   return s;
}

void WriteAt(int fd, const std::string& data, uint64_t offset)
{
   ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(data.size()));
}

struct Init {
   Init() { TavWireProtocolClient_Initialize(); }
};

class ClientServer : public ::testing::Test {
protected:
   static void SetUpTestSuite() { static Init init; }

   void SetUp() override
   {
      _group = std::make_unique<TavTest::TempGroup>(_host, "ds1", kGroup,
                                                    std::vector<TavTest::TempGroup::Disk>{{kDisk, kDiskSize}});
      // The plain data-path port takes connections itself, not through the
      // host's tunnel socket.
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      _sourcePath = _host.Path("/source.img");
      ASSERT_SYS_OK(_src = ::open(_sourcePath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644), _sourcePath);
      ASSERT_SYS_OK(::ftruncate(_src, kDiskSize), _sourcePath);
      _work.emplace(_io.get_executor());
      for (int i = 0; i < 2; ++i) {
         _ioThreads.emplace_back([this] { _io.run(); });
      }
   }

   void TearDown() override
   {
      if (_client) {
         Interop::Waiter w;
         _client->DeactivateGroup(w.Fn());
         TavError ignored;
         w.Wait(ignored, 30);
         _client.Reset();
      }
      _stream.Reset();
      _work.reset();
      _io.stop();
      for (auto& t : _ioThreads) {
         t.join();
      }
      ::close(_src);
   }

   std::string Replica() const
   {
      std::vector<uint8_t> bytes = _group->ReadDisk(kDisk, 0, static_cast<uint32_t>(kDiskSize));
      return std::string(bytes.begin(), bytes.end());
   }
   std::string Source() const { return ReadFile(_sourcePath); }

   // Starts tavd and activates the group; false (with the test skipped) when
   // the server does not handle a command of the activation yet.
   bool StartAndActivate()
   {
      const int port = FreeLocalPort();
      _tavd = std::make_unique<TavdProcess>(_host, std::vector<std::string>{"--mdvport", std::to_string(port)});
      EXPECT_TRUE(_tavd->WaitForLog("Start-up complete.")) << _tavd->Stderr();
      EXPECT_EQ(_mgmt.Serve(*_tavd, *_group), "") << _tavd->Stderr();

      _stream = new TavStream(_io, TavStreamConfig{}, kGroup);
      TavWireType::WireProtocolClientConfig cfg;
      EXPECT_OK(TavWireProtocolClient::Create(_stream.get(), cfg, {kGroup, true}, _client));
      _disks.resize(1);
      _disks[0].diskId = kDisk;
      _disks[0].localSizeBytes = kDiskSize;
      Ref<TavWireProtocolClient::ActivateGroupSpec> spec(new TavWireProtocolClient::ActivateGroupSpec());
      spec->serverAddress = "127.0.0.1";
      spec->serverPort = static_cast<uint32_t>(port);
      spec->disks = &_disks;
      TavError err;
      Interop::Waiter begin;
      _client->BeginActivateGroup(spec.get(), begin.Fn());
      EXPECT_TRUE(begin.Wait(err, 60));
      if (NotHandledYet(err, "the activation")) {
         return false;
      }
      EXPECT_OK(err);
      if (err) {
         return false;
      }
      EXPECT_EQ(_disks[0].remoteSizeBytes, kDiskSize);
      Interop::Waiter complete;
      _client->CompleteActivateGroup(complete.Fn());
      EXPECT_TRUE(complete.Wait(err, 60));
      if (NotHandledYet(err, "completing the activation")) {
         return false;
      }
      EXPECT_OK(err);
      return !err;
   }

   // A command the server answers as not handled yet: the test is skipped
   // rather than failed, naming the command.
   bool NotHandledYet(const TavError& err, const char* step)
   {
      if (err && err.Summarize().find("is not handled by this server yet") != std::string::npos) {
         _skip = std::string("tavd-bin does not handle a command of ") + step + " yet: " + err.Summarize();
         return true;
      }
      return false;
   }

   TavError FullSync(const char* diskId = kDisk)
   {
      Ref<Interop::FileFullSyncDelegate> delegate(new Interop::FileFullSyncDelegate(_src, kDiskSize, kChunk));
      Ref<TavWireProtocolClient::FullSyncSpec> spec(new TavWireProtocolClient::FullSyncSpec());
      spec->groupId = kGroup;
      spec->disk = _disks[0];
      spec->disk.diskId = diskId;
      spec->delegate = delegate;
      spec->regionSize = 8 * kChunk;
      spec->checksumRegionSize = 4 * kChunk;
      spec->chunkSize = kChunk;
      spec->maxRegions = 3;
      _client->StartFullSync(spec.get());
      TavError err;
      EXPECT_TRUE(delegate->done.Wait(err, 60));
      _lastFullSync = delegate;
      return err;
   }

   TavError Delta(std::vector<Region> extents, uint64_t sequence)
   {
      std::vector<TavWireType::Disk> instanceDisks(1);
      instanceDisks[0].diskId = kDisk;
      instanceDisks[0].sizeBytes = kDiskSize;
      Ref<TavWireProtocolClient::DeltaSyncSpec> spec(new TavWireProtocolClient::DeltaSyncSpec());
      spec->instanceLabel = "interop-" + std::to_string(sequence);
      spec->instanceSequence = sequence;
      spec->disks = &instanceDisks;
      spec->delegate = new Interop::FileDeltaDelegate(_src, std::move(extents), 16);
      Interop::Waiter w;
      _client->StartDelta(spec.get(), w.Fn());
      TavError err;
      EXPECT_TRUE(w.Wait(err, 60));
      return err;
   }

   TempHostLayout _host;
   TestManagementService _mgmt{_host};
   std::unique_ptr<TavTest::TempGroup> _group;
   std::string _sourcePath;
   int _src = -1;
   boost::asio::io_context _io;
   std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
   std::vector<std::thread> _ioThreads;
   std::unique_ptr<TavdProcess> _tavd;
   Ref<TavStream> _stream;
   Ref<TavWireProtocolClient> _client;
   std::vector<TavWireType::TavWireProtocolClientDisk> _disks;
   Ref<Interop::FileFullSyncDelegate> _lastFullSync;
   std::string _skip;
};

TEST_F(ClientServer, FullSyncThenDeltaLeaveTheReplicaEqualToTheSource)
{
   // Source: random data with holes, a partial last chunk with data.
   WriteAt(_src, Random(3 * kChunk + 4096, 1), 0);
   WriteAt(_src, Random(kChunk / 2, 2), 5 * kChunk + 8192);
   WriteAt(_src, Random(2 * kChunk, 3), 40 * kChunk);
   WriteAt(_src, Random(3 * 4096, 4), kDiskSize - 3 * 4096);
   // The replica already exists: one chunk already equal, stale data where
   // the source has a hole (it must become zero), stale data over source data.
   {
      std::string stale(kDiskSize, '\0');
      const std::string src = Source();
      std::memcpy(stale.data(), src.data(), kChunk);
      const std::string junk = Random(kChunk, 9);
      std::memcpy(stale.data() + 20 * kChunk, junk.data(), junk.size());
      std::memcpy(stale.data() + 2 * kChunk, junk.data(), 4096);
      _group->WriteDisk(kDisk, 0, stale);
   }

   if (!StartAndActivate()) {
      if (!_skip.empty()) {
         GTEST_SKIP() << _skip;
      }
      return;
   }
   TavError err = FullSync();
   if (NotHandledYet(err, "the full sync")) {
      GTEST_SKIP() << _skip;
   }
   ASSERT_OK(err);
   ASSERT_TRUE(Replica() == Source()) << "replica differs from the source after the full sync";
   EXPECT_GE(_lastFullSync->matchedChunks.load(), 1u); // the equal chunk was not sent again
   EXPECT_GE(_lastFullSync->zeroChunks.load(), 1u);    // the stale chunk over a hole was zeroed

   // A delta of scattered extents, one of them larger than one update and one
   // in a former hole.
   std::vector<Region> extents = {{4096, 8192},
                                  {3 * kChunk + 512, 1024},
                                  {7 * kChunk, 3 * kChunk + 4096},
                                  {60 * kChunk, 512},
                                  {kDiskSize - 4096, 4096}};
   uint32_t seed = 100;
   for (const Region& e : extents) {
      WriteAt(_src, Random(e.length, seed++), e.offset);
   }
   err = Delta(extents, 1);
   if (NotHandledYet(err, "the delta")) {
      GTEST_SKIP() << _skip;
   }
   ASSERT_OK(err);
   EXPECT_TRUE(Replica() == Source()) << "replica differs from the source after the delta";
   const auto instances = _group->Instances();
   ASSERT_EQ(instances.size(), 1u);
   EXPECT_TRUE(instances[0].completionTime.IsSet());
   EXPECT_FALSE(_group->GroupRow().currentInstanceKey.Valid());

   // A second full sync of an equal replica sends no data.
   err = FullSync();
   ASSERT_OK(err);
   EXPECT_EQ(_lastFullSync->dataChunks.load(), 1u); // only the partial last chunk never compares equal
   EXPECT_TRUE(Replica() == Source());

   ExpectCleanStop(*_tavd);
}

TEST_F(ClientServer, FullSyncOfADiskTheGroupDoesNotHaveIsRefusedAndTouchesNothing)
{
   WriteAt(_src, Random(kChunk, 5), 0);
   if (!StartAndActivate()) {
      if (!_skip.empty()) {
         GTEST_SKIP() << _skip;
      }
      return;
   }
   const std::string before = Replica();
   TavError err = FullSync("disk-z");
   if (NotHandledYet(err, "the full sync")) {
      GTEST_SKIP() << _skip;
   }
   EXPECT_ERR(err);
   EXPECT_NE(err.Summarize().find("disk-z"), std::string::npos) << err.Summarize();
   EXPECT_EQ(_lastFullSync->dataChunks.load() + _lastFullSync->zeroChunks.load(), 0u);
   EXPECT_TRUE(Replica() == before);
   // The session stays usable: the real disk still syncs.
   err = FullSync();
   ASSERT_OK(err);
   EXPECT_TRUE(Replica() == Source());
}

} // namespace
