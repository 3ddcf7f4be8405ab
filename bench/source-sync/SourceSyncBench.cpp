// The source side's full sync and delta of one disk, through the transport
// provider and the transport library (its stand-in serving a local image)
// into a started tavd-bin over loopback, against nbdcopy copying the same
// bytes into qemu-nbd serving a file on the same file system, in one run.
//
// The image is TAVD_BENCH_MIB MiB (default 1024) of random data; the delta
// changes a tenth of its 64 KiB extents, chosen at random.
//
// Reference side: qemu-nbd -f raw -e 8 --cache=none --aio=native (O_DIRECT
// with kernel AIO, as our datastore IO engine writes) on a unix socket over
// a fresh sparse file, then `nbdcopy --flush image nbd+unix://...` for the
// full sync; the delta is the sparse overlay file holding only the changed
// extents, copied with `nbdcopy --flush --destination-is-zero`, which writes
// the overlay's data and skips its holes. Both copies flush, since our
// server completes a full sync and a delta only once their data is flushed.
// Between phases the file system is synced outside the timing.
//
// Our side: the provider activates the round's group (through the
// tunnel-agent simulator, as a secure activation needs), then the library
// runs the full sync and the delta; each is timed from the library's sync
// start to its completion. The replica is compared with the image after
// both. Our side does what the reference does not: its data path is
// encrypted through the tunnel, and the full sync compares checksums of
// what the replica holds before it sends.
//
// The two sides take turns for TAVD_BENCH_ROUNDS rounds (default 3), each
// round into fresh targets (a new file, a new group in the one server), and
// each phase keeps its best round.
//
// Prints each round's MiB/s of each side (image bytes for the full sync,
// changed bytes for the delta), then the bests; the last line is
// ours/theirs of the best rates. Beside each of our deltas it prints how
// long the delta took, how much of it the disk copy (the copier's own
// duration from the sync's results: from its first snapshot query to its
// last batch acknowledged and retired) and the rest: the instance's start
// and its commit on the target, around the copy.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/FeatureSwitch.h"
#include "platform/kernix/Config.h"
#include "platform/kexcfgvault/KexCfgVault.h"
#include "platform/lumo/Lumo.h"
#include "platform/uqtransport/UqTransport.h"
#include "server/transport/TavTransportAdapter.h"
#include "server/transport/TransportKeys.h"
#include "shared/PlainOrSecureSocket.h"
#include "tests/support/BenchRounds.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LumoTestThreads.h"
#include "tests/support/OneDiskSync.h"
#include "tests/support/SyncFileSystem.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/TempHostLayout.h"
#include "tests/support/TunnelAgentSim.h"

extern char** environ;

using namespace TavTransport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDeltaExtent = 65536;
std::string GroupOfRound(unsigned r) { return "bench-group-" + std::to_string(r + 1); }

[[noreturn]] void Die(const std::string& what)
{
   std::fprintf(stderr, "source-sync: %s\n", what.c_str());
   std::exit(1);
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }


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

bool WaitForSocket(const std::string& path)
{
   for (int i = 0; i < 1000; ++i) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return false;
}

// A child process killed when it goes out of scope.
class Child {
public:
   Child(const std::vector<std::string>& args, const std::string& socket)
      : _socket(socket)
   {
      ::unlink(socket.c_str());
      _pid = Spawn(args, true);
      if (!WaitForSocket(socket)) {
         Die(args[0] + " did not create its socket");
      }
   }
   ~Child()
   {
      ::kill(_pid, SIGTERM);
      WaitExit(_pid);
      ::unlink(_socket.c_str());
   }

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

void SyncFs(const std::string& path)
{
   if (!TavTest::SyncFileSystemOf(path)) {
      Die("cannot sync the file system of " + path);
   }
}

void WriteFile(const std::string& path, const std::string& bytes)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
   if (!out) {
      Die("cannot write " + path);
   }
}

// The delta's extents as a sparse file: holes elsewhere.
void WriteOverlay(const std::string& path, const std::string& image, const std::vector<uint64_t>& extents)
{
   int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
   if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(image.size())) != 0) {
      Die("cannot make " + path);
   }
   for (uint64_t e : extents) {
      if (::pwrite(fd, image.data() + e * kDeltaExtent, kDeltaExtent, static_cast<off_t>(e * kDeltaExtent)) !=
          static_cast<ssize_t>(kDeltaExtent)) {
         Die("cannot write " + path);
      }
   }
   ::close(fd);
}

bool SameFile(const std::string& path, const std::string& image)
{
   std::ifstream in(path, std::ios::binary);
   std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   return got == image;
}

// The first offset at which the replica differs from the image, or -1.
int64_t FirstDifference(const TavTest::TempGroup& group, const std::string& image)
{
   constexpr uint64_t kStep = 64 * kMiB;
   for (uint64_t off = 0; off < image.size(); off += kStep) {
      uint64_t n = std::min<uint64_t>(kStep, image.size() - off);
      std::vector<uint8_t> bytes = group.ReadDisk("disk-a", off, static_cast<uint32_t>(n));
      if (bytes.size() != n) {
         return static_cast<int64_t>(off);
      }
      for (uint64_t i = 0; i < n; ++i) {
         if (bytes[i] != static_cast<uint8_t>(image[off + i])) {
            return static_cast<int64_t>(off + i);
         }
      }
   }
   return -1;
}

template <class R>
R Await(std::future<R> f, const char* what)
{
   if (f.wait_for(std::chrono::minutes(10)) != std::future_status::ready) {
      Die(std::string(what) + " did not complete");
   }
   return f.get();
}

// One library sync of the image; its duration, and in copySeconds the
// disk copy's own, as the sync's results give it.
double TimedSync(const std::string& groupId, uint32_t type, const std::string& image, uint64_t extentSize,
                 const std::vector<uint64_t>* changed, const std::map<std::string, std::string>& extra,
                 double& copySeconds)
{
   const TavTest::OneDiskSync request{
      .group = groupId, .extra = extra, .image = image, .extentSize = extentSize, .changed = changed};
   auto t0 = Clock::now();
   UqSyncData* sync = TavTest::StartOneDiskSync(type, request);
   if (sync == nullptr) {
      Die("the provider took no sync");
   }
   int status = -1;
   if (UqTransportDriver_WaitComplete(sync, 600000, &status) != 1) {
      Die("a sync did not complete");
   }
   auto t1 = Clock::now();
   copySeconds = -1;
   const std::string durationKey = std::string("disk-a-") + Keys::kDurationUsecs;
   const UqTransportMetadata* results = UqTransportDriver_GetResults(sync);
   for (auto it = UqTransportMetadata_Begin(results); !UqTransportMetadata_IsEnd(&it); UqTransportMetadata_Next(&it)) {
      if (durationKey == UqTransportMetadata_GetKey(&it)) {
         copySeconds = std::strtod(UqTransportMetadata_GetValue(&it), nullptr) / 1e6;
      }
   }
   UqTransportDriver_Release(sync);
   if (status != 0) {
      Die("a sync failed");
   }
   return Seconds(t0, t1);
}

std::string Rate(double mib, double seconds)
{
   char text[32];
   std::snprintf(text, sizeof text, "%.1f MiB/s", mib / seconds);
   return text;
}

std::string Ratio(double ours, double theirs)
{
   char text[32];
   std::snprintf(text, sizeof text, "%.2f", ours / theirs);
   return text;
}

struct Figures {
   double full = 0; // seconds
   double delta = 0;
   // Ours only: the delta's disk copy, from its first snapshot query to its
   // last batch retired; the rest of the delta is the instance's start and
   // its commit on the target. Negative when the results did not give it.
   double deltaCopy = -1;
};

// Where our delta's time went: the disk copy, and the rest (the instance's
// start and commit on the target, and the provider's own steps).
std::string DeltaPhases(const Figures& f)
{
   if (f.deltaCopy < 0) {
      return "its disk copy not reported";
   }
   char text[96];
   std::snprintf(text, sizeof text, "%.1f ms: disk copy %.1f ms, start and commit %.1f ms", f.delta * 1e3,
                 f.deltaCopy * 1e3, (f.delta - f.deltaCopy) * 1e3);
   return text;
}

// One round of the reference: a fresh target file and server.
Figures RunReference(const std::string& dir, const std::string& imagePath, const std::string& overlay,
                     const std::string& after, uint64_t size)
{
   Figures f;
   const std::string target = dir + "/nbd-target.img";
   WriteFile(target, "");
   if (::truncate(target.c_str(), static_cast<off_t>(size)) != 0) {
      Die("cannot size the NBD target");
   }
   SyncFs(dir);
   {
      Child nbd(
         {"qemu-nbd", "-f", "raw", "-e", "8", "--cache=none", "--aio=native", "-t", "-k", dir + "/nbd.sock", target},
         dir + "/nbd.sock");
      const std::string uri = "nbd+unix:///?socket=" + dir + "/nbd.sock";
      f.full = TimedNbdcopy({"--flush", imagePath, uri});
      SyncFs(dir);
      f.delta = TimedNbdcopy({"--flush", "--destination-is-zero", overlay, uri});
      SyncFs(dir);
   }
   if (!SameFile(target, after)) {
      Die("the NBD target differs from the image");
   }
   std::filesystem::remove(target);
   return f;
}

// One round of ours: activate the round's group, full sync, delta,
// deactivate.
Figures RunOurs(const TavTest::TempGroup& group, int port, uint64_t size, const std::string& imagePath,
                const std::string& afterPath, const std::string& image, const std::string& after,
                const std::vector<uint64_t>& changed, const std::string& dir)
{
   Kernix::Ref<TavTransportGroupOps::ActivateGroupOp> op(new TavTransportGroupOps::ActivateGroupOp());
   op->groupId = TavWireType::GroupId::FromString(group.GroupId());
   op->instanceUuid = "vm-instance-1";
   op->targetAddress = "127.0.0.1";
   op->targetPort = static_cast<uint32_t>(port);
   op->encrypt = true;
   op->disks.push_back({TavWireType::DiskId::FromString("disk-a"), size, 5, 4}); // needs a full sync
   std::promise<TavError> begun;
   BeginActivateGroup(op, [&](TavError e, const TavTransportGroupOps::ActivateGroupResult&) { begun.set_value(e); });
   if (Await(begun.get_future(), "activation")) {
      Die("activation failed");
   }
   std::promise<TavError> completed;
   CompleteActivateGroup(group.GroupId(), [&](TavError e) { completed.set_value(e); });
   if (Await(completed.get_future(), "activation")) {
      Die("activation failed");
   }

   Figures f;
   SyncFs(dir);
   double fullCopy = 0;
   f.full = TimedSync(group.GroupId(), UQ_SYNC_TYPE_FULL, imagePath, 0, nullptr, {}, fullCopy);
   if (int64_t at = FirstDifference(group, image); at >= 0) {
      Die("the replica differs from the image after the full sync at " + std::to_string(at));
   }
   SyncFs(dir);
   f.delta = TimedSync(group.GroupId(), UQ_SYNC_TYPE_DELTA, afterPath, kDeltaExtent, &changed,
                       {{Keys::kInstanceLabel, "replica-1"}, {Keys::kInstanceSeq, "1"}}, f.deltaCopy);
   const int64_t differs = FirstDifference(group, after);
   std::promise<TavError> deactivated;
   DeactivateGroup(group.GroupId(), [&](TavError e) { deactivated.set_value(e); });
   Await(deactivated.get_future(), "deactivation");
   if (differs >= 0) {
      Die("the replica differs from the image after the delta at " + std::to_string(differs));
   }
   return f;
}

} // namespace

int main()
{
   const char* env = std::getenv("TAVD_BENCH_MIB");
   const uint64_t mib = env != nullptr ? std::strtoull(env, nullptr, 10) : 1024;
   if (mib == 0) {
      Die("TAVD_BENCH_MIB must be at least 1");
   }
   const std::optional<unsigned> roundsSet = TavTest::BenchRounds();
   if (!roundsSet) {
      Die("TAVD_BENCH_ROUNDS must be 1 to 10");
   }
   const unsigned rounds = *roundsSet;
   const uint64_t size = mib * kMiB;
   Lumo_Init(TavTest::LumoCreateThread, TavTest::LumoDestroyThread);

   TavTest::TempHostLayout host;
   const std::string dir = host.Path("/bench");
   std::filesystem::create_directories(dir);

   // The image and the delta's extents.
   std::mt19937_64 rng(11);
   std::string image(size, '\0');
   for (uint64_t i = 0; i + 8 <= size; i += 8) {
      uint64_t v = rng();
      std::memcpy(image.data() + i, &v, 8);
   }
   std::set<uint64_t> picked;
   const uint64_t extents = size / kDeltaExtent;
   while (picked.size() < std::max<uint64_t>(1, extents / 10)) {
      picked.insert(rng() % extents);
   }
   std::vector<uint64_t> changed(picked.begin(), picked.end());
   std::string after = image;
   for (uint64_t e : changed) {
      for (uint64_t i = 0; i < kDeltaExtent; i += 8) {
         uint64_t v = rng();
         std::memcpy(after.data() + e * kDeltaExtent + i, &v, 8);
      }
   }
   const std::string imagePath = dir + "/source.img";
   const std::string afterPath = dir + "/source-after.img";
   const std::string overlay = dir + "/overlay.img";
   WriteFile(imagePath, image);
   WriteFile(afterPath, after);
   WriteOverlay(overlay, after, changed);
   const double deltaMiB = static_cast<double>(changed.size() * kDeltaExtent) / kMiB;

   // Our server, with a group for every round made before it starts.
   std::vector<std::unique_ptr<TavTest::TempGroup>> groups;
   for (unsigned r = 0; r < rounds; ++r) {
      groups.push_back(std::make_unique<TavTest::TempGroup>(host, "ds1", GroupOfRound(r),
                                                            std::vector<TavTest::TempGroup::Disk>{{"disk-a", size}}));
   }
   TavTest::TestManagementService mgmt(host);
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   const int port = TavTest::FreeLocalPort();
   TavTest::TavdProcess tavd(host, {"--mdvport", std::to_string(port)});
   if (!tavd.WaitForLog("Start-up complete.")) {
      Die("tavd-bin did not start: " + tavd.Stderr());
   }
   for (const auto& group : groups) {
      if (std::string err = mgmt.Serve(tavd, *group); !err.empty()) {
         Die(err + ": " + tavd.Stderr());
      }
   }
   const std::string agentSocket = dir + "/tunnel.sock";
   TavTest::TunnelAgentSim agent(agentSocket, dir + "/tunnel-agent.log");
   PlainOrSecureSocket::SetTunnelAgentPath(agentSocket);
   std::filesystem::create_directories(dir + "/store");
   Kernix::Service::SetConfigStoreDir(dir + "/store");
   KexCfgVault::CfgVault::GetStore()->SetObjects(
      KexCfgVault::FilterSpecObject(KexCfgVault::CfgVaultObjectId("tavsvc_target_info", "services", "kex")),
      {{{"ip", "127.0.0.1"}, {"certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"}}});
   FeatureSwitch_Set(kSourceSideFeature, 1);
   RegisterTavTransport(4);

   const double imageMiB = static_cast<double>(mib);
   std::printf("image %llu MiB, delta %.1f MiB in %zu extents of 64 KiB\n", static_cast<unsigned long long>(mib),
               deltaMiB, changed.size());
   std::printf("our data path is encrypted through the tunnel; the reference's is a plain unix socket\n");
   std::fflush(stdout);
   // The machine is shared: the sides take turns and each phase keeps its
   // best round.
   Figures theirs{1e30, 1e30}, ours{1e30, 1e30};
   for (unsigned r = 0; r < rounds; ++r) {
      SyncFs(dir);
      const Figures t = RunReference(dir, imagePath, overlay, after, size);
      SyncFs(dir);
      const Figures o = RunOurs(*groups[r], port, size, imagePath, afterPath, image, after, changed, dir);
      std::printf("round %u: nbdcopy fullsync: %s  delta: %s\n", r + 1, Rate(imageMiB, t.full).c_str(),
                  Rate(deltaMiB, t.delta).c_str());
      std::printf("round %u: tavd    fullsync: %s  delta: %s (%s)\n", r + 1, Rate(imageMiB, o.full).c_str(),
                  Rate(deltaMiB, o.delta).c_str(), DeltaPhases(o).c_str());
      std::fflush(stdout);
      theirs.full = std::min(theirs.full, t.full);
      theirs.delta = std::min(theirs.delta, t.delta);
      ours.full = std::min(ours.full, o.full);
      if (o.delta < ours.delta) {
         ours.delta = o.delta;
         ours.deltaCopy = o.deltaCopy;
      }
   }
   UnregisterTavTransport();
   PlainOrSecureSocket::SetTunnelAgentPath("");

   std::printf("best of %u rounds:\n", rounds);
   std::printf("tavd    fullsync: %s  delta: %s (%s)\n", Rate(imageMiB, ours.full).c_str(),
               Rate(deltaMiB, ours.delta).c_str(), DeltaPhases(ours).c_str());
   std::printf("nbdcopy fullsync: %s  delta: %s\n", Rate(imageMiB, theirs.full).c_str(),
               Rate(deltaMiB, theirs.delta).c_str());
   std::printf("ratio fullsync: %s delta: %s\n", Ratio(imageMiB / ours.full, imageMiB / theirs.full).c_str(),
               Ratio(deltaMiB / ours.delta, deltaMiB / theirs.delta).c_str());
   tavd.Signal(SIGTERM);
   tavd.Wait();
   return 0;
}
