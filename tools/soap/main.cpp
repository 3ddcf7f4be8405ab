// tavd-soap: a small management client of a started tavd-bin, for the demo
// and the benchmarks. It logs in with a token signed by the server's login
// key and runs one command over the managed-object endpoint.
//
//   tavd-soap [--endpoint SOCKET] [--key FILE] [--service ID] COMMAND ...
//
//   create-group ID DATASTORE SIZE_MIB DISK...
//       makes each replica disk DATASTORE/ID/DISK.zimg (sparse, SIZE_MIB), as
//       a management service does through the host before it creates a
//       group, then creates the group with its configuration in DATASTORE/ID
//       and waits for the task.
//   create-groups PREFIX DATASTORE COUNT
//       the same for COUNT groups PREFIX-1 .. PREFIX-COUNT with two 1 MiB
//       disks each (PREFIX-N-disk-1 and -2: disk ids are unique on a
//       server), 64 creations in flight; prints "create_s: X".
//   groups
//       prints "groups: N" and the listed groups' ids.
//   wait-groups COUNT TIMEOUT_S
//       polls the listed groups until COUNT are listed; prints "load_s: X"
//       (from the first poll) or fails after TIMEOUT_S.
//
// Defaults follow TAVD_HOST_ROOT: the endpoint var/run/korvan/proxy-tav, the
// key etc/korvan/ssl/tavd-login-token.key, the service "tavd-demo".
// Exit 0 on success, 1 on a failed call (the fault is printed), 2 on usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/parvlib/ParvLib.h"
#include "shared/HostLayout.h"
#include "tools/soap/TavSoapClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Tav::Replica;

int Usage()
{
   std::fprintf(stderr, "usage: tavd-soap [--endpoint SOCKET] [--key FILE] [--service ID] COMMAND ...\n"
                        "  create-group ID DATASTORE SIZE_MIB DISK...\n"
                        "  create-groups PREFIX DATASTORE COUNT\n"
                        "  groups\n"
                        "  wait-groups COUNT TIMEOUT_S\n");
   return 2;
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void MakeDisk(const std::string& file, uint64_t mib)
{
   static bool once = [] {
      ParvLib_Init();
      return true;
   }();
   (void)once;
   if (std::filesystem::exists(file))
      return;
   std::filesystem::create_directories(std::filesystem::path(file).parent_path());
   if (ParvLib_CreateDisk(file.c_str(), mib * 1024 * 1024 / PARVLIB_SECTOR_SIZE, PARVLIB_DISKTYPE_SPARSE, 0, 0) !=
       PARVLIB_SUCCESS) {
      throw std::runtime_error("cannot create the replica disk " + file);
   }
}

Kernix::Ref<GroupSpec> MakeSpec(const std::string& id, const std::string& ds, uint64_t mib,
                                const std::vector<std::string>& disks)
{
   const std::string volumes = TavShared::HostLayout::Resolve("/kvol/volumes");
   for (const std::string& d : disks)
      MakeDisk(volumes + "/" + ds + "/" + id + "/" + d + ".zimg", mib);
   return TavTools::TavSoapClient::SimpleGroupSpec(id, ds, disks);
}

int Run(TavTools::TavSoapClient& soap, const std::vector<std::string>& args)
{
   Kernix::Ref<ReplicationManager> manager = soap.Stub<ReplicationManager>("TavServer");
   const std::string& cmd = args[0];
   if (cmd == "create-group" && args.size() >= 5) {
      std::vector<std::string> disks(args.begin() + 4, args.end());
      Kernix::Ref<GroupSpec> spec = MakeSpec(args[1], args[2], std::stoull(args[3]), disks);
      Kernix::Ref<Zulat::MoRef> task;
      manager->CreateReplicationGroup(spec.get(), task);
      const std::string failure = soap.TaskFailure(task.get(), 120);
      if (!failure.empty()) {
         std::fprintf(stderr, "tavd-soap: creating group %s failed: %s\n", args[1].c_str(), failure.c_str());
         return 1;
      }
      std::printf("created group %s with %zu disks\n", args[1].c_str(), disks.size());
      return 0;
   }
   if (cmd == "create-groups" && args.size() == 4) {
      const long count = std::stol(args[3]);
      const auto t0 = Clock::now();
      std::deque<std::pair<std::string, Kernix::Ref<Zulat::MoRef>>> inFlight;
      auto finishOne = [&]() {
         auto [id, task] = inFlight.front();
         inFlight.pop_front();
         const std::string failure = soap.TaskFailure(task.get(), 600);
         if (!failure.empty())
            throw std::runtime_error("creating group " + id + " failed: " + failure);
      };
      for (long i = 1; i <= count; ++i) {
         const std::string id = args[1] + "-" + std::to_string(i);
         Kernix::Ref<GroupSpec> spec = MakeSpec(id, args[2], 1, {id + "-disk-1", id + "-disk-2"});
         Kernix::Ref<Zulat::MoRef> task;
         manager->CreateReplicationGroup(spec.get(), task);
         inFlight.emplace_back(id, task);
         if (inFlight.size() >= 64)
            finishOne();
      }
      while (!inFlight.empty())
         finishOne();
      std::printf("create_s: %.3f\n", Since(t0));
      return 0;
   }
   if (cmd == "groups" && args.size() == 1) {
      Kernix::Ref<Zulat::DataArray<Zulat::MoRef>> groups;
      manager->GetReplicationGroups(groups);
      const size_t n = groups ? groups->items.size() : 0;
      std::printf("groups: %zu\n", n);
      for (size_t i = 0; i < n; ++i)
         std::printf("%s\n", groups->items[i]->GetId().c_str());
      return 0;
   }
   if (cmd == "wait-groups" && args.size() == 3) {
      const size_t want = std::stoul(args[1]);
      const double timeout = std::stod(args[2]);
      const auto t0 = Clock::now();
      for (;;) {
         Kernix::Ref<Zulat::DataArray<Zulat::MoRef>> groups;
         manager->GetReplicationGroups(groups);
         const size_t n = groups ? groups->items.size() : 0;
         if (n >= want) {
            std::printf("load_s: %.3f\n", Since(t0));
            return 0;
         }
         if (Since(t0) > timeout) {
            std::fprintf(stderr, "tavd-soap: %zu of %zu groups listed after %.0f s\n", n, want, timeout);
            return 1;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
   }
   return Usage();
}

} // namespace

int main(int argc, char** argv)
{
   std::string endpoint = TavShared::HostLayout::Resolve("/var/run/korvan/proxy-tav");
   std::string key = TavShared::HostLayout::Resolve("/etc/korvan/ssl/tavd-login-token.key");
   std::string service = "tavd-demo";
   std::vector<std::string> args;
   for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if ((a == "--endpoint" || a == "--key" || a == "--service") && i + 1 < argc) {
         (a == "--endpoint" ? endpoint : a == "--key" ? key : service) = argv[++i];
      } else {
         args.push_back(a);
      }
   }
   if (args.empty())
      return Usage();
   try {
      TavTools::TavSoapClient soap(endpoint);
      soap.LoginByJWT(service, key);
      return Run(soap, args);
   } catch (const std::exception& e) {
      std::fprintf(stderr, "tavd-soap: %s\n", TavTools::TavSoapClient::Describe(e).c_str());
      return 1;
   }
}
