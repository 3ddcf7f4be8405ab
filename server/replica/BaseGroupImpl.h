// BaseGroupImpl: what every replication group publishes (its id, replication
// configuration, statistics, instance list and replication state) and the
// read-only methods of the API interface BaseGroup over that data. It is
// only the base of ReplicationGroupImpl, which fills and changes the
// instance list, the latest instance and the state.
//
// For its whole life the object holds one reference on the group's
// replication listener in the firewall and reverse-proxy controls (the TLS
// listener when the group requires encryption), so the port is open while
// any group uses it; a change of the requirement moves the reference
// (MovePortRef).
//
// Locks: the object's reader-writer lock (the managed-object base) guards
// the configuration, the instance index and list, the latest instance and
// the state. Readers here take it in read mode; the paged query and
// GetInstanceDataEx read the group database under the group state's shared
// lock without holding the object's lock, so database reads never block
// the group's writers. Published properties of the shared instance objects
// are written only under the write lock (parentId is kept current by the
// group when the list changes, never by a reader).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/replica/GroupInstanceDataImpl.h"
#include "server/storage/GroupState.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

namespace TavServer {

class BaseGroupImpl : public virtual Tav::Replica::BaseGroup, public TavServerManagedObjectImpl {
public:
   using ReplicationState = Tav::Replica::BaseGroup::ReplicationState;
   using InstanceRef = Kernix::Ref<GroupInstanceDataImpl>;

   static constexpr const char* kMoIdPrefix = "Tav.Replica.Group.";
   static std::string MoIdFor(const Tav_UUID& groupId) { return kMoIdPrefix + ::ToString(groupId); }
   static const char* StateToString(ReplicationState state);

   const Tav_UUID& GetGroupId() const { return _groupId; }

   // ---- BaseGroup ----
   std::string GetState() override;
   std::string GetId() override;
   void GetRepConfig(Kernix::Ref<Tav::Replica::ReplicationConfig>& result) override;
   void GetGroupStats(Kernix::Ref<Tav::Replica::GroupStats>& result) override;
   void GetLatestInstances(Kernix::Ref<Zulat::DataArray<Tav::Replica::GroupInstanceData>>& result) override;
   void GetLatestInstance(Kernix::Ref<Tav::Replica::GroupInstanceData>& result) override;
   void GetInstances(Tav::Replica::InstanceQuerySpec* querySpec,
                     Kernix::Ref<Tav::Replica::InstanceQueryResult>& result) override;
   int GetInstanceCount(Tav::Replica::InstanceQuerySpec* querySpec) override;
   void GetInstanceDataEx(const std::string& instanceId,
                          Kernix::Ref<Tav::Replica::GroupInstanceDataEx>& result) override;
   void GetInstancesEx(Tav::Replica::InstanceQuerySpecEx* querySpec,
                       Kernix::Ref<Tav::Replica::InstanceQueryResultEx>& result) override;

   // The paged query. lockHeld: the caller holds the read lock (released
   // around the database reads and taken again before return).
   Kernix::Ref<Tav::Replica::InstanceQueryResultEx> QueryInstanceDataEx(const Tav::Replica::InstanceQuerySpecEx& spec,
                                                                        bool lockHeld, bool skipFakeReleased);
   // The key of the listed instance after key (the next older one); none
   // for the oldest or an unlisted key. Takes the read lock.
   std::optional<std::string> ParentKeyOf(const std::string& key);
   // Listed instances that hold a base disk instance. REQUIRES: read lock.
   uint32_t CountBaseDiskInstancesLocked() const;
   // Estimated bytes of the instance list and index with the objects they
   // hold, for the diagnostic channel. REQUIRES: read lock.
   int64_t InstanceMemoryLocked() const;

protected:
   // Takes the port references. Throws nothing.
   BaseGroupImpl(const Tav_UUID& groupId, int32_t rpo, const RetentionPolicyRef& policy, bool clientEncryptionRequired,
                 const std::string& trustedSite, bool autoPin,
                 const Kernix::Optional<int32_t>& maxIncrementalSnapshots);
   ~BaseGroupImpl() override;

   // REQUIRES: write lock. The references move from the listener of the
   // current setting to the other one; the configuration keeps the old flag
   // (the caller sets it).
   void MovePortRef(bool secure);
   // REQUIRES: write lock. Replaces the list (newest first) and the index,
   // links every instance but the oldest to the next older one and records
   // the changes of "latestInstance" and, within the reporting window,
   // "latestInstances" (and "latestIndependentInstances" removals). With
   // "Diag" at level 6 it logs the list's estimated memory.
   void SetInstanceListLocked(std::vector<InstanceRef> newestFirst);
   // The query of GetInstances (withLimit) and GetInstanceCount.
   TavError QueryInstances(const Tav::Replica::InstanceQuerySpec& spec, bool withLimit,
                           std::vector<Kernix::Ref<Tav::Replica::GroupInstanceData>>& out, bool& truncated);
   bool ConfigRequiresEncryptionLocked() const;
   // Whether the group also publishes "latestIndependentInstances".
   virtual bool PublishesIndependentInstances() const { return false; }

   const Tav_UUID _groupId;
   Kernix::Ref<Tav::Replica::ReplicationConfig> _config;
   Kernix::Ref<GroupStatsInt> _stats;
   std::map<std::string, InstanceRef> _instanceIndex;
   std::vector<InstanceRef> _instanceList; // newest first
   InstanceRef _latestInstance;
   ReplicationState _state = ReplicationState::passive;

private:
   // The listener kind the port references are held on.
   bool _portSecure;
};

} // namespace TavServer
