// GroupImageCommit: the commit of a replication group's failover image,
// which ends the group and makes the image the protected machine's own.
//
// The prepare half readies the image: it records "PreparingCTI", cuts the
// disk instances above the image's instance, folds the image's
// copy-on-write children into the instance disks, prunes the older
// instances that are not needed any more (all of them when asked, or those
// older than an instance with a base disk of its own), repairs the image
// from its instance and records "PreparedCTI". A prepared image returns at
// once; a "PreparingCTI" row left by an earlier run is finished.
//
// The finalize half ends the group: the image goes to
// "finalize_in_progress" (row "FinalizingCTI"), the group is removed with
// its database, rows and recovery file while the image's disks and
// configuration files stay (GroupRemoval::RemoveGroupInt), the group
// object is unregistered and the image becomes "commited". A finalize that
// stopped part-way is finished by the next call, or when the group loads
// after a restart (also one that died in the removal after the image's
// rows went); a commit not yet finalizing is held at load, refusing other
// destroy operations.
//
// It holds no state of its own: each step is recorded in the group
// database and on the image before the next one starts; the destroy
// operation "CommitToImage" is the group's.
//
// Locks: the prepare half takes the group state's group-operation guard,
// its instance lock and its write lock; the finalize half takes the group
// state's write lock and ends the session first. The object's lock is
// taken around the instance list's reads only.
//
// Failures: a prepare that fails leaves what it recorded, for the next one
// to finish, and out empty; a finalize that fails after the image went to
// "finalize_in_progress" leaves the group loaded, for the next call or load.
//
// Threads: safe for concurrent use. Not copyable.
#pragma once

#include <string>
#include <vector>

#include "server/db/DbRecords.h"
#include "server/replica/GroupCore.h"
#include "server/replica/GroupInstances.h"
#include "server/replica/GroupRemoval.h"
#include "server/replica/ReplicaGroupImageImpl.h"

class DistDb;

namespace TavServer {

class GroupImageCommit {
public:
   using InstanceRef = GroupCore::InstanceRef;
   using ProgressFn = GroupCore::ProgressFn;
   using VmImages = Kernix::Ref<Zulat::DataArray<Tav::Replica::VirtualMachineImage>>;

   GroupImageCommit(GroupCore& core, GroupInstances& instances, GroupRemoval& removal);
   GroupImageCommit(const GroupImageCommit&) = delete;
   GroupImageCommit& operator=(const GroupImageCommit&) = delete;

   // ---- the API's methods; each runs as a task ----
   void CommitToImage(Zulat::MoRef* image, const Kernix::Optional<bool>& consolidateDisks,
                      Kernix::Ref<Zulat::MoRef>& result);
   void PrepareCommitToImage(Zulat::MoRef* image, const Kernix::Optional<bool>& consolidateDisks,
                             Kernix::Ref<Zulat::MoRef>& result);
   void FinalizeCommitToImage(Zulat::MoRef* image, Kernix::Ref<Zulat::MoRef>& result);

   // ---- the prepare half ----
   // out gets the image's machines on success, nothing on failure.
   TavError PrepareCommitToImageInt(Zulat::MoRef* image, bool consolidateDisks, const ProgressFn& progress,
                                    VmImages& out);
   // The prepare half, then (its locks released) the finalize half.
   TavError CommitToImageInt(Zulat::MoRef* image, bool consolidateDisks, const ProgressFn& progress, VmImages& out);
   // The instances the prepare half prunes, newest first.
   TavError GetInstancesToConsolidate(ReplicaGroupImageImpl& image, bool consolidateDisks,
                                      std::vector<InstanceRef>& out);
   // Deletes the disk instance's file (one already gone is fine) and marks
   // its row a zombie. REQUIRES: the group state's write lock.
   TavError ZombifyDiskInstanceLocked(DistDb& db, const DbDiskInfo& disk, const DbDiskInstance& instance);

   // ---- the finalize half ----
   // Finds the image and finalizes it.
   TavError FinalizeCommitToImageInt(Zulat::MoRef* image);
   // The finalize work. REQUIRES: the group state's write lock, the
   // session quiesced.
   TavError DoFinalizeCommitToImage(const Kernix::Ref<ReplicaGroupImageImpl>& image);
   // The commit's removal of the group (its workflow), and what follows it:
   // the removal callback, the group object unregistered and the machine's
   // datastores given back.
   TavError RemoveGroupForCommit();
   void ReleaseCommittedGroup(const std::vector<std::string>& datastores);
   // At load: finishes a finalize the database records as started;
   // retried tells that it ran (the group is then gone).
   // REQUIRES: as ReplicationGroupImpl::ResumeDestroyOp.
   TavError RollFinalizeCTIInProgressForward(bool& retried);

private:
   GroupCore& _core;
   GroupInstances& _instances;
   GroupRemoval& _removal;
};

} // namespace TavServer
