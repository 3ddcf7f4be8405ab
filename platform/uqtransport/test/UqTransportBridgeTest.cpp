// The bridge between the data-protection daemon and the library's providers:
// a sync sent over a provider's socket reaches the provider with its type,
// options and disks, and the provider's completion comes back with its
// results; a cancel from the daemon reaches the provider's sync cancel; an
// unknown provider is answered with a failure at once; the provider's
// progress reaches the daemon capped at 100 and never going back.
#include "platform/helpers/UnixSocketAddress.h"
#include "platform/lumo/Lumo.h"
#include "platform/uqtransport/UqTransport.h"
#include "platform/uqtransport/UqTransportBridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/LumoTestThreads.h"
#include "tests/support/TempDir.h"

namespace {


// Completes each sync with its own options echoed, unless told to hold it
// until cancelled.
struct Provider {
   std::mutex lock;
   uint32_t syncType = 99;
   std::map<std::string, std::string> options;
   std::vector<std::pair<std::string, uint64_t>> disks; // id, size in extents
   bool hold = false;
   UqSyncData* held = nullptr; // under lock, with hold
   std::atomic<int> cancels{0};

   static void OnStart(void* ctx, UqSyncData* sync, const UqTransportSyncSpec* spec)
   {
      auto* self = static_cast<Provider*>(ctx);
      std::lock_guard<std::mutex> g(self->lock);
      self->syncType = UqTransportSyncSpec_GetSyncType(spec);
      const UqTransportMetadata* list = UqTransportSyncSpec_GetOptions(spec);
      for (auto it = UqTransportMetadata_Begin(list); !UqTransportMetadata_IsEnd(&it); UqTransportMetadata_Next(&it))
         self->options[UqTransportMetadata_GetKey(&it)] = UqTransportMetadata_GetValue(&it);
      uint32_t count = 0;
      const UqTransportDiskId* ids = nullptr;
      UqTransport_GetDiskIds(sync, &count, &ids);
      for (uint32_t i = 0; i < count; ++i) {
         UqSnapshotHandle* handle = nullptr;
         uint64_t extents = 0;
         if (UqTransport_GetSnapshotHandle(sync, &ids[i].diskKey, &handle) == 0) {
            extents = UqTransport_GetDiskSizeInExtents(handle);
            UqTransport_ReleaseSnapshotHandle(handle);
         }
         self->disks.emplace_back(ids[i].diskId, extents);
      }
      if (self->hold) {
         UqTransport_SetSyncConsumerData(sync, self);
         self->held = sync;
         return;
      }
      UqTransportMetadata* results = UqTransport_CreateMetadata();
      UqTransport_AddMetadataItem(results, "tav.error.detailed", "");
      UqTransport_AddMetadataItem(results, "disk-a-tav.bytesTransferred", "4096");
      UqTransport_SyncComplete(sync, 0, results);
   }
   static int OnCancel(void* ctx, UqSyncData* sync, int)
   {
      auto* self = static_cast<Provider*>(ctx);
      ++self->cancels;
      // Completing from another thread, as a provider does.
      std::thread([sync] {
         UqTransportMetadata* results = UqTransport_CreateMetadata();
         UqTransport_AddMetadataItem(results, "tav.error.detailed", "cancelled");
         UqTransport_SyncComplete(sync, 2, results);
      }).detach();
      return 0;
   }
};

class UqTransportBridgeTest : public TavTest::TempDirTest {
protected:
   static void SetUpTestSuite() { Lumo_Init(TavTest::LumoCreateThread, TavTest::LumoDestroyThread); }

   void SetUp() override
   {
      std::filesystem::create_directories(Join("var/run/korvan"));
      _hostRoot.emplace("TAVD_HOST_ROOT", Dir());
      UqTransportCallbacks cbs{nullptr, nullptr, nullptr, Provider::OnStart, Provider::OnCancel};
      ASSERT_EQ(UqTransport_Create(&cbs, "BridgeProvider", &provider, &TavTest::kLumoWorkers, 0, 1, &transport), 0);
      socket = UqTransportBridge::SocketPath(Join("var/run/korvan"), "BridgeProvider");
      ASSERT_TRUE(std::filesystem::exists(socket)) << socket;
   }
   void TearDown() override
   {
      if (transport) {
         EXPECT_EQ(UqTransport_Destroy(transport), 0);
      }
      EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket goes with the provider";
      _hostRoot.reset();
   }

   std::optional<TavTest::ScopedEnv> _hostRoot;

   UqTransportBridge::Request Request()
   {
      std::ofstream(Join("disk-a.img")) << std::string(3 * 1024 * 1024, 'a');
      UqTransportBridge::Request request;
      request.provider = "BridgeProvider";
      request.syncType = UQ_SYNC_TYPE_DELTA;
      request.pe = "11111111-2222-3333-4444-555555555555";
      request.options = {{"tav.group.id", "group-1"}, {"disk-a-tav.capacity", "3145728"}};
      UqTransportBridge::Disk disk;
      disk.diskKey = "00000000-0000-0000-0000-0000000007d0";
      disk.diskId = "disk-a";
      disk.imagePath = Join("disk-a.img");
      disk.allChanged = false;
      disk.changed = {0, 2};
      request.disks = {disk};
      return request;
   }

   Provider provider;
   UqTransport* transport = nullptr;
   std::string socket;
};

TEST_F(UqTransportBridgeTest, ASyncReachesTheProviderWithItsOptionsAndDisksAndReturnsItsResults)
{
   UqTransportBridge::Reply reply;
   ASSERT_TRUE(UqTransportBridge::RunSync(socket, Request(), nullptr, reply));
   EXPECT_EQ(reply.status, 0);
   ASSERT_EQ(reply.results.size(), 2u);
   EXPECT_EQ(reply.results[1], (std::pair<std::string, std::string>{"disk-a-tav.bytesTransferred", "4096"}));
   std::lock_guard<std::mutex> g(provider.lock);
   EXPECT_EQ(provider.syncType, static_cast<uint32_t>(UQ_SYNC_TYPE_DELTA));
   EXPECT_EQ(provider.options["tav.group.id"], "group-1");
   EXPECT_EQ(provider.options["disk-a-tav.capacity"], "3145728");
   ASSERT_EQ(provider.disks.size(), 1u);
   EXPECT_EQ(provider.disks[0], (std::pair<std::string, uint64_t>{"disk-a", 3}));
}

TEST_F(UqTransportBridgeTest, ACancelFromTheDaemonReachesTheProvidersSyncCancel)
{
   provider.hold = true;
   std::atomic<bool> cancel{false};
   std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel = true;
   });
   UqTransportBridge::Reply reply;
   const bool answered = UqTransportBridge::RunSync(
      socket, Request(), [&] { return cancel.load(); }, reply);
   later.join();
   ASSERT_TRUE(answered);
   EXPECT_EQ(reply.status, 2);
   EXPECT_EQ(provider.cancels.load(), 1);
   ASSERT_EQ(reply.results.size(), 1u);
   EXPECT_EQ(reply.results[0].second, "cancelled");
}

TEST_F(UqTransportBridgeTest, AnUnknownProviderOrABadRequestFailsAtOnce)
{
   UqTransportBridge::Request other = Request();
   other.provider = "SomeoneElse";
   UqTransportBridge::Reply reply;
   ASSERT_TRUE(UqTransportBridge::RunSync(socket, other, nullptr, reply));
   EXPECT_EQ(reply.status, 2);
   EXPECT_TRUE(reply.results.empty());

   UqTransportBridge::Request parsed;
   EXPECT_FALSE(UqTransportBridge::RequestFromJson("{\"options\":[[1,2]]}", parsed));
   EXPECT_FALSE(UqTransportBridge::RequestFromJson("not json", parsed));
   UqTransportBridge::Reply back;
   EXPECT_FALSE(UqTransportBridge::ReplyFromJson("{}", back));
   EXPECT_FALSE(UqTransportBridge::RunSync(Join("no-socket"), Request(), nullptr, back));
   std::lock_guard<std::mutex> g(provider.lock);
   EXPECT_TRUE(provider.options.empty()) << "nothing reached the provider";
}

} // namespace

TEST_F(UqTransportBridgeTest, TheProvidersProgressReachesTheDaemonRisingAndAtMostAHundred)
{
   provider.hold = true;
   std::thread reporter([&] {
      UqSyncData* sync = nullptr;
      while (!sync) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         std::lock_guard<std::mutex> g(provider.lock);
         sync = provider.held;
      }
      // Each figure is held long enough for the library to pass it on.
      for (uint32_t percent : {30u, 20u, 64u, 150u}) {
         UqTransport_SyncSetProgress(sync, percent);
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      UqTransport_SyncComplete(sync, 0, nullptr);
   });
   std::vector<uint32_t> seen;
   UqTransportBridge::Reply reply;
   const bool answered =
      UqTransportBridge::RunSync(socket, Request(), nullptr, reply, [&](uint32_t percent) { seen.push_back(percent); });
   reporter.join();
   ASSERT_TRUE(answered);
   EXPECT_EQ(reply.status, 0);
   EXPECT_EQ(seen, (std::vector<uint32_t>{30, 64, 100}));
}

TEST_F(UqTransportBridgeTest, ProgressLinesOutOfBoundsOrGoingBackAreNotPassedOnAsSuch)
{
   // A peer in the library's place that answers with figures of its own.
   const std::string path = Join("rogue");
   const int listenFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
   sockaddr_un addr;
   ASSERT_EQ(Plat::MakeUnixSocketAddress(path, addr), 0);
   ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
   ASSERT_EQ(::listen(listenFd, 1), 0);
   std::thread peer([listenFd] {
      const int fd = ::accept(listenFd, nullptr, nullptr);
      char c = 0;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {}
      const std::string lines = "{\"progress\":40}\n{\"progress\":250}\n{\"progress\":10}\n"
                                "{\"progress\":-5}\n{\"status\":0,\"results\":[]}\n";
      ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
      ::close(fd);
   });
   std::vector<uint32_t> seen;
   UqTransportBridge::Reply reply;
   const bool answered =
      UqTransportBridge::RunSync(path, Request(), nullptr, reply, [&](uint32_t percent) { seen.push_back(percent); });
   peer.join();
   ::close(listenFd);
   ASSERT_TRUE(answered) << "a malformed progress line is not the answer: the answer follows";
   EXPECT_EQ(reply.status, 0);
   EXPECT_EQ(seen, (std::vector<uint32_t>{40, 100}));
}
