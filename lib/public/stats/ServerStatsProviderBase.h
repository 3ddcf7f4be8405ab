// Stats::ServerStatsProviderBase: the base of every statistics provider of
// the server.
//
// Init reads the provider's XML configuration (the pipe path under
// "connection/identifier" and the statistic definitions under "statDefs")
// and makes the pipe server; Run starts serving, answering each Request
// through the derived provider's ProcessRequest.
//
// Init returns false, with a log line, for a missing file, no definitions or
// a missing pipe path; it throws (Kernix::InvalidArgumentException or the
// XML reader's Kernix::Exception) for a definition that lacks a required
// element, a malformed required number or a file that is not XML. No pipe
// is made unless it returns true.
//
// Threads: Init and Run run once, on the start-up thread; ProcessRequest is
// called on the pipe server's IO threads, possibly for several connections
// at once. The definitions do not change after Init.
#pragma once

#include "lib/public/stats/StatsServer.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Object.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Stats {

struct StatAttrDef {
   std::string name;
   std::string parent; // "@self" for "self", empty for "top"
   int32_t object = -1;
   bool wildcardAllowed = false;
};

struct StatSource {
   int64_t statId = -1; // -1: named by label
   std::string statLabel;
};

class StatDef : public Kernix::ObjectImpl {
public:
   uint64_t statId = 0;
   std::string name;
   std::vector<StatAttrDef> attributes;
   uint64_t objectMask = 0;
   int32_t valueType = -1;
   int32_t unit = -1;
   int32_t rollup = -1;
   int32_t transform = -1;
   int32_t function = -1;
   std::vector<StatSource> sources;
   int32_t aggrAttrIdx = -1;
   int32_t cooking = 0;
   int64_t scaleNumerator = 1;
   int64_t scaleDenominator = 1;
   bool hidden = false;
};

// The word tables of the configuration: the index of word, -1 when absent.
enum class StatWords { Rollup, Unit, ValueType, Transform, Formula, Aggregation, Cooking, Object };
int32_t LookupStatWord(StatWords table, const std::string& word);

class ServerStatsProviderBase : public Kernix::ObjectImpl {
public:
   explicit ServerStatsProviderBase(Kernix::Service::Logger* logger);
   ServerStatsProviderBase(const ServerStatsProviderBase&) = delete;
   ServerStatsProviderBase& operator=(const ServerStatsProviderBase&) = delete;

   virtual bool Init(const std::string& path);
   virtual void Run();
   // Reads the request's entities and appends the answered ones.
   virtual void ProcessRequest(const Request& request, Response& response) = 0;

   // Sorted by statId.
   const std::vector<Kernix::Ref<StatDef>>& GetStatDefs() const { return _statDefs; }

protected:
   ~ServerStatsProviderBase() override = default;
   Kernix::Service::Logger* Logger() const { return _logger; }

private:
   std::vector<Kernix::Ref<StatDef>> _statDefs;
   Kernix::Ref<Server> _server;
   Kernix::Service::Logger* _logger;
};

} // namespace Stats
