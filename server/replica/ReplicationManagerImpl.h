// ReplicationManagerImpl ("TavServer"): the root managed object of the
// server. Through it a management client lists, finds, creates and loads
// replication groups, reads the server's details, configures the brokers
// whose tokens the data path trusts and sets the immutable snapshot cookie.
// It also releases every group when the host enters maintenance mode.
//
// Groups: creation and loading run as long-running operations on the
// throttle queues of their kind and return their task at once. A group
// being created or loaded holds its group-operation guard, instance lock
// and group-state write lock from before its database is made until its
// object exists and is published in "replicationGroups". Every group object
// the manager makes gets a new generation number, so a message about an
// older object of the same group can be told apart.
//
// The group objects themselves come from the group factory (below), which
// the replication group installs while the program loads.
//
// Threads: safe for concurrent use. Readers take the manager's read lock;
// the set of groups, the traffic address and the running release-all pass
// change under its write lock. The cookie has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernix/Channel.h"
#include "server/core/StatsEvents.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "shared/Path.h"
#include "shared/RankRWLockableObjectImpl.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

namespace TavServer {

// What the manager needs of a group object.
class ManagedGroup : public virtual Kernix::Object {
public:
   virtual Kernix::Ref<Zulat::MoRef> GetGroupRef() const = 0;
   virtual uint64_t GetGeneration() const = 0;
   // Configured disks, for the server's counters.
   virtual uint32_t GetNumDisks() = 0;
   // Starts the group's release; done runs once when it has finished.
   virtual void StartRelease(std::function<void(TavError)> done) = 0;
   // Starts the release of the group's independent instances by key; done
   // runs once with the release's error, or with the keys not released.
   virtual void StartReleaseInstances(const std::vector<std::string>& keys,
                                      std::function<void(TavError, std::vector<std::string>)> done) = 0;

protected:
   ~ManagedGroup() override = default;
};

// Makes (and registers) the object of a group whose database is open and
// routable. removed is to be called once when the object goes away. A null
// out without error: the group was removed meanwhile.
using GroupFactory =
   std::function<TavError(const Tav_UUID& groupId, uint64_t generation, std::function<void(const Tav_UUID&)> removed,
                          Kernix::Ref<ManagedGroup>& out)>;
void SetGroupFactory(GroupFactory factory);
// The installed factory (empty when none is).
GroupFactory GetGroupFactory();

class ReleaseAllGroupHelper;


class ReplicationManagerImpl : public virtual Tav::Replica::ReplicationManager,
                               public virtual StatsReporter,
                               public TavServerManagedObjectImpl {
public:
   static constexpr const char* kMoId = "TavServer";
   static constexpr const char* kGroupMoIdPrefix = "Tav.Replica.Group.";

   ReplicationManagerImpl();

   // Start-up: the process-wide manager, registered on the endpoint.
   static void Create();
   static void Destroy();
   // Null before Create and after Destroy.
   static Kernix::Ref<ReplicationManagerImpl> Get();

   Kernix::Ref<Zulat::MoRef> _GetRef() const override;

   // The managed-object interface.
   long GetNextInstanceSequenceNumber() override { return -1; }
   Kernix::Optional<std::string> GetReplicationTrafficIpAddress() override;
   void GetServerStats(Kernix::Ref<Tav::Replica::ServerStats>& result) override;
   void GetReplicationGroups(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result) override;
   void GetPropertyCollector(Kernix::Ref<Zulat::MoRef>& result) override;
   void GetStorageManager(Kernix::Ref<Zulat::MoRef>& result) override;
   void GetServerDetails(Kernix::Ref<Tav::Replica::ServerDetails>& result) override;
   void
   GetReplicationGroupsActiveImagesInfo(Kernix::Ref<Zulat::DataArray<Tav::Replica::GroupImageInfo>>& result) override;
   void CreateReplicationGroup(Tav::Replica::GroupSpec* groupSpec, Kernix::Ref<Zulat::MoRef>& result) override;
   void LoadReplicationGroup(Tav::Replica::GroupSpec* groupSpec, Kernix::Ref<Zulat::MoRef>& result) override;
   void LoadGroup(const std::string& id, const std::string& datastoreUuid, bool force,
                  const Kernix::Optional<bool>& allowUpgrade, Kernix::Ref<Zulat::MoRef>& result) override;
   void GetReplicationGroup(const std::string& id, Kernix::Ref<Zulat::MoRef>& result) override;
   void QueryGroupsStats(Zulat::Array<std::string>* groupIDs,
                         Kernix::Ref<Zulat::DataArray<Tav::Replica::GroupStats>>& result) override;
   void QueryHostsStats(Zulat::Array<std::string>* hostIDs,
                        Kernix::Ref<Zulat::DataArray<Tav::Replica::HostStats>>& result) override;
   void SetPrimaryHosts(const std::string& trustedSite, Zulat::DataArray<Tav::Replica::PrimaryHostSpec>* specs,
                        Kernix::Ref<Zulat::MoRef>& result) override;
   void AddPrimaryHosts(const std::string& trustedSite, Zulat::DataArray<Tav::Replica::PrimaryHostSpec>* specs,
                        Kernix::Ref<Zulat::MoRef>& result) override;
   void RemovePrimaryHosts(const std::string& trustedSite, Zulat::Array<std::string>* hostIds,
                           Kernix::Ref<Zulat::MoRef>& result) override;
   void DumpPrimaryHosts(Kernix::Ref<Zulat::MoRef>& result) override;
   void SetBrokerTokenVerificationInfo(Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>* info,
                                       Kernix::Ref<Zulat::MoRef>& result) override;
   void AddBrokerTokenVerificationInfo(Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>* info,
                                       Kernix::Ref<Zulat::MoRef>& result) override;
   void RemoveBrokerTokenVerificationInfo(Zulat::Array<std::string>* ids, Kernix::Ref<Zulat::MoRef>& result) override;
   void DumpBrokerTokenVerificationInfo(Kernix::Ref<Zulat::MoRef>& result) override;
   void ReleaseInstances(Zulat::DataArray<Tav::Replica::ReleaseGroupInstancesSpec>* spec,
                         Kernix::Ref<Zulat::MoRef>& result) override;
   void SetImmutableCookie(const std::string& cookie) override;

   // The server statistics' counters changed: publish "serverStats".
   void PublishStats() override;

   // ---- for other code ----
   std::string GetImmutableCookie();
   // Groups whose mapping names this host as owner.
   TavError GetOwnedGroupIds(std::vector<Tav_UUID>& out);
   // The group object made by this manager, or null.
   Kernix::Ref<ManagedGroup> LookupGroup(const Tav_UUID& groupId);

   // Creation (recover false) or recovery from the recovery file.
   TavError CreateGroupInt(const Tav::Replica::GroupSpec* spec, bool recover, const std::string& serviceUser,
                           Kernix::Ref<Zulat::MoRef>& out);
   // Recovery of a group whose database at dir is intact: the database is
   // mapped again and the group loaded from it (recovered set), never
   // rebuilt from the recovery file.
   TavError RecoverFromIntactDb(const Tav_UUID& gid, const std::string& groupId, const Path& dir,
                                const std::string& serviceUser, bool& recovered, Kernix::Ref<Zulat::MoRef>& out);
   TavError LoadGroupFromDatastore(const std::string& groupId, const std::string& datastore,
                                   const std::string& serviceUser, bool allowUpgrade, bool force,
                                   Kernix::Ref<ManagedGroup>& out);
   // Start-up's load of one owned group: makes, counts and publishes its
   // object, or error 57 when the group is loaded already.
   TavError LoadSingleGroup(const Tav_UUID& groupId, Kernix::Ref<ManagedGroup>& out);
   // Start-up: queues one load per owned group (when the backup mode is
   // valid) without waiting for them.
   void LoadGroupsAtStartup();
   // One release-all pass; passes repeat until no group may be released.
   void ReleaseAllGroups();
   // The maintenance-mode handler's reaction to a message.
   void OnHostManagerMessage(Kernix::Object* message);
   // Group owner changes and listen-interface changes.
   void OnReplicationManagerMessage(Kernix::Object* message);

protected:
   ~ReplicationManagerImpl() override;

private:
   friend class ReleaseAllGroupHelper;

   // Posted on "/tavd/ReplicationManager" when a group's database names another
   // owner: the group id and the generation of the group object that was
   // loaded when the change was seen.
   class GroupOwnerIdChange : public Kernix::ObjectImpl {
   public:
      GroupOwnerIdChange(const Tav_UUID& g, uint64_t gen)
         : groupId(g),
           generation(gen)
      {}
      const Tav_UUID groupId;
      const uint64_t generation;
   };
   friend class ReplicationManagerTestAccess;

   // Makes the object (its callers count and publish it); error 57 when the
   // manager has an object of the group already. REQUIRES: the group's
   // guard, instance lock and state write lock are held by the caller, and
   // it publishes the object before it releases them.
   TavError MakeGroupObject(const Tav_UUID& groupId, Kernix::Ref<ManagedGroup>& out);
   void AddGroup(const Kernix::Ref<ManagedGroup>& group);
   void OnGroupRemoved(const Tav_UUID& groupId);
   void LoadReplicationGroups();
   void OnReleaseAllDone();

   std::string _instanceId;
   std::atomic<uint64_t> _generation{0};
   // Under the object's lock.
   std::string _trafficAddress;
   std::map<Tav_UUID, Kernix::Ref<ManagedGroup>> _groups;
   Kernix::Ref<ReleaseAllGroupHelper> _releaseAll;

   Kernix::Ref<Kernix::Service::ChannelReader> _hostReader;
   Kernix::Ref<Kernix::Service::ChannelReader> _managerReader;

   std::mutex _cookieLock;
   std::string _cookie;
};

} // namespace TavServer
