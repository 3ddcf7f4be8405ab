// tavd-replicate: replicates a disk image into one disk of a group on a
// started tavd-bin with the wire-protocol client library, printing progress
// while it copies; or, once the server has stopped, checks that the
// replica holds the image's bytes.
//
//   tavd-replicate --port PORT GROUP DISK IMAGE
//       activates GROUP on 127.0.0.1:PORT (plain TCP) with DISK of the
//       image's size, sends a full sync of the image, deactivates.
//   tavd-replicate --verify DATASTORE GROUP DISK IMAGE
//       reads the replica of DISK (the group's database in DATASTORE/GROUP,
//       below TAVD_HOST_ROOT's volumes) and compares it with the image.
//
// Exit 0 on success, 1 on a failure (printed), 2 on usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "shared/HostLayout.h"
#include "shared/TavStream.h"
#include "tests/support/FileSource.h"
#include "tests/support/TempGroup.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kChunk = 64 * 1024;

int Usage()
{
   std::fprintf(stderr, "usage: tavd-replicate --port PORT GROUP DISK IMAGE\n"
                        "       tavd-replicate --verify DATASTORE GROUP DISK IMAGE\n");
   return 2;
}

int Fail(const std::string& what)
{
   std::fprintf(stderr, "tavd-replicate: %s\n", what.c_str());
   return 1;
}

template <class F>
TavError Wait(F start, int seconds = 600)
{
   Interop::Waiter w;
   start(w.Fn());
   TavError err;
   if (!w.Wait(err, seconds))
      return TavError::New().Comment("the client's operation did not complete in %1 s", seconds);
   return err;
}

int Replicate(int port, const std::string& group, const std::string& disk, const std::string& image)
{
   int fd = ::open(image.c_str(), O_RDONLY);
   struct stat st {};
   if (fd < 0 || ::fstat(fd, &st) != 0)
      return Fail("cannot open the image " + image);
   const uint64_t size = static_cast<uint64_t>(st.st_size);

   TavWireProtocolClient_Initialize();
   boost::asio::io_context io;
   auto work = boost::asio::make_work_guard(io);
   std::vector<std::thread> threads;
   for (int i = 0; i < 4; ++i)
      threads.emplace_back([&io] { io.run(); });
   auto stop = [&] {
      work.reset();
      io.stop();
      for (auto& t : threads)
         t.join();
      ::close(fd);
   };

   Kernix::Ref<TavStream> stream(new TavStream(io, TavStreamConfig{}, group));
   TavWireType::WireProtocolClientConfig cfg;
   Kernix::Ref<TavWireProtocolClient> client;
   std::vector<TavWireType::TavWireProtocolClientDisk> disks(1);
   disks[0].diskId = disk;
   disks[0].localSizeBytes = size;
   TavError err = TavWireProtocolClient::Create(stream.get(), cfg, {group, false}, client);
   if (!err) {
      Kernix::Ref<TavWireProtocolClient::ActivateGroupSpec> spec(new TavWireProtocolClient::ActivateGroupSpec());
      spec->serverAddress = "127.0.0.1";
      spec->serverPort = static_cast<uint32_t>(port);
      spec->disks = &disks;
      err = Wait([&](auto fn) { client->BeginActivateGroup(spec.get(), fn); });
      if (!err)
         err = Wait([&](auto fn) { client->CompleteActivateGroup(fn); });
   }
   if (err) {
      stop();
      return Fail("activating group " + group + ": " + err.Summarize());
   }
   std::printf("tavd-replicate: group %s active on port %d, copying %s (%llu MiB) into disk %s\n", group.c_str(), port,
               image.c_str(), static_cast<unsigned long long>(size / kMiB), disk.c_str());

   Kernix::Ref<Interop::FileFullSyncDelegate> delegate(new Interop::FileFullSyncDelegate(fd, size, kChunk));
   Kernix::Ref<TavWireProtocolClient::FullSyncSpec> spec(new TavWireProtocolClient::FullSyncSpec());
   spec->groupId = group;
   spec->disk = disks[0];
   spec->delegate = delegate;
   spec->regionSize = std::clamp<uint64_t>(size / 16 / (8 * kMiB) * (8 * kMiB), 8 * kMiB, 64 * kMiB);
   spec->checksumRegionSize = 8 * kMiB;
   spec->chunkSize = kChunk;
   spec->maxRegions = 8;
   const auto t0 = std::chrono::steady_clock::now();
   client->StartFullSync(spec.get());
   const uint64_t chunks = (size + kChunk - 1) / kChunk;
   uint64_t shown = UINT64_MAX;
   for (int ticks = 0;; ++ticks) {
      if (delegate->done.Wait(err, 0))
         break;
      const uint64_t seen = delegate->dataChunks + delegate->zeroChunks + delegate->matchedChunks;
      if (seen != shown) {
         shown = seen;
         std::printf("tavd-replicate: %3llu%%  %llu of %llu MiB (%llu sent, %llu zero, %llu already there)\n",
                     static_cast<unsigned long long>(chunks ? std::min<uint64_t>(100, seen * 100 / chunks) : 100),
                     static_cast<unsigned long long>(std::min(size, seen * kChunk) / kMiB),
                     static_cast<unsigned long long>(size / kMiB),
                     static_cast<unsigned long long>(delegate->dataChunks.load()),
                     static_cast<unsigned long long>(delegate->zeroChunks.load()),
                     static_cast<unsigned long long>(delegate->matchedChunks.load()));
         std::fflush(stdout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (ticks > 180000) {
         err = TavError::New().Comment("the full sync did not complete in an hour");
         break;
      }
   }
   const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   TavError deactivated = Wait([&](auto fn) { client->DeactivateGroup(fn); }, 60);
   stop();
   if (err)
      return Fail("the full sync failed: " + err.Summarize());
   if (deactivated)
      return Fail("deactivating group " + group + ": " + deactivated.Summarize());
   std::printf("tavd-replicate: 100%%  full sync of %llu MiB done in %.2f s (%llu chunks sent)\n",
               static_cast<unsigned long long>(size / kMiB), seconds,
               static_cast<unsigned long long>(delegate->dataChunks.load()));
   return 0;
}

int Verify(const std::string& datastore, const std::string& group, const std::string& disk, const std::string& image)
{
   int fd = ::open(image.c_str(), O_RDONLY);
   struct stat st {};
   if (fd < 0 || ::fstat(fd, &st) != 0)
      return Fail("cannot open the image " + image);
   const uint64_t size = static_cast<uint64_t>(st.st_size);
   try {
      TavTest::TempGroup replica(TavShared::HostLayout::Resolve("/kvol/volumes"), datastore, group,
                                 TavTest::TempGroup::Existing{group});
      if (replica.DiskSize(disk) != size) {
         ::close(fd);
         return Fail("the replica holds " + std::to_string(replica.DiskSize(disk)) + " bytes, the image " +
                     std::to_string(size));
      }
      std::vector<uint8_t> want(kMiB);
      for (uint64_t off = 0; off < size; off += kMiB) {
         const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kMiB, size - off));
         if (::pread(fd, want.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) {
            ::close(fd);
            return Fail("cannot read the image");
         }
         std::vector<uint8_t> got = replica.ReadDisk(disk, off, n);
         if (std::memcmp(got.data(), want.data(), n) != 0) {
            ::close(fd);
            return Fail("the replica differs from the image in the MiB at offset " + std::to_string(off));
         }
      }
   } catch (const std::exception& e) {
      ::close(fd);
      return Fail(std::string("reading the replica: ") + e.what());
   }
   ::close(fd);
   std::printf("tavd-replicate: the replica of %s/%s equals %s (%llu MiB)\n", group.c_str(), disk.c_str(),
               image.c_str(), static_cast<unsigned long long>(size / kMiB));
   return 0;
}

} // namespace

int main(int argc, char** argv)
{
   std::vector<std::string> a(argv + 1, argv + argc);
   if (a.size() == 5 && a[0] == "--port")
      return Replicate(std::stoi(a[1]), a[2], a[3], a[4]);
   if (a.size() == 5 && a[0] == "--verify")
      return Verify(a[1], a[2], a[3], a[4]);
   return Usage();
}
