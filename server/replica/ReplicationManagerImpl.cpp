/*
 * Serves the server-wide replication API and keeps the table of loaded groups, _groups, which the
 * manager's own read-write lock guards. Calls that create, recover or load a group start a
 * background operation and answer with its task; the group itself is built by CreateGroupInt,
 * LoadSingleGroup or LoadGroupFromDatastore. These three meet in MakeGroupObject, which runs the
 * installed factory under the group's setup locks, and in AddGroup, which publishes the object.
 * Create has to run before Get returns a manager, and Destroy takes it away again. Messages from
 * two channels drive the other direction: a change of owner releases one group, and maintenance
 * mode releases all that are not being destroyed already.
 */
#include "server/replica/ReplicationManagerImpl.h"

#include <unistd.h>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/zulat/Fault.h"
#include "server/core/BrokerTokenManager.h"
#include "server/core/CommandLine.h"
#include "server/core/HostStateChange.h"
#include "server/core/RetryHelper.h"
#include "server/core/TavSrv.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/BackupModeOptions.h"
#include "server/db/DbServices.h"
#include "server/db/DbSettings.h"
#include "server/db/DistDb.h"
#include "server/db/DistDbCreateRollback.h"
#include "server/db/GroupMapCache.h"
#include "server/db/MappingDb.h"
#include "server/image/GroupRecovery.h"
#include "server/image/RecoveryFileWriter.h"
#include "server/lro/LroRegistry.h"
#include "server/replica/ReleaseAllGroupHelper.h"
#include "server/replica/ReplicaGroupSpec.h"
#include "server/replica/ReplicaServices.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/ReplicationManagerLros.h"
#include "server/storage/GroupState.h"
#include "server/storage/MoCallContext.h"
#include "shared/Path.h"
#include "shared/TavLogger.h"
#include "shared/TavWireFormat.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;
using Operation = Tav::Replica::TaskInfo::Operation;

// Guards the g_instance pointer alone; the manager's own state has its own locks.
std::mutex g_instanceLock;
Kernix::Ref<ReplicationManagerImpl> g_instance;

std::mutex g_factoryLock;
GroupFactory g_factory;

// Expects an error. A success value does not throw in ThrowZulatExc and ends as
// InvalidStateException.
[[noreturn]] void Throw(TavError err)
{
   err.ThrowZulatExc();
   throw Kernix::InvalidStateException("unreachable");
}

// Builds the reference from the ID alone and does not look whether such a group is loaded. Callers
// that promise a live group test _groups first.
Kernix::Ref<Zulat::MoRef> GroupRef(const Tav_UUID& gid)
{
   return Kernix::Ref<Zulat::MoRef>(
      Zulat::MakeMoRef(Zulat::GetMoType<Tav::Replica::ReplicationGroup>()->GetName(),
                       std::string(ReplicationManagerImpl::kGroupMoIdPrefix) + ToString(gid)));
}


// The locks creation and loading hold on one group, in the group's order.
class GroupSetupLocks {
public:
   explicit GroupSetupLocks(const Tav_UUID& gid)
      : _state(ObjectRegistry<GroupState>::Get(gid, false)),
        _guard(_state, false)
   {
      // The instance lock comes before the state's write lock, and the destructor releases them in
      // reverse. Code that needs both has to keep this order, or two threads can block each other.
      _state->InstanceLock().Lock();
      _state->WriteLock();
   }
   ~GroupSetupLocks()
   {
      _state->Unlock();
      _state->InstanceLock().Unlock();
   }
   // A copy would unlock the same two locks a second time.
   GroupSetupLocks(const GroupSetupLocks&) = delete;
   GroupSetupLocks& operator=(const GroupSetupLocks&) = delete;

private:
   // Has to stay declared before _guard, which is built from it; members are initialized in the
   // order of declaration.
   Kernix::Ref<GroupState> _state;
   GroupOperationGuard _guard;
};

template <class Lro>
void StartTask(ReplicationManagerImpl* self, const Kernix::Ref<Lro>& lro, const char* method, Operation op,
               Kernix::Ref<Zulat::MoRef>& result, std::function<void(Lro*)> start)
{
   LroTaskSpec spec;
   spec.taskId = Kernix::StringUtil::GenerateUuid();
   spec.operation = op;
   spec.object = self->_GetRef();
   spec.method = Zulat::GetMoType<Tav::Replica::ReplicationManager>()->FindMethod(method);
   spec.methodName = method;
   Kernix::Ref<LroTask> task = lro->CreateTask(spec);
   // The task reference reaches the caller's result before the operation starts, so even one that
   // ends at once has a task to be reported on. If no task comes back, the result is a null
   // reference and the operation is started all the same.
   result = task ? task->GetTaskRef() : Kernix::Ref<Zulat::MoRef>();
   start(lro.get());
}

} // namespace

void SetGroupFactory(GroupFactory factory)
{
   std::lock_guard<std::mutex> g(g_factoryLock);
   g_factory = std::move(factory);
}

GroupFactory GetGroupFactory()
{
   // Hands out a copy, so that MakeGroupObject can run the factory, which may take long, without
   // holding this lock.
   std::lock_guard<std::mutex> g(g_factoryLock);
   return g_factory;
}

ReplicationManagerImpl::ReplicationManagerImpl()
   : TavServerManagedObjectImpl(kMoId, LockRank::LEAF)
{
   // The same durable ID is what GetOwnedGroupIds looks up owners by, so the ID reported to
   // clients is the one the mappings name as owner.
   _instanceId = DbServices::DurableHostId();
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING, "This TAV ZW uuid is %1", _instanceId);
   if (Kernix::Ref<ServerStatsCounters> stats = StatsEvents::ServerStats())
      stats->SetServerId(_instanceId);
}

void ReplicationManagerImpl::PublishStats()
{
   // Records just the fact that the property changed. The values are fetched from StatsEvents when
   // GetServerStats is called.
   Kernix::System::ScopedWriteLock lock(*this);
   RecordAssign("serverStats");
}

namespace {
// Created and loaded groups both count as groups; only a created one counts as added. Creating a
// group with 3 disks adds 1 group, 1 added and 3 disks, and loading it at a later start adds 1, 0
// and 3.
void CountGroup(bool added, uint32_t disks)
{
   Kernix::Ref<StatsCounters> server = StatsEvents::ServerCounters();
   if (!server)
      return;
   server->UpdateCounter(kStatsGroups, 1);
   if (added)
      server->UpdateCounter(kStatsGroupsAdded, 1);
   server->UpdateCounter(kStatsDisksConfigured, disks);
}
} // namespace

ReplicationManagerImpl::~ReplicationManagerImpl()
{
   // The readers are null until Create sets them. For a manager that went through Destroy this
   // closes them a second time, so Close has to bear being repeated.
   if (_hostReader)
      _hostReader->Close();
   if (_managerReader)
      _managerReader->Close();
}

void ReplicationManagerImpl::Create()
{
   Kernix::Ref<ReplicationManagerImpl> manager(new ReplicationManagerImpl());
   Kernix::Ref<ReplicationManagerImpl> weak = manager;
   // The callbacks fetch the manager through Get instead of capturing it. A captured reference
   // would form a cycle, since the manager owns the reader, and a message that arrives before
   // g_instance is set or after Destroy is simply dropped.
   manager->_hostReader = new Kernix::Service::ChannelReader(
      kHostManagerChannel,
      [](Kernix::Object* message) {
         if (Kernix::Ref<ReplicationManagerImpl> m = Get())
            m->OnHostManagerMessage(message);
      },
      Kernix::Service::ChannelReader::kAsynchronous);
   manager->_managerReader = new Kernix::Service::ChannelReader(
      kReplicationManagerChannel,
      [](Kernix::Object* message) {
         if (Kernix::Ref<ReplicationManagerImpl> m = Get())
            m->OnReplicationManagerMessage(message);
      },
      Kernix::Service::ChannelReader::kAsynchronous);
   // The database layer sees owner changes when it checks a group's file.
   DbServices::Hooks db = DbServices::Get();
   // Runs inside the database layer's check of a group's file, so it posts a message instead of
   // releasing the group there. The message carries the group's present generation, by which
   // OnReplicationManagerMessage recognizes a group object that has been replaced since.
   db.ownerChange = [](const Tav_UUID& gid, const std::string&) {
      Kernix::Ref<ReplicationGroupImpl> group = ReplicationGroupImpl::Lookup(gid);
      if (!group)
         return;
      Kernix::Service::GetChannel(kReplicationManagerChannel)
         ->Post(Kernix::Ref<GroupOwnerIdChange>(new GroupOwnerIdChange(gid, group->GetGeneration())).get());
   };
   // The hooks were read first and are put back with one member changed; installing a fresh set
   // would lose the others.
   DbServices::Install(db);
   // The recovery files hold their datastore configured while they use it.
   RecoveryStorageHooks storage;
   storage.addConfiguredDatastore = &ReplicaServices::AddConfiguredDatastore;
   storage.removeConfiguredDatastore = &ReplicaServices::RemoveConfiguredDatastore;
   InstallRecoveryStorageHooks(storage);
   {
      std::lock_guard<std::mutex> g(g_instanceLock);
      // Published once both readers and the hooks are in place, so whoever gets the manager from
      // Get sees it fully set up.
      g_instance = manager;
   }
   RegisterServerObject(manager.get());
}

void ReplicationManagerImpl::Destroy()
{
   Kernix::Ref<ReplicationManagerImpl> manager;
   {
      std::lock_guard<std::mutex> g(g_instanceLock);
      // The swap makes Destroy repeatable, as a second call finds null and returns. From here on
      // Get yields null, which also stops the readers' callbacks from doing work. The readers are
      // closed outside g_instanceLock because those callbacks take that lock in Get.
      manager.swap(g_instance);
   }
   if (!manager)
      return;
   if (manager->_hostReader)
      manager->_hostReader->Close();
   if (manager->_managerReader)
      manager->_managerReader->Close();
   UnregisterServerObject(manager.get());
}

// Null before Create and after Destroy, so callers have to test it. The returned reference keeps
// the manager alive for as long as it is held.
Kernix::Ref<ReplicationManagerImpl> ReplicationManagerImpl::Get()
{
   std::lock_guard<std::mutex> g(g_instanceLock);
   return g_instance;
}

Kernix::Ref<Zulat::MoRef> ReplicationManagerImpl::_GetRef() const
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

Kernix::Optional<std::string> ReplicationManagerImpl::GetReplicationTrafficIpAddress()
{
   Kernix::System::ScopedReadLock lock(*this);
   // No address known yet is answered as an unset value, not as an empty string.
   if (_trafficAddress.empty())
      return {};
   return Kernix::Optional<std::string>(_trafficAddress);
}

void ReplicationManagerImpl::GetServerStats(Kernix::Ref<Tav::Replica::ServerStats>& result)
{
   MoCallContext call;
   Kernix::System::ScopedReadLock lock(*this);
   Kernix::Ref<ServerStatsCounters> stats = StatsEvents::ServerStats();
   // Hands out a copy, or a fresh object where no counters exist, so the result is not null in
   // either case.
   result = stats ? stats->GetStatsCopy() : Kernix::Ref<Tav::Replica::ServerStats>(new Tav::Replica::ServerStats());
}

TavError ReplicationManagerImpl::GetOwnedGroupIds(std::vector<Tav_UUID>& out)
{
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   // A missing cache is an error and not an empty list, so that callers can tell "owns no groups"
   // from "cannot say". The IDs found are those the mappings assign to this host, whether or not
   // the groups are loaded.
   if (!maps)
      return TavError::NewTav(TavErrorCode::DbOperationFailed).Comment("No group-mapping cache");
   maps->GetOwnedGroups(DbServices::DurableHostId(), out);
   return TavError::NONE;
}

void ReplicationManagerImpl::GetReplicationGroups(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result)
{
   MoCallContext call;
   std::vector<Tav_UUID> ids;
   if (TavError err = GetOwnedGroupIds(ids)) {
      // The cause goes to the log; the client gets a new, general error without the internal
      // details.
      err.Comment("While getting locally owned groups.").Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
      Throw(TavError::NewTav(TavErrorCode::DbOperationFailed).Comment("While getting locally owned groups"));
   }
   result = new Zulat::DataArray<Zulat::MoRef>();
   Kernix::System::ScopedReadLock lock(*this);
   for (const Tav_UUID& gid : ids) {
      // A group must be both owned and loaded to be listed. With A, B and C owned but B still
      // waiting in the start-up queue, the answer holds A and C and the log names B.
      if (_groups.count(gid) != 0) {
         result->items.push_back(GroupRef(gid));
      } else {
         Kernix::Service::Log(TavLogger::DbLog(), Logger::LEVEL_WARNING,
                              "GetReplicationGroups: skipping group '%1' (not initialized)", ::ToString(gid));
      }
   }
}

void ReplicationManagerImpl::GetPropertyCollector(Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   result = Zulat::MakeMoRef("PropertyCollector", "PropertyCollectorID");
}

void ReplicationManagerImpl::GetStorageManager(Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   result = ReplicaServices::StorageManagerRef();
}

void ReplicationManagerImpl::GetServerDetails(Kernix::Ref<Tav::Replica::ServerDetails>& result)
{
   MoCallContext call;
   result = new Tav::Replica::ServerDetails();
   result->sirexVersion = kSirexInterfaceVersion;
   result->mdvVersion = Kernix::ASPrint("%1.%2", 20, 24);
   result->instanceUUID = _instanceId;
   char host[129] = {};
   // One byte less than the zeroed buffer is offered, so the name stays terminated even if
   // gethostname cuts it at 128 characters.
   gethostname(host, sizeof(host) - 1);
   result->instanceName = host;
   result->buildDate = __DATE__;
   result->buildType = "release";
   result->buildIdentifier = kProductVersion;
   result->version = kProductVersion;
   result->build = kProductVersion;
   result->deploymentScenario = std::string();
}

void ReplicationManagerImpl::GetReplicationGroupsActiveImagesInfo(
   Kernix::Ref<Zulat::DataArray<Tav::Replica::GroupImageInfo>>& result)
{
   MoCallContext call;
   std::vector<Tav_UUID> ids;
   {
      // The manager's lock covers just the listing. It is free again before the loop calls into
      // the groups, which may take locks of their own.
      Kernix::System::ScopedReadLock lock(*this);
      if (TavError err = GetOwnedGroupIds(ids)) {
         err.Comment("While getting locally owned groups.").Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
         Throw(TavError::NewTav(TavErrorCode::DbOperationFailed).Comment("While getting locally owned groups"));
      }
   }
   result = new Zulat::DataArray<Tav::Replica::GroupImageInfo>();
   for (const Tav_UUID& gid : ids) {
      // Owned groups that are not loaded are passed over without a word, and so are groups that
      // report no active image.
      Kernix::Ref<ReplicationGroupImpl> group = ReplicationGroupImpl::Lookup(gid);
      if (!group)
         continue;
      Kernix::Ref<Tav::Replica::GroupImageInfo> info;
      group->GetActiveImageInfo(info);
      if (info)
         result->items.push_back(info);
   }
}

void ReplicationManagerImpl::CreateReplicationGroup(Tav::Replica::GroupSpec* groupSpec,
                                                    Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   if (groupSpec == nullptr)
      Throw(TavError::NewTav(TavErrorCode::InvalidGroupSpec).Comment("No group spec"));
   // The operation can outlive this call, so it gets its own clone of the spec, which belongs to
   // the caller, and the session's user is read now, while the calling session is at hand.
   Kernix::Ref<CreateGroupLro> lro(new CreateGroupLro(
      Kernix::Ref<ReplicationManagerImpl>(this),
      Kernix::Ref<Tav::Replica::GroupSpec>(static_cast<Tav::Replica::GroupSpec*>(groupSpec->_Clone())),
      ReplicaServices::SessionUser()));
   StartTask<CreateGroupLro>(this, lro, "createReplicationGroup", Operation::replicationManagerCreateReplicationGroup,
                             result, [](CreateGroupLro* l) { GetLroRegistry().StartThrottled(LroKind::create, l); });
}

void ReplicationManagerImpl::LoadReplicationGroup(Tav::Replica::GroupSpec* groupSpec, Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   if (groupSpec == nullptr)
      Throw(TavError::NewTav(TavErrorCode::InvalidGroupSpec).Comment("No group spec"));
   // Goes the same way as creation and differs in the operation class, the task's type and the
   // kind it is throttled under. The clone is needed for the same reason.
   Kernix::Ref<RecoverGroupLro> lro(new RecoverGroupLro(
      Kernix::Ref<ReplicationManagerImpl>(this),
      Kernix::Ref<Tav::Replica::GroupSpec>(static_cast<Tav::Replica::GroupSpec*>(groupSpec->_Clone())),
      ReplicaServices::SessionUser()));
   StartTask<RecoverGroupLro>(this, lro, "loadReplicationGroup", Operation::replicationManagerRecoverGroup, result,
                              [](RecoverGroupLro* l) { GetLroRegistry().StartThrottled(LroKind::recover, l); });
}

void ReplicationManagerImpl::LoadGroup(const std::string& id, const std::string& datastoreUuid, bool force,
                                       const Kernix::Optional<bool>& allowUpgrade, Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   // Only the datastore name is checked within the call. The group ID goes to the operation as it
   // came, so a malformed one does not fail here.
   if (TavError err = Path::ValidateDatastoreName(datastoreUuid))
      Throw(err.SetPrimitiveArgument("invalidProperty", "datastoreUuid")
               .Comment("Datastore name '%1' is not valid", datastoreUuid));
   // An unset allowUpgrade counts as false: the database is upgraded on the caller's explicit wish
   // alone.
   Kernix::Ref<LoadGroupLro> lro(new LoadGroupLro(Kernix::Ref<ReplicationManagerImpl>(this), id,
                                                  ReplicaServices::SessionUser(), allowUpgrade.GetValueOr(false),
                                                  datastoreUuid, force));
   StartTask<LoadGroupLro>(this, lro, "loadGroup", Operation::replicationManagerLoadGroup, result,
                           [](LoadGroupLro* l) { GetLroRegistry().StartThrottled(LroKind::load, l); });
}

void ReplicationManagerImpl::GetReplicationGroup(const std::string& id, Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   Tav_UUID gid;
   // A malformed ID and an unknown group both end as NoSuchGroup. The first error carries the text
   // as given, because there is no parsed ID to attach.
   if (TavError err = StringToGroupID(id, gid))
      Throw(err.SetCode(TavErrorCode::NoSuchGroup).Comment("Invalid group ID %1", id));
   if (!LookupGroup(gid)) {
      Throw(TavError::NewTav(TavErrorCode::NoSuchGroup).SetGroupID(gid).Comment("Looking up group managed object"));
   }
   result = GroupRef(gid);
}

void ReplicationManagerImpl::QueryGroupsStats(Zulat::Array<std::string>* groupIDs,
                                              Kernix::Ref<Zulat::DataArray<Tav::Replica::GroupStats>>& result)
{
   MoCallContext call;
   result = new Zulat::DataArray<Tav::Replica::GroupStats>();
   // No list means no groups and gives an empty array; it is not a request for all of them.
   if (groupIDs == nullptr)
      return;
   for (const std::string& id : groupIDs->values) {
      Tav_UUID gid;
      TavError parse = StringToGroupID(id, gid);
      // Prepared before the lookup because both failures below end in the same throw: a string
      // that does not parse, which is logged, and an ID without a group, which is attached to the
      // error.
      TavError err = TavError::NewTav(TavErrorCode::NoSuchGroup);
      if (!parse) {
         auto* group = dynamic_cast<BaseGroupImpl*>(LookupServerObject(kGroupMoIdPrefix + id).get());
         if (group != nullptr) {
            Kernix::Ref<Tav::Replica::GroupStats> stats;
            group->GetGroupStats(stats);
            result->items.push_back(stats);
            continue;
         }
         err.SetGroupID(gid);
      } else {
         Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Invalid groupID string %1", id);
      }
      // One bad ID fails the whole query. For a good ID followed by an unknown one the caller gets
      // the fault and not the statistics already gathered.
      Throw(err.Comment("Looking up group managed object for stats query"));
   }
}

void ReplicationManagerImpl::QueryHostsStats(Zulat::Array<std::string>* hostIDs,
                                             Kernix::Ref<Zulat::DataArray<Tav::Replica::HostStats>>& result)
{
   MoCallContext call;
   result = new Zulat::DataArray<Tav::Replica::HostStats>();
   if (hostIDs == nullptr)
      return;
   for (const std::string& id : hostIDs->values) {
      auto* host = dynamic_cast<Tav::Replica::Host*>(LookupServerObject("Tav.Replica.Host." + id).get());
      // As with the groups, a single unknown host fails the whole query.
      if (host == nullptr) {
         Throw(TavError::NewTav(TavErrorCode::NoSuchHost)
                  .SetHostID(id)
                  .Comment("Looking up host managed object for stats query"));
      }
      Kernix::Ref<Zulat::DataArray<Tav::Replica::HostStats>> set;
      host->GetHostStatsSet(set);
      // A host may report several entries, and they are joined into one flat list: hosts with 2
      // and 3 entries give 5. A host that returns no set adds nothing.
      if (set)
         result->items.insert(result->items.end(), set->items.begin(), set->items.end());
   }
}

namespace {
// Common end of the set, add, remove and dump calls for primary hosts. It throws in the call
// itself, so no task is created and the result stays untouched.
[[noreturn]] void PrimaryHostsNotImplemented()
{
   MoCallContext call;
   throw Zulat::Fault::NotImplemented::Exception(new Zulat::Fault::NotImplemented());
}
} // namespace

void ReplicationManagerImpl::SetPrimaryHosts(const std::string&, Zulat::DataArray<Tav::Replica::PrimaryHostSpec>*,
                                             Kernix::Ref<Zulat::MoRef>&)
{
   PrimaryHostsNotImplemented();
}
void ReplicationManagerImpl::AddPrimaryHosts(const std::string&, Zulat::DataArray<Tav::Replica::PrimaryHostSpec>*,
                                             Kernix::Ref<Zulat::MoRef>&)
{
   PrimaryHostsNotImplemented();
}
void ReplicationManagerImpl::RemovePrimaryHosts(const std::string&, Zulat::Array<std::string>*,
                                                Kernix::Ref<Zulat::MoRef>&)
{
   PrimaryHostsNotImplemented();
}
void ReplicationManagerImpl::DumpPrimaryHosts(Kernix::Ref<Zulat::MoRef>&) { PrimaryHostsNotImplemented(); }

namespace {
void StartBrokerLro(ReplicationManagerImpl* self, UpdateTokenVerificationInfoLro::Work work,
                    Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   Kernix::Ref<UpdateTokenVerificationInfoLro> lro(new UpdateTokenVerificationInfoLro(std::move(work)));
   // Unlike StartTask this leaves the task's object and method unset.
   LroTaskSpec spec;
   spec.taskId = Kernix::StringUtil::GenerateUuid();
   spec.operation = Operation::updateBrokerTokenVerificationInfo;
   Kernix::Ref<LroTask> task = lro->CreateTask(spec);
   result = task ? task->GetTaskRef() : Kernix::Ref<Zulat::MoRef>();
   (void)self;
   // Runs straight in the background and not through the registry's throttle. The task reference
   // is filled in before, so the caller can follow the work from its start.
   lro->RunInBackground();
}
} // namespace

void ReplicationManagerImpl::SetBrokerTokenVerificationInfo(
   Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>* info, Kernix::Ref<Zulat::MoRef>& result)
{
   // The counted reference, captured by the work, keeps the array alive after the call has
   // returned. The array is shared and not cloned.
   Kernix::Ref<Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>> specs(info);
   StartBrokerLro(
      this, [specs](Kernix::Ref<Zulat::Any>&) { return UpdateTokenVerificationInfoLro::SetBrokers(specs.get(), true); },
      result);
}

void ReplicationManagerImpl::AddBrokerTokenVerificationInfo(
   Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>* info, Kernix::Ref<Zulat::MoRef>& result)
{
   Kernix::Ref<Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>> specs(info);
   // Differs from the set call in the last argument of SetBrokers alone, true there and false
   // here.
   StartBrokerLro(
      this,
      [specs](Kernix::Ref<Zulat::Any>&) { return UpdateTokenVerificationInfoLro::SetBrokers(specs.get(), false); },
      result);
}

void ReplicationManagerImpl::RemoveBrokerTokenVerificationInfo(Zulat::Array<std::string>* ids,
                                                               Kernix::Ref<Zulat::MoRef>& result)
{
   // The IDs are copied because the work may run after the caller's array is gone. A null array
   // becomes an empty list and still runs as a task.
   std::vector<std::string> list;
   if (ids != nullptr)
      list = ids->values;
   StartBrokerLro(
      this,
      [list](Kernix::Ref<Zulat::Any>&) {
         BrokerTokenManager* brokers = BrokerTokenManager::GetInstance();
         // Without a broker manager there is nothing to remove from, so the task counts as a
         // success.
         return brokers ? brokers->RemoveBrokers(list) : TavError::NONE;
      },
      result);
}

void ReplicationManagerImpl::DumpBrokerTokenVerificationInfo(Kernix::Ref<Zulat::MoRef>& result)
{
   StartBrokerLro(this, UpdateTokenVerificationInfoLro::DumpBrokers, result);
}

void ReplicationManagerImpl::SetImmutableCookie(const std::string& cookie)
{
   // Throws by itself, so the checks below need no return after calling it.
   auto refuse = [] {
      Kernix::Ref<Zulat::Fault::InvalidArgument> fault(new Zulat::Fault::InvalidArgument());
      fault->invalidProperty = "cookie";
      throw Zulat::Fault::InvalidArgument::Exception(fault.get());
   };
   // 36 is 32 hex digits plus 4 hyphens. The length has to be tested apart from the pattern,
   // because sscanf stops after its sixteenth value and would not notice text that follows.
   if (cookie.size() != 36) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR,
                           "Length mismatch of immutable snapshot cookie: %1", cookie.size());
      refuse();
   }
   unsigned char b[16];
   int n = std::sscanf(cookie.c_str(),
                       "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
                       "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                       &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12],
                       &b[13], &b[14], &b[15]);
   // sscanf returns how many bytes it converted before the first mismatch. A cookie whose third
   // group begins with "zz" stops after 4 + 2 bytes, so n is 6 and the cookie is refused.
   if (n != 16) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Invalid format of immutable snapshot cookie.");
      refuse();
   }
   std::lock_guard<std::mutex> g(_cookieLock);
   // The text is kept as it was given; the parsed bytes served the check alone. A refused cookie
   // does not get this far and leaves the earlier one in force.
   _cookie = cookie;
}

std::string ReplicationManagerImpl::GetImmutableCookie()
{
   std::lock_guard<std::mutex> g(_cookieLock);
   return _cookie;
}

// Null means not loaded. The reference stays valid after the lock is released, but the group may
// leave the table at once, so a decision that depends on its absence must be made under
// GroupSetupLocks.
Kernix::Ref<ManagedGroup> ReplicationManagerImpl::LookupGroup(const Tav_UUID& groupId)
{
   Kernix::System::ScopedReadLock lock(*this);
   auto it = _groups.find(groupId);
   return it == _groups.end() ? Kernix::Ref<ManagedGroup>() : it->second;
}

void ReplicationManagerImpl::AddGroup(const Kernix::Ref<ManagedGroup>& group)
{
   Tav_UUID gid;
   // The table is keyed by the bare group ID, which is won back by cutting the fixed prefix off
   // the object's ID.
   const std::string id = group->GetGroupRef()->GetId().substr(std::string(kGroupMoIdPrefix).size());
   StringToGroupID(id, gid).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
   Kernix::System::ScopedWriteLock lock(*this);
   // Would replace an entry with the same ID without notice. Uniqueness comes from
   // MakeGroupObject, which refuses a loaded group, with the caller holding the group's setup
   // locks from that test until this entry is made.
   _groups[gid] = group;
   RecordAdd("replicationGroups[]", group->GetGroupRef()->GetId());
}

void ReplicationManagerImpl::OnGroupRemoved(const Tav_UUID& groupId)
{
   Kernix::System::ScopedWriteLock lock(*this);
   // The change is recorded only if an entry was erased. A group that fails before AddGroup, or
   // one reported twice, thus produces no removal of something that clients did not see.
   if (_groups.erase(groupId) != 0)
      RecordRemove("replicationGroups[]", std::string(kGroupMoIdPrefix) + ::ToString(groupId));
}

// The caller must hold the group's GroupSetupLocks, or two threads could both pass the test below.
// Success with a null out is possible and means that the group went away while it was being made,
// so callers test both.
TavError ReplicationManagerImpl::MakeGroupObject(const Tav_UUID& groupId, Kernix::Ref<ManagedGroup>& out)
{
   // A second object would register over the first and serve the group's
   // disks and sessions beside it.
   if (LookupGroup(groupId)) {
      return TavError::NewTav(TavErrorCode::GroupAlreadyExists)
         .SetGroupID(groupId)
         .Comment("Group %1 is loaded already", ::ToString(groupId));
   }
   // Each attempt uses up a number, failed ones included, so two objects made for the same group
   // by this manager differ in generation. The owner-change message depends on that.
   const uint64_t generation = ++_generation;
   Kernix::Ref<ReplicationManagerImpl> self(this);
   GroupFactory factory = GetGroupFactory();
   if (!factory)
      return TavError::NewMissingImpl().SetGroupID(groupId).Comment("No group factory is installed");
   // The callback holds a reference to the manager, so a group that is removed late can still
   // report to it.
   return factory(
      groupId, generation, [self](const Tav_UUID& gid) { self->OnGroupRemoved(gid); }, out);
}

TavError ReplicationManagerImpl::CreateGroupInt(const Tav::Replica::GroupSpec* spec, bool recover,
                                                const std::string& serviceUser, Kernix::Ref<Zulat::MoRef>& out)
{
   // Has to come first: the lines below read the spec's ID and its first VM without tests of their
   // own.
   if (TavError err = ValidateGroupSpec(spec))
      return err;
   Tav_UUID gid;
   StringToGroupID(spec->id, gid).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
   const Path dir = Path::FromLocation(spec->vms->items.front()->virtualMachineIdent->location.get());
   if (recover) {
      bool recovered = false;
      // Must run before GroupSetupLocks is taken, since it may go through LoadGroupFromDatastore,
      // which takes those locks itself. It also has to precede ZapDb, as an intact database is to
      // be loaded and not replaced.
      if (TavError err = RecoverFromIntactDb(gid, spec->id, dir, serviceUser, recovered, out)) {
         return err;
      }
      if (recovered) {
         return TavError::NONE;
      }
   }
   // Declared before the rollback object and therefore destroyed after it, so that whatever the
   // rollback does at the end of this function still happens under the group's locks.
   GroupSetupLocks locks(gid);
   if (recover) {
      DistDb::ZapDb(gid, serviceUser, dir).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
                        "Attempting to %1 replication group '%2' for service '%3'", recover ? "recover" : "create",
                        spec->id, serviceUser);
   // Commit is called on the two paths below that end in success. An early return with an error
   // leaves the rollback uncommitted, so a new error path needs no cleanup code of its own.
   DistDbCreateRollback rollback(gid, serviceUser, dir, Kernix::Ref<Kernix::Object>(this));
   // An object that reports no error but is not bound has no database to work on and is turned
   // into DbObjectNotFound.
   if (rollback.error || !rollback.bound) {
      TavError err = rollback.error ? rollback.error : TavError::NewTav(TavErrorCode::DbObjectNotFound);
      return err.Comment("While creating replication group '%1'", spec->id);
   }
   bool recoveryFlag = false;
   if (TavError err = AddGroupSpec(gid, spec, recover, &recoveryFlag)) {
      if (err.IsTavCode(TavErrorCode::DbCorrupted)) {
         Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_ERROR,
                              "DistDb for group '%1' is corrupt. Will unlink.", spec->id);
         return err;
      }
      // An existing group is not yet a failure, because a client may repeat a creation whose
      // answer it lost. The same description and a loaded group give success with the group's
      // reference; another description, or a group that is not loaded, gives GroupAlreadyExists.
      if (!err.IsTavCode(TavErrorCode::GroupAlreadyExists))
         return err;
      bool matches = false;
      if (TavError check = CheckIfGroupHasSpec(gid, spec, matches))
         return check;
      // What the database said (its constraint text) is for the log; the
      // caller learns that the group exists, in this server's words.
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Group %1 exists already: %2", spec->id,
                           err.Summarize());
      if (!matches) {
         return TavError::NewTav(TavErrorCode::GroupAlreadyExists)
            .SetGroupID(gid)
            .Comment("Group %1 exists with another description", spec->id);
      }
      // Set before the test, so the reference is filled in even when the group turns out not to be
      // loaded and the call fails.
      out = GroupRef(gid);
      if (LookupGroup(gid)) {
         rollback.Commit().Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
         return TavError::NONE;
      }
      return TavError::NewTav(TavErrorCode::GroupAlreadyExists)
         .SetGroupID(gid)
         .Comment("Group %1 exists with this description but is not loaded", spec->id)
         .Comment("Looking up group managed object");
   }
   Kernix::Ref<ManagedGroup> group;
   if (TavError err = MakeGroupObject(gid, group))
      return err;
   // No error and no object: the group was removed while it was being made. That is a failure for
   // the caller, and the creation is not committed.
   if (!group) {
      Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_WARNING, "Group %1 was destroyed on creation.",
                           spec->id);
      return TavError::NewTav(TavErrorCode::GroupRemoved).Comment("Group %1 was destroyed on creation.", spec->id);
   }
   CountGroup(true, group->GetNumDisks());
   out = group->GetGroupRef();
   // A group recovered from a full-form file keeps that form only while the
   // database mirrors its writes; the reduced form cannot hold what the full
   // one did, so it is then not rewritten.
   const bool backupOn = DbSettings::BackupMode() == "backup_mode_on";
   // Skips the file in one case, a recovery with recoveryFlag set while backup mode is off. A
   // plain creation writes it in either mode, and a recovery with the flag set writes the full
   // form when the mode is on.
   if (!(recover && recoveryFlag && !backupOn)) {
      // The group works without its recovery file, so a failure here is logged and does not undo
      // the creation.
      if (TavError err = GroupRecovery::RecordState(gid, recover && recoveryFlag)) {
         Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_WARNING,
                              "Couldn't create a group recovery file on creation of group %1", spec->id);
         err.Ignored(TavLogger::MainLog(), Logger::LEVEL_INFO);
      }
   }
   // Done while the setup locks are held, so a load waiting for them finds the group in the table.
   AddGroup(group);
   return rollback.Commit();
}

TavError ReplicationManagerImpl::RecoverFromIntactDb(const Tav_UUID& gid, const std::string& groupId, const Path& dir,
                                                     const std::string& serviceUser, bool& recovered,
                                                     Kernix::Ref<Zulat::MoRef>& out)
{
   // Three outcomes for the caller. An error ends the recovery; recovered set to true means that
   // the group is served and out is filled; false without an error means that CreateGroupInt goes
   // on with the spec.
   recovered = false;
   bool intact = false;
   uint32_t version = 0;
   const Path dbPath = dir.Join(DistDb::GroupDbFileName);
   // A check that fails is not read as "not intact": that answer would let the caller go on to
   // ZapDb over a database whose state is unknown.
   if (TavError err = DistDb::IsIntactGroupDb(gid, dbPath, intact, version)) {
      return err.Comment("Checking the database of group %1 before its recovery", groupId);
   }
   if (!intact) {
      return TavError::NONE;
   }
   // The database holds every instance the group acknowledged; the recovery
   // file does not. It is mapped again and loaded, never rebuilt over.
   const bool served = static_cast<bool>(LookupGroup(gid));
   {
      // Limited to this block so that the mapping database is closed before LoadGroupFromDatastore
      // below goes to work on the same datastore.
      MappingDb mapping(dir.Datastore(), serviceUser, true);
      MappingDb::GroupMapping row;
      TavError read = mapping.GetMapping(gid, row);
      if (read.IsTavCode(TavErrorCode::DbObjectNotFound)) {
         // The new row names this host as owner if the group is already served here. Otherwise the
         // owner stays empty, and the load below, called with force, takes the group over.
         if (TavError err = mapping.AddMappingNoForce(gid, dir, served ? DbServices::DurableHostId() : "", version)) {
            return err.Comment("Mapping group %1 to its database %2 again", groupId, dbPath.FullPath());
         }
      } else if (read) {
         // Any other read error stops here, because a row that cannot be read must not be treated
         // as absent and written anew.
         return read.Comment("Reading the mapping of group %1", groupId);
      } else if (served) {
         // Mapped and served: the description is checked against the
         // group as a recovery always did.
         return TavError::NONE;
      } else if (Path(row.groupDirDsPath, row.groupDirRelPath).FullPath() != dir.FullPath()) {
         return TavError::NewTav(TavErrorCode::GroupAlreadyExists)
            .SetGroupID(gid)
            .Comment("Group %1 is mapped to %2, not to its intact database %3; load it from there", groupId,
                     Path(row.groupDirDsPath, row.groupDirRelPath).FullPath(), dbPath.FullPath());
      }
      mapping.Close().Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
                        "Recovering group %1 from its intact database %2, not from its recovery file", groupId,
                        dbPath.FullPath());
   // Reached with served set only when the row was missing and has just been added, as a served
   // group with a row has returned above. The object exists already, and loading it again would be
   // refused.
   if (served) {
      // Served all along: with its mapping back the group takes instances
      // again.
      recovered = true;
      out = GroupRef(gid);
      return TavError::NONE;
   }
   Kernix::Ref<ManagedGroup> group;
   // Takes GroupSetupLocks itself, so this function must not be called with them held. The two
   // flags allow an upgrade and force the takeover.
   if (TavError err = LoadGroupFromDatastore(groupId, dir.Datastore(), serviceUser, true, true, group)) {
      return err.Comment("Loading group %1 from its intact database %2", groupId, dbPath.FullPath());
   }
   recovered = true;
   out = group ? group->GetGroupRef() : GroupRef(gid);
   return TavError::NONE;
}

// Run from the start-up queue, one item per group. It opens a group whose database is already
// mapped to this host, so unlike LoadGroupFromDatastore it has no takeover step.
TavError ReplicationManagerImpl::LoadSingleGroup(const Tav_UUID& groupId, Kernix::Ref<ManagedGroup>& out)
{
   GroupSetupLocks locks(groupId);
   // A management call may have loaded the group since start-up listed it.
   if (LookupGroup(groupId)) {
      return TavError::NewTav(TavErrorCode::GroupAlreadyExists)
         .SetGroupID(groupId)
         .Comment("Group %1 was loaded meanwhile", ::ToString(groupId));
   }
   WorkflowClassObj workflow(5, std::string());
   TavError err = MakeGroupObject(groupId, out);
   if (!err && out) {
      Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_VERBOSE, "Loaded persistent group %1",
                           out->GetGroupRef()->GetId());
      CountGroup(false, out->GetNumDisks());
      // Published under the group's locks, so that a load waiting for them
      // finds the group loaded.
      AddGroup(out);
      return TavError::NONE;
   }
   // Success without an object means that the group is gone, and it is reported as such, so that a
   // caller that sees NONE can rely on out.
   if (!err)
      return TavError::NewTav(TavErrorCode::NoSuchGroup).SetGroupID(groupId);
   err.Comment("Loading group %1 from database", ::ToString(groupId));
   if (err.IsTavCode(TavErrorCode::DbCorrupted)) {
      Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_ERROR,
                           "DistDb for group '%1' is corrupt, attempting to zap.", ::ToString(groupId));
      // A failed zap is only logged. The caller gets the corruption error in either case and not a
      // success.
      DistDb::ZapGroup(groupId).Ignored(TavLogger::MainLog(), Logger::LEVEL_INFO);
   }
   return err;
}

TavError ReplicationManagerImpl::LoadGroupFromDatastore(const std::string& groupId, const std::string& datastore,
                                                        const std::string& serviceUser, bool allowUpgrade, bool force,
                                                        Kernix::Ref<ManagedGroup>& out)
{
   Tav_UUID gid;
   if (TavError err = StringToGroupID(groupId, gid))
      return err.SetCode(TavErrorCode::InvalidGroupId);
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
                        "Loading group %1 on datastore %2, force: %3, upgrade: %4", groupId, datastore, force,
                        allowUpgrade);
   // A quick test without the group's locks that spares the database work for a group already
   // loaded. It decides nothing for good, which is why it is repeated once the locks are held.
   if (LookupGroup(gid)) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Attempt to load an already registered group %1",
                           groupId);
      return TavError::NewTav(TavErrorCode::GroupAlreadyExists).SetGroupID(gid);
   }
   TavError err;
   {
      // Ends with the block, so this workflow covers the takeover alone and the object's creation
      // below runs under its own.
      WorkflowClassObj workflow(4, groupId);
      // Mind the order of the two flags: LoadGroupDb takes force before allowUpgrade, while this
      // function's parameters have them the other way round. Both are bool, so the compiler would
      // accept a swap.
      err = DistDb::LoadGroupDb(gid, datastore, serviceUser, force, allowUpgrade);
   }
   if (err) {
      if (err.IsTavCode(TavErrorCode::DbCorrupted)) {
         Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_ERROR,
                              "DistDb for group '%1' is corrupt, attempting to zap (while performing "
                              "LoadGroupFromDatastore).",
                              groupId);
         // Names the datastore and user, where the failure after the takeover further down zaps by
         // group ID alone.
         DistDb::ZapGroupOnDatastore(gid, serviceUser, datastore).Ignored(TavLogger::MainLog(), Logger::LEVEL_INFO);
      }
      return err.Comment("While performing LoadGroupFromDatastore");
   }
   GroupSetupLocks locks(gid);
   // Another load (the start-up's, or a second call) may have made the
   // object while this one took the database over.
   if (LookupGroup(gid)) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Attempt to load an already registered group %1",
                           groupId);
      return TavError::NewTav(TavErrorCode::GroupAlreadyExists).SetGroupID(gid);
   }
   WorkflowClassObj workflow(5, std::string());
   err = MakeGroupObject(gid, out);
   if (!err && out) {
      Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_VERBOSE, "Loaded group %1", groupId);
      CountGroup(false, out->GetNumDisks());
      AddGroup(out);
      return TavError::NONE;
   }
   // As in LoadSingleGroup, no error and no object means that the group was removed during the
   // load.
   if (!err) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Group %1 removed during load", groupId);
      return TavError::NewTav(TavErrorCode::NoSuchGroup).SetGroupID(gid);
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Failed to create new group %1 on load", groupId);
   err.Comment("Loading group %1 from dist database", groupId);
   if (err.IsTavCode(TavErrorCode::DbCorrupted)) {
      Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_ERROR,
                           "DistDb for group '%1' is corrupt, attempting to zap (while performing loadGroup).",
                           groupId);
      DistDb::ZapGroup(gid).Ignored(TavLogger::MainLog(), Logger::LEVEL_INFO);
   }
   return err;
}

void ReplicationManagerImpl::LoadGroupsAtStartup()
{
   const std::string mode = BackupLocalFileOptions::backupMode;
   // Both valid modes load the same groups; with backup on, the listing and queuing also run
   // inside a workflow. A mode that is neither loads no group at all and leaves an error in the
   // log.
   if (mode == "backup_mode_on") {
      WorkflowClassObj workflow(4, std::string());
      LoadReplicationGroups();
   } else if (mode == "backup_mode_off") {
      LoadReplicationGroups();
   } else {
      Kernix::Service::Log(TavLogger::DbLog(), Logger::LEVEL_ERROR, "Invalid backup mode.");
   }
}

void ReplicationManagerImpl::LoadReplicationGroups()
{
   // The mapping cache knows no datastore yet at start-up: read the mapping
   // databases of the datastores mounted now.
   if (Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get())
      maps->Rescan(Path::MountedDatastores()).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
   std::vector<Tav_UUID> ids;
   // Without the list nothing is queued. The server goes on without groups, and the log holds the
   // reason.
   if (TavError err = GetOwnedGroupIds(ids)) {
      err.Comment("While loading replication groups.").Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
      return;
   }
   Kernix::Ref<ReplicationManagerImpl> self(this);
   for (const Tav_UUID& gid : ids) {
      // One work item per group, so a load that fails or takes long does not end the others. The
      // method returns before the groups are loaded. The item holds its own manager reference and
      // a copy of the ID, as both locals are gone by the time it runs.
      TavWorkQueue::Queue(TavWorkQueue::ConsolidationWorkQueue, true, [self, gid] {
         Kernix::Ref<ManagedGroup> group;
         TavError err = self->LoadSingleGroup(gid, group);
         if (err) {
            err.Comment("While loading group %1", ::ToString(gid)).Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
         }
      });
   }
}

void ReplicationManagerImpl::OnHostManagerMessage(Kernix::Object* message)
{
   auto* change = dynamic_cast<MaintenanceModeStateChange*>(message);
   // Other message types on the channel give a null pointer and are ignored, as are changes that
   // concern other hosts.
   if (change == nullptr || change->hostId != kLocalHostId)
      return;
   // Updated on entering and on leaving maintenance, and before the release starts. Leaving does
   // nothing more: groups released on entry are not loaded again here.
   ReplicaServices::SetLocalHostInMaintenance(change->InMaintenanceMode());
   if (!change->InMaintenanceMode())
      return;
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Host enters maintenance mode, release all groups");
   ReleaseAllGroups();
}

void ReplicationManagerImpl::OnReplicationManagerMessage(Kernix::Object* message)
{
   if (auto* listen = dynamic_cast<ListenInterfaceChange*>(message)) {
      std::string joined;
      // Addresses a and b become "a,b". An empty list gives an empty string, which
      // GetReplicationTrafficIpAddress reports as unset.
      for (const std::string& a : listen->addresses)
         joined += (joined.empty() ? "" : ",") + a;
      Kernix::System::ScopedWriteLock lock(*this);
      _trafficAddress = joined;
      RecordAssign("replicationTrafficIpAddress");
      return;
   }
   auto* change = dynamic_cast<GroupOwnerIdChange*>(message);
   if (change == nullptr)
      return;
   // The group may have been released between the post and this call, and then nothing is left to
   // do.
   Kernix::Ref<ReplicationGroupImpl> group = ReplicationGroupImpl::Lookup(change->groupId);
   if (!group)
      return;
   // A message posted for generation 3 must not release the object with generation 4 that a later
   // load has put in its place.
   if (group->GetGeneration() != change->generation) {
      Kernix::Service::Log(TavLogger::DbLog(), Logger::LEVEL_WARNING,
                           "OnOwnerIdChange: skipping group '%1' (newer generation [current: %2, expected: %3])",
                           ::ToString(change->groupId), group->GetGeneration(), change->generation);
      return;
   }
   // Operations of the group that are still running are waited for before the release, which would
   // otherwise take the group away beneath them. No manager lock is held here, so those operations
   // can still use the table.
   GetLroRegistry().WaitForGroupLros(change->groupId, nullptr);
   // Nobody waits for an answer to this message, so an error is logged and dropped.
   group->ReleaseInt(false)
      .Comment("While releasing group after ownerId change.")
      .Ignored(TavLogger::MiscLog(), Logger::LEVEL_INFO);
}

void ReplicationManagerImpl::ReleaseAllGroups()
{
   std::vector<Kernix::Ref<ManagedGroup>> groups;
   {
      // The table is only read here. The references collected keep the groups alive after the lock
      // is released, and the releases themselves run without it, since OnGroupRemoved needs the
      // write lock.
      Kernix::System::ScopedReadLock lock(*this);
      for (const auto& [gid, group] : _groups) {
         Kernix::Ref<GroupState> state = ObjectRegistry<GroupState>::Get(gid, true);
         if (!state) {
            Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                                 "Cannot find group %1 in group state to release.", ::ToString(gid));
            continue;
         }
         // A group with a destroy operation recorded is on its way out already, and a release
         // would be refused or get in its way.
         if (state->IsDestroying()) {
            Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO,
                                 "Not releasing group %1 because of invalid state (%2,%3).", ::ToString(gid), true,
                                 true);
            continue;
         }
         groups.push_back(group);
      }
   }
   // Also ends the repetition that OnReleaseAllDone starts: once a pass finds nothing to release,
   // no new helper is made.
   if (groups.empty())
      return;
   Kernix::Ref<ReleaseAllGroupHelper> helper;
   {
      Kernix::System::ScopedWriteLock lock(*this);
      // One helper at a time. The list gathered by this call is dropped, but no group is lost by
      // that, because the running helper's end triggers a new scan of the table.
      if (_releaseAll)
         return;
      Kernix::Ref<ReplicationManagerImpl> self(this);
      // The helper holds the manager through its callback and the manager holds the helper through
      // _releaseAll. OnReleaseAllDone breaks this cycle by clearing the member.
      _releaseAll = new ReleaseAllGroupHelper(std::move(groups), [self] { self->OnReleaseAllDone(); });
      // A local reference of its own, since OnReleaseAllDone may clear _releaseAll while Start is
      // still running.
      helper = _releaseAll;
   }
   // Started after the write lock is released, because the completion callback takes the same
   // lock.
   helper->Start();
}

void ReplicationManagerImpl::OnReleaseAllDone()
{
   {
      Kernix::System::ScopedWriteLock lock(*this);
      // Has to be cleared before the next call, which would otherwise see a helper still running
      // and return without a scan.
      _releaseAll = nullptr;
   }
   // Catches groups that were loaded during the pass. If A and B were released while C was being
   // loaded, the second pass releases C, and a third finds the table empty and stops.
   ReleaseAllGroups();
}

} // namespace TavServer
