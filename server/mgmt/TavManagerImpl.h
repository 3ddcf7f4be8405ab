// TavManagerImpl: the source-side manager, managed object "TavManager". It
// is the directory of the source replication groups of this host's
// protected virtual machines and their door to the outside: it makes,
// updates and destroys groups as the policy tracker reports policy changes,
// forwards power-state changes of virtual machines ("/tavd/VmEvent") to
// their group, and lets a management client start a full synchronisation or
// a replica of a virtual machine and read its replication state, all by the
// machine's instance uuid.
//
// The groups themselves live in the policy engine, reached through
// SourceGroupEngine (installed before the manager is made).
//
// Threads: API calls on the dispatch threads, policy updates on the
// tracker's delivery thread, power-state changes on the channel's thread.
// The directory is read under the object's shared lock and changed under
// its exclusive lock; no group, engine or host call runs while the lock is
// held, except the statistics count after an add or a remove.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/kernix/Channel.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "server/mgmt/SourceGroupEngine.h"
#include "server/replica/RecentTaskList.h"
#include "server/replica/TaskReporter.h"
#include "types/TavReplica.h"

namespace TavServer {
class HostImpl;
}

namespace TavPrimary {

class TavManagerImpl : public virtual Tav::Replica::TavManager,
                       public TavServer::TaskReporter,
                       public TavServer::TavServerManagedObjectImpl {
public:
   static constexpr const char* kMoId = "TavManager";

   // REQUIRES: the storage manager exists and the engine is installed.
   explicit TavManagerImpl(const std::string& moId);

   Kernix::Ref<Zulat::MoRef> _GetRef() const override;

   // ---- TavManager ----
   void GetRecentTasks(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result) override;
   void FullSync(const std::string& vmUuid, Kernix::Ref<Zulat::MoRef>& result) override;
   void CreateInstance(const std::string& vmUuid, const Kernix::Optional<std::string>& imageId,
                       Kernix::Ref<Zulat::MoRef>& result) override;
   void QueryReplicationState(const std::string& vmUuid,
                              Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo>& result) override;
   void QuerySyncTaskInfo(const std::string& vmUuid,
                          Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo>& result) override;

   // ---- TaskReporter ----
   void AddTask(Zulat::MoRef* task) override;
   void RemoveTask(Zulat::MoRef* task) override;

   // The tracker's subscriber: adds, removes and updates in list order.
   void HandlePolicyUpdates(const std::vector<SourcePolicyUpdate>& updates);
   void OnVmEvent(Kernix::Object* message);

   size_t GroupCountForTest();

protected:
   ~TavManagerImpl() override;

private:
   struct Entry {
      std::string vmId;
      std::string instanceUuid;
      std::string groupId;
      Kernix::Ref<SourceGroup> group;
   };

   // The group of the machine; throws InvalidArgument ("vmUuid") for a
   // machine the host does not know and ReplicationVmFault
   // ("notConfigured") for one without a group.
   Kernix::Ref<SourceGroup> FindGroup(const std::string& vmUuid);
   void AddGroup(const SourcePolicyUpdate& update);
   void RemoveGroup(const SourcePolicyUpdate& update);
   void UpdateGroup(const SourcePolicyUpdate& update);

   SourceGroupEngine* _engine;
   Kernix::Ref<TavServer::HostImpl> _localHost;
   // Three unique indexes over one set of entries; under the object's lock.
   std::map<std::string, Entry> _byGroupId;
   std::map<std::string, std::string> _groupIdByVmId;
   std::map<std::string, std::string> _groupIdByUuid;
   TavServer::RecentTaskList _recentTasks; // under the lock
   Kernix::Ref<Kernix::Service::ChannelReader> _vmEvents;
};

// With the source side's feature switch on, makes the manager and registers
// it on the managed-object endpoint; off, does nothing.
void CreateSourceSideManager();

} // namespace TavPrimary
