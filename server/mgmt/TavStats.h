// The statistics counters of the server and of each replication group.
//
// A statistics object holds a managed-API data object (ServerStats,
// GroupStats) and changes it by counter number (StatsField, server/core
// StatsEvents.h). After a change it asks the object that exposes it (a
// StatsReporter registered on the managed-object endpoint under its name:
// "TavServer", "Tav.Replica.Group.<id>", "Tav.Replica.Host.<id>") to publish
// its property, at most once per reporting interval. Each object owns a statistics log channel that turns
// the counters into one record per period ("TAVSERVERSTATS",
// "TAVGROUPSTATS").
//
// Counters and deltas are 64-bit: a batch of traffic of any size is added
// whole, never wrapped into a negative 32-bit delta.
//
// Threads: every operation may be called from any thread. Each object
// serialises changes with its reader-writer lock (exclusive for changes,
// shared for GetStats and for filling a record); publications are scheduled
// and reporters called without it. A group's AddTraffic takes the group's
// lock and then, separately, the server's.
#pragma once

#include "server/core/StatsEvents.h"
#include "server/mgmt/StatsLogChannel.h"
#include "server/storage/GroupState.h"
#include "shared/RankRWLockableObjectImpl.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

#include <cstdint>
#include <string>

namespace TavServer {

class StatsBase : public RankRWLockableObjectImpl, public virtual StatsCounters {
public:
   StatsBase(std::string name, uint64_t updateIntervalUs);
   StatsBase(const StatsBase&) = delete;
   StatsBase& operator=(const StatsBase&) = delete;

   void UpdateCounter(uint32_t field, int64_t delta) override;
   const std::string& GetName() const { return _name; }

protected:
   ~StatsBase() override = default;
   // Under the exclusive lock.
   virtual void ApplyCounter(uint32_t field, int64_t delta) = 0;
   virtual void UpdateThroughput(uint32_t field) = 0;

private:
   void ScheduleUpdate(uint64_t lastPublish);
   void PublishUpdate(const Kernix::Ref<StatsReporter>& reporter);

   const uint64_t _updateInterval; // microseconds
   const std::string _name;
   uint64_t _lastPublish; // monotonic microseconds
   bool _updatePending = false;
};

class ServerStatsInt : public StatsBase, public ServerStatsCounters {
public:
   explicit ServerStatsInt(const Kernix::System::DateTime& start);
   ~ServerStatsInt() override;

   // The process's server statistics. REQUIRES: CreateServerStats ran.
   static Kernix::Ref<ServerStatsInt> Get();

   void AddTraffic(uint32_t type, uint32_t direction, uint64_t bytes, uint32_t ops) override;
   void UpdateCounter(uint32_t field, int64_t delta) override { StatsBase::UpdateCounter(field, delta); }
   Kernix::Ref<Tav::Replica::ServerStats> GetStats() const;
   Kernix::Ref<Tav::Replica::ServerStats> GetStatsCopy() const override { return GetStats(); }
   // The first id starts the server's log channel.
   void SetServerId(const std::string& id) override;
   std::string ToString() const override;

private:
   void ApplyCounter(uint32_t field, int64_t delta) override;
   void UpdateThroughput(uint32_t field) override;
   void Fill(StatsLogChannel& channel) const;

   Kernix::Ref<Tav::Replica::ServerStats> _stats;
   std::string _serverId;
   Kernix::Ref<StatsLogChannel> _logChannel;
   bool _channelStarted = false;
};

// Made once at start-up, before any group object exists; installs the
// server's counters for the lower layers (StatsEvents::ServerCounters,
// ServerStats) and the makers of group and host statistics.
void CreateServerStats();
// Drops the process's server statistics (tests).
void DestroyServerStatsForTest();

class GroupStatsIntImpl : public StatsBase, public GroupStatsInt {
public:
   GroupStatsIntImpl(const Tav_UUID& groupId, ServerStatsInt* serverStats, const Kernix::System::DateTime& start);
   ~GroupStatsIntImpl() override;

   void UpdateCounter(uint32_t field, int64_t delta) override { StatsBase::UpdateCounter(field, delta); }
   void AddTraffic(uint32_t type, uint32_t direction, uint64_t bytes, uint32_t ops) override;
   uint64_t InProgressDeltaBytes() const override;
   void ResetSyncTraffic() override { ResetInProgressStats(); }
   void ResetInProgressStats();

   Kernix::Ref<Tav::Replica::GroupStats> GetStats() const;
   void SetStats(const Tav::Replica::GroupStats& stats);
   Kernix::Ref<Tav::Replica::GroupStats> GetStatsCopy() const override { return GetStats(); }
   void LoadStats(const Tav::Replica::GroupStats& stats) override { SetStats(stats); }

private:
   void ApplyCounter(uint32_t field, int64_t delta) override;
   void UpdateThroughput(uint32_t field) override;
   void Fill(StatsLogChannel& channel) const;

   Kernix::Ref<Tav::Replica::GroupStats> _stats;
   const Tav_UUID _groupId;
   ServerStatsInt* const _serverStats; // the process's, outlives every group
   Kernix::Ref<StatsLogChannel> _logChannel;
};

class HostStatsInt : public StatsBase, public HostStatsCounters {
public:
   HostStatsInt(const std::string& hostId, ServerStatsInt* serverStats, const Kernix::System::DateTime& start);
   ~HostStatsInt() override;

   void UpdateCounter(uint32_t field, int64_t delta) override { StatsBase::UpdateCounter(field, delta); }
   // No traffic is counted per host.
   void AddTraffic(uint32_t, uint32_t, uint64_t, uint32_t) override {}
   Kernix::Ref<Tav::Replica::HostStats> GetStats() const;
   Kernix::Ref<Tav::Replica::HostStats> GetStatsCopy() const override { return GetStats(); }

private:
   void ApplyCounter(uint32_t field, int64_t delta) override;
   void UpdateThroughput(uint32_t) override {}
   void Fill(StatsLogChannel& channel) const;

   Kernix::Ref<Tav::Replica::HostStats> _stats;
   const std::string _hostId;
   [[maybe_unused]] ServerStatsInt* const _serverStats; // kept for the host's sake; unused
   Kernix::Ref<StatsLogChannel> _logChannel;
};

} // namespace TavServer
