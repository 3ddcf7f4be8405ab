// Sequential 1 MiB and random 4 KiB writes into a replica disk through the
// disk layer (FileSystemDisk -> virtual-disk library -> the datastore's IO
// engine -> kernel AIO), each timed against a plain O_DIRECT kernel-AIO
// writer doing the same writes, at the same queue depth, to a file in the
// same folder. The engine's depth in the kernel (datastoreMaxIo) is set to
// that queue depth. Both sides write their target once (so that the file
// system and the disk's grain map have allocated it; that pass's ratio is
// printed as the first pass) and then time a few more passes of the same
// writes, alternating, keeping each side's best.
//
// The disk layer is timed three ways:
//  - the headline: a caller thread with twice the queue depth of buffers,
//    which sleeps while all of them are taken, as a connection's thread keeps
//    the engine's queue fed from the socket while the engine keeps its depth
//    in the kernel;
//  - "caller-bound": the same caller with only as many buffers as the queue
//    depth, so that every round the engine waits for the caller to wake and
//    the caller for the engine;
//  - "chained": each write issued from the completion of the one before (no
//    caller thread, like the raw writer's one thread), the layer's own cost.
//
// Usage: bench_disk_layer [--dir D] [--seq-mib N] [--rand-count N] [--qd N] [--rounds N]
// TAVD_BENCH_MIB and TAVD_BENCH_ROUNDS give the sequential size and the
// rounds as for the other benchmarks (the options win). The random pass
// has at least --rand-count writes and as many more as make the raw
// writer's pass last a second: a shorter pass measures the clock, not
// the disk.
// Before the last come "caller-bound ratio sequential: X random: Y" and
// "chained ratio sequential: X random: Y"; the last line is "ratio
// sequential: X random: Y" (disk layer / raw, as throughput; 1.0 means as
// fast as the raw writer).
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/parvlib/ParvLib.h"
#include "server/core/TavWorkQueue.h"
#include "server/storage/DatastoreIoControlOptions.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/UpdateBuffer.h"
#include "shared/Path.h"

namespace {

using Clock = std::chrono::steady_clock;
using TavServer::FileSystemDisk;
using TavServer::UpdateBuffer;

struct Write {
   uint64_t offset;
   uint32_t length;
};

uint8_t* AlignedAlloc(size_t n)
{
   void* p = nullptr;
   if (posix_memalign(&p, 4096, n) != 0)
      std::abort();
   for (size_t i = 0; i < n; ++i)
      static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(i * 7 + 3);
   return static_cast<uint8_t*>(p);
}

// The reference: kernel AIO on an O_DIRECT file, qd requests in flight.
double RawPass(const std::string& path, uint64_t area, const std::vector<Write>& writes, const uint8_t* data,
               unsigned qd)
{
   int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
   if (fd < 0) {
      std::perror("open");
      std::exit(1);
   }
   // The disk's data file spans its capacity from creation (a size, no
   // blocks); the raw file is given the same size, or its writes past the
   // end would each wait for the others to move the size.
   struct stat st;
   if (::fstat(fd, &st) != 0 ||
       (static_cast<uint64_t>(st.st_size) < area && ::ftruncate(fd, static_cast<off_t>(area)) != 0)) {
      std::perror("ftruncate");
      std::exit(1);
   }
   aio_context_t ctx = 0;
   if (syscall(__NR_io_setup, qd, &ctx) != 0) {
      std::perror("io_setup");
      std::exit(1);
   }
   std::vector<struct iocb> cbs(qd);
   std::vector<struct io_event> ev(qd);
   std::vector<unsigned> freeSlots;
   for (unsigned i = 0; i < qd; ++i)
      freeSlots.push_back(i);
   size_t next = 0, done = 0;
   auto t0 = Clock::now();
   while (done < writes.size()) {
      while (!freeSlots.empty() && next < writes.size()) {
         unsigned s = freeSlots.back();
         freeSlots.pop_back();
         struct iocb& cb = cbs[s];
         std::memset(&cb, 0, sizeof cb);
         cb.aio_lio_opcode = IOCB_CMD_PWRITE;
         cb.aio_fildes = static_cast<uint32_t>(fd);
         cb.aio_buf = reinterpret_cast<uint64_t>(data);
         cb.aio_nbytes = writes[next].length;
         cb.aio_offset = static_cast<int64_t>(writes[next].offset);
         cb.aio_data = s;
         struct iocb* p = &cb;
         if (syscall(__NR_io_submit, ctx, 1, &p) != 1) {
            std::perror("io_submit");
            std::exit(1);
         }
         ++next;
      }
      long n = syscall(__NR_io_getevents, ctx, 1, qd, ev.data(), nullptr);
      for (long i = 0; i < n; ++i) {
         if (ev[i].res < 0) {
            std::fprintf(stderr, "raw write failed: %s\n", strerror(static_cast<int>(-ev[i].res)));
            std::exit(1);
         }
         freeSlots.push_back(static_cast<unsigned>(ev[i].data));
         ++done;
      }
   }
   double secs = std::chrono::duration<double>(Clock::now() - t0).count();
   syscall(__NR_io_destroy, ctx);
   ::close(fd);
   return secs;
}

// The same writes through the disk layer from a caller thread with the
// given number of update buffers.
double DiskPass(FileSystemDisk& disk, const std::vector<Write>& writes, const uint8_t* data, unsigned buffers)
{
   std::mutex m;
   std::condition_variable cv;
   std::vector<UpdateBuffer*> freeBufs;
   std::vector<std::unique_ptr<UpdateBuffer>> bufs;
   for (unsigned i = 0; i < buffers; ++i) {
      bufs.emplace_back(new UpdateBuffer());
      freeBufs.push_back(bufs.back().get());
   }
   size_t done = 0;
   bool failed = false;
   auto t0 = Clock::now();
   for (const Write& w : writes) {
      UpdateBuffer* b;
      {
         std::unique_lock<std::mutex> g(m);
         cv.wait(g, [&] { return !freeBufs.empty(); });
         b = freeBufs.back();
         freeBufs.pop_back();
      }
      b->ResetArea();
      b->Set(w.offset, w.length, data);
      disk.AsyncWrite(*b, [&, b](const TavError& e) {
         std::lock_guard<std::mutex> g(m);
         if (e)
            failed = true;
         freeBufs.push_back(b);
         ++done;
         cv.notify_all();
      });
   }
   {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return done == writes.size(); });
   }
   double secs = std::chrono::duration<double>(Clock::now() - t0).count();
   if (failed) {
      std::fprintf(stderr, "a write through the disk layer failed\n");
      std::exit(1);
   }
   for (auto& b : bufs)
      b->ResetArea();
   return secs;
}

// The same writes with no caller thread: each completion, on the IO
// thread, issues the next write, as the raw writer's one thread does. Set
// beside DiskPass it shows what the disk layer's own path costs apart from
// waking a caller and the IO thread once a round.
double ChainedPass(FileSystemDisk& disk, const std::vector<Write>& writes, const uint8_t* data, unsigned qd)
{
   if (writes.empty())
      return 0; // no completion would end the pass

   struct Shared {
      std::mutex m;
      std::condition_variable cv;
      size_t next = 0;
      size_t done = 0;
      bool finished = false;
      bool failed = false;
      FileSystemDisk* disk;
      const std::vector<Write>* writes;
      const uint8_t* data;
      std::function<void(UpdateBuffer*)> issue;
   };
   auto s = std::make_shared<Shared>();
   s->disk = &disk;
   s->writes = &writes;
   s->data = data;
   Shared* self = s.get(); // the function lives in s: no reference cycle
   s->issue = [self, s = std::weak_ptr<Shared>(s)](UpdateBuffer* b) {
      size_t k;
      {
         std::lock_guard<std::mutex> g(self->m);
         k = self->next++;
      }
      if (k >= self->writes->size())
         return;
      const Write& w = (*self->writes)[k];
      b->ResetArea();
      b->Set(w.offset, w.length, self->data);
      self->disk->AsyncWrite(*b, [keep = s.lock(), b](const TavError& e) {
         bool last;
         {
            std::lock_guard<std::mutex> g(keep->m);
            if (e)
               keep->failed = true;
            last = ++keep->done == keep->writes->size();
            if (last) {
               keep->finished = true;
               keep->cv.notify_one();
            }
         }
         if (!last)
            keep->issue(b);
      });
   };
   std::vector<std::unique_ptr<UpdateBuffer>> bufs;
   for (unsigned i = 0; i < qd; ++i)
      bufs.emplace_back(new UpdateBuffer());
   auto t0 = Clock::now();
   for (auto& b : bufs)
      s->issue(b.get());
   {
      std::unique_lock<std::mutex> g(s->m);
      s->cv.wait(g, [&] { return s->finished; });
   }
   double secs = std::chrono::duration<double>(Clock::now() - t0).count();
   if (s->failed) {
      std::fprintf(stderr, "a write through the disk layer failed\n");
      std::exit(1);
   }
   for (auto& b : bufs)
      b->ResetArea();
   return secs;
}

} // namespace

int main(int argc, char** argv)
{
   std::string dir;
   uint64_t seqMiB = 256, randCount = 8192;
   unsigned qd = 32;
   unsigned rounds = 5;
   if (const char* e = std::getenv("TAVD_BENCH_MIB"))
      seqMiB = std::strtoull(e, nullptr, 10);
   if (const char* e = std::getenv("TAVD_BENCH_ROUNDS"))
      rounds = static_cast<unsigned>(std::strtoul(e, nullptr, 10));
   for (int i = 1; i + 1 < argc; i += 2) {
      std::string a = argv[i];
      if (a == "--dir")
         dir = argv[i + 1];
      else if (a == "--seq-mib")
         seqMiB = std::strtoull(argv[i + 1], nullptr, 10);
      else if (a == "--rand-count")
         randCount = std::strtoull(argv[i + 1], nullptr, 10);
      else if (a == "--rounds")
         rounds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
      else if (a == "--qd")
         qd = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
   }
   if (seqMiB < 1 || rounds < 1 || rounds > 10 || qd < 1 || randCount < 1) {
      std::fprintf(stderr, "TAVD_BENCH_MIB (--seq-mib), --rand-count and --qd must be at least 1, "
                           "TAVD_BENCH_ROUNDS (--rounds) 1 to 10\n");
      return 2;
   }
   if (dir.empty()) {
      char tmpl[] = "/var/tmp/tav-bench-XXXXXX";
      if (mkdtemp(tmpl) == nullptr)
         return 1;
      dir = tmpl;
   }
   TavServer::DatastoreIoControlOptions::datastoreMaxIo = qd;
   TavWorkQueue::CreateAll();
   ParvLib_Init();
   std::filesystem::create_directories(dir + "/benchds");
   Path::SetVolumesRoot(dir + "/");
   const uint64_t area = std::max<uint64_t>(seqMiB, 256) << 20;

   std::vector<Write> seq, rnd;
   for (uint64_t off = 0; off < (seqMiB << 20); off += 1 << 20)
      seq.push_back({off, 1 << 20});
   std::mt19937_64 gen(42);
   auto addRandom = [&](uint64_t n) {
      for (uint64_t i = 0; i < n; ++i)
         rnd.push_back({(gen() % (area / 4096)) * 4096, 4096});
   };
   addRandom(randCount);
   uint8_t* data = AlignedAlloc(1 << 20);
   {
      // Lengthen the random pass until the raw writer takes a second over
      // it (its first pass allocates: time a second one).
      const std::string probe = dir + "/benchds/raw-probe";
      for (int tries = 0; tries < 6; ++tries) {
         RawPass(probe, area, rnd, data, qd);
         const double secs = RawPass(probe, area, rnd, data, qd);
         if (secs >= 1.0)
            break;
         const double grow = std::min(8.0, 1.2 / std::max(secs, 1e-3));
         addRandom(static_cast<uint64_t>(static_cast<double>(rnd.size()) * (grow - 1.0)) + 1);
      }
      std::filesystem::remove(probe);
   }

   struct Result {
      double rawCold, rawWarm, diskCold, diskWarm, boundWarm, chainedWarm;
   };
   auto run = [&](const char* name, const std::vector<Write>& writes) {
      const std::string raw = dir + "/benchds/raw-" + name;
      const Path diskPath("benchds", std::string("disk-") + name + ".zimg");
      if (ParvLib_CreateDisk(diskPath.FullPath().c_str(), area / 512, PARVLIB_DISKTYPE_SPARSE, 0, 0) != 0) {
         std::fprintf(stderr, "cannot create the disk\n");
         std::exit(1);
      }
      Kernix::Ref<FileSystemDisk> disk;
      TavError err = FileSystemDisk::Open(diskPath, 0x8008, disk);
      if (err) {
         std::fprintf(stderr, "%s\n", err.Summarize().c_str());
         std::exit(1);
      }
      Result r;
      r.rawCold = RawPass(raw, area, writes, data, qd);
      r.diskCold = DiskPass(*disk, writes, data, 2 * qd);
      // The machine is shared: alternate the two sides and keep each one's
      // best pass.
      r.rawWarm = r.diskWarm = r.boundWarm = r.chainedWarm = 1e30;
      for (unsigned i = 0; i < rounds; ++i) {
         r.rawWarm = std::min(r.rawWarm, RawPass(raw, area, writes, data, qd));
         r.diskWarm = std::min(r.diskWarm, DiskPass(*disk, writes, data, 2 * qd));
         r.boundWarm = std::min(r.boundWarm, DiskPass(*disk, writes, data, qd));
         r.chainedWarm = std::min(r.chainedWarm, ChainedPass(*disk, writes, data, qd));
      }
      disk->Close();
      uint64_t bytes = 0;
      for (const Write& w : writes)
         bytes += w.length;
      const double mib = static_cast<double>(bytes) / (1 << 20);
      std::printf(
         "%s (%zu writes): raw %.1f MiB/s, disk layer %.1f MiB/s, caller-bound %.1f MiB/s, chained %.1f MiB/s (first "
         "pass: raw %.1f, disk layer %.1f)\n",
         name, writes.size(), mib / r.rawWarm, mib / r.diskWarm, mib / r.boundWarm, mib / r.chainedWarm,
         mib / r.rawCold, mib / r.diskCold);
      return r;
   };
   Result s = run("sequential", seq);
   Result q = run("random", rnd);
   std::filesystem::remove_all(dir + "/benchds");
   std::printf("first-pass ratio sequential: %.2f random: %.2f\n", s.rawCold / s.diskCold, q.rawCold / q.diskCold);
   std::printf("caller-bound ratio sequential: %.2f random: %.2f\n", s.rawWarm / s.boundWarm, q.rawWarm / q.boundWarm);
   std::printf("chained ratio sequential: %.2f random: %.2f\n", s.rawWarm / s.chainedWarm, q.rawWarm / q.chainedWarm);
   std::printf("ratio sequential: %.2f random: %.2f\n", s.rawWarm / s.diskWarm, q.rawWarm / q.diskWarm);
   std::fflush(stdout);
   std::_Exit(0);
}
