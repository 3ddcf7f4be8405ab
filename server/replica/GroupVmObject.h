// GroupVmObject: what a replication group needs of its replicated virtual
// machine object. The VM unit (ReplicaVirtualMachineImpl) implements it and
// installs the factory (ReplicationGroupImpl::SetVmFactory) before groups
// are made; without a factory a group has no VM object.
//
// The group holds its VM object from its load until its teardown; the
// roles of the group reach it through GroupCore::GetVm.
//
// Threads: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/zulat/MoRef.h"
#include "shared/TavError.h"

class DistDb;

namespace TavServer {

class GroupVmObject : public virtual Kernix::Object {
public:
   virtual uint32_t GetDiskCount() = 0;
   // Names of the datastores the VM's configuration and disks lie on; an
   // error (a disk row that cannot be read) fails the group's load.
   virtual TavError GetConfiguredDatastores(std::vector<std::string>& out) = 0;
   // Resolves the disks' datastores and starts their space tracking.
   virtual void StartDiskTracking() = 0;
   // Registers the VM object (and its disks) on the managed-object endpoint.
   virtual void Register() = 0;
   // Unregisters and releases the disk objects, then unregisters the VM.
   virtual void UnregisterAll() = 0;
   virtual Kernix::Ref<Zulat::MoRef> GetVmRef() = 0;
   // The running group move's task, or null.
   virtual Kernix::Ref<Zulat::MoRef> GetMoveTask() = 0;
   // At the group's removal: drops the disk objects, then removes every
   // disk's instance files (as options say) and rows; the failures of the
   // disks are collected, the loop goes on.
   virtual TavError CleanupVm(DistDb& db, bool removeFiles, bool independentRetention) = 0;
   // Has every disk re-read its space use (fire: publish it at once).
   virtual void RefreshDiskSpaceUsage(bool fire) = 0;

protected:
   ~GroupVmObject() override = default;
};

} // namespace TavServer
