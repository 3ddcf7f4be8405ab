// One source host's data into a started tavd-bin over loopback TCP, against
// a plain O_DIRECT writer doing the same writes on the same file system, in
// one run.
//
// The client speaks the wire protocol itself (CRC on, as a source host
// sends it) so that only the server is measured: handshake, INIT_SESSION,
// then
//  - full sync: FULL_SYNC_START, the whole disk (TAVD_BENCH_MIB MiB, default
//    1024) as 128 KiB REPLICA_UPDATEs of incompressible data, and
//    FULL_SYNC_COMPLETE, which the server answers once the data is on disk;
//  - delta: REPLICA_START, TAVD_BENCH_DELTA (default 4096) REPLICA_UPDATEs
//    of 4 to 64 KiB at random 4 KiB-aligned offsets, and REPLICA_SNAPSHOT;
//  - steady-state delta: a second instance the same way, with other
//    extents of the same sizes.
// Up to 256 requests are in flight (the client library allows 2048,
// twpcMaxRemoteCommands). The server answers updates in groups of 32 or after
// 5 ms, and new grains complete a flush at a time, so a window of 64 spent
// much of a full sync waiting for the 5 ms timer with too few requests left
// to fill a group.
// Timed: from the first request of a phase to the answer of its last.
// The sides take turns for TAVD_BENCH_ROUNDS rounds (default 3), our side
// with a fresh group each round in the one server, and each phase keeps its
// best round: one round's figures swing widely on a shared machine.
//
// References, each on an O_DIRECT file of its own beside the replica,
// writing the same extents in the same order and ending each phase with
// fdatasync:
//  - kernel AIO keeping 32 writes in flight (io_submit / io_getevents), the
//    headline: a source keeps many requests in flight, and so does the
//    server's IO engine;
//  - one thread with pwrite, one write at a time.
// Between phases the file system is synced outside the timing.
//
// The first delta is the first instance after the full sync: its writes land
// in blocks the replica already holds, so none of them waits for the flush
// that a write into new blocks needs; the references overwrite their full
// sync's blocks. The steady-state delta is the instance after it, as every
// later instance is: its writes go to new blocks of the new instance's disk
// file, and the references write its extents into a fresh sparse file.
//
// Prints MiB/s and updates/s of every side with ours/reference, how long our
// phases spent in their first call, their updates and their last call, the
// server's peak resident memory (VmHWM) after all rounds, and as its last
// line "ratio fullsync: X delta: Y steady-delta: S rss_mib: Z
// writer-fullsync: A writer-delta: B writer-steady-delta: C" (X, Y, S
// against the 32-in-flight writer, A, B, C against the one-at-a-time one).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "shared/TavWireFormat.h"
#include "tests/support/BenchRounds.h"
#include "tests/support/RawWireClient.h"
#include "tests/support/SyncFileSystem.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kFullSyncChunk = 128 * 1024;
constexpr size_t kPoolBytes = 64 * kMiB; // distinct data the writes take their bytes from
constexpr int kWindow = 256;
const char* const kDisk = "disk-a";

[[noreturn]] void Die(const std::string& what)
{
   std::fprintf(stderr, "wire-server: %s\n", what.c_str());
   std::exit(1);
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Extent {
   uint64_t offset;
   uint32_t length;
   size_t poolOffset; // where its bytes lie in the pool
};

struct Workload {
   uint64_t size = 0;
   std::vector<Extent> fullSync, delta, steady;
   uint64_t deltaBytes = 0, steadyBytes = 0;
};

// A delta, like the changed blocks of one snapshot, touches each block
// once: pipelined writes to one block would land in either order.
void MakeDelta(std::mt19937_64& rng, uint64_t size, uint32_t count, std::vector<Extent>& out, uint64_t& bytes)
{
   std::vector<bool> taken(size / 4096);
   for (uint32_t i = 0; i < count; ++i) {
      uint32_t len = 0;
      uint64_t off = 0;
      for (int attempt = 0;; ++attempt) {
         if (attempt == 1000) {
            Die("the disk is too small for " + std::to_string(count) + " separate delta extents");
         }
         len = static_cast<uint32_t>((1 + rng() % 16) * 4096);
         off = (rng() % ((size - len) / 4096 + 1)) * 4096;
         if (std::none_of(taken.begin() + off / 4096, taken.begin() + (off + len) / 4096, [](bool b) { return b; })) {
            break;
         }
      }
      std::fill(taken.begin() + off / 4096, taken.begin() + (off + len) / 4096, true);
      out.push_back({off, len, static_cast<size_t>((rng() % ((kPoolBytes - len) / 4096)) * 4096)});
      bytes += len;
   }
}

Workload MakeWorkload(uint64_t size, uint32_t deltaCount)
{
   Workload w;
   w.size = size;
   for (uint64_t off = 0; off < size; off += kFullSyncChunk) {
      const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kFullSyncChunk, size - off));
      w.fullSync.push_back({off, len, static_cast<size_t>(off % kPoolBytes)});
   }
   std::mt19937_64 rng(20261221);
   MakeDelta(rng, size, deltaCount, w.delta, w.deltaBytes);
   MakeDelta(rng, size, deltaCount, w.steady, w.steadyBytes);
   return w;
}

// Page-aligned, so the reference can write it with O_DIRECT.
uint8_t* MakePool()
{
   void* p = nullptr;
   if (::posix_memalign(&p, 4096, kPoolBytes) != 0) {
      Die("no memory for the data pool");
   }
   std::mt19937_64 rng(7);
   auto* b = static_cast<uint8_t*>(p);
   for (size_t i = 0; i < kPoolBytes; i += 8) {
      uint64_t v = rng();
      std::memcpy(b + i, &v, 8);
   }
   return b;
}

void SyncFs(const std::string& path)
{
   if (!TavTest::SyncFileSystemOf(path)) {
      Die("cannot sync the file system of " + path);
   }
}

// ---- the reference ---------------------------------------------------------

struct Figures {
   double fullSyncSeconds = 0;
   double deltaSeconds = 0;
   double steadySeconds = 0;
   // Ours only: the phase's first call, its updates, its last call.
   double parts[3][3] = {};
};

double DirectWrites(int fd, const std::vector<Extent>& extents, const uint8_t* pool)
{
   auto t0 = Clock::now();
   for (const auto& e : extents) {
      size_t done = 0;
      while (done < e.length) {
         ssize_t n = ::pwrite(fd, pool + e.poolOffset + done, e.length - done, static_cast<off_t>(e.offset + done));
         if (n <= 0) {
            Die(std::string("O_DIRECT write failed: ") + std::strerror(errno));
         }
         done += static_cast<size_t>(n);
      }
   }
   if (::fdatasync(fd) != 0) {
      Die("fdatasync failed");
   }
   return Seconds(t0, Clock::now());
}

constexpr unsigned kAioDepth = 32;

// The extents through kernel AIO, kAioDepth writes in flight, each one
// submitted as soon as a slot is free.
double AioWrites(int fd, const std::vector<Extent>& extents, const uint8_t* pool)
{
   aio_context_t ctx = 0;
   if (::syscall(__NR_io_setup, kAioDepth, &ctx) != 0) {
      Die(std::string("io_setup failed: ") + std::strerror(errno));
   }
   std::vector<struct iocb> cbs(kAioDepth);
   std::vector<struct iocb*> ready;
   std::vector<unsigned> freeSlots;
   for (unsigned i = 0; i < kAioDepth; ++i) {
      freeSlots.push_back(i);
   }
   std::vector<struct io_event> events(kAioDepth);
   size_t next = 0, done = 0;
   auto t0 = Clock::now();
   while (done < extents.size()) {
      ready.clear();
      while (!freeSlots.empty() && next < extents.size()) {
         const unsigned slot = freeSlots.back();
         freeSlots.pop_back();
         const Extent& e = extents[next++];
         struct iocb& cb = cbs[slot];
         std::memset(&cb, 0, sizeof cb);
         cb.aio_lio_opcode = IOCB_CMD_PWRITE;
         cb.aio_fildes = static_cast<uint32_t>(fd);
         cb.aio_buf = reinterpret_cast<uint64_t>(pool + e.poolOffset);
         cb.aio_nbytes = e.length;
         cb.aio_offset = static_cast<int64_t>(e.offset);
         cb.aio_data = slot;
         ready.push_back(&cb);
      }
      for (size_t sent = 0; sent < ready.size();) {
         long n = ::syscall(__NR_io_submit, ctx, static_cast<long>(ready.size() - sent), ready.data() + sent);
         if (n <= 0) {
            Die(std::string("io_submit failed: ") + std::strerror(errno));
         }
         sent += static_cast<size_t>(n);
      }
      long n = ::syscall(__NR_io_getevents, ctx, 1, static_cast<long>(kAioDepth), events.data(), nullptr);
      if (n < 0 && errno != EINTR) {
         Die(std::string("io_getevents failed: ") + std::strerror(errno));
      }
      for (long i = 0; i < n; ++i) {
         const unsigned slot = static_cast<unsigned>(events[i].data);
         if (events[i].res != static_cast<int64_t>(cbs[slot].aio_nbytes)) {
            Die("an AIO write failed or came back short: " + std::to_string(events[i].res));
         }
         freeSlots.push_back(slot);
         ++done;
      }
   }
   if (::fdatasync(fd) != 0) {
      Die("fdatasync failed");
   }
   const double secs = Seconds(t0, Clock::now());
   ::syscall(__NR_io_destroy, ctx);
   return secs;
}

using Writer = double (*)(int, const std::vector<Extent>&, const uint8_t*);

Figures RunReference(const Workload& w, const uint8_t* pool, const std::string& dir, Writer writer)
{
   const std::string file = dir + "/reference.img";
   int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
   if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(w.size)) != 0) {
      Die("cannot create the O_DIRECT reference file in " + dir + ": " + std::strerror(errno));
   }
   Figures f;
   f.fullSyncSeconds = writer(fd, w.fullSync, pool);
   SyncFs(file);
   f.deltaSeconds = writer(fd, w.delta, pool);
   ::close(fd);
   std::filesystem::remove(file);
   SyncFs(dir);
   // The steady-state delta into space never written, as a later instance's
   // writes go to new blocks.
   const std::string fresh = dir + "/reference-fresh.img";
   fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
   if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(w.size)) != 0) {
      Die("cannot create the O_DIRECT reference file in " + dir + ": " + std::strerror(errno));
   }
   f.steadySeconds = writer(fd, w.steady, pool);
   ::close(fd);
   std::filesystem::remove(fresh);
   SyncFs(dir);
   return f;
}

// ---- our side --------------------------------------------------------------

class Client {
public:
   explicit Client(int port)
   {
      try {
         _c = std::make_unique<TavTest::RawWireClient>(port);
      } catch (const std::exception& e) {
         Die(std::string("cannot connect to tavd-bin: ") + e.what());
      }
   }

   void Handshake()
   {
      TavWireHandshakeRequest h{TavWire::kProtocolMagic, TavWire::kMajorVersion, TavWire::kVersionWord};
      WriteAll({{&h, sizeof(h)}});
      TavWireHandshakeResponse r{};
      ReadAll(&r, sizeof(r));
      if (r.result != 0) {
         Die("handshake refused with result " + std::to_string(r.result));
      }
   }

   // One request answered before the next is sent.
   template <class Rec>
   void Call(uint32_t command, const Rec& rec, const std::vector<uint8_t>& tail = {})
   {
      std::vector<uint8_t> body(sizeof(rec));
      std::memcpy(body.data(), &rec, sizeof(rec));
      body.insert(body.end(), tail.begin(), tail.end());
      Send(command, body.data(), static_cast<uint32_t>(body.size()), nullptr, 0);
      Answer();
   }

   // The extents as pipelined REPLICA_UPDATEs; returns once all are answered.
   void Updates(const std::vector<Extent>& extents, const uint8_t* pool)
   {
      std::counting_semaphore<kWindow> window(kWindow);
      std::thread reader([&] {
         for (size_t i = 0; i < extents.size(); ++i) {
            Answer();
            window.release();
         }
      });
      for (const auto& e : extents) {
         window.acquire();
         TavWireUpdateRequest r{};
         TavWire::FillIdField(r.diskId, sizeof(r.diskId), kDisk);
         r.offset = e.offset;
         r.dataLength = e.length;
         r.uncompressedLength = e.length;
         r.previousDelta = -1;
         Send(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, &r, sizeof(r), pool + e.poolOffset, e.length);
      }
      reader.join();
   }

   uint64_t sessionId = 0;

private:
   void Send(uint32_t command, const void* cmd, uint32_t cmdLength, const void* payload, uint32_t payloadLength)
   {
      TavWireHeader h{};
      h.length = cmdLength + payloadLength;
      h.commandId = ++_commandId;
      h.sessionId = sessionId;
      h.code = command;
      uint32_t crc = TavWire::HeaderCrc(h);
      crc = TavWire::ContinueCrc(crc, cmd, cmdLength);
      crc = TavWire::ContinueCrc(crc, payload, payloadLength);
      h.checksum = crc;
      WriteAll({{&h, sizeof(h)}, {const_cast<void*>(cmd), cmdLength}, {const_cast<void*>(payload), payloadLength}});
   }

   void Answer()
   {
      TavWireHeader h{};
      ReadAll(&h, sizeof(h));
      std::vector<uint8_t> body(h.length);
      ReadAll(body.data(), body.size());
      if (h.code != 0) {
         std::string text = body.size() == sizeof(TavWireErrorBody)
                               ? reinterpret_cast<const TavWireErrorBody*>(body.data())->message
                               : "";
         Die("request " + std::to_string(h.commandId) + " failed with result " + std::to_string(h.code) + ": " + text);
      }
      if (sessionId == 0) {
         sessionId = h.sessionId;
      }
   }

   void WriteAll(std::vector<iovec> io)
   {
      if (!_c->SendAll(std::move(io))) {
         Die(std::string("send failed: ") + std::strerror(errno));
      }
   }

   void ReadAll(void* p, size_t len)
   {
      if (!_c->Read(p, len)) {
         Die("the server closed the connection");
      }
   }

   std::unique_ptr<TavTest::RawWireClient> _c;
   uint32_t _commandId = 0;
};

template <class Rec>
Rec WithDisk()
{
   Rec r{};
   TavWire::FillIdField(r.diskId, sizeof(r.diskId), kDisk);
   return r;
}

// Samples of the replica as the group's disk layers read it back.
bool SameBytes(const TavTest::TempGroup& group, const Workload& w, const uint8_t* pool)
{
   // The deltas' extents were written last: the expected bytes of a chunk
   // are the full sync's, overlaid by every extent of each delta in order.
   std::vector<uint8_t> want(kFullSyncChunk);
   bool same = true;
   std::mt19937_64 rng(11);
   for (int probe = 0; probe < 64 && same; ++probe) {
      const Extent& c = w.fullSync[rng() % w.fullSync.size()];
      std::memcpy(want.data(), pool + c.poolOffset, c.length);
      for (const auto* delta : {&w.delta, &w.steady}) {
         for (const auto& d : *delta) {
            const uint64_t s = std::max(d.offset, c.offset);
            const uint64_t e = std::min(d.offset + d.length, c.offset + c.length);
            if (s < e) {
               std::memcpy(want.data() + (s - c.offset), pool + d.poolOffset + (s - d.offset), e - s);
            }
         }
      }
      const std::vector<uint8_t> got = group.ReadDisk(kDisk, c.offset, c.length);
      same = got.size() == c.length && std::memcmp(got.data(), want.data(), c.length) == 0;
   }
   return same;
}

// One round of our side: a full sync into the group's empty replica, then
// the delta as its first instance and the steady-state delta as its second.
Figures OurRound(int port, const std::string& groupId, const Workload& w, const uint8_t* pool, const std::string& dir)
{
   Figures ours;
   {
      Client c(port);
      c.Handshake();
      TavWireInitSessionRequest init{};
      TavWire::FillIdField(init.groupId, sizeof(init.groupId), groupId);
      init.checksumFlag = 1;
      c.Call(TAV_WIRE_PROTOCOL_INIT_SESSION, init);

      auto t0 = Clock::now();
      c.Call(TAV_WIRE_PROTOCOL_FULL_SYNC_START, WithDisk<TavWireFullSyncStartRequest>());
      auto t1 = Clock::now();
      c.Updates(w.fullSync, pool);
      auto t2 = Clock::now();
      auto done = WithDisk<TavWireFullSyncCompleteRequest>();
      done.bytesTransferred = w.size;
      c.Call(TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE, done);
      auto t3 = Clock::now();
      ours.fullSyncSeconds = Seconds(t0, t3);
      ours.parts[0][0] = Seconds(t0, t1);
      ours.parts[0][1] = Seconds(t1, t2);
      ours.parts[0][2] = Seconds(t2, t3);
      SyncFs(dir);

      // One instance: REPLICA_START, its updates, REPLICA_SNAPSHOT; its
      // seconds, and their parts in parts.
      auto instance = [&](uint32_t sequence, const std::vector<Extent>& extents, uint64_t bytes, double* parts) {
         TavWireReplicaStartRequest start{};
         TavWire::FillIdField(start.instanceLabel, sizeof(start.instanceLabel), "bench-" + std::to_string(sequence));
         start.instanceSequence = sequence;
         start.diskCount = 1;
         TavWireReplicaStartDisk entry{};
         TavWire::FillIdField(entry.diskId, sizeof(entry.diskId), kDisk);
         std::vector<uint8_t> entries(sizeof(entry));
         std::memcpy(entries.data(), &entry, sizeof(entry));
         const auto s0 = Clock::now();
         c.Call(TAV_WIRE_PROTOCOL_REPLICA_START, start, entries);
         const auto s1 = Clock::now();
         c.Updates(extents, pool);
         const auto s2 = Clock::now();
         auto snap = WithDisk<TavWireReplicaSnapshotRequest>();
         snap.bytesTransferred = bytes;
         c.Call(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, snap);
         const auto s3 = Clock::now();
         parts[0] = Seconds(s0, s1);
         parts[1] = Seconds(s1, s2);
         parts[2] = Seconds(s2, s3);
         return Seconds(s0, s3);
      };
      ours.deltaSeconds = instance(1, w.delta, w.deltaBytes, ours.parts[1]);
      SyncFs(dir);
      ours.steadySeconds = instance(2, w.steady, w.steadyBytes, ours.parts[2]);
   }
   return ours;
}

} // namespace

int main()
{
   uint64_t mib = 1024;
   uint32_t deltaCount = 4096;
   if (const char* e = std::getenv("TAVD_BENCH_MIB")) {
      mib = std::strtoull(e, nullptr, 10);
   }
   if (const char* e = std::getenv("TAVD_BENCH_DELTA")) {
      deltaCount = static_cast<uint32_t>(std::strtoul(e, nullptr, 10));
   }
   if (mib < 16 || deltaCount == 0) {
      Die("TAVD_BENCH_MIB must be at least 16 and TAVD_BENCH_DELTA at least 1");
   }
   const std::optional<unsigned> roundsSet = TavTest::BenchRounds();
   if (!roundsSet) {
      Die("TAVD_BENCH_ROUNDS must be 1 to 10");
   }
   const unsigned rounds = *roundsSet;
   ::signal(SIGPIPE, SIG_IGN);
   const uint8_t* pool = MakePool();
   const Workload w = MakeWorkload(mib * kMiB, deltaCount);

   TavTest::TempHostLayout host;
   const std::string dir = host.AddDatastore("ds1");
   // A group for every round, made before the server starts (the management
   // service loads them), so every full sync goes into an empty replica.
   std::vector<std::unique_ptr<TavTest::TempGroup>> groups;
   for (unsigned r = 0; r < rounds; ++r) {
      groups.push_back(std::make_unique<TavTest::TempGroup>(host, "ds1", "bench-wire-" + std::to_string(r + 1),
                                                            std::vector<TavTest::TempGroup::Disk>{{kDisk, w.size}}));
   }
   std::printf("wire-server: %llu MiB full sync, %zu delta updates (%.1f MiB) in %s\n",
               static_cast<unsigned long long>(mib), w.delta.size(), static_cast<double>(w.deltaBytes) / kMiB,
               dir.c_str());
   std::fflush(stdout);

   host.SetConfig("tavd/datapathTunnelEnabled", "false"); // direct TCP, as the reference has no tunnel
   const int port = TavTest::FreeLocalPort();
   TavTest::TestManagementService mgmt(host);
   TavTest::TavdProcess tavd(host, {"--mdvport", std::to_string(port)});
   if (!tavd.WaitForLog("Start-up complete.", std::chrono::seconds(60))) {
      Die("tavd-bin did not start: " + tavd.Stderr());
   }
   for (const auto& group : groups) {
      if (std::string err = mgmt.Serve(tavd, *group); !err.empty()) {
         Die(err + ": " + tavd.Stderr());
      }
   }
   // The machine is shared: the three sides take turns and each phase keeps
   // its best round (our phase parts are those of our best round).
   Figures ref, qd32, ours;
   auto keepBest = [](Figures& best, const Figures& f) {
      if (best.fullSyncSeconds == 0 || f.fullSyncSeconds < best.fullSyncSeconds) {
         best.fullSyncSeconds = f.fullSyncSeconds;
         std::copy(f.parts[0], f.parts[0] + 3, best.parts[0]);
      }
      if (best.deltaSeconds == 0 || f.deltaSeconds < best.deltaSeconds) {
         best.deltaSeconds = f.deltaSeconds;
         std::copy(f.parts[1], f.parts[1] + 3, best.parts[1]);
      }
      if (best.steadySeconds == 0 || f.steadySeconds < best.steadySeconds) {
         best.steadySeconds = f.steadySeconds;
         std::copy(f.parts[2], f.parts[2] + 3, best.parts[2]);
      }
   };
   const double mibTotal = static_cast<double>(w.size) / kMiB;
   const double updates = static_cast<double>(w.delta.size());
   const double steadyUpdates = static_cast<double>(w.steady.size());
   for (unsigned r = 0; r < rounds; ++r) {
      const Figures rq = RunReference(w, pool, dir, &AioWrites);
      const Figures rr = RunReference(w, pool, dir, &DirectWrites);
      const Figures ro = OurRound(port, groups[r]->GroupId(), w, pool, dir);
      SyncFs(dir);
      std::printf("round %u: fullsync MiB/s qd%u %.1f writer %.1f ours %.1f; delta updates/s qd%u %.0f writer %.0f "
                  "ours %.0f; steady-state delta updates/s qd%u %.0f writer %.0f ours %.0f\n",
                  r + 1, kAioDepth, mibTotal / rq.fullSyncSeconds, mibTotal / rr.fullSyncSeconds,
                  mibTotal / ro.fullSyncSeconds, kAioDepth, updates / rq.deltaSeconds, updates / rr.deltaSeconds,
                  updates / ro.deltaSeconds, kAioDepth, steadyUpdates / rq.steadySeconds,
                  steadyUpdates / rr.steadySeconds, steadyUpdates / ro.steadySeconds);
      std::fflush(stdout);
      keepBest(ref, rr);
      keepBest(qd32, rq);
      keepBest(ours, ro);
   }
   const double rss = tavd.PeakResidentBytes() / 1048576.0;
   tavd.Signal(SIGTERM);
   tavd.Wait();

   for (const auto& group : groups) {
      if (!SameBytes(*group, w, pool)) {
         Die("the replica of " + group->GroupId() + " does not hold the bytes sent");
      }
   }

   std::printf("best of %u rounds:\n", rounds);
   struct Rates {
      double full, delta, steady;
   };
   auto rates = [&](const Figures& f) {
      return Rates{mibTotal / f.fullSyncSeconds, updates / f.deltaSeconds, steadyUpdates / f.steadySeconds};
   };
   const Rates o = rates(ours), q = rates(qd32), one = rates(ref);
   auto line = [&](const char* name, const Figures& f, const Rates& r) {
      std::printf("%-18s fullsync: %.1f MiB/s  delta: %.0f updates/s (%.1f MiB/s)  steady-state delta: %.0f "
                  "updates/s (%.1f MiB/s)\n",
                  name, r.full, r.delta, static_cast<double>(w.deltaBytes) / kMiB / f.deltaSeconds, r.steady,
                  static_cast<double>(w.steadyBytes) / kMiB / f.steadySeconds);
   };
   char qdName[32];
   std::snprintf(qdName, sizeof qdName, "O_DIRECT AIO qd%u", kAioDepth);
   line(qdName, qd32, q);
   line("O_DIRECT writer", ref, one);
   line("client->tavd-bin", ours, o);
   std::printf("client->tavd-bin   ms in FULL_SYNC_START %.1f, updates %.1f, FULL_SYNC_COMPLETE %.1f; REPLICA_START "
               "%.1f, updates %.1f, REPLICA_SNAPSHOT %.1f; steady-state REPLICA_START %.1f, updates %.1f, "
               "REPLICA_SNAPSHOT %.1f\n",
               ours.parts[0][0] * 1e3, ours.parts[0][1] * 1e3, ours.parts[0][2] * 1e3, ours.parts[1][0] * 1e3,
               ours.parts[1][1] * 1e3, ours.parts[1][2] * 1e3, ours.parts[2][0] * 1e3, ours.parts[2][1] * 1e3,
               ours.parts[2][2] * 1e3);
   std::printf("server peak resident memory: %.1f MiB\n", rss);
   std::printf("ratio fullsync: %.2f delta: %.2f steady-delta: %.2f rss_mib: %.1f writer-fullsync: %.2f "
               "writer-delta: %.2f writer-steady-delta: %.2f\n",
               o.full / q.full, o.delta / q.delta, o.steady / q.steady, rss, o.full / one.full, o.delta / one.delta,
               o.steady / one.steady);
   return 0;
}
