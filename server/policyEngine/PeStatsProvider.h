// PeStatsProvider: the policy engine's statistics for the host's statistics
// collector: one number, the count of source replication groups the
// source-side manager holds.
//
// One provider per process, made by Start on the source side: it reads
// "/etc/korvan/stats.d/peStatsProvider.conf" (moved by the host layout),
// serves its pipe and answers every requested counter with the group count.
// Without a successful Start, Get is null and nothing is counted.
//
// Thread safety: the source-side manager stores the count (SetGroupCount,
// under its own lock) and the pipe's threads read it; the count is one
// atomic 32-bit value, so a reader sees the old or the new one. Publishing
// the provider is one compare-and-swap.
#pragma once

#include "lib/public/stats/ServerStatsProviderBase.h"

#include <atomic>
#include <cstdint>

namespace Tav::PolicyEngine {

class PeStatsProvider : public Stats::ServerStatsProviderBase {
public:
   PeStatsProvider();

   // Makes, initialises, publishes and runs the process's provider; false
   // (logged) when its configuration cannot be read, and nothing is
   // published. A second successful call keeps the first provider.
   static bool Start();
   // The published provider, or null.
   static PeStatsProvider* Get();

   // The number of source groups, after every group added or removed.
   void SetGroupCount(uint32_t count);
   uint32_t GetGroupCount() const { return _groupCount.load(std::memory_order_acquire); }

   // One entity per requested counter, in request order, each holding that
   // counter with the group count.
   void ProcessRequest(const Stats::Request& request, Stats::Response& response) override;

protected:
   ~PeStatsProvider() override;

private:
   std::atomic<uint32_t> _groupCount{0};
};

} // namespace Tav::PolicyEngine
