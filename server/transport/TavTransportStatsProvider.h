// TavTransportStatsProvider: the transfer counters of the machines this
// server replicates as a source, served to the host's statistics registry.
//
// Every transport workflow registers its statistics view under its group id
// when it is made and removes it when it deactivates or completes, whether
// or not a provider serves them. The provider (one per process, made by
// Start with the source side switched on) reads its configuration file
// "/etc/korvan/stats.d/tavTransportStatsProvider.conf" (moved by the host
// layout), serves its pipe and answers each query for one machine, named
// by its world id or its packed instance uuid, or for every machine ("*"):
// one entity per machine with its world id (scheme "wid") and the counters
// asked for. Reading a counter resets it:
//   0 KiB read from the target, 1 KiB written to it, 2-5 the group's
//   average read latency, average network latency, idle time per disk and
//   KiB per disk.
//
// Thread safety: every function may be called from any thread; queries run
// on the pipe's threads.
#pragma once

#include <string>

#include "lib/public/stats/ServerStatsProviderBase.h"
#include "platform/kernix/Object.h"
#include "server/transport/TransportSync.h"

namespace TavTransport {

class TavTransportStatsProvider : public Stats::ServerStatsProviderBase {
public:
   TavTransportStatsProvider();

   // Makes, initialises, publishes and starts the process's provider; false
   // (logged) when its configuration cannot be read. A second call keeps the
   // first provider.
   static bool Start();
   static TavTransportStatsProvider* Get();

   // Replaces an earlier view of the same key.
   static void Register(const std::string& key, Kernix::Ref<TransportStats> stats);
   // Removes the key only while it holds that same view.
   static void Unregister(const std::string& key, TransportStats* stats);
   static bool IsRegistered(const std::string& key);

   void ProcessRequest(const Stats::Request& request, Stats::Response& response) override;
   void ProcessVmStatsQuery(const Stats::Request& request, Stats::Response& response);

protected:
   ~TavTransportStatsProvider() override;
};

// The packed instance uuid of a running machine as text; false (logged)
// when the kernel does not know the world or its uuid does not convert.
bool MapWorldIdToVmUuid(int32_t worldId, std::string& out);

} // namespace TavTransport
