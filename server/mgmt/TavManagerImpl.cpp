#include "server/mgmt/TavManagerImpl.h"

#include <algorithm>

#include "platform/kernel/FeatureSwitch.h"
#include "platform/kernix/Exception.h"
#include "platform/zulat/Fault.h"
#include "server/core/HostStateChange.h"
#include "server/host/HostImpl.h"
#include "server/mgmt/StorageManagerImpl.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavLogger.h"

namespace TavPrimary {

namespace {

using Kernix::Service::Logger;

SourceGroupEngine* sEngine = nullptr;

// The fault ready to throw, its message naming the fault's type.
template <class Fault>
[[noreturn]] void ThrowFaultCause(Kernix::Ref<Fault> fault)
{
   fault->SetMessage(std::string("Fault cause: ") + fault->_GetType()->GetName() + "\n");
   throw typename Fault::Exception(fault.get());
}

} // namespace

void InstallSourceGroupEngine(SourceGroupEngine* engine) { sEngine = engine; }

SourceGroupEngine* GetSourceGroupEngine() { return sEngine; }

TavManagerImpl::TavManagerImpl(const std::string& moId)
   : TavServerManagedObjectImpl(moId, LockRank::TAVMANAGER),
     _engine(sEngine)
{
   if (!_engine)
      throw Kernix::InvalidStateException("No source group engine installed");
   if (Kernix::Ref<TavServer::StorageManagerImpl> storage = TavServer::StorageManagerImpl::GetIfCreated())
      _localHost = storage->GetHost(TavServer::kLocalHostId);
   // The reader holds no reference to the manager: it is closed in the
   // destructor, before the manager goes.
   _vmEvents = new Kernix::Service::ChannelReader(TavServer::kVmEventChannel,
                                                  [this](Kernix::Object* message) { OnVmEvent(message); });
   _engine->StartTracker([this](const std::vector<SourcePolicyUpdate>& updates) { HandlePolicyUpdates(updates); });
}

TavManagerImpl::~TavManagerImpl()
{
   if (_vmEvents)
      _vmEvents->Close();
}

Kernix::Ref<Zulat::MoRef> TavManagerImpl::_GetRef() const
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

void TavManagerImpl::GetRecentTasks(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result)
{
   TavServer::MoCallContext call;
   result = new Zulat::DataArray<Zulat::MoRef>();
   Kernix::System::ScopedReadLock lock(*this);
   result->items = _recentTasks.Items();
}

void TavManagerImpl::AddTask(Zulat::MoRef* task)
{
   Kernix::System::ScopedWriteLock lock(*this);
   _recentTasks.Add(task, *this);
}

void TavManagerImpl::RemoveTask(Zulat::MoRef* task)
{
   Kernix::System::ScopedWriteLock lock(*this);
   _recentTasks.Remove(task, *this);
}

Kernix::Ref<SourceGroup> TavManagerImpl::FindGroup(const std::string& vmUuid)
{
   {
      Kernix::System::ScopedReadLock lock(*this);
      auto it = _groupIdByUuid.find(vmUuid);
      if (it != _groupIdByUuid.end())
         return _byGroupId.at(it->second).group;
   }
   Kernix::Ref<Zulat::MoRef> vm;
   TavError err = _localHost ? _localHost->FindVmByInstanceUuid(vmUuid, vm) : TavError::New().Comment("No local host");
   if (err || !vm) {
      Logger* log = TavLogger::PolicyEngineLog();
      if (log->ShouldLog(Logger::LEVEL_ERROR))
         Kernix::Service::Log(log, Logger::LEVEL_ERROR, "No VM found for the instance uuid '%1'. Error '%2'", vmUuid,
                              err ? err.Summarize() : std::string("Invalid uuid"));
      ThrowFaultCause(Kernix::Ref<Zulat::Fault::InvalidArgument>(new Zulat::Fault::InvalidArgument("vmUuid")));
   }
   Kernix::Ref<Tav::Replica::Fault::ReplicationVmFault> fault(new Tav::Replica::Fault::ReplicationVmFault());
   fault->reason = Tav::Replica::Fault::ReplicationVmFault::REASONFORFAULT_NOTCONFIGURED;
   fault->vmID = vm->GetId();
   ThrowFaultCause(fault);
}

void TavManagerImpl::FullSync(const std::string& vmUuid, Kernix::Ref<Zulat::MoRef>& result)
{
   TavServer::MoCallContext call;
   result = FindGroup(vmUuid)->StartFullSyncForManager();
}

void TavManagerImpl::CreateInstance(const std::string& vmUuid, const Kernix::Optional<std::string>& imageId,
                                    Kernix::Ref<Zulat::MoRef>& result)
{
   TavServer::MoCallContext call;
   result = FindGroup(vmUuid)->StartInstanceForManager(imageId);
}

void TavManagerImpl::QueryReplicationState(const std::string& vmUuid,
                                           Kernix::Ref<Tav::Replica::TavManager::ReplicationVmInfo>& result)
{
   TavServer::MoCallContext call;
   result = FindGroup(vmUuid)->QueryReplicationState();
}

void TavManagerImpl::QuerySyncTaskInfo(const std::string& vmUuid,
                                       Kernix::Ref<Tav::Replica::TavManager::SyncTaskInfo>& result)
{
   TavServer::MoCallContext call;
   result = FindGroup(vmUuid)->QuerySyncTaskInfo();
}

void TavManagerImpl::HandlePolicyUpdates(const std::vector<SourcePolicyUpdate>& updates)
{
   Logger* log = TavLogger::PolicyEngineLog();
   if (log->ShouldLog(Logger::LEVEL_VERBOSE))
      Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "Handling %1 %2 policy update(s)", updates.size(), "TAV");
   for (const SourcePolicyUpdate& update : updates) {
      switch (update.kind) {
         case SourcePolicyUpdate::Add: AddGroup(update); break;
         case SourcePolicyUpdate::Remove: RemoveGroup(update); break;
         case SourcePolicyUpdate::Update: UpdateGroup(update); break;
         default: break;
      }
   }
}

void TavManagerImpl::AddGroup(const SourcePolicyUpdate& update)
{
   Kernix::Ref<SourceGroup> group = _engine->CreateGroup(update);
   if (!group)
      return;
   _engine->AddToScheduler(group.get());
   bool inserted = false;
   bool idFiled = false;
   {
      Kernix::System::ScopedWriteLock lock(*this);
      idFiled = _byGroupId.count(update.groupId) != 0;
      if (!idFiled && !_groupIdByVmId.count(update.vmId) && !_groupIdByUuid.count(update.instanceUuid)) {
         _byGroupId.emplace(update.groupId, Entry{update.vmId, update.instanceUuid, update.groupId, group});
         _groupIdByVmId.emplace(update.vmId, update.groupId);
         _groupIdByUuid.emplace(update.instanceUuid, update.groupId);
         inserted = true;
      }
      _engine->SetGroupCount(static_cast<uint32_t>(_byGroupId.size()));
   }
   if (inserted)
      return;
   // A group the directory refused would otherwise live on unseen, activated
   // at the target beside the filed one and never removed.
   if (!idFiled)
      _engine->RemoveFromScheduler(update.groupId);
   group->Destroy();
}

void TavManagerImpl::RemoveGroup(const SourcePolicyUpdate& update)
{
   _engine->RemoveFromScheduler(update.groupId);
   Kernix::Ref<SourceGroup> group;
   {
      Kernix::System::ScopedWriteLock lock(*this);
      auto it = _byGroupId.find(update.groupId);
      if (it != _byGroupId.end()) {
         group = it->second.group;
         _groupIdByVmId.erase(it->second.vmId);
         _groupIdByUuid.erase(it->second.instanceUuid);
         _byGroupId.erase(it);
      }
      _engine->SetGroupCount(static_cast<uint32_t>(_byGroupId.size()));
   }
   if (group)
      group->Destroy();
}

void TavManagerImpl::UpdateGroup(const SourcePolicyUpdate& update)
{
   Kernix::Ref<SourceGroup> group;
   {
      Kernix::System::ScopedReadLock lock(*this);
      auto it = _byGroupId.find(update.groupId);
      if (it == _byGroupId.end())
         return;
      group = it->second.group;
   }
   _engine->ApplyUpdate(group.get(), update);
}

void TavManagerImpl::OnVmEvent(Kernix::Object* message)
{
   auto* change = dynamic_cast<TavServer::VmPowerStateChange*>(message);
   if (!change)
      throw Kernix::TypeMismatchException("Not a power-state change");
   Kernix::Ref<SourceGroup> group;
   {
      Kernix::System::ScopedReadLock lock(*this);
      auto it = _groupIdByVmId.find(change->vmId);
      if (it == _groupIdByVmId.end())
         return;
      group = _byGroupId.at(it->second).group;
   }
   group->OnVmPowerStateChange(change->powerState);
}

size_t TavManagerImpl::GroupCountForTest()
{
   Kernix::System::ScopedReadLock lock(*this);
   return _byGroupId.size();
}

void CreateSourceSideManager()
{
   if (!FeatureSwitch_IsOn(FEATURE_SWITCH_SOURCE_SIDE))
      return;
   Kernix::Ref<TavManagerImpl> manager(new TavManagerImpl(TavManagerImpl::kMoId));
   TavServer::RegisterServerObject(manager.get());
}

} // namespace TavPrimary
