/*
 * Publishes one process-wide statistics provider and answers counter requests with a single stored
 * number. Start initialises a candidate before the compare-and-swap on sProvider, so Get never
 * returns one whose Init has not succeeded. SetGroupCount stores the number that ProcessRequest
 * later reads.
 */
#include "server/policyEngine/PeStatsProvider.h"

#include "platform/kernix/Logger.h"
#include "shared/HostLayout.h"
#include "shared/TavLogger.h"

#include <exception>

namespace Tav::PolicyEngine {

namespace {

using Kernix::Service::Logger;

constexpr const char* kConfigFile = "/etc/korvan/stats.d/peStatsProvider.conf";

std::atomic<PeStatsProvider*> sProvider{nullptr};

} // namespace

PeStatsProvider::PeStatsProvider()
   : Stats::ServerStatsProviderBase(TavLogger::StatsLogLog())
{}

PeStatsProvider::~PeStatsProvider() = default;

bool PeStatsProvider::Start()
{
   Kernix::Service::Log(TavLogger::StatsLogLog(), Logger::LEVEL_INFO, "Starting up policy engine stats provider");
   Kernix::Ref<PeStatsProvider> provider(new PeStatsProvider());
   try {
      if (!provider->Init(TavShared::HostLayout::Resolve(kConfigFile))) {
         return false;
      }
   } catch (const std::exception& e) {
      Kernix::Service::Log(TavLogger::StatsLogLog(), Logger::LEVEL_ERROR,
                           "Encountered exception while initializiing policy engine stats provider: %1", e.what());
      return false;
   }
   PeStatsProvider* expected = nullptr;
   // The candidate that loses this exchange goes away with its local reference; the winner takes
   // one more, so the raw pointer in sProvider stays valid after this call returns.
   if (sProvider.compare_exchange_strong(expected, provider.get())) {
      provider->IncRef(); // kept for the process
   }
   // Runs the published provider, which may be an earlier call's and not the one just made.
   sProvider.load()->Run();
   return true;
}

PeStatsProvider* PeStatsProvider::Get() { return sProvider.load(); }

void PeStatsProvider::SetGroupCount(uint32_t count)
{
   _groupCount.store(count, std::memory_order_release);
   std::atomic_thread_fence(std::memory_order_seq_cst);
}

void PeStatsProvider::ProcessRequest(const Stats::Request& request, Stats::Response& response)
{
   // Read once, so all counters of one response carry the same count even if SetGroupCount runs
   // meanwhile.
   const uint32_t count = GetGroupCount();
   for (int i = 0; i < request.entities_size(); ++i) {
      const auto& asked = request.entities(i);
      for (int j = 0; j < asked.countervalues_size(); ++j) {
         auto* value = response.add_entities()->add_countervalues();
         value->set_statid(asked.countervalues(j).statid());
         value->set_intvalue(count);
      }
   }
}

} // namespace Tav::PolicyEngine
