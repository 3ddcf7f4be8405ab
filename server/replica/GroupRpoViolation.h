// GroupRpoViolation: the replication group's published RPO violation
// ("currentRpoViolation"): how many minutes the newest instance is older
// than the configured RPO allows, unset while the group has no instance,
// 0 with an RPO of 0.
//
// It owns the value last published, the timer of the next look (set for
// the minute the violation starts, then every rpoViolationSpamFrequency
// seconds while it lasts), and the reporting switch the group row keeps
// (pauseRpoViolationReporting): while reporting is paused, or once the
// group is torn down, nothing is published and no timer runs.
//
// Locks: all its state is guarded by the group object's lock (GroupCore).
// The Locked methods take the scope their caller holds; the others take
// the object's lock themselves, in write mode except GetCurrentRpoViolation.
// A switch of the reporting writes the group row first: a failed write
// changes nothing.
//
// Threads: safe for concurrent use. Not copyable.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/kernix/Optional.h"
#include "server/replica/GroupCore.h"

namespace Kernix::System {
class ScheduledItem;
}

namespace TavServer {

class GroupRpoViolation {
public:
   // paused: the group row's reporting switch.
   GroupRpoViolation(GroupCore& core, bool paused);
   ~GroupRpoViolation();
   GroupRpoViolation(const GroupRpoViolation&) = delete;
   GroupRpoViolation& operator=(const GroupRpoViolation&) = delete;

   // The violation now (unset without a latest instance). A value that
   // differs from the one published is published later, from a job.
   Kernix::Optional<int> GetCurrentRpoViolation();
   // Recomputes the violation, re-arms the timer and publishes the value
   // when it changed (or always, with force).
   void RefreshRpoViolation(bool force);
   void RefreshRpoViolationLocked(GroupCore::WriteLocked& group, bool force);
   // The reporting switch, stored in the group row; throws the fault of a
   // failed write. A resume publishes at once.
   void PauseRpoViolationReporting();
   void ResumeRpoViolationReporting();
   // At the group's teardown: no timer and no publication any more.
   void StopLocked(GroupCore::WriteLocked& group);

   // The violation of a group whose RPO is rpo minutes and whose latest
   // instance is elapsed seconds old (none without one): the whole minutes
   // past the RPO (kRpoUnknown without an instance) and the seconds until
   // the value next needs a look (none with an RPO of 0 or no instance): a
   // minute after the RPO is passed, then every spamFrequency seconds.
   static constexpr uint32_t kRpoUnknown = 0xffffffffu;
   struct Violation {
      uint32_t minutes = 0;
      std::optional<int64_t> next;
   };
   static Violation Compute(uint32_t rpo, std::optional<int64_t> elapsed, int64_t spamFrequency);

private:
   void GetCurrentRpoViolationInt(const GroupCore::Locked& group, uint32_t& minutes, std::optional<int64_t>* next);
   void SetReportingPaused(bool paused);

   GroupCore& _core;
   bool _reportingPaused;
   bool _stopped = false;
   Kernix::Ref<Kernix::System::ScheduledItem> _timer;
   std::optional<uint32_t> _published;
};

} // namespace TavServer
