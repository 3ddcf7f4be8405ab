// GroupInstanceDataImpl: one completed point-in-time instance of a
// replication group, as the management service sees it (the API data object
// GroupInstanceData), built from the instance's database row.
//
// The scalar properties are filled at construction; the virtual-machine and
// disk instances behind it are read from the group database only when asked
// for (ToGroupInstanceDataEx, ToString, HasBaseDisk), each call routing its
// own database handle.
//
// The group keeps one object per listed instance and hands the same objects
// to every reader, so after construction a listed object's published
// properties change only under the group object's write lock (pinned,
// releasable, parentId). The own flags (reported, prepared, fake-released,
// not-prepared) are atomics the group's instance handling sets.
//
// Failures of the database reads are thrown as the API fault of the error
// with the group id set: the callers are managed-object methods. The
// constructor throws the same way when the instance's first read fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/core/Timestamp.h"
#include "server/db/DbRecords.h"
#include "server/db/DbRow.h"
#include "server/db/RetentionPolicy.h"
#include "server/image/InstanceMgmt.h"
#include "server/storage/GroupState.h"
#include "types/TavReplica.h"

namespace TavServer {

class GroupInstanceDataImpl : public Tav::Replica::GroupInstanceData {
public:
   // REQUIRES: state is the group's registered state; its group interface
   // answers whether the policy keeps independent instances.
   GroupInstanceDataImpl(const DbGroupInstance& row, const Kernix::Ref<GroupState>& state);
   GroupInstanceDataImpl(const GroupInstanceDataImpl&) = delete;
   GroupInstanceDataImpl& operator=(const GroupInstanceDataImpl&) = delete;

   // A plain GroupInstanceData copy of the published properties.
   Zulat::Any* _Clone() const override;

   // The group's single VM instance with its disks and files.
   void LoadInstances(Kernix::Ref<Zulat::DataArray<Tav::Replica::VirtualMachineInstance>>& out) const;
   // Any disk instance of the instance is a base disk; computed once.
   bool HasBaseDisk() const;
   // The key of the next older instance in the group's list; unset when this
   // is the oldest, not listed, or the group object is gone.
   std::optional<std::string> GetParent() const;
   Kernix::Ref<Tav::Replica::GroupInstanceDataEx> ToGroupInstanceDataEx() const;
   std::string ToString() const override;

   const DbKey& GetInstanceKey() const { return _instanceKey; }
   const Timestamp& GetStartTime() const { return _startTime; }
   const Timestamp& GetCompletionTime() const { return _completionTime; }
   // snapshotTimestamp as Timestamp::ParseDateTime reads it; -1 when malformed.
   int64_t GetSnapshotSeconds() const { return _snapshotSeconds; }
   bool IsIndependent() const { return _independent; }

   bool IsReported() const { return _reported.load(); }
   void SetReported(bool v) { _reported.store(v); }
   bool IsPrepared() const { return _prepared.load(); }
   void SetPrepared(bool v) { _prepared.store(v); }
   bool IsFakeReleased() const { return _fakeReleased.load(); }
   void SetFakeReleased(bool v) { _fakeReleased.store(v); }
   bool IsNotPrepared() const { return _notPrepared.load(); }
   void SetNotPrepared(bool v) { _notPrepared.store(v); }

protected:
   ~GroupInstanceDataImpl() override = default;

private:
   const Kernix::Ref<GroupState> _state;
   const DbKey _instanceKey;
   const Timestamp _startTime;
   const Timestamp _completionTime;
   const int64_t _snapshotSeconds;
   const bool _independent;
   std::atomic<bool> _reported{false};
   std::atomic<bool> _prepared;
   std::atomic<bool> _fakeReleased;
   // 0 unknown, 1 no base disk, 2 has one.
   mutable std::atomic<int> _hasBaseDisk{0};
   std::atomic<bool> _notPrepared;
};

} // namespace TavServer
