// ReplicaVirtualMachineImpl ("Tav.Replica.VirtualMachine.<vm id>"): the
// managed object of the one protected virtual machine of a replication
// group. It owns the disk objects of the group's disks (made from the disk
// rows when the group is built), reads the machine's identity from the
// group row, adds a disk to the replication, unconfigures a disk, removes an
// unconfigured disk without complete instances, and answers the planning
// information for moves.
//
// The group builds it through the VM factory this unit installs; what the
// group asks of it is GroupVmObject (GroupVmObject.h). A disk row
// that cannot be read while the group collects its configured datastores
// fails that group's load with the error; it never ends the process.
//
// Threads and locks: the group state's locks serialise disk changes of a
// group (AddDisk holds its group-operation guard and write lock, Unconfigure
// and Remove its write lock, GetDisk and GetMoveTask its read lock). The
// object's own ranked lock (REPLICAVIRTUALMACHINE) guards the disk list,
// the single-host set and the recent tasks, and is taken inside the group
// state's lock where both are needed.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "server/replica/ReplicaDiskImpl.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/RecentTaskList.h"
#include "server/replica/TaskReporter.h"
#include "server/core/TavServerManagedObjectImpl.h"

namespace TavServer {

class ReplicaVirtualMachineImpl : public virtual Tav::Replica::VirtualMachine,
                                  public TaskReporter,
                                  public GroupVmObject,
                                  public TavServerManagedObjectImpl {
public:
   static constexpr const char* kMoIdPrefix = "Tav.Replica.VirtualMachine.";
   // What a virtual machine reports as its own space requirement.
   static constexpr long kVmSpaceRequirement = 10485760;

   // Reads the group's disk rows and makes their objects (none when the
   // rows cannot be read).
   ReplicaVirtualMachineImpl(const Tav_UUID& vmId, Kernix::Ref<GroupState> state, ReplicationGroupImpl& group);

   Kernix::Ref<Zulat::MoRef> _GetRef() const override;

   // ---- VirtualMachine ----
   void GetVirtualMachineIdent(Kernix::Ref<Tav::Replica::IdentSpec>& result) override;
   void GetDisks(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result) override;
   void GetKplInfo(Kernix::Ref<Tav::Replica::KplDiskInfo>& result) override;
   void GetMoveTask(Kernix::Ref<Zulat::MoRef>& result) override;
   void GetRecentTasks(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>& result) override;
   void GetDisk(const std::string& id, Kernix::Ref<Zulat::MoRef>& result) override;
   void AddDisk(Tav::Replica::DiskSpec* diskSpec, Kernix::Ref<Zulat::MoRef>& result) override;
   void UnconfigureDisk(Zulat::MoRef* disk) override;
   void RemoveDisk(Zulat::MoRef* disk, Kernix::Ref<Zulat::MoRef>& result) override;
   void Move(Tav::Replica::VirtualMachineSpec* newSpec, const Kernix::Optional<bool>& allowCrossHostMove,
             Kernix::Ref<Zulat::MoRef>& result) override;
   void MoveTo(Tav::Replica::VirtualMachineSpec* newSpec, Tav::Replica::HostSpec* hostSpec,
               Kernix::Ref<Zulat::MoRef>& result) override;
   void ResumeMoveTo(const std::string& taskId, Tav::Replica::HostSpec* hostSpec,
                     Kernix::Ref<Zulat::MoRef>& result) override;
   void CancelMoveTo(Kernix::Ref<Zulat::MoRef>& result) override;

   // ---- TaskReporter ----
   void AddTask(Zulat::MoRef* task) override;
   void RemoveTask(Zulat::MoRef* task) override;

   // ---- GroupVmObject ----
   uint32_t GetDiskCount() override;
   TavError GetConfiguredDatastores(std::vector<std::string>& out) override;
   void StartDiskTracking() override;
   void Register() override;
   void UnregisterAll() override;
   Kernix::Ref<Zulat::MoRef> GetVmRef() override { return _GetRef(); }
   Kernix::Ref<Zulat::MoRef> GetMoveTask() override;
   TavError CleanupVm(DistDb& db, bool removeFiles, bool independentRetention) override;

   // ---- for the group and the disk operations ----
   // The reference of a disk of this machine, or 61.
   TavError LookupDisk(const std::string& diskId, Kernix::Ref<ReplicaDiskImpl>& out);
   void RemoveAllDisks();
   void RefreshDiskSpaceUsage(bool fire) override;
   void UpdateKplInfo(const std::set<std::string>& datastores);
   TavError AddDiskInt(const Tav::Replica::DiskSpec* spec, Kernix::Ref<Zulat::MoRef>& out);
   TavError RemoveDiskInt(const Zulat::MoRef* disk);

protected:
   ~ReplicaVirtualMachineImpl() override = default;

private:
   Kernix::Ref<ReplicaDiskImpl> FindDisk(const Zulat::MoRef* ref);
   bool InList(const ReplicaDiskImpl* disk);

   const Tav_UUID _vmId;
   const Kernix::Ref<GroupState> _state;
   Kernix::Ref<ReplicationGroupImpl> _group;
   std::vector<Kernix::Ref<ReplicaDiskImpl>> _disks; // under the lock
   std::set<std::string> _singleHost;                // under the lock
   RecentTaskList _recentTasks;                      // under the lock
};

} // namespace TavServer
