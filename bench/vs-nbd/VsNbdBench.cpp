// The client library's full sync and delta into a started tavd-bin over
// loopback, against nbdcopy copying the same images into qemu-nbd serving a
// file on the same file system, in one run.
//
// Images (TAVD_BENCH_MIB MiB each, default 1024): "random" is random data
// throughout; "sparse" is mostly holes with scattered random extents; the
// delta is a set of random extents (4 KiB to 256 KiB, about a tenth of the
// disk) applied over "random".
//
// Reference side: qemu-nbd -f raw -e 8 --cache=none --aio=native (O_DIRECT
// with kernel AIO, as our datastore IO engine writes) on a unix socket over
// a fresh sparse target file, then `nbdcopy --flush image nbd+unix://...` for a full sync. The
// delta is written as the sparse overlay file that holds only the delta's
// extents, copied with `nbdcopy --flush --destination-is-zero`, which writes
// the overlay's data and skips its holes, so exactly the delta's extents
// travel over NBD into the target that holds "random".
//
// Durability is matched: our server completes a full sync only once its data
// is flushed, and a delta ends with the snapshot's flush, so every nbdcopy
// runs with --flush too (qemu-nbd then flushes its file). Between phases the
// file system is synced outside the timing, so no phase pays for the dirty
// pages of the one before.
//
// Our side: one group per image with one disk in tavd-bin; the client
// activates, runs the full sync (128 KiB chunks, 8 MiB checksum windows,
// regions of a sixteenth of the disk between 8 and 64 MiB, up to 32 regions
// at once as the source side runs them by default, no compression), and for
// "random" a delta that sends the same extents as REPLICA_UPDATEs. The
// timing rule is the same for both sides: from nothing connected to the data
// flushed. nbdcopy is timed as its whole run (process start, NBD handshake,
// copy, flush); each of our phases from a new connection through its
// activation to the completion of its full sync or delta.
// Both replicas (read through the disk layer) and both NBD targets are
// compared with the expected bytes.
//
// The two sides take turns for TAVD_BENCH_ROUNDS rounds (default 3), each
// round into fresh targets (new files, new groups in the one server), and
// each phase keeps its best round: one round's figures swing widely on a
// shared machine, the sparse full sync's most (it takes a tenth of a second).
//
// Prints each round's MiB/s (of image bytes for a full sync, of extent bytes
// for the delta), then the best of each side; the last line is the ratios of
// the bests, ours/theirs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "shared/TavStream.h"
#include "tests/support/BenchRounds.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileSource.h"
#include "tests/support/SyncFileSystem.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"

extern char** environ;

using Interop::Region;
using Kernix::Ref;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kChunk = 128 * 1024;

// Also on standard output, as its last line, where the result line would
// have been: a run kept without its standard error still says why it ended.
[[noreturn]] void Die(const std::string& what)
{
   std::fprintf(stderr, "vs-nbd: %s\n", what.c_str());
   std::printf("vs-nbd: stopped: %s\n", what.c_str());
   std::fflush(stdout);
   std::exit(1);
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void FillRandom(std::mt19937_64& rng, uint8_t* p, size_t len)
{
   for (size_t i = 0; i < len; i += 8) {
      uint64_t v = rng();
      std::memcpy(p + i, &v, std::min<size_t>(8, len - i));
   }
}

int OpenNew(const std::string& path, uint64_t size)
{
   int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
   if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      Die("cannot create " + path + ": " + std::strerror(errno));
   }
   return fd;
}

void WriteAll(int fd, const uint8_t* p, size_t len, uint64_t off)
{
   size_t done = 0;
   while (done < len) {
      ssize_t n = ::pwrite(fd, p + done, len - done, static_cast<off_t>(off + done));
      if (n <= 0) {
         Die(std::string("write failed: ") + std::strerror(errno));
      }
      done += static_cast<size_t>(n);
   }
}

void ReadAll(int fd, uint8_t* p, size_t len, uint64_t off)
{
   size_t done = 0;
   while (done < len) {
      ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(off + done));
      if (n < 0) {
         Die(std::string("read failed: ") + std::strerror(errno));
      }
      if (n == 0) {
         std::memset(p + done, 0, len - done); // past the end reads as zeroes
         return;
      }
      done += static_cast<size_t>(n);
   }
}

struct Images {
   uint64_t size = 0;
   std::string random, sparse, delta;
   std::vector<Region> deltaExtents;
   uint64_t deltaBytes = 0;
};

Images MakeImages(const std::string& dir, uint64_t size)
{
   Images im;
   im.size = size;
   im.random = dir + "/random.img";
   im.sparse = dir + "/sparse.img";
   im.delta = dir + "/delta-overlay.img";
   std::mt19937_64 rng(20261221);
   std::vector<uint8_t> buf(8 * kMiB);

   int fd = OpenNew(im.random, size);
   for (uint64_t off = 0; off < size; off += buf.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
      FillRandom(rng, buf.data(), n);
      WriteAll(fd, buf.data(), n, off);
   }
   ::close(fd);

   // One extent of 256 KiB to 1 MiB somewhere in every 16 MiB: about 4% data.
   fd = OpenNew(im.sparse, size);
   for (uint64_t base = 0; base < size; base += 16 * kMiB) {
      const uint64_t span = std::min<uint64_t>(16 * kMiB, size - base);
      const uint64_t len = std::min<uint64_t>(span, (64 + rng() % 193) * 4096);
      const uint64_t off = base + (rng() % ((span - len) / 4096 + 1)) * 4096;
      FillRandom(rng, buf.data(), len);
      WriteAll(fd, buf.data(), len, off);
   }
   ::close(fd);

   // Extents of 4 KiB to 256 KiB with gaps averaging nine times their size.
   fd = OpenNew(im.delta, size);
   for (uint64_t off = (rng() % 64) * 4096; off < size;) {
      uint64_t len = (1 + rng() % 64) * 4096;
      len = std::min(len, size - off);
      FillRandom(rng, buf.data(), len);
      WriteAll(fd, buf.data(), len, off);
      im.deltaExtents.push_back({off, len});
      im.deltaBytes += len;
      off += len + (1 + rng() % (18 * 64)) * 4096;
   }
   ::close(fd);
   return im;
}

// Fills p with len bytes at off of base overlaid by the delta's extents
// (none: base alone).
void ReadExpected(int b, int d, const Images* withDelta, uint8_t* p, size_t len, uint64_t off, size_t& ext)
{
   ReadAll(b, p, len, off);
   if (!withDelta) {
      return;
   }
   const auto& ex = withDelta->deltaExtents;
   while (ext < ex.size() && ex[ext].offset + ex[ext].length <= off) {
      ++ext;
   }
   for (size_t k = ext; k < ex.size() && ex[k].offset < off + len; ++k) {
      const uint64_t s = std::max(ex[k].offset, off);
      const uint64_t e = std::min(ex[k].offset + ex[k].length, off + len);
      ReadAll(d, p + (s - off), e - s, s);
   }
}

// Compares what readTarget(offset, length, out) gives with base overlaid by
// the delta's extents, 8 MiB at a time.
template <class ReadTarget>
bool SameBytes(ReadTarget readTarget, const std::string& base, const Images* withDelta, uint64_t size)
{
   int b = ::open(base.c_str(), O_RDONLY);
   int d = withDelta ? ::open(withDelta->delta.c_str(), O_RDONLY) : -1;
   if (b < 0 || (withDelta && d < 0)) {
      Die("cannot open images to compare");
   }
   std::vector<uint8_t> tb(8 * kMiB), bb(8 * kMiB);
   size_t ext = 0;
   bool same = true;
   for (uint64_t off = 0; off < size && same; off += tb.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(tb.size(), size - off));
      readTarget(off, n, tb.data());
      ReadExpected(b, d, withDelta, bb.data(), n, off, ext);
      same = std::memcmp(tb.data(), bb.data(), n) == 0;
   }
   ::close(b);
   if (d >= 0) {
      ::close(d);
   }
   return same;
}

// An NBD target: the plain file qemu-nbd serves.
bool SameFileBytes(const std::string& target, const std::string& base, const Images* withDelta, uint64_t size)
{
   int t = ::open(target.c_str(), O_RDONLY);
   if (t < 0) {
      Die("cannot open " + target);
   }
   const bool same =
      SameBytes([t](uint64_t off, size_t n, uint8_t* out) { ReadAll(t, out, n, off); }, base, withDelta, size);
   ::close(t);
   return same;
}

// Our replica, read through the disk layer as the group's disk stands.
bool SameReplicaBytes(const TavTest::TempGroup& group, const std::string& base, const Images* withDelta, uint64_t size)
{
   return SameBytes(
      [&group](uint64_t off, size_t n, uint8_t* out) {
         std::vector<uint8_t> bytes = group.ReadDisk("disk-a", off, static_cast<uint32_t>(n));
         if (bytes.size() != n) {
            Die("short read of the replica");
         }
         std::memcpy(out, bytes.data(), n);
      },
      base, withDelta, size);
}

pid_t Spawn(const std::vector<std::string>& args, bool quiet)
{
   int rc = 0;
   pid_t pid = TavTest::SpawnChild(args, quiet, rc);
   if (pid < 0) {
      Die("cannot start " + args[0] + ": " + std::strerror(rc));
   }
   return pid;
}

int WaitExit(pid_t pid) { return TavTest::WaitChild(pid); }

// qemu-nbd serving one raw file on a unix socket while it lives.
class QemuNbd {
public:
   QemuNbd(const std::string& file, const std::string& socket)
      : _socket(socket)
   {
      ::unlink(socket.c_str());
      _pid =
         Spawn({"qemu-nbd", "-f", "raw", "-e", "8", "--cache=none", "--aio=native", "-t", "-k", socket, file}, true);
      for (int i = 0; i < 1000; ++i) {
         struct stat st;
         if (::stat(socket.c_str(), &st) == 0) {
            return;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Die("qemu-nbd did not create its socket");
   }
   ~QemuNbd()
   {
      ::kill(_pid, SIGTERM);
      WaitExit(_pid);
      ::unlink(_socket.c_str());
   }
   std::string Uri() const { return "nbd+unix:///?socket=" + _socket; }

private:
   std::string _socket;
   pid_t _pid = -1;
};

double TimedNbdcopy(std::vector<std::string> args)
{
   args.insert(args.begin(), "nbdcopy");
   auto t0 = Clock::now();
   int rc = WaitExit(Spawn(args, false));
   auto t1 = Clock::now();
   if (rc != 0) {
      Die("nbdcopy failed with status " + std::to_string(rc));
   }
   return Seconds(t0, t1);
}

// Writes back every dirty page of the file system that holds path.
void SyncFs(const std::string& path)
{
   if (!TavTest::SyncFileSystemOf(path)) {
      Die("cannot sync the file system of " + path);
   }
}

struct Figures {
   std::optional<double> random, sparse, delta; // MiB/s
   std::string failure;
};

Figures RunReference(const Images& im, const std::string& dir)
{
   Figures f;
   const double mib = static_cast<double>(im.size) / kMiB;
   {
      const std::string target = dir + "/nbd-random.img";
      ::close(OpenNew(target, im.size));
      QemuNbd nbd(target, dir + "/nbd-random.sock");
      f.random = mib / TimedNbdcopy({"--flush", im.random, nbd.Uri()});
      SyncFs(target);
      f.delta = (static_cast<double>(im.deltaBytes) / kMiB) /
                TimedNbdcopy({"--flush", "--destination-is-zero", im.delta, nbd.Uri()});
      if (!SameFileBytes(target, im.random, &im, im.size)) {
         Die("the NBD target does not hold random + delta");
      }
      ::unlink(target.c_str());
   }
   {
      const std::string target = dir + "/nbd-sparse.img";
      ::close(OpenNew(target, im.size));
      QemuNbd nbd(target, dir + "/nbd-sparse.sock");
      f.sparse = mib / TimedNbdcopy({"--flush", im.sparse, nbd.Uri()});
      if (!SameFileBytes(target, im.sparse, nullptr, im.size)) {
         Die("the NBD target does not hold the sparse image");
      }
      ::unlink(target.c_str());
   }
   return f;
}

int FreePort()
{
   int fd = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
   socklen_t len = sizeof(a);
   ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
   ::close(fd);
   return ntohs(a.sin_port);
}

// One group's client over its own stream.
class Source {
public:
   Source(boost::asio::io_context& io, const std::string& group, uint64_t size)
      : _group(group),
        _size(size)
   {
      _stream = new TavStream(io, TavStreamConfig{}, group);
      TavWireType::WireProtocolClientConfig cfg;
      TavError err = TavWireProtocolClient::Create(_stream.get(), cfg, {group, false}, _client);
      if (err) {
         Die("cannot create the client: " + err.Summarize());
      }
      _disks.resize(1);
      _disks[0].diskId = "disk-a";
      _disks[0].localSizeBytes = size;
   }
   ~Source()
   {
      if (_activated) {
         Interop::Waiter w;
         _client->DeactivateGroup(w.Fn());
         TavError ignored;
         w.Wait(ignored, 30);
      }
   }

   TavError Activate(int port)
   {
      Ref<TavWireProtocolClient::ActivateGroupSpec> spec(new TavWireProtocolClient::ActivateGroupSpec());
      spec->serverAddress = "127.0.0.1";
      spec->serverPort = static_cast<uint32_t>(port);
      spec->disks = &_disks;
      TavError err = Wait([&](auto fn) { _client->BeginActivateGroup(spec.get(), fn); });
      _activated = true;
      if (err) {
         return err.Comment("While beginning the activation");
      }
      return Wait([&](auto fn) { _client->CompleteActivateGroup(fn); });
   }

   // Seconds of a full sync of the file.
   TavError FullSync(int fd, double& seconds)
   {
      Ref<Interop::FileFullSyncDelegate> delegate(new Interop::FileFullSyncDelegate(fd, _size, kChunk));
      Ref<TavWireProtocolClient::FullSyncSpec> spec(new TavWireProtocolClient::FullSyncSpec());
      spec->groupId = _group;
      spec->disk = _disks[0];
      spec->delegate = delegate;
      // Sixteen regions or more where the disk allows, so a quick run keeps
      // as many regions going as a full one.
      spec->regionSize = std::clamp<uint64_t>(_size / 16 / (8 * kMiB) * (8 * kMiB), 8 * kMiB, 64 * kMiB);
      spec->checksumRegionSize = 8 * kMiB;
      spec->chunkSize = kChunk;
      // The source side's default ("tav.fullsync.maxRegions"): every region
      // of the disk at once. A region walks its checksum windows one after
      // another, each ending when its updates are answered.
      spec->maxRegions = 32;
      auto t0 = Clock::now();
      _client->StartFullSync(spec.get());
      TavError err;
      if (!delegate->done.Wait(err, 3600)) {
         Die("the full sync did not complete");
      }
      seconds = Seconds(t0, Clock::now());
      return err;
   }

   TavError Delta(int fd, const std::vector<Region>& extents, double& seconds)
   {
      std::vector<TavWireType::Disk> instanceDisks(1);
      instanceDisks[0].diskId = "disk-a";
      instanceDisks[0].sizeBytes = _size;
      Ref<TavWireProtocolClient::DeltaSyncSpec> spec(new TavWireProtocolClient::DeltaSyncSpec());
      spec->instanceLabel = "bench-1";
      spec->instanceSequence = 1;
      spec->disks = &instanceDisks;
      spec->delegate = new Interop::FileDeltaDelegate(fd, extents, 256);
      auto t0 = Clock::now();
      TavError err = Wait([&](auto fn) { _client->StartDelta(spec.get(), fn); });
      seconds = Seconds(t0, Clock::now());
      return err;
   }

private:
   template <class F>
   TavError Wait(F start)
   {
      Interop::Waiter w;
      start(w.Fn());
      TavError err;
      if (!w.Wait(err, 3600)) {
         Die("a client operation did not complete");
      }
      return err;
   }

   std::string _group;
   uint64_t _size;
   Ref<TavStream> _stream;
   Ref<TavWireProtocolClient> _client;
   std::vector<TavWireType::TavWireProtocolClientDisk> _disks;
   bool _activated = false;
};

// One started tavd-bin with two fresh groups for every round, so each
// round's full syncs go into empty replicas as nbdcopy's go into new files.
class OurSide {
public:
   OurSide(const Images& im, TavTest::TempHostLayout& host, unsigned rounds)
      : _im(im),
        _ds(host.Path("/kvol/volumes/ds1")),
        _port(FreePort())
   {
      // Made before the server starts; the management service loads them.
      try {
         for (unsigned r = 0; r < rounds; ++r) {
            for (const char* kind : {"random", "sparse"}) {
               _groups.push_back(std::make_unique<TavTest::TempGroup>(
                  host, "ds1", "bench-" + std::string(kind) + "-" + std::to_string(r + 1),
                  std::vector<TavTest::TempGroup::Disk>{{"disk-a", im.size}}));
            }
         }
      } catch (const std::exception& e) {
         Die(std::string("making the groups: ") + e.what());
      }
      host.SetConfig("tavd/datapathTunnelEnabled", "false"); // direct TCP, as the reference
      _mgmt = std::make_unique<TavTest::TestManagementService>(host);
      _tavd =
         std::make_unique<TavTest::TavdProcess>(host, std::vector<std::string>{"--mdvport", std::to_string(_port)});
      if (!_tavd->WaitForLog("Start-up complete.")) {
         Die("tavd-bin did not start: " + _tavd->Stderr());
      }
      for (const auto& group : _groups) {
         if (std::string err = _mgmt->Serve(*_tavd, *group); !err.empty()) {
            Die(err + ": " + _tavd->Stderr());
         }
      }
      TavWireProtocolClient_Initialize();
      for (int i = 0; i < 4; ++i) {
         _threads.emplace_back([this] { _io.run(); });
      }
   }
   ~OurSide()
   {
      _work.reset();
      _io.stop();
      for (auto& t : _threads) {
         t.join();
      }
      _tavd->Signal(SIGTERM);
      _tavd->Wait();
   }

   // Round r (from 0): the random image's full sync and delta, then the
   // sparse image's full sync. A failure ends the round where it happened.
   Figures Round(unsigned r)
   {
      Figures f;
      TavTest::TempGroup& randomGroup = *_groups[2 * r];
      TavTest::TempGroup& sparseGroup = *_groups[2 * r + 1];
      const double mib = static_cast<double>(_im.size) / kMiB;
      int rnd = ::open(_im.random.c_str(), O_RDONLY);
      int sp = ::open(_im.sparse.c_str(), O_RDONLY);
      int dl = ::open(_im.delta.c_str(), O_RDONLY);
      struct Close {
         int fds[3];
         ~Close()
         {
            for (int fd : fds) {
               ::close(fd);
            }
         }
      } closer{{rnd, sp, dl}};
      double s = 0;
      {
         const auto t0 = Clock::now();
         Source src(_io, randomGroup.GroupId(), _im.size);
         TavError err = src.Activate(_port);
         if (err) {
            f.failure = "activation: " + err.Summarize();
            return f;
         }
         err = src.FullSync(rnd, s);
         if (err) {
            f.failure = "full sync of random: " + err.Summarize();
            return f;
         }
         f.random = mib / Seconds(t0, Clock::now());
      }
      SyncFs(_ds);
      {
         // A connection of its own, as nbdcopy's delta run has.
         const auto t0 = Clock::now();
         Source src(_io, randomGroup.GroupId(), _im.size);
         TavError err = src.Activate(_port);
         if (err) {
            f.failure = "activation for the delta: " + err.Summarize();
            return f;
         }
         err = src.Delta(dl, _im.deltaExtents, s);
         if (err) {
            f.failure = "delta: " + err.Summarize();
            return f;
         }
         f.delta = (static_cast<double>(_im.deltaBytes) / kMiB) / Seconds(t0, Clock::now());
      }
      if (!SameReplicaBytes(randomGroup, _im.random, &_im, _im.size)) {
         Die("our replica does not hold random + delta");
      }
      SyncFs(_ds);
      {
         const auto t0 = Clock::now();
         Source src(_io, sparseGroup.GroupId(), _im.size);
         TavError err = src.Activate(_port);
         if (err) {
            f.failure = "activation: " + err.Summarize();
            return f;
         }
         err = src.FullSync(sp, s);
         if (err) {
            f.failure = "full sync of sparse: " + err.Summarize();
            return f;
         }
         f.sparse = mib / Seconds(t0, Clock::now());
      }
      if (!SameReplicaBytes(sparseGroup, _im.sparse, nullptr, _im.size)) {
         Die("our replica does not hold the sparse image");
      }
      return f;
   }

private:
   const Images& _im;
   std::string _ds;
   int _port;
   std::vector<std::unique_ptr<TavTest::TempGroup>> _groups;
   std::unique_ptr<TavTest::TestManagementService> _mgmt;
   std::unique_ptr<TavTest::TavdProcess> _tavd;
   boost::asio::io_context _io;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work = boost::asio::make_work_guard(_io);
   std::vector<std::thread> _threads;
};

// Keeps the faster of each phase.
void KeepBest(Figures& best, const Figures& f)
{
   for (auto m : {&Figures::random, &Figures::sparse, &Figures::delta}) {
      if ((f.*m) && (!(best.*m) || *(f.*m) > *(best.*m))) {
         best.*m = f.*m;
      }
   }
}

std::string Rate(const std::optional<double>& v)
{
   char b[32];
   if (!v) {
      return "n/a";
   }
   std::snprintf(b, sizeof b, "%.1f MiB/s", *v);
   return b;
}

std::string Ratio(const std::optional<double>& ours, const std::optional<double>& theirs)
{
   char b[32];
   if (!ours || !theirs || *theirs <= 0) {
      return "n/a";
   }
   std::snprintf(b, sizeof b, "%.2f", *ours / *theirs);
   return b;
}

} // namespace

int main()
{
   uint64_t mib = 1024;
   if (const char* e = std::getenv("TAVD_BENCH_MIB")) {
      mib = std::strtoull(e, nullptr, 10);
      if (mib < 16) {
         Die("TAVD_BENCH_MIB must be at least 16");
      }
   }
   const std::optional<unsigned> roundsSet = TavTest::BenchRounds();
   if (!roundsSet) {
      Die("TAVD_BENCH_ROUNDS must be 1 to 10");
   }
   const unsigned rounds = *roundsSet;
   ::signal(SIGPIPE, SIG_IGN);
   TavTest::TempHostLayout host;
   const std::string dir = host.Path("/bench");
   std::filesystem::create_directories(dir);

   std::printf("vs-nbd: %llu MiB images in %s\n", static_cast<unsigned long long>(mib), dir.c_str());
   Images im = MakeImages(dir, mib * kMiB);
   SyncFs(im.random);
   std::printf("delta: %zu extents, %.1f MiB\n", im.deltaExtents.size(), static_cast<double>(im.deltaBytes) / kMiB);
   std::fflush(stdout);

   // The machine is shared: the two sides take turns, a fresh target each
   // round, and each phase keeps its best round.
   OurSide ourSide(im, host, rounds);
   Figures theirs, ours;
   for (unsigned r = 0; r < rounds; ++r) {
      SyncFs(im.random);
      const Figures t = RunReference(im, dir);
      SyncFs(im.random);
      const Figures o = ourSide.Round(r);
      std::printf("round %u: nbdcopy->qemu-nbd  fullsync-random: %s  fullsync-sparse: %s  delta: %s\n", r + 1,
                  Rate(t.random).c_str(), Rate(t.sparse).c_str(), Rate(t.delta).c_str());
      std::printf("round %u: client->tavd-bin   fullsync-random: %s  fullsync-sparse: %s  delta: %s\n", r + 1,
                  Rate(o.random).c_str(), Rate(o.sparse).c_str(), Rate(o.delta).c_str());
      std::fflush(stdout);
      KeepBest(theirs, t);
      KeepBest(ours, o);
      if (!o.failure.empty()) {
         ours.failure = o.failure;
         break;
      }
   }
   std::printf("best of %u rounds:\n", rounds);
   std::printf("nbdcopy->qemu-nbd  fullsync-random: %s  fullsync-sparse: %s  delta: %s\n", Rate(theirs.random).c_str(),
               Rate(theirs.sparse).c_str(), Rate(theirs.delta).c_str());
   std::printf("client->tavd-bin   fullsync-random: %s  fullsync-sparse: %s  delta: %s\n", Rate(ours.random).c_str(),
               Rate(ours.sparse).c_str(), Rate(ours.delta).c_str());
   if (!ours.failure.empty()) {
      std::printf("our side stopped at %s\n", ours.failure.c_str());
   }
   std::printf("ratio fullsync-random: %s fullsync-sparse: %s delta: %s\n", Ratio(ours.random, theirs.random).c_str(),
               Ratio(ours.sparse, theirs.sparse).c_str(), Ratio(ours.delta, theirs.delta).c_str());
   return 0;
}
