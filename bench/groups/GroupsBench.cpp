// Creates TAVD_BENCH_GROUPS groups (1000 by default) of two disks each
// through the SOAP API of a started tavd-bin, restarts the server, and
// measures the time until every group is listed again and the resident
// memory each idle loaded group costs: the loaded server's resident memory
// against that of the same server started on an empty host, measured in the
// same run. Memory is given settled (after a moment idle) and at its peak
// (the most the process held while loading), and processor time per group
// for the creation and for the load (the server's own user and system
// time, less what the empty server used to start).
//
// Last line: "groups: N create_s: X load_s: Y kib_per_group: Z
// peak_kib_per_group: P create_cpu_ms_per_group: C load_cpu_ms_per_group: L".
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"
#include "tools/soap/TavSoapClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using TavTools::TavSoapClient;

const std::string kSecret = "0123456789abcdef0123456789abcdef-bench";

[[noreturn]] void Die(const std::string& what)
{
   std::fprintf(stderr, "groups: %s\n", what.c_str());
   std::exit(1);
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Host {
   TavTest::TempHostLayout layout;
   std::string key;
   Host()
   {
      layout.SetConfig("tavd/datapathTunnelEnabled", "false");
      key = layout.Path("/etc/korvan/ssl/tavd-login-token.key");
      std::ofstream(key) << kSecret << "\n";
      std::filesystem::create_directories(layout.Path("/kvol/volumes/ds1"));
   }
   std::unique_ptr<TavTest::TavdProcess> Start()
   {
      auto tavd = std::make_unique<TavTest::TavdProcess>(
         layout, std::vector<std::string>{"--mdvport", std::to_string(TavTest::FreeLocalPort())});
      if (!tavd->WaitForLog("Start-up complete.", std::chrono::seconds(120)))
         Die("tavd-bin did not start: " + tavd->Stderr());
      return tavd;
   }
   std::unique_ptr<TavSoapClient> Login()
   {
      auto soap = std::make_unique<TavSoapClient>(layout.Path("/var/run/korvan/proxy-tav"));
      soap->LoginByJWT("bench", key);
      return soap;
   }
};

void Stop(std::unique_ptr<TavTest::TavdProcess>& tavd)
{
   tavd->Signal(SIGTERM);
   auto status = tavd->Wait(std::chrono::seconds(120));
   if (!status || status->code != 0)
      Die("tavd-bin did not stop cleanly: " + tavd->Stderr());
   tavd.reset();
}

size_t Listed(TavSoapClient& soap)
{
   Kernix::Ref<Zulat::DataArray<Zulat::MoRef>> groups;
   soap.Stub<Tav::Replica::ReplicationManager>("TavServer")->GetReplicationGroups(groups);
   return groups ? groups->items.size() : 0;
}

// Resident memory after the server has been idle a moment.
uint64_t SettledResident(const TavTest::TavdProcess& tavd)
{
   std::this_thread::sleep_for(std::chrono::seconds(2));
   return tavd.ResidentBytes();
}

} // namespace

int main()
{
   const char* env = std::getenv("TAVD_BENCH_GROUPS");
   const long count = env ? std::atol(env) : 1000;
   if (count < 1)
      Die("TAVD_BENCH_GROUPS must be at least 1");

   uint64_t emptyRss = 0, emptyPeak = 0;
   double emptyCpu = 0;
   {
      Host empty;
      auto tavd = empty.Start();
      auto soap = empty.Login();
      (void)Listed(*soap);
      emptyRss = SettledResident(*tavd);
      emptyPeak = tavd->PeakResidentBytes();
      emptyCpu = tavd->CpuSeconds();
      Stop(tavd);
   }

   Host host;
   double createSec = 0, createCpu = 0;
   {
      auto tavd = host.Start();
      auto soap = host.Login();
      auto manager = soap->Stub<Tav::Replica::ReplicationManager>("TavServer");
      std::deque<std::pair<std::string, Kernix::Ref<Zulat::MoRef>>> inFlight;
      auto finishOne = [&] {
         auto [id, task] = inFlight.front();
         inFlight.pop_front();
         const std::string failure = soap->TaskFailure(task.get(), 600);
         if (!failure.empty())
            Die("creating " + id + ": " + failure);
      };
      const auto t0 = Clock::now();
      for (long i = 1; i <= count; ++i) {
         const std::string id = "bench-" + std::to_string(i);
         Kernix::Ref<Zulat::MoRef> task;
         manager->CreateReplicationGroup(
            TavSoapClient::SimpleGroupSpec(id, "ds1", {id + "-disk-1", id + "-disk-2"}).get(), task);
         inFlight.emplace_back(id, task);
         if (inFlight.size() >= 64)
            finishOne();
      }
      while (!inFlight.empty())
         finishOne();
      createSec = Since(t0);
      createCpu = tavd->CpuSeconds();
      if (Listed(*soap) != static_cast<size_t>(count))
         Die("not every created group is listed");
      Stop(tavd);
   }

   const auto started = Clock::now();
   auto tavd = host.Start();
   auto soap = host.Login();
   size_t n = 0;
   while ((n = Listed(*soap)) < static_cast<size_t>(count)) {
      if (Since(started) > 600)
         Die(std::to_string(n) + " of " + std::to_string(count) + " groups loaded after 600 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   const double loadSec = Since(started);
   const double loadCpu = tavd->CpuSeconds();
   const uint64_t loadedRss = SettledResident(*tavd);
   const uint64_t loadedPeak = tavd->PeakResidentBytes();
   Stop(tavd);

   const double groupsN = static_cast<double>(count);
   auto perGroupKib = [&](uint64_t loaded, uint64_t empty) {
      return (static_cast<double>(loaded) - static_cast<double>(empty)) / 1024.0 / groupsN;
   };
   // Both runs start the server the same way: what the empty one used to
   // start and answer one listing is no group's.
   auto perGroupMs = [&](double cpu) { return std::max(0.0, cpu - emptyCpu) * 1000.0 / groupsN; };
   std::printf("resident memory: empty server %.1f MiB (peak %.1f), with %ld groups %.1f MiB (peak %.1f)\n",
               emptyRss / 1048576.0, emptyPeak / 1048576.0, count, loadedRss / 1048576.0, loadedPeak / 1048576.0);
   std::printf("processor time: empty server %.2f s, creating %.2f s, loading %.2f s\n", emptyCpu, createCpu, loadCpu);
   std::printf("groups: %ld create_s: %.2f load_s: %.2f kib_per_group: %.1f peak_kib_per_group: %.1f "
               "create_cpu_ms_per_group: %.1f load_cpu_ms_per_group: %.1f\n",
               count, createSec, loadSec, perGroupKib(loadedRss, emptyRss), perGroupKib(loadedPeak, emptyPeak),
               perGroupMs(createCpu), perGroupMs(loadCpu));
   return 0;
}
