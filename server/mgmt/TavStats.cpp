#include "server/mgmt/TavStats.h"

#include "platform/kernix/App.h"
#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/kernix/Time.h"
#include "server/core/OpIdUtil.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "server/mgmt/TavStatsOptions.h"
#include "shared/TavLogger.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace TavServer {

using Kernix::Service::Logger;
using Tav::Replica::NetworkStats;

namespace {

uint64_t IntervalUs(int seconds) { return seconds <= 0 ? 0 : uint64_t(seconds) * 1000000; }

// Log periods in seconds; minutes below 1 disable the channel.
uint64_t PeriodSeconds(long minutes)
{
   constexpr long kMaxMinutes = std::numeric_limits<long>::max() / 60;
   return minutes <= 0 ? 0 : uint64_t(std::min(minutes, kMaxMinutes)) * 60;
}

Kernix::Ref<NetworkStats> NewNetworkStats(const Kernix::System::DateTime& start)
{
   Kernix::Ref<NetworkStats> n(new NetworkStats());
   n->inboundTp = 0L;
   n->outboundTp = 0L;
   n->inboundUncompressed = 0L;
   n->startCollect = start;
   return n;
}

Kernix::Ref<NetworkStats> CopyNetworkStats(const Kernix::Ref<NetworkStats>& n)
{
   return n ? Kernix::Ref<NetworkStats>(new NetworkStats(*n)) : Kernix::Ref<NetworkStats>();
}

void AddOptional(Kernix::Optional<long>& value, int64_t delta)
{
   const long current = value.IsSet() ? value.GetValue() : 0L;
   value = static_cast<long>(current + delta);
}

void Throughput(NetworkStats& n, bool inbound)
{
   const int64_t now = Kernix::System::GetUtcDateTime().GetUtcTime();
   const int64_t seconds = (now - n.startCollect.GetUtcTime()) / 1000000;
   if (seconds <= 0) {
      return;
   }
   if (inbound) {
      n.inboundTp = static_cast<long>(n.inbound / seconds);
   } else {
      n.outboundTp = static_cast<long>(n.outbound / seconds);
   }
}

uint64_t U64(long v) { return static_cast<uint64_t>(v); }
uint64_t U64(const Kernix::Optional<long>& v) { return v.IsSet() ? static_cast<uint64_t>(v.GetValue()) : 0; }

void FillTraffic(StatsLogChannel& c, const std::string& prefix, const Kernix::Ref<NetworkStats>& n)
{
   static const NetworkStats kZero;
   const NetworkStats& s = n ? *n : kZero;
   c.Add(prefix + "Inbound", U64(s.inbound));
   c.Add(prefix + "InboundTp", U64(s.inboundTp));
   c.Add(prefix + "Outbound", U64(s.outbound));
   c.Add(prefix + "OutboundTp", U64(s.outboundTp));
   c.Add(prefix + "Errors", U64(s.errors));
}

void FillInProgress(StatsLogChannel& c, const std::string& prefix, const Kernix::Ref<NetworkStats>& n)
{
   static const NetworkStats kZero;
   const NetworkStats& s = n ? *n : kZero;
   c.Add(prefix + "InProgressIn", U64(s.inbound));
   c.Add(prefix + "InProgressInTp", U64(s.inboundTp));
   c.Add(prefix + "InProgressOut", U64(s.outbound));
   c.Add(prefix + "InProgressOutTp", U64(s.outboundTp));
   c.Add(prefix + "InProgressOutErrors", U64(s.errors));
}

// The reporters are the managed objects that expose the statistics (the
// replication manager, the groups, the hosts): they are found where the
// managed-object endpoint keeps them, under their managed-object ids.
Kernix::Ref<StatsReporter> FindStatsReporter(const std::string& name)
{
   Kernix::Ref<Zulat::ManagedObject> found = LookupServerObject(name);
   return Kernix::Ref<StatsReporter>(dynamic_cast<StatsReporter*>(found.get()));
}

} // namespace

StatsBase::StatsBase(std::string name, uint64_t updateIntervalUs)
   : RankRWLockableObjectImpl(LockRank::UNRANKED),
     _updateInterval(updateIntervalUs),
     _name(std::move(name)),
     _lastPublish(Kernix::System::GetMonotonicTime())
{}

void StatsBase::UpdateCounter(uint32_t field, int64_t delta)
{
   uint64_t lastPublish = 0;
   bool schedule = false;
   {
      Kernix::System::ScopedWriteLock guard(*this);
      ApplyCounter(field, delta);
      if (field == kStatsMdvInbound || field == kStatsMdvOutbound || field == kStatsMdvInProgressInbound ||
          field == kStatsMdvInProgressOutbound) {
         UpdateThroughput(field);
      }
      if (!_updatePending) {
         _updatePending = true;
         lastPublish = _lastPublish;
         schedule = true;
      }
   }
   if (schedule) {
      ScheduleUpdate(lastPublish);
   }
}

void StatsBase::ScheduleUpdate(uint64_t lastPublish)
{
   Kernix::Ref<StatsReporter> reporter = FindStatsReporter(_name);
   if (!reporter) {
      {
         Kernix::System::ScopedWriteLock guard(*this);
         _updatePending = false;
      }
      // A group or host not yet registered, or already gone: the change stays
      // in the counters and the next change looks again.
      Kernix::Service::Log(TavLogger::StatsLog(), Logger::LEVEL_WARNING, "ScheduleUpdate cannot find obj for %1",
                           _name);
      return;
   }
   const uint64_t now = Kernix::System::GetMonotonicTime();
   const uint64_t due = lastPublish + _updateInterval;
   const uint64_t delay = due > now ? due - now : 0;
   Kernix::Ref<StatsBase> self(this);
   Kernix::Ref<Kernix::System::ScheduledItem> item;
   ScheduleTimerPreservingOpId([self, reporter] { self->PublishUpdate(reporter); }, delay, item);
}

void StatsBase::PublishUpdate(const Kernix::Ref<StatsReporter>& reporter)
{
   {
      Kernix::System::ScopedWriteLock guard(*this);
      _lastPublish = Kernix::System::GetMonotonicTime();
      _updatePending = false;
   }
   reporter->PublishStats();
}

// ---- server ---------------------------------------------------------------

namespace {
std::mutex gServerLock;
Kernix::Ref<ServerStatsInt> gServerStats;
} // namespace

ServerStatsInt::ServerStatsInt(const Kernix::System::DateTime& start)
   : StatsBase("TavServer", IntervalUs(TavStatsOptions::serverStatsReportingInterval)),
     _stats(new Tav::Replica::ServerStats())
{
   _stats->startCounterCollect = start;
   _stats->mdv = NewNetworkStats(start);
   _stats->olt = NewNetworkStats(start);
   _logChannel = Kernix::Ref<StatsLogChannel>(
      new StatsLogChannel("TAVSERVERSTATS", PeriodSeconds(TavStatsOptions::serverStatsLogPeriodMins), StatsLogActive(),
                          [this](StatsLogChannel& c) { Fill(c); }));
}

ServerStatsInt::~ServerStatsInt() { _logChannel->StopTimer(); }

Kernix::Ref<ServerStatsInt> ServerStatsInt::Get()
{
   std::lock_guard<std::mutex> guard(gServerLock);
   if (gServerStats == nullptr) {
      Kernix::AssertFailed("_serverStatsGlobal != nullptr", __FILE__, __LINE__);
   }
   return gServerStats;
}

void CreateServerStats()
{
   Kernix::Ref<ServerStatsInt> stats(new ServerStatsInt(Kernix::System::GetUtcDateTime()));
   {
      std::lock_guard<std::mutex> guard(gServerLock);
      gServerStats = stats;
   }
   TrafficStatsRecord::SetFlushLimits(TavStatsOptions::statsFlushCycleMicroSec, TavStatsOptions::statsFlushBytes);
   StatsEvents::SetServerCounters(Kernix::Ref<StatsCounters>(stats.get()));
   StatsEvents::SetServerStats(Kernix::Ref<ServerStatsCounters>(stats.get()));
   GroupStatsInt::SetMaker([](const Tav_UUID& groupId) {
      Kernix::Ref<ServerStatsInt> server;
      {
         std::lock_guard<std::mutex> guard(gServerLock);
         server = gServerStats;
      }
      if (!server) {
         return Kernix::Ref<GroupStatsInt>();
      }
      return Kernix::Ref<GroupStatsInt>(new GroupStatsIntImpl(groupId, server.get(), Kernix::System::GetUtcDateTime()));
   });
   StatsEvents::SetHostStatsMaker([](const std::string& hostId) {
      Kernix::Ref<ServerStatsInt> server;
      {
         std::lock_guard<std::mutex> guard(gServerLock);
         server = gServerStats;
      }
      return Kernix::Ref<HostStatsCounters>(new HostStatsInt(hostId, server.get(), Kernix::System::GetUtcDateTime()));
   });
}

void DestroyServerStatsForTest()
{
   GroupStatsInt::SetMaker(nullptr);
   StatsEvents::SetHostStatsMaker(nullptr);
   StatsEvents::SetServerCounters(nullptr);
   StatsEvents::SetServerStats(nullptr);
   std::lock_guard<std::mutex> guard(gServerLock);
   gServerStats = nullptr;
}

void ServerStatsInt::SetServerId(const std::string& id)
{
   bool start = false;
   {
      Kernix::System::ScopedWriteLock guard(*this);
      _serverId = id;
      start = !_channelStarted;
      _channelStarted = true;
   }
   if (start) {
      _logChannel->Start();
   }
}

std::string ServerStatsInt::ToString() const
{
   Kernix::System::ScopedReadLock guard(const_cast<ServerStatsInt&>(*this));
   return _serverId;
}

void ServerStatsInt::ApplyCounter(uint32_t field, int64_t delta)
{
   Tav::Replica::ServerStats& s = *_stats;
   switch (field) {
      case kStatsMdvInbound: s.mdv->inbound += delta; break;
      case kStatsMdvInboundOps: s.mdv->inboundOps += delta; break;
      case kStatsMdvOutbound: s.mdv->outbound += delta; break;
      case kStatsMdvOutboundOps: s.mdv->outboundOps += delta; break;
      case kStatsDisksConfigured: s.numDisksConfigured += delta; break;
      case kStatsGroupsAdded: s.numGroupsAdded += static_cast<int32_t>(delta); break;
      case kStatsGroupsRemoved: s.numGroupsRemoved += static_cast<int32_t>(delta); break;
      case kStatsGroups: s.numGroups += static_cast<int32_t>(delta); break;
      case kStatsMdvInboundUncompressed: AddOptional(s.mdv->inboundUncompressed, delta); break;
      default:
         Kernix::Service::Log(TavLogger::StatsLog(), Logger::LEVEL_ERROR, "Unknown field %1 for ServerStats", field);
   }
}

void ServerStatsInt::UpdateThroughput(uint32_t field)
{
   if (field == kStatsMdvInbound || field == kStatsMdvOutbound) {
      Throughput(*_stats->mdv, field == kStatsMdvInbound);
   }
}

void ServerStatsInt::AddTraffic(uint32_t type, uint32_t direction, uint64_t bytes, uint32_t ops)
{
   if (type != 0) {
      Kernix::Service::Log(TavLogger::StatsLog(), Logger::LEVEL_ERROR,
                           "Unknown traffic type for server %1 traffic type %2 ", ToString(), type);
      return;
   }
   const auto n = static_cast<int64_t>(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max()));
   if (direction == kTrafficInbound) {
      UpdateCounter(kStatsMdvInbound, n);
      UpdateCounter(kStatsMdvInboundOps, ops);
   } else if (direction == kTrafficInboundUncompressed) {
      UpdateCounter(kStatsMdvInboundUncompressed, n);
      UpdateCounter(kStatsMdvInboundOps, 0);
   } else {
      UpdateCounter(kStatsMdvOutbound, n);
      UpdateCounter(kStatsMdvOutboundOps, ops);
   }
}

Kernix::Ref<Tav::Replica::ServerStats> ServerStatsInt::GetStats() const
{
   Kernix::System::ScopedReadLock guard(const_cast<ServerStatsInt&>(*this));
   Kernix::Ref<Tav::Replica::ServerStats> copy(new Tav::Replica::ServerStats(*_stats));
   copy->mdv = CopyNetworkStats(_stats->mdv);
   copy->olt = CopyNetworkStats(_stats->olt);
   return copy;
}

void ServerStatsInt::Fill(StatsLogChannel& c) const
{
   Kernix::System::ScopedReadLock guard(const_cast<ServerStatsInt&>(*this));
   const Tav::Replica::ServerStats& s = *_stats;
   c.Add("numDisksConfigured", U64(s.numDisksConfigured));
   c.Add("numGroups", static_cast<uint32_t>(s.numGroups));
   c.Add("numGroupsAdded", static_cast<uint32_t>(s.numGroupsAdded));
   c.Add("numGroupsRemoved", static_cast<uint32_t>(s.numGroupsRemoved));
   c.Add("serverID", _serverId);
   FillTraffic(c, "serverMdv", s.mdv);
   FillTraffic(c, "serverOlt", s.olt);
}

// ---- group ----------------------------------------------------------------

GroupStatsIntImpl::GroupStatsIntImpl(const Tav_UUID& groupId, ServerStatsInt* serverStats,
                                     const Kernix::System::DateTime& start)
   : StatsBase("Tav.Replica.Group." + ::ToString(groupId), IntervalUs(TavStatsOptions::groupStatsReportingInterval)),
     _stats(new Tav::Replica::GroupStats()),
     _groupId(groupId),
     _serverStats(serverStats)
{
   _stats->startCounterCollect = start;
   _stats->mdv = NewNetworkStats(start);
   _stats->olt = NewNetworkStats(start);
   _stats->mdvInProgress = NewNetworkStats(start);
   _stats->oltInProgress = NewNetworkStats(start);
   _logChannel = Kernix::Ref<StatsLogChannel>(
      new StatsLogChannel("TAVGROUPSTATS", PeriodSeconds(TavStatsOptions::groupStatsLogPeriodMins), StatsLogActive(),
                          [this](StatsLogChannel& c) { Fill(c); }));
   _logChannel->Start();
}

GroupStatsIntImpl::~GroupStatsIntImpl() { _logChannel->StopTimer(); }

void GroupStatsIntImpl::ApplyCounter(uint32_t field, int64_t delta)
{
   Tav::Replica::GroupStats& s = *_stats;
   switch (field) {
      case kStatsMdvInbound: s.mdv->inbound += delta; break;
      case kStatsMdvInboundOps: s.mdv->inboundOps += delta; break;
      case kStatsMdvOutbound: s.mdv->outbound += delta; break;
      case kStatsMdvOutboundOps: s.mdv->outboundOps += delta; break;
      case kStatsMdvInProgressInbound:
         s.mdvInProgress->inbound += delta;
         AddOptional(s.mdvInProgress->inboundUncompressed, delta);
         break;
      case kStatsMdvInProgressInboundOps: s.mdvInProgress->inboundOps += delta; break;
      case kStatsMdvInProgressOutbound: s.mdvInProgress->outbound += delta; break;
      case kStatsMdvInProgressOutboundOps: s.mdvInProgress->outboundOps += delta; break;
      case kStatsInstancesAborted: s.instancesAbortedCount += delta; break;
      case kStatsInstancesCompleted: s.instancesCompletedCount += delta; break;
      case kStatsErrors: s.groupErrorCount += delta; break;
      case kStatsDisksConfigured: s.numDisksConfigured += delta; break;
      case kStatsImagesCreated: s.imagesCreatedCount += delta; break;
      case kStatsMdvInboundUncompressed: AddOptional(s.mdv->inboundUncompressed, delta); break;
      default:
         Kernix::Service::Log(TavLogger::StatsLog(), Logger::LEVEL_ERROR, "Unknown field %1 for GroupStats", field);
   }
}

void GroupStatsIntImpl::UpdateThroughput(uint32_t field)
{
   const bool inbound = field == kStatsMdvInbound || field == kStatsMdvInProgressInbound;
   NetworkStats& n = field == kStatsMdvInbound || field == kStatsMdvOutbound ? *_stats->mdv : *_stats->mdvInProgress;
   Throughput(n, inbound);
}

void GroupStatsIntImpl::AddTraffic(uint32_t type, uint32_t direction, uint64_t bytes, uint32_t ops)
{
   if (type != 0) {
      Kernix::Service::Log(TavLogger::StatsLog(), Logger::LEVEL_ERROR,
                           "Stats: unknown traffic type for group %1 traffic type %2", ::ToString(_groupId), type);
      return;
   }
   const auto n = static_cast<int64_t>(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max()));
   if (direction == kTrafficInbound) {
      UpdateCounter(kStatsMdvInbound, n);
      UpdateCounter(kStatsMdvInboundOps, ops);
      UpdateCounter(kStatsMdvInProgressInbound, n);
      UpdateCounter(kStatsMdvInProgressInboundOps, ops);
   } else if (direction == kTrafficInboundUncompressed) {
      UpdateCounter(kStatsMdvInboundUncompressed, n);
   } else {
      UpdateCounter(kStatsMdvOutbound, n);
      UpdateCounter(kStatsMdvOutboundOps, ops);
      UpdateCounter(kStatsMdvInProgressOutbound, n);
      UpdateCounter(kStatsMdvInProgressOutboundOps, ops);
   }
   if (_serverStats != nullptr) {
      _serverStats->AddTraffic(type, direction, bytes, 1);
   }
}

uint64_t GroupStatsIntImpl::InProgressDeltaBytes() const
{
   Kernix::System::ScopedReadLock guard(const_cast<GroupStatsIntImpl&>(*this));
   return U64(_stats->mdvInProgress->inbound);
}

void GroupStatsIntImpl::ResetInProgressStats()
{
   Kernix::System::ScopedWriteLock guard(*this);
   const Kernix::System::DateTime now = Kernix::System::GetUtcDateTime();
   for (NetworkStats* n : {_stats->mdvInProgress.get(), _stats->oltInProgress.get()}) {
      n->startCollect = now;
      n->inbound = 0;
      n->inboundOps = 0;
      n->outbound = 0;
      n->outboundOps = 0;
      n->errors = 0;
      n->inboundTp = 0L;
      n->outboundTp = 0L;
      n->inboundUncompressed = 0L;
   }
}

Kernix::Ref<Tav::Replica::GroupStats> GroupStatsIntImpl::GetStats() const
{
   Kernix::System::ScopedReadLock guard(const_cast<GroupStatsIntImpl&>(*this));
   Kernix::Ref<Tav::Replica::GroupStats> copy(new Tav::Replica::GroupStats(*_stats));
   copy->mdv = CopyNetworkStats(_stats->mdv);
   copy->olt = CopyNetworkStats(_stats->olt);
   copy->mdvInProgress = CopyNetworkStats(_stats->mdvInProgress);
   copy->oltInProgress = CopyNetworkStats(_stats->oltInProgress);
   return copy;
}

void GroupStatsIntImpl::SetStats(const Tav::Replica::GroupStats& stats)
{
   Kernix::Ref<Tav::Replica::GroupStats> copy(new Tav::Replica::GroupStats(stats));
   const Kernix::System::DateTime start = stats.startCounterCollect;
   // A stored record may lack a traffic part; the counters need all four.
   for (auto* part : {&copy->mdv, &copy->olt, &copy->mdvInProgress, &copy->oltInProgress}) {
      *part = *part ? CopyNetworkStats(*part) : NewNetworkStats(start);
   }
   Kernix::System::ScopedWriteLock guard(*this);
   _stats = copy;
}

void GroupStatsIntImpl::Fill(StatsLogChannel& c) const
{
   Kernix::System::ScopedReadLock guard(const_cast<GroupStatsIntImpl&>(*this));
   const Tav::Replica::GroupStats& s = *_stats;
   c.Add("disksConfigured", U64(s.numDisksConfigured));
   c.Add("errorCount", U64(s.groupErrorCount));
   c.Add("groupID", ::ToString(_groupId));
   c.Add("imagesCount", U64(s.imagesCreatedCount));
   c.Add("instanceAbortCount", U64(s.instancesAbortedCount));
   c.Add("instanceCompleteCount", U64(s.instancesCompletedCount));
   FillTraffic(c, "mdv", s.mdv);
   FillInProgress(c, "mdv", s.mdvInProgress);
   FillTraffic(c, "olt", s.olt);
   FillInProgress(c, "olt", s.oltInProgress);
}

// ---- host -----------------------------------------------------------------

HostStatsInt::HostStatsInt(const std::string& hostId, ServerStatsInt* serverStats,
                           const Kernix::System::DateTime& start)
   : StatsBase("Tav.Replica.Host." + hostId, IntervalUs(TavStatsOptions::hostStatsReportingInterval)),
     _stats(new Tav::Replica::HostStats()),
     _hostId(hostId),
     _serverStats(serverStats)
{
   _stats->startCounterCollect = start;
   _stats->stats = NewNetworkStats(start);
   _logChannel = Kernix::Ref<StatsLogChannel>(
      new StatsLogChannel("TAVHOSTSTATS", PeriodSeconds(TavStatsOptions::hostStatsLogPeriodMins), StatsLogActive(),
                          [this](StatsLogChannel& c) { Fill(c); }));
   _logChannel->Start();
}

HostStatsInt::~HostStatsInt() { _logChannel->StopTimer(); }

void HostStatsInt::ApplyCounter(uint32_t field, int64_t delta)
{
   switch (field) {
      case kStatsErrors: _stats->hostErrorCount += delta; break;
      case kStatsSessions: _stats->numSessions += static_cast<int32_t>(delta); break;
      default:
         Kernix::Service::Log(TavLogger::StatsLog(), Logger::LEVEL_ERROR, "Unknown field %1 for host stats", field);
   }
}

Kernix::Ref<Tav::Replica::HostStats> HostStatsInt::GetStats() const
{
   Kernix::System::ScopedReadLock guard(const_cast<HostStatsInt&>(*this));
   Kernix::Ref<Tav::Replica::HostStats> copy(new Tav::Replica::HostStats(*_stats));
   copy->stats = CopyNetworkStats(_stats->stats);
   return copy;
}

void HostStatsInt::Fill(StatsLogChannel& c) const
{
   Kernix::System::ScopedReadLock guard(const_cast<HostStatsInt&>(*this));
   const Tav::Replica::HostStats& s = *_stats;
   c.Add("hostErrorCount", U64(s.hostErrorCount));
   c.Add("hostID", _hostId);
   c.Add("hostNumSessions", static_cast<uint32_t>(s.numSessions));
   static const NetworkStats kZero;
   const NetworkStats& n = s.stats ? *s.stats : kZero;
   c.Add("hostInbound", U64(n.inbound));
   c.Add("hostInboundTp", U64(n.inboundTp));
   c.Add("hostOutbound", U64(n.outbound));
   c.Add("hostOutboundTp", U64(n.outboundTp));
   c.Add("hostExtErrors", U64(n.errors));
}

} // namespace TavServer
