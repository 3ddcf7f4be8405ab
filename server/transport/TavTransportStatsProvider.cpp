/*
 * Answers statistics queries from a process-wide table that maps a group id to the statistics view
 * of that group's workflow. Workflows put themselves in with Register and take themselves out with
 * Unregister. A query copies the table's references under gLock, then works without the lock: it
 * turns the requested name into an instance uuid, picks the views whose key equals that uuid and
 * takes their counters. World ids come from the kernel afresh for each query, so nothing about the
 * machines is kept between queries.
 */
#include "server/transport/TavTransportStatsProvider.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/helpers/Moxa.h"
#include "platform/kernel/Hsi.h"
#include "platform/kernix/Logger.h"
#include "shared/HostLayout.h"
#include "shared/TavLogger.h"

using Kernix::Ref;
using Kernix::Service::Logger;

namespace TavTransport {

namespace {

Logger* L() { return TavLogger::StatsLogLog(); }

// Guards the table in Views() only; gProvider is atomic and needs no lock.
std::mutex gLock;

std::map<std::string, Ref<TransportStats>>& Views()
{
   // Allocated once and not freed, so no destructor runs at process exit while other threads may
   // still use the table. Callers hold gLock.
   static auto* views = new std::map<std::string, Ref<TransportStats>>();
   return *views;
}

std::atomic<TavTransportStatsProvider*> gProvider{nullptr};

constexpr const char* kConfigFile = "/etc/korvan/stats.d/tavTransportStatsProvider.conf";

// The world ids of the running machines; false when the kernel refused.
bool ListWorlds(std::vector<int32_t>& out, int32_t& status)
{
   // The record is a 4-byte count followed by 4-byte world ids, with room for 4096 of them: 4 + 4
   // * 4096 = 16388 bytes.
   std::vector<uint8_t> record(4 + 4 * 4096);
   status = HSI_Get(HSI_NODE_vm_list, nullptr, 0, record.data(), static_cast<uint32_t>(record.size()));
   if (status != 0) {
      return false;
   }
   uint32_t count = 0;
   std::memcpy(&count, record.data(), 4);
   // Entry i ends at byte 4 + 4 * (i + 1). For i = 4095 that is 16388, the last one that fits, so
   // a larger count from the kernel cannot make the loop read past the buffer.
   for (uint32_t i = 0; i < count && 4 + 4 * (i + 1) <= record.size(); ++i) {
      int32_t wid = 0;
      std::memcpy(&wid, record.data() + 4 + 4 * i, 4);
      out.push_back(wid);
   }
   return true;
}

} // namespace

bool MapWorldIdToVmUuid(int32_t worldId, std::string& out)
{
   std::vector<char> record(HSI_VM_MONITOR_GROUP_RECORD_SIZE);
   int32_t status =
      HSI_Get(HSI_NODE_vm_monitorGroup, &worldId, sizeof worldId, record.data(), static_cast<uint32_t>(record.size()));
   if (status != 0) {
      Log(L(), Logger::LEVEL_WARNING,
          "HSI operation failed while mapping VM worldId to VM instance UUID, worldId: %1, error: %2", worldId, status);
      return false;
   }
   // Forces an end to the text, so reading the uuid as a C string stops inside the record even if
   // the kernel filled it completely.
   record.back() = '\0';
   const char* packed = record.data() + HSI_VM_MONITOR_GROUP_UUID_OFFSET;
   // A uuid in text form has 36 characters; the 37th byte is the terminator.
   char text[37] = {};
   if (Moxa_PackText(packed, text) == 0) {
      Log(L(), Logger::LEVEL_WARNING,
          "VM instance UUID conversion (from packed string version) failed, packed string: %1", packed);
      return false;
   }
   out = text;
   return true;
}

TavTransportStatsProvider::TavTransportStatsProvider()
   : Stats::ServerStatsProviderBase(TavLogger::StatsLogLog())
{}

TavTransportStatsProvider::~TavTransportStatsProvider() = default;

bool TavTransportStatsProvider::Start()
{
   Log(L(), Logger::LEVEL_INFO, "Starting up tav transport stats provider");
   Ref<TavTransportStatsProvider> provider(new TavTransportStatsProvider());
   try {
      if (!provider->Init(TavShared::HostLayout::Resolve(kConfigFile))) {
         Log(L(), Logger::LEVEL_ERROR, "Failed to init TAV transport stats provider");
         return false;
      }
   } catch (const std::exception& e) {
      Log(L(), Logger::LEVEL_ERROR, "Catch exception when starting stats provider. Error: %1 ", e.what());
      return false;
   }
   // Only the first caller finds a null pointer and publishes its object. Later callers leave
   // gProvider alone, and their own object goes when the local reference ends. The published
   // pointer is a raw one, so it needs the extra reference taken below to outlive this function.
   TavTransportStatsProvider* expected = nullptr;
   if (gProvider.compare_exchange_strong(expected, provider.get())) {
      provider->IncRef(); // kept for the process
   }
   gProvider.load()->Run();
   return true;
}

TavTransportStatsProvider* TavTransportStatsProvider::Get() { return gProvider.load(); }

void TavTransportStatsProvider::Register(const std::string& key, Ref<TransportStats> stats)
{
   // Declared before the lock guard and therefore destroyed after it: if this was the last
   // reference to the earlier view, its workflow is destroyed with the lock already released. For
   // a new key it stays empty.
   Ref<TransportStats> replaced;
   std::lock_guard<std::mutex> g(gLock);
   replaced = std::move(Views()[key]);
   Views()[key] = std::move(stats);
}

void TavTransportStatsProvider::Unregister(const std::string& key, TransportStats* stats)
{
   Ref<TransportStats> dropped;
   {
      std::lock_guard<std::mutex> g(gLock);
      auto it = Views().find(key);
      // The view is compared as well as the key. A group activated again registers a new workflow
      // under the same id, and a late call from the old workflow must not remove it. The test also
      // makes a second call for the same view do nothing, which happens when a workflow
      // deactivates and then completes.
      if (it == Views().end() || it->second.get() != stats) {
         return;
      }
      dropped = std::move(it->second);
      Views().erase(it);
   }
   // The last reference may end the workflow: released outside the lock.
}

bool TavTransportStatsProvider::IsRegistered(const std::string& key)
{
   std::lock_guard<std::mutex> g(gLock);
   return Views().count(key) != 0;
}

void TavTransportStatsProvider::ProcessRequest(const Stats::Request& request, Stats::Response& response)
{
   ProcessVmStatsQuery(request, response);
}

void TavTransportStatsProvider::ProcessVmStatsQuery(const Stats::Request& request, Stats::Response& response)
{
   // The copied references keep the workflows alive for the whole query, while groups can still
   // register and unregister during the kernel calls below.
   std::vector<Ref<TransportStats>> workflows;
   {
      std::lock_guard<std::mutex> g(gLock);
      for (const auto& [key, view] : Views()) {
         workflows.push_back(view);
      }
   }
   if (workflows.empty()) {
      Log(L(), Logger::LEVEL_TRIVIA, "No workflows found to report stats for");
      return;
   }
   std::vector<int32_t> worlds;
   int32_t status = 0;
   if (!ListWorlds(worlds, status)) {
      Log(L(), Logger::LEVEL_WARNING, "HSI operation failed while fetching all VM world Ids, error: %1", status);
      // The query goes on without world ids: a machine named by its uuid can still be answered,
      // while world ids and the wildcard find no match.
      worlds.clear();
   }
   for (const auto& entity : request.entities()) {
      Log(L(), Logger::LEVEL_TRIVIA, "Stats query request attributes size: %1", entity.attrvalues_size());
      if (entity.attrvalues_size() != 1) {
         Log(L(), Logger::LEVEL_WARNING,
             "Wrong number of attributes for stats registry request expected: %1, actual: %2", 1,
             entity.attrvalues_size());
         continue;
      }
      const auto& attr = entity.attrvalues(0);
      bool wildcard = attr.has_wldvalue() && attr.wldvalue();
      if (!wildcard && !attr.has_strvalue()) {
         Log(L(), Logger::LEVEL_WARNING,
             "Wrong type of attributes for stats registry request, not wildcard or string, attr index: '%1', attr "
             "value: '%2'",
             0, attr.ShortDebugString());
         continue;
      }
      std::string vmId = wildcard ? "*" : attr.strvalue();
      Log(L(), Logger::LEVEL_TRIVIA, "Attributes from stats registry query request for vmId: %1", vmId);
      std::string vmUuid;
      if (vmId != "*") {
         uint8_t bin[16];
         char text[37] = {};
         // The name is tried as a packed uuid first and as a world id only when that fails.
         // Converting it to text gives it the same form as the views' keys, which are compared as
         // strings.
         if (Moxa_ConvertPackedToBin(vmId.c_str(), bin) != 0 && Moxa_PackText(vmId.c_str(), text) != 0) {
            vmUuid = text;
         } else {
            bool mapped = false;
            if (worlds.empty()) {
               Log(L(), Logger::LEVEL_WARNING,
                   "No VM worldId found on the host, VM instance UUID mapping for VM wid '%1' failed", vmId);
            } else {
               errno = 0;
               char* end = nullptr;
               long wid = std::strtol(vmId.c_str(), &end, 10);
               // The empty string needs its own test: strtol leaves end at the terminator, so it
               // would otherwise pass as the number 0. A name such as "12a" fails because end
               // stops at the "a".
               if (vmId.empty() || end == nullptr || *end != '\0') {
                  Log(L(), Logger::LEVEL_WARNING,
                      "Invalid worldId while mapping VM worldId to VM instance UUID, worldId: %1, error: %2", vmId,
                      "not a number");
               } else if (errno == ERANGE || wid < INT32_MIN || wid > INT32_MAX) {
                  Log(L(), Logger::LEVEL_WARNING,
                      "Invalid worldId (out of range) while mapping VM worldId to VM instance UUID, worldId: %1, "
                      "error: %2",
                      vmId, "out of range");
               } else if (std::find(worlds.begin(), worlds.end(), static_cast<int32_t>(wid)) == worlds.end()) {
                  Log(L(), Logger::LEVEL_WARNING, "VM worldId '%1' is not found in the HSI vm cache", vmId);
               } else {
                  mapped = MapWorldIdToVmUuid(static_cast<int32_t>(wid), vmUuid);
               }
            }
            if (!mapped) {
               Log(L(), Logger::LEVEL_ERROR,
                   "WorldId '%1' from stats-registry query cannot be mapped to a running VM, skip further processing.",
                   vmId);
               continue;
            }
         }
      }
      for (const auto& wf : workflows) {
         const std::string& key = wf->GetStatsKey();
         // A workflow whose key is empty cannot be matched to a machine.
         if (key.empty()) {
            continue;
         }
         int64_t worldId = 0;
         if (vmId != "*") {
            if (key != vmUuid) {
               continue;
            }
            worldId = std::strtoll(vmId.c_str(), nullptr, 10);
         } else {
            bool found = false;
            // For the wildcard the search runs the other way, from the view's uuid to a world id.
            // Each world is looked up in the kernel until one matches, so the cost grows with
            // workflows times worlds.
            for (int32_t w : worlds) {
               std::string uuid;
               if (MapWorldIdToVmUuid(w, uuid) && uuid == key) {
                  worldId = w;
                  found = true;
                  break;
               }
            }
            if (!found) {
               Log(L(), Logger::LEVEL_WARNING, "VM instance UUID '%1' is not found in the HSI vm cache", key);
               continue;
            }
         }
         auto* out = response.add_entities();
         auto* a = out->add_attrvalues();
         a->set_intvalue(static_cast<uint64_t>(worldId));
         a->set_scheme("wid");
         for (const auto& counter : entity.countervalues()) {
            uint64_t value = 0;
            // The stream counters are crossed: id 0 takes counter 1 (bytes read) and id 1 takes
            // counter 0 (bytes written). Both are divided down to whole KiB, so 3000 bytes give 2.
            // Ids 2 to 5 map to group counters 0 to 3 in order.
            switch (counter.statid()) {
               case 0: value = wf->TakeStreamCounter1() / 1024; break;
               case 1: value = wf->TakeStreamCounter0() / 1024; break;
               case 2: value = wf->TakeGroupCounter0(); break;
               case 3: value = wf->TakeGroupCounter1(); break;
               case 4: value = wf->TakeGroupCounter2(); break;
               case 5: value = wf->TakeGroupCounter3(); break;
               default:
                  Log(L(), Logger::LEVEL_ERROR, "ProcessVmStatsQuery: Unhandled statId: %1", counter.statid());
                  // Continues the loop over the counters, so an unknown id is left out of the
                  // answer and the others are still served.
                  continue;
            }
            auto* c = out->add_countervalues();
            c->set_statid(counter.statid());
            c->set_intvalue(value);
         }
      }
   }
}

} // namespace TavTransport
