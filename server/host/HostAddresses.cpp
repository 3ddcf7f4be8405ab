#include "server/host/HostAddresses.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"
#include "shared/TavWireTCPEndpoint.h"

namespace TavServer {

using Kernix::Service::Logger;
using NetConfig = Orv::Host::VirtualNicManager::NetConfig;
using CandidateVnic = Orv::Host::VirtualNicManager::CandidateVnic;

namespace {

void AppendSelected(const NetConfig& config, std::vector<const CandidateVnic*>& out)
{
   for (const auto& vnic : config.candidateVnic) {
      if (std::find(config.selectedVnic.begin(), config.selectedVnic.end(), vnic.key) != config.selectedVnic.end())
         out.push_back(&vnic);
   }
}

std::atomic_flag gNameLock = ATOMIC_FLAG_INIT;
std::shared_ptr<const std::string> gLocalHostName;

class NameGuard {
public:
   NameGuard()
   {
      for (bool first = true; gNameLock.test_and_set(std::memory_order_acquire); first = false) {
         if (!first)
            std::this_thread::sleep_for(std::chrono::microseconds(1));
      }
   }
   ~NameGuard() { gNameLock.clear(std::memory_order_release); }
};

} // namespace

std::vector<std::string> SelectMdvAddresses(const std::vector<NetConfig>& configs)
{
   std::vector<const CandidateVnic*> replication;
   std::vector<const CandidateVnic*> management;
   for (const auto& config : configs) {
      if (config.nicType == kReplicationNicType) {
         AppendSelected(config, replication);
      } else if (config.nicType == kManagementNicType) {
         AppendSelected(config, management);
      }
   }
   if (replication.empty()) {
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_VERBOSE, "No hvk tagged for %1", kReplicationNicType);
      replication = management;
   }
   std::vector<std::string> out;
   if (replication.empty()) {
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_WARNING, "Cannot find hvk for %1 or management",
                           kReplicationNicType);
      return out;
   }
   for (const CandidateVnic* vnic : replication) {
      if (vnic->ipAddress.empty()) {
         Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_VERBOSE, "No IPv4 address found for hvk %1",
                              vnic->key);
      } else if (IsLinkLocalAddress(vnic->ipAddress)) {
         Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_VERBOSE, "Skipping local only address %1",
                              vnic->ipAddress);
      } else {
         Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO, "Found %1 tagged vnic: %2 on %3 with IPv4: %4",
                              kReplicationNicType, vnic->device, vnic->key, vnic->ipAddress);
         out.push_back(vnic->ipAddress);
      }
      if (vnic->ipv6Addresses.empty()) {
         Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_VERBOSE, "No IPv6 configuration found for hvk %1",
                              vnic->key);
      }
      for (const auto& v6 : vnic->ipv6Addresses) {
         if (v6.empty()) {
            Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_VERBOSE, "No IPv6 IP address found for hvk %1",
                                 vnic->key);
         } else if (IsLinkLocalAddress(v6)) {
            Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_VERBOSE, "Skipping local only ipv6 address %1",
                                 v6);
         } else {
            Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_INFO,
                                 "Found %1 tagged vnic: %2 on %3 with IPv6: %4", kReplicationNicType, vnic->device,
                                 vnic->key, v6);
            out.push_back(v6);
         }
      }
   }
   return out;
}

std::string GetLocalHostName()
{
   {
      NameGuard g;
      if (gLocalHostName)
         return *gLocalHostName;
   }
   struct utsname u {};
   auto mine = std::make_shared<const std::string>(::uname(&u) == 0 ? u.nodename : "");
   NameGuard g;
   if (!gLocalHostName)
      gLocalHostName = mine;
   return *gLocalHostName;
}

std::string SetLocalHostName(const std::string& name)
{
   auto mine = std::make_shared<const std::string>(name);
   NameGuard g;
   std::shared_ptr<const std::string> previous = std::move(gLocalHostName);
   gLocalHostName = mine;
   return previous ? *previous : std::string();
}

} // namespace TavServer
