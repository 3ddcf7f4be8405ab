// ReplicaDiskImpl ("Tav.Replica.Disk.<disk id>"): the managed object of one
// replicated disk of a replicated virtual machine. It answers the disk's
// identity (its id and base disk file), whether it is unconfigured (read
// from the group database on every call, so unconfiguring and configuring
// again keep the object) and its planning information kplInfo: the space
// the disk takes, whether it can be moved, and the datastores one host
// could move it to.
//
// The object keeps the disk's space tracker running; the tracker's change
// callback records "kplInfo.spaceRequirement" so property collectors see
// new values. The callback holds a reference to the object, so the object
// lives until ReleaseSpaceTracker.
//
// Threads: getters run on managed-object threads, UpdateKplInfo on the
// caller's thread; the object's ranked lock (LEAF) guards the single-host
// set and the PDX flag and is held while changes are recorded.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "server/storage/DiskSpaceTracker.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

namespace TavServer {

class ReplicaDiskImpl : public virtual Tav::Replica::Disk, public TavServerManagedObjectImpl {
public:
   static constexpr const char* kMoIdPrefix = "Tav.Replica.Disk.";

   // Creates the disk's space tracker.
   ReplicaDiskImpl(const Tav_UUID& groupId, const Tav_DiskUUID& diskId);

   Kernix::Ref<Zulat::MoRef> _GetRef() const override;
   const Tav_DiskUUID& GetDiskId() const { return _diskId; }

   void GetDiskIdent(Kernix::Ref<Tav::Replica::IdentSpec>& result) override;
   bool IsUnconfigured() override;
   void GetKplInfo(Kernix::Ref<Tav::Replica::KplDiskInfo>& result) override;

   // The new set of datastores one host could move the disk to.
   void UpdateKplInfo(const std::set<std::string>& datastores);
   // The datastore of the disk's row.
   TavError GetDiskDatastore(std::string& out);
   // Stops the space tracking and forgets the single-host set.
   void ReleaseSpaceTracker();
   // fire: report the known value again rather than measure.
   void RefreshSpaceUsage(bool fire);

protected:
   ~ReplicaDiskImpl() override = default;

private:
   // REQUIRES: the caller holds no lock of the object.
   void UpdateIsPdx();

   const Tav_UUID _groupId;
   const Tav_DiskUUID _diskId;
   Kernix::Ref<DiskSpaceTracker> _tracker; // under the lock
   std::set<std::string> _singleHost;      // under the lock
   std::optional<bool> _isPdx;             // under the lock
};

} // namespace TavServer
