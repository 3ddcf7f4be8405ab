/*
 * Tells by how many minutes a group's latest instance exceeds its rpo and publishes that as
 * currentRpoViolation. Compute does the arithmetic; a refresh compares its result with the last
 * published value, records a change and sets a timer for the next look. Reading the value computes
 * it anew and queues a refresh if the published one differs. The published value, the timer and
 * the paused and stopped flags are changed under the object's write lock.
 */
#include "server/replica/GroupRpoViolation.h"

#include <algorithm>
#include <limits>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/OpIdUtil.h"
#include "server/db/DistDb.h"
#include "server/replica/ReplicationGroupImplOptions.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

GroupRpoViolation::GroupRpoViolation(GroupCore& core, bool paused)
   : _core(core),
     _reportingPaused(paused)
{}

GroupRpoViolation::~GroupRpoViolation()
{
   if (_timer) {
      _timer->Cancel();
   }
}

GroupRpoViolation::Violation GroupRpoViolation::Compute(uint32_t rpo, std::optional<int64_t> elapsed,
                                                        int64_t spamFrequency)
{
   Violation v;
   if (rpo == 0) {
      return v;
   }
   // No latest instance to measure from: the value is unknown and no next look is set.
   if (!elapsed) {
      v.minutes = kRpoUnknown;
      return v;
   }
   const int64_t limit = static_cast<int64_t>(rpo) * 60;
   if (*elapsed > limit) {
      // Whole minutes past the limit: rpo 5 gives 300 seconds, so 430 elapsed gives 2 and 330
      // gives 0. The cap keeps a huge delay from reading as kRpoUnknown.
      v.minutes = static_cast<uint32_t>(std::min<int64_t>((*elapsed - limit) / 60, kRpoUnknown - 1));
      v.next = spamFrequency;
   } else {
      // The next look falls where the first full minute is reached: with a limit of 300 and 200
      // elapsed, in 160 seconds.
      v.next = limit + 60 - *elapsed;
   }
   return v;
}

void GroupRpoViolation::GetCurrentRpoViolationInt(const GroupCore::Locked& group, uint32_t& minutes,
                                                  std::optional<int64_t>* next)
{
   const uint32_t rpo = static_cast<uint32_t>(group.Config().rpo);
   const GroupCore::InstanceRef& latest = group.Latest();
   std::optional<int64_t> elapsed;
   if (rpo != 0 && latest) {
      // Negative when the instance is stamped ahead of the clock; Compute then just sets a later
      // look.
      elapsed = _core.GetGroupState()->GetCurrentTimeOrDefault().Internal() - latest->GetStartTime().Internal();
   }
   const Violation v = Compute(rpo, elapsed, ReplicationGroupImplOptions::rpoViolationSpamFrequency);
   minutes = v.minutes;
   if (next) {
      *next = v.next;
   }
}

void GroupRpoViolation::RefreshRpoViolationLocked(GroupCore::WriteLocked& group, bool force)
{
   // Dropped first, so at most one timer is pending, and none once paused or stopped.
   if (_timer) {
      _timer->Cancel();
      _timer = nullptr;
   }
   if (_stopped || _reportingPaused) {
      return;
   }
   uint32_t minutes = 0;
   std::optional<int64_t> next;
   GetCurrentRpoViolationInt(group, minutes, &next);
   if (next) {
      // A latest instance stamped far ahead of this host's clock would put
      // the next look beyond what the timer's microseconds hold.
      const int64_t seconds = std::clamp<int64_t>(*next, 0, std::numeric_limits<int32_t>::max());
      // Seconds become microseconds in 64 bits, which the clamped range cannot overflow. The
      // callback keeps the object alive.
      ScheduleTimerPreservingOpId([self = _core.Keep(*this)] { self->RefreshRpoViolation(false); },
                                  static_cast<uint64_t>(seconds) * 1000000u, _timer);
   }
   const std::optional<uint32_t> value = minutes == kRpoUnknown ? std::nullopt : std::optional<uint32_t>(minutes);
   // An unchanged value is not announced again unless forced; the timer above is set either way.
   if (!force && value == _published) {
      return;
   }
   _published = value;
   group.RecordAssign("currentRpoViolation");
   Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Assign currentRpoViolation: %1 for group %2",
       static_cast<int64_t>(minutes == kRpoUnknown ? -1 : static_cast<int64_t>(minutes)),
       ::ToString(_core.GetGroupId()));
}

void GroupRpoViolation::RefreshRpoViolation(bool force)
{
   GroupCore::WriteLocked group(_core);
   RefreshRpoViolationLocked(group, force);
}

void GroupRpoViolation::StopLocked(GroupCore::WriteLocked&)
{
   // Makes a refresh that was already waiting for the lock return without setting a new timer.
   _stopped = true;
   if (_timer) {
      _timer->Cancel();
      _timer = nullptr;
   }
}

Kernix::Optional<int> GroupRpoViolation::GetCurrentRpoViolation()
{
   GroupOpLogContext ctx(_core.GetGroupId());
   uint32_t minutes = 0;
   bool stale = false;
   {
      GroupCore::ReadLocked group(_core);
      GetCurrentRpoViolationInt(group, minutes, nullptr);
      const std::optional<uint32_t> value = minutes == kRpoUnknown ? std::nullopt : std::optional<uint32_t>(minutes);
      // Compared under the read lock; while paused a difference is expected and starts no refresh.
      stale = value != _published && !_reportingPaused;
   }
   if (stale) {
      // Publishing takes the write lock, which this read-locked call must
      // not take itself.
      QueuePreservingOpId([self = _core.Keep(*this)] { self->RefreshRpoViolation(true); });
   }
   return minutes == kRpoUnknown ? Kernix::Optional<int>() : Kernix::Optional<int>(static_cast<int>(minutes));
}

void GroupRpoViolation::PauseRpoViolationReporting() { SetReportingPaused(true); }

void GroupRpoViolation::ResumeRpoViolationReporting() { SetReportingPaused(false); }

void GroupRpoViolation::SetReportingPaused(bool paused)
{
   const char* method = paused ? "PauseRpoViolationReporting" : "ResumeRpoViolationReporting";
   const Tav_UUID& groupId = _core.GetGroupId();
   GroupOpLogContext ctx(groupId);
   GroupCore::WriteLocked group(_core);
   // Stored first: if this fails, the exception leaves the flag in memory as it was.
   TavError err =
      DistDb::RouteAnd(groupId, [&](DistDb& db) { return db.SetGroupPauseRpoViolationReporting(groupId, paused); });
   if (err) {
      err.Comment("%1 for %2", method, ::ToString(groupId)).ThrowZulatExc();
   }
   _reportingPaused = paused;
   Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "%1 for group %2 ", method, ::ToString(groupId));
   // Resuming publishes at once and sets the timer again. Pausing leaves a pending timer, whose
   // refresh then does nothing.
   if (!paused) {
      RefreshRpoViolationLocked(group, true);
   }
}

} // namespace TavServer
