/*
 * Serves the management calls for one replicated virtual machine: its disks, its move and its
 * recent tasks. AddDisk and RemoveDisk create a task, return its reference and queue an operation
 * that later calls AddDiskInt or RemoveDiskInt; UnconfigureDisk and the getters do their work in
 * the calling thread. Disk configuration lives in the database, while _disks mirrors it as managed
 * objects, so a change has to keep the two in step. The group state's lock serializes disk
 * changes, and this object's own lock, taken after it, guards _disks, _recentTasks and
 * _singleHost.
 */
#include "server/replica/ReplicaVirtualMachineImpl.h"

#include <algorithm>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/zulat/Fault.h"
#include "server/core/StatsEvents.h"
#include "server/db/DistDb.h"
#include "server/lro/DiskPrune.h"
#include "server/lro/TavLro.h"
#include "server/replica/GroupMoveLro.h"
#include "server/replica/ReplicaGroupSpec.h"
#include "server/replica/ReplicaServices.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;
using Operation = Tav::Replica::TaskInfo::Operation;

// Converts an internal error into the exception the API client sees. The second throw keeps the
// noreturn promise should the first call ever come back.
[[noreturn]] void Throw(TavError err)
{
   err.ThrowZulatExc();
   throw Kernix::InvalidStateException("unreachable");
}

[[noreturn]] void NotImplemented(const char* method)
{
   Kernix::Ref<Zulat::Fault::NotImplemented> fault(new Zulat::Fault::NotImplemented());
   fault->SetMessage(Kernix::ASPrint("Function %1", method));
   throw Zulat::Fault::NotImplemented::Exception(fault.get());
}

// Runs after the API call has returned, so it owns a reference to the machine and its own copy of
// the spec. The new disk's reference becomes the task's result.
class AddDiskLro : public TavLro {
public:
   AddDiskLro(Kernix::Ref<ReplicaVirtualMachineImpl> vm, const Tav_UUID& gid, Kernix::Ref<Tav::Replica::DiskSpec> spec)
      : TavLro(false, LroTarget::Group(gid)),
        _vm(std::move(vm)),
        _spec(std::move(spec))
   {}

protected:
   void DoWork() override
   {
      SetProgress(5);
      Kernix::Ref<Zulat::MoRef> ref;
      TavError err = _vm->AddDiskInt(_spec.get(), ref);
      SetResult(err ? LroResult(err) : LroResult(Kernix::Ref<Zulat::Any>(ref.get()), TavError::NONE));
   }

private:
   const Kernix::Ref<ReplicaVirtualMachineImpl> _vm;
   const Kernix::Ref<Tav::Replica::DiskSpec> _spec;
};

// Like AddDiskLro, it keeps the machine alive until the work is done. Success carries no value, so
// the task's result is just the error or its absence.
class RemoveDiskLro : public TavLro {
public:
   RemoveDiskLro(Kernix::Ref<ReplicaVirtualMachineImpl> vm, const Tav_UUID& gid, Kernix::Ref<Zulat::MoRef> disk)
      : TavLro(false, LroTarget::Group(gid)),
        _vm(std::move(vm)),
        _disk(std::move(disk))
   {}

protected:
   void DoWork() override
   {
      SetProgress(5);
      SetResult(_vm->RemoveDiskInt(_disk.get()));
   }

private:
   const Kernix::Ref<ReplicaVirtualMachineImpl> _vm;
   const Kernix::Ref<Zulat::MoRef> _disk;
};

// Describes the task for an API method. Naming this machine as the object is what puts the task in
// its recent list: the task manager looks the object up and calls AddTask on it.
LroTaskSpec TaskSpec(ReplicaVirtualMachineImpl* vm, const char* method, Operation op)
{
   LroTaskSpec spec;
   spec.taskId = Kernix::StringUtil::GenerateUuid();
   spec.operation = op;
   spec.object = vm->_GetRef();
   spec.method = Zulat::GetMoType<Tav::Replica::VirtualMachine>()->FindMethod(method);
   spec.methodName = method;
   return spec;
}

// Installed before any group is made: every group gets its machine.
const bool sFactory = [] {
   ReplicationGroupImpl::SetVmFactory([](const DbGroupInfo& row, const Kernix::Ref<GroupState>& state,
                                         ReplicationGroupImpl& group, Kernix::Ref<GroupVmObject>& out) {
      out = new ReplicaVirtualMachineImpl(row.groupID, state, group);
      // Creation never fails here, because the constructor logs a database error itself and goes
      // on without disks.
      return TavError::NONE;
   });
   return true;
}();

} // namespace

// Loads all disks of the group, unconfigured ones included. If the database can't be read, the
// error is logged and the machine exists with an empty disk list. Nothing is registered yet;
// Register does that for the disks and the machine.
ReplicaVirtualMachineImpl::ReplicaVirtualMachineImpl(const Tav_UUID& vmId, Kernix::Ref<GroupState> state,
                                                     ReplicationGroupImpl& group)
   : TavServerManagedObjectImpl(kMoIdPrefix + ::ToString(vmId), LockRank::REPLICAVIRTUALMACHINE),
     _vmId(vmId),
     _state(std::move(state)),
     _group(&group)
{
   std::vector<DbDiskInfo> rows;
   TavError err = DistDb::RouteAnd(vmId, [&](DistDb& db) { return db.GetAllDisksForGroup(vmId, rows); });
   if (err) {
      err.Comment("Unable to route database for group '%1'", ::ToString(vmId))
         .Ignored(TavLogger::MiscLog(), Logger::LEVEL_ERROR);
      return;
   }
   for (const DbDiskInfo& row : rows)
      _disks.emplace_back(new ReplicaDiskImpl(vmId, row.diskID));
}

Kernix::Ref<Zulat::MoRef> ReplicaVirtualMachineImpl::_GetRef() const
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

// Reads the group's row from the database at each call and touches no member that changes, so it
// takes no object lock.
void ReplicaVirtualMachineImpl::GetVirtualMachineIdent(Kernix::Ref<Tav::Replica::IdentSpec>& result)
{
   GroupOpLogContext call(_vmId);
   DbGroupInfo row;
   DistDb db;
   if (TavError err = db.Route(_vmId))
      Throw(err.Comment("On routing to get virtual machine ident"));
   if (TavError err = db.GetGroupInfo(_vmId, row))
      Throw(err.Comment("Getting VM identity."));
   result = new Tav::Replica::IdentSpec();
   result->id = ::ToString(_vmId);
   result->location = Path(row.configDirDsPath, row.configDirRelPath).ToLocation();
}

void ReplicaVirtualMachineImpl::GetDisks(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result)
{
   GroupOpLogContext call(_vmId);
   result = new Zulat::DataArray<Zulat::MoRef>();
   Kernix::System::ScopedReadLock lock(*this);
   for (const auto& d : _disks)
      result->items.push_back(d->_GetRef());
}

void ReplicaVirtualMachineImpl::GetKplInfo(Kernix::Ref<Tav::Replica::KplDiskInfo>& result)
{
   GroupOpLogContext call(_vmId);
   result = new Tav::Replica::KplDiskInfo();
   result->spaceRequirement = kVmSpaceRequirement;
   result->datastoresForSingleHostMove = new Zulat::Array<std::string>();
   // Also asked while the machine's changes are published, under its read
   // lock; a second read lock of the same thread is granted at once.
   Kernix::System::ScopedReadLock lock(*this);
   // Derived, not stored: the machine is moveable exactly when at least one datastore is listed.
   // UpdateKplInfo relies on this when it chooses which properties to publish.
   result->moveable = !_singleHost.empty();
   result->datastoresForSingleHostMove->values.assign(_singleHost.begin(), _singleHost.end());
}

// Takes no lock itself; the caller must hold the group state's lock, as the API overload below
// does. The reference is empty when no move is under way or the move has no task.
Kernix::Ref<Zulat::MoRef> ReplicaVirtualMachineImpl::GetMoveTask()
{
   Kernix::Ref<GroupLro> move = _state->GetMoveLro();
   const Zulat::MoRef* task = move ? move->GetTask() : nullptr;
   return Kernix::Ref<Zulat::MoRef>(const_cast<Zulat::MoRef*>(task));
}

void ReplicaVirtualMachineImpl::GetMoveTask(Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext call(_vmId);
   Kernix::System::ScopedReadLock lock(*_state);
   result = GetMoveTask();
}

void ReplicaVirtualMachineImpl::GetRecentTasks(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result)
{
   GroupOpLogContext call(_vmId);
   result = new Zulat::DataArray<Zulat::MoRef>();
   Kernix::System::ScopedReadLock lock(*this);
   result->items = _recentTasks.Items();
}

// The task manager calls this with its own lock held, so this object's lock comes last. Code that
// holds this object's lock must therefore not create or complete a task, which would take the two
// in the opposite order.
void ReplicaVirtualMachineImpl::AddTask(Zulat::MoRef* task)
{
   Kernix::System::ScopedWriteLock lock(*this);
   _recentTasks.Add(task, *this);
}

void ReplicaVirtualMachineImpl::RemoveTask(Zulat::MoRef* task)
{
   Kernix::System::ScopedWriteLock lock(*this);
   _recentTasks.Remove(task, *this);
}

// Compares object identity, not ids, so a disk object that was replaced or belongs to another
// machine does not match.
bool ReplicaVirtualMachineImpl::InList(const ReplicaDiskImpl* disk)
{
   Kernix::System::ScopedReadLock lock(*this);
   return std::any_of(_disks.begin(), _disks.end(), [&](const auto& d) { return d.get() == disk; });
}

// Resolves an id in three steps: parse it, find the managed object, check that it is in this
// machine's list. Each failure carries the same code, NoSuchReplicatedDisk, and differs only in
// its comment.
TavError ReplicaVirtualMachineImpl::LookupDisk(const std::string& diskId, Kernix::Ref<ReplicaDiskImpl>& out)
{
   Tav_DiskUUID did;
   if (TavError err = StringToDiskID(diskId, did))
      return err.SetCode(TavErrorCode::NoSuchReplicatedDisk).Comment("Unparseable disk ID %1", diskId);
   Kernix::Ref<Zulat::ManagedObject> found = LookupServerObject(ReplicaDiskImpl::kMoIdPrefix + diskId);
   auto* disk = dynamic_cast<ReplicaDiskImpl*>(found.get());
   if (disk == nullptr) {
      return TavError::NewTav(TavErrorCode::NoSuchReplicatedDisk)
         .SetDiskID(did)
         .Comment("Looking up disk managed object");
   }
   // The endpoint lookup covers the disks of all machines, so finding the object doesn't prove
   // that it is ours.
   if (!InList(disk)) {
      return TavError::NewTav(TavErrorCode::NoSuchReplicatedDisk)
         .SetDiskID(did)
         .Comment("Disk not in VM's list. (DiskID=%1) (VmID=%2)", diskId, ::ToString(_vmId));
   }
   out = disk;
   return TavError::NONE;
}

void ReplicaVirtualMachineImpl::GetDisk(const std::string& id, Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext call(_vmId);
   Kernix::Ref<ReplicaDiskImpl> disk;
   TavError err;
   {
      Kernix::System::ScopedReadLock lock(*_state);
      err = LookupDisk(id, disk);
   }
   // Thrown only after the block above has released the state lock.
   if (err)
      Throw(err);
   result = disk->_GetRef();
}

void ReplicaVirtualMachineImpl::AddDisk(Tav::Replica::DiskSpec* diskSpec, Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext call(_vmId);
   if (diskSpec == nullptr)
      Throw(TavError::NewTav(TavErrorCode::InvalidDiskSpec).Comment("No disk spec"));
   // The spec is cloned because the operation reads it in the background, when the caller's object
   // may have changed or gone.
   Kernix::Ref<AddDiskLro> lro(
      new AddDiskLro(Kernix::Ref<ReplicaVirtualMachineImpl>(this), _vmId,
                     Kernix::Ref<Tav::Replica::DiskSpec>(static_cast<Tav::Replica::DiskSpec*>(diskSpec->_Clone()))));
   // The task comes before the start of the work, so progress has somewhere to go from the first
   // step and the reference is filled in before the operation can finish.
   Kernix::Ref<LroTask> task = lro->CreateTask(TaskSpec(this, "addDisk", Operation::virtualMachineAddDisk));
   result = task ? task->GetTaskRef() : Kernix::Ref<Zulat::MoRef>();
   lro->RunInBackground();
}

void ReplicaVirtualMachineImpl::RemoveDisk(Zulat::MoRef* disk, Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext call(_vmId);
   Kernix::Ref<RemoveDiskLro> lro(
      new RemoveDiskLro(Kernix::Ref<ReplicaVirtualMachineImpl>(this), _vmId, Kernix::Ref<Zulat::MoRef>(disk)));
   Kernix::Ref<LroTask> task = lro->CreateTask(TaskSpec(this, "removeDisk", Operation::virtualMachineRemoveDisk));
   result = task ? task->GetTaskRef() : Kernix::Ref<Zulat::MoRef>();
   // Disk removal goes to the consolidation queue, unlike AddDisk, which uses the default
   // background run.
   lro->RunInBackgroundQueue(TavWorkQueue::ConsolidationWorkQueue);
}

// Works in the order quiesce, database, memory, counter. An error in an early step returns before
// the disk list or the configured count has changed.
TavError ReplicaVirtualMachineImpl::AddDiskInt(const Tav::Replica::DiskSpec* spec, Kernix::Ref<Zulat::MoRef>& out)
{
   GroupOperationGuard guard(_state, true);
   Kernix::System::ScopedWriteLock stateLock(*_state);
   if (TavError err = _group->QuiesceAndAbortCurrentInstance())
      return err.Comment("Adding disk to group");
   const std::string id = spec->diskIdent ? spec->diskIdent->id : std::string();
   Kernix::Ref<ReplicaDiskImpl> existing;
   // A TavError is true on failure, so this branch means that the id already names one of this
   // machine's disks.
   if (!LookupDisk(id, existing)) {
      Kernix::Ref<Tav::Replica::IdentSpec> ident;
      existing->GetDiskIdent(ident);
      // Same id and same location make the call repeatable: a configured disk is simply returned,
      // and an unconfigured one has its flag cleared and adds 1 to the count. The validity test
      // stops two unusable locations from passing as equal. Any other combination falls through to
      // AddDiskSpec.
      if (Path::FromLocation(ident->location.get()) == Path::FromLocation(spec->diskIdent->location.get()) &&
          Path::FromLocation(spec->diskIdent->location.get()).IsValid()) {
         if (existing->IsUnconfigured()) {
            TavError err = DistDb::RouteAnd(
               _vmId, [&](DistDb& db) { return db.SetDiskUnconfigured(existing->GetDiskId(), false); });
            if (err)
               return err.Comment("Adding disk info to database.");
            _group->AdjustDisksConfigured(1);
         }
         out = existing->_GetRef();
         return TavError::NONE;
      }
   }
   Tav_DiskUUID did;
   if (TavError err = AddDiskSpec(_vmId, spec, true, did))
      return err.Comment("Adding disk info to database.");
   Kernix::Ref<ReplicaDiskImpl> disk(new ReplicaDiskImpl(_vmId, did));
   {
      // The object lock covers only the list change, not the database work above. The disk is
      // registered before its id is recorded, so a client told of the new entry can resolve it.
      Kernix::System::ScopedWriteLock lock(*this);
      RegisterServerObject(disk.get());
      _disks.push_back(disk);
      RecordAdd("disks", disk->GetMoId());
   }
   _group->AdjustDisksConfigured(1);
   out = disk->_GetRef();
   return TavError::NONE;
}

// Returns empty for a null reference and for an object that isn't a disk. It doesn't check which
// machine the disk belongs to, so callers follow it with InList.
Kernix::Ref<ReplicaDiskImpl> ReplicaVirtualMachineImpl::FindDisk(const Zulat::MoRef* ref)
{
   if (ref == nullptr)
      return {};
   Kernix::Ref<Zulat::ManagedObject> found = LookupServerObject(ref->GetId());
   return Kernix::Ref<ReplicaDiskImpl>(dynamic_cast<ReplicaDiskImpl*>(found.get()));
}

void ReplicaVirtualMachineImpl::UnconfigureDisk(Zulat::MoRef* diskRef)
{
   GroupOpLogContext call(_vmId);
   TavError err;
   {
      Kernix::System::ScopedWriteLock stateLock(*_state);
      Kernix::Ref<ReplicaDiskImpl> disk = FindDisk(diskRef);
      if (!disk) {
         Kernix::Ref<Zulat::Fault::ManagedObjectNotFound> fault(new Zulat::Fault::ManagedObjectNotFound());
         throw Zulat::Fault::ManagedObjectNotFound::Exception(fault.get());
      }
      if (!InList(disk.get())) {
         err = TavError::NewTav(TavErrorCode::NoSuchReplicatedDisk).SetDiskID(disk->GetDiskId());
      } else {
         DbDiskInfo row;
         err = DistDb::RouteAnd(_vmId, [&](DistDb& db) { return db.GetDiskInfo(disk->GetDiskId(), row); });
         // The flag is read from the database. A disk that is already unconfigured counts as
         // success: no instance is aborted and the count stays put, so repeating the call can't
         // subtract twice.
         if (!err && !row.isUnconfigured) {
            err = _group->QuiesceAndAbortCurrentInstance();
            if (!err) {
               err =
                  DistDb::RouteAnd(_vmId, [&](DistDb& db) { return db.SetDiskUnconfigured(disk->GetDiskId(), true); });
            }
            // The count falls only once the database has accepted the flag, which keeps it equal
            // to the number of configured rows.
            if (!err)
               _group->AdjustDisksConfigured(-1);
         }
      }
   }
   if (err)
      Throw(err);
}

// Removal is the second stage after UnconfigureDisk. All refusals come first: unknown disk, disk
// of another machine, disk still configured, or a complete instance still present. Only then are
// the object, its space tracking and its stored data taken down.
TavError ReplicaVirtualMachineImpl::RemoveDiskInt(const Zulat::MoRef* diskRef)
{
   Kernix::System::ScopedWriteLock stateLock(*_state);
   Kernix::Ref<ReplicaDiskImpl> disk = FindDisk(diskRef);
   if (!disk)
      return TavError::NewTav(TavErrorCode::ManagedObjectNotFound).SetObj(diskRef);
   if (!InList(disk.get()))
      return TavError::NewTav(TavErrorCode::NoSuchReplicatedDisk).SetDiskID(disk->GetDiskId());
   std::string datastore;
   if (TavError err = disk->GetDiskDatastore(datastore)) {
      return err.SetDiskID(disk->GetDiskId())
         .Comment("Looking up configured datastores for disk %1 of VM %2.", ::ToString(disk->GetDiskId()),
                  ::ToString(_vmId));
   }
   DistDb db;
   if (TavError err = db.Route(_vmId))
      return err;
   DbDiskInfo row;
   if (TavError err = db.GetDiskInfo(disk->GetDiskId(), row))
      return err;
   if (!row.isUnconfigured)
      return TavError::NewTav(TavErrorCode::DiskNotUnconfigured).SetDiskID(disk->GetDiskId());
   std::vector<DbDiskInstance> instances;
   if (TavError err = db.GetDiskInstancesForDisk(row, instances))
      return err;
   // One complete instance is enough to refuse the removal; incomplete ones do not block it.
   for (const DbDiskInstance& i : instances) {
      if (i.isComplete)
         return TavError::NewTav(TavErrorCode::ReplicatedDiskInUse).SetDiskID(disk->GetDiskId());
   }
   // Uses the datastore name fetched before the checks, while the disk was still fully set up.
   ReplicaServices::RemoveConfiguredDatastore(datastore);
   disk->ReleaseSpaceTracker();
   {
      Kernix::System::ScopedWriteLock lock(*this);
      _disks.erase(std::remove(_disks.begin(), _disks.end(), disk), _disks.end());
      RecordRemove("disks", disk->GetMoId());
   }
   UnregisterServerObject(disk.get());
   DiskPrune::RemovalOptions options;
   options.removeFiles = true;
   // UnregisterAll clears _group, and this may run later from a queued operation, so a missing
   // group is treated as not independent.
   options.independentRetention = _group && _group->IsIndependent();
   if (TavError err = DiskPrune::RemoveDisk(_vmId, row, options, std::nullopt))
      return err.SetDiskID(disk->GetDiskId());
   return TavError::NONE;
}

void ReplicaVirtualMachineImpl::Move(Tav::Replica::VirtualMachineSpec* newSpec, const Kernix::Optional<bool>&,
                                     Kernix::Ref<Zulat::MoRef>& result)
{
   GroupOpLogContext call(_vmId);
   // The cross-host argument is not honoured: the group move keeps its
   // database with its configuration directory.
   result = GroupMoveLro::StartMove(_group, false, Kernix::Ref<Tav::Replica::VirtualMachineSpec>(newSpec));
}

void ReplicaVirtualMachineImpl::MoveTo(Tav::Replica::VirtualMachineSpec*, Tav::Replica::HostSpec*,
                                       Kernix::Ref<Zulat::MoRef>&)
{
   GroupOpLogContext call(_vmId);
   NotImplemented("MoveTo");
}

void ReplicaVirtualMachineImpl::ResumeMoveTo(const std::string&, Tav::Replica::HostSpec*, Kernix::Ref<Zulat::MoRef>&)
{
   GroupOpLogContext call(_vmId);
   NotImplemented("ResumeMoveTo");
}

void ReplicaVirtualMachineImpl::CancelMoveTo(Kernix::Ref<Zulat::MoRef>&)
{
   GroupOpLogContext call(_vmId);
   NotImplemented("CancelMoveTo");
}

// Counts configured disks in the database, so it can be lower than the length of the GetDisks
// list, which holds unconfigured ones too. A failed query gives 0.
uint32_t ReplicaVirtualMachineImpl::GetDiskCount()
{
   uint32_t n = 0;
   std::vector<DbDiskInfo> rows;
   if (!DistDb::RouteAnd(_vmId, [&](DistDb& db) { return db.GetConfiguredDisks(_vmId, rows); }))
      n = static_cast<uint32_t>(rows.size());
   return n;
}

// Appends to out without clearing it or dropping duplicates: a configuration directory on A with
// disks on A and B adds A, A, B. A disk whose lookup fails is left out while the rest are still
// added, so out can hold useful entries even when an error is returned.
TavError ReplicaVirtualMachineImpl::GetConfiguredDatastores(std::vector<std::string>& out)
{
   DbGroupInfo row;
   TavError err = DistDb::RouteAnd(_vmId, [&](DistDb& db) { return db.GetGroupInfo(_vmId, row); });
   if (err)
      return err.Comment("Getting VM identity.");
   out.push_back(row.configDirDsPath);
   std::vector<Kernix::Ref<ReplicaDiskImpl>> disks;
   {
      Kernix::System::ScopedReadLock lock(*this);
      // The list is copied so that the disks are queried without this object's lock; the
      // references keep them alive if one is removed meanwhile.
      disks = _disks;
   }
   TavErrorSet errors;
   for (const auto& d : disks) {
      std::string ds;
      TavError e = d->GetDiskDatastore(ds);
      if (e)
         errors.Append(e.SetDiskID(d->GetDiskId()));
      else
         out.push_back(ds);
   }
   TavError summary = errors.SummaryError();
   if (summary)
      summary.Comment("Looking up configured datastores for VM %1.", ::ToString(_vmId));
   return summary;
}

void ReplicaVirtualMachineImpl::StartDiskTracking() { RefreshDiskSpaceUsage(false); }

void ReplicaVirtualMachineImpl::Register()
{
   std::vector<Kernix::Ref<ReplicaDiskImpl>> disks;
   {
      Kernix::System::ScopedReadLock lock(*this);
      disks = _disks;
   }
   // Disks go first, so that once the machine can be found, the disks it lists can be found too.
   for (const auto& d : disks)
      RegisterServerObject(d.get());
   RegisterServerObject(this);
}

// Swapping the list out under the lock makes a second call a no-op, so UnregisterAll can follow
// CleanupVm. Unregistering and releasing the trackers happen on the private copy, after the lock
// is gone.
void ReplicaVirtualMachineImpl::RemoveAllDisks()
{
   std::vector<Kernix::Ref<ReplicaDiskImpl>> disks;
   {
      Kernix::System::ScopedWriteLock lock(*this);
      disks.swap(_disks);
      for (const auto& d : disks)
         RecordRemove("disks", d->GetMoId());
   }
   for (const auto& d : disks) {
      UnregisterServerObject(d.get());
      d->ReleaseSpaceTracker();
   }
}

// Removes the group's disks from memory, then works from the database rows, because _disks is
// empty by then. One disk's failure does not stop the others; the errors are gathered into one
// summary.
TavError ReplicaVirtualMachineImpl::CleanupVm(DistDb& db, bool removeFiles, bool independentRetention)
{
   RemoveAllDisks();
   const Tav_UUID groupId = _state->GetGroupId();
   std::vector<DbDiskInfo> disks;
   if (TavError err = db.GetAllDisksForGroup(groupId, disks)) {
      return err.Comment("Looking up group %1 disks to remove group (and disks) from database.", ::ToString(groupId));
   }
   std::optional<DbKey> imageKey;
   DbGroupInstance withImage;
   TavError err = db.GetGroupInstanceWithImage(groupId, withImage);
   if (!err) {
      // No instance with an image is a normal case and leaves imageKey empty. Any other error
      // returns here, before the first disk is pruned.
      imageKey = withImage.groupInstanceKey;
   } else if (!err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
      return err.Comment("While trying to determine if group '%1' has an image", ::ToString(groupId));
   }
   DiskPrune::RemovalOptions options;
   options.removeFiles = removeFiles;
   options.independentRetention = independentRetention;
   TavErrorSet errors;
   for (const DbDiskInfo& disk : disks) {
      Kernix::Service::Log(TavLogger::FailoverLog(), Logger::LEVEL_INFO, "Removing vm %1: cleanup disk %2",
                           ::ToString(_vmId), ::ToString(disk.diskID));
      TavError one = DiskPrune::RemoveDisk(groupId, disk, options, imageKey);
      if (one) {
         errors.Append(one.Comment("Cleaning up disk (%1), VM '%2'", ::ToString(disk.diskID), ::ToString(_vmId)));
      } else if (!disk.isUnconfigured) {
         if (Kernix::Ref<StatsCounters> server = StatsEvents::ServerCounters()) {
            server->UpdateCounter(kStatsDisksConfigured, -1);
         }
      }
   }
   return errors.SummaryError();
}

// References held by queued operations can keep this object alive past the call, so the pointer to
// the group is cleared here.
void ReplicaVirtualMachineImpl::UnregisterAll()
{
   RemoveAllDisks();
   UnregisterServerObject(this);
   _group = nullptr;
}

// Works on a copy of the list, so this object's lock is not held while the disks refresh their
// usage.
void ReplicaVirtualMachineImpl::RefreshDiskSpaceUsage(bool fire)
{
   std::vector<Kernix::Ref<ReplicaDiskImpl>> disks;
   {
      Kernix::System::ScopedReadLock lock(*this);
      disks = _disks;
   }
   for (const auto& d : disks)
      d->RefreshSpaceUsage(fire);
}

void ReplicaVirtualMachineImpl::UpdateKplInfo(const std::set<std::string>& datastores)
{
   Kernix::System::ScopedWriteLock lock(*this);
   if (datastores == _singleHost) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA,
                           "No change for VM %1. Skip PC updates for singleDs.", ::ToString(_vmId));
      return;
   }
   // The sets differ at this point, so at most one is empty. Going to or from empty flips
   // moveable, so both properties are published whole. Otherwise only the differences are: from
   // {A, B} to {B, C} records an add of C and a removal of A.
   if (datastores.empty() || _singleHost.empty()) {
      RecordAssign("kplInfo.datastoresForSingleHostMove");
      RecordAssign("kplInfo.moveable");
   } else {
      for (const std::string& ds : datastores)
         if (_singleHost.count(ds) == 0)
            RecordAdd("kplInfo.datastoresForSingleHostMove[]", ds);
      for (const std::string& ds : _singleHost)
         if (datastores.count(ds) == 0)
            RecordRemove("kplInfo.datastoresForSingleHostMove[]", ds);
   }
   // Stored last, since the comparison above needs the old set. The write lock is still held, so
   // no reader sees the recorded changes with the old value.
   _singleHost = datastores;
}

} // namespace TavServer
