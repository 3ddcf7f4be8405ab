// ReplicaGroupImageImpl ("Tav.Replica.GroupImage.<group id>FO" or "...TB"):
// the managed object of a group image made from one group instance, a
// failover image or a test bubble. It publishes the image's instance, time
// and virtual-machine description; its state decides which of the group's
// image operations are allowed:
//
//   created -> reverted | detached            (revert; back to created when
//                                              the deletion fails)
//   created -> prepare_in_progress -> prepared -> finalize_in_progress
//           -> commited                       (commit to image)
//
// No step leaves reverted, detached or commited. The commit states are
// stored in the group's op-in-progress row before the object changes, and a
// loaded image starts in the state that row records.
//
// Threads: getters run on managed-object threads; state changes take the
// object's ranked write lock (REPLICAGROUPIMAGE), which is released before
// the image deletion runs.
#pragma once

#include <functional>
#include <string>

#include "server/db/DbRecords.h"
#include "server/replica/GroupInstanceDataImpl.h"
#include "server/storage/GroupState.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "types/TavReplica.h"

class DistDb;

namespace TavServer {

// How much of an image its deletion removes.
enum class ImageDeleteMode : int32_t {
   DELETE_ALL = 0,   // image disks and files, a test bubble's directory too
   DELETE_DISKS = 1, // the same, but a test bubble's directory stays
   KEEP_FILES = 2,   // nothing on the datastore; the image is detached
};

class ReplicaGroupImageImpl : public virtual Tav::Replica::GroupImage, public TavServerManagedObjectImpl {
public:
   static constexpr const char* kMoIdPrefix = "Tav.Replica.GroupImage.";

   enum State : int32_t {
      kCreated = 0,
      kReverted = 1,
      kDetached = 2,
      kPrepareInProgress = 3,
      kPrepared = 4,
      kFinalizeInProgress = 5,
      kCommited = 6,
   };
   static const char* StateText(int32_t state);

   struct Params {
      Kernix::Ref<GroupInstanceDataImpl> instanceData; // may be null
      DbGroupInstance instance;
      bool isTestBubble = false;
      bool snapshotPITImages = false;
      bool disableNICs = false;
      bool keepOnlyReplicatedDisks = false;
      bool optimizeReprotect = false;
      Path imageDir;
      Kernix::Ref<GroupState> groupState;
      Kernix::Ref<Zulat::DataArray<Tav::Replica::ConfigFileImage>> configFiles;
      Kernix::Ref<Zulat::DataArray<Tav::Replica::DiskImage>> disks;
      // An image found at group load: its files may be a failover machine's
      // or a commit's, so a failed load leaves them where they are.
      bool existing = false;
   };
   // Makes the object in state created and loads an interrupted commit's
   // state. On failure a new image is reverted (DELETE_ALL), an existing one
   // is left as it is; out is null and the error returned.
   static TavError Create(const Params& params, Kernix::Ref<ReplicaGroupImageImpl>& out);

   Kernix::Ref<Zulat::MoRef> _GetRef() const override;

   // ---- GroupImage ----
   void GetVirtualMachines(Kernix::Ref<Zulat::DataArray<Tav::Replica::VirtualMachineImage>>& result) override;
   std::string GetTimestamp() override;
   std::string GetInstanceId() override;
   bool IsTestBubble() override { return _isTestBubble; }
   bool IsSnapshotPITImages() override { return _snapshotPITImages; }
   bool IsOptimizeReprotect() override { return _optimizeReprotect; }

   Kernix::Ref<Tav::Replica::GroupImageInfo> GetGroupImageInfo();

   using Progress = std::function<bool(int percent)>;
   // 74 when committed, 75 during a commit, success at once when already
   // reverted or detached; otherwise the image's deletion runs, and the
   // object is unregistered (success) or created again (failure).
   TavError RevertOrDetach(ImageDeleteMode mode, const Progress& progress);

   // ---- commit to image: the prepare half ----
   // 81 when the image is not of groupState's group, 82 for a test bubble,
   // an error naming the state when it is reverted or detached. A created
   // image records "PreparingCTI" with its instance key in the group
   // database and then becomes prepare_in_progress; a later state passes
   // unchanged (a repeated prepare). instanceData gets the image's instance
   // (null for an image re-attached without one).
   TavError PrepareForCommit(const Kernix::Ref<GroupState>& groupState,
                             Kernix::Ref<GroupInstanceDataImpl>& instanceData);
   // prepare_in_progress -> prepared once the row reads "PreparedCTI"; 126
   // from any other state. The state is unchanged when the write fails.
   TavError SetPrepared();
   // NONE when every configuration file and disk of the image exists on the
   // local host; otherwise the first missing one ("Path %1 is considered
   // invalid.").
   TavError ValidateFiles();
   // Replaces the image's disk list (failover images only).
   TavError SetDisks(const Kernix::Ref<Zulat::DataArray<Tav::Replica::DiskImage>>& disks);

   // ---- commit to image: the finalize half ----
   // prepared -> finalize_in_progress, the group's op-in-progress row
   // "PreparedCTI" -> "FinalizingCTI" first; 126 from any other state (and
   // nothing changes), a database error leaves the state.
   TavError SetFinalizing();
   // The image becomes the virtual machine's own ("commited"): its datastore
   // reference is given back and the object unregistered. Done once; a
   // second call changes nothing.
   void CompleteFailover();
   bool IsPreparedOrFinalizing() const;
   bool IsFinalizing() const;

   int32_t GetState() const;
   const Kernix::Ref<GroupState>& GetGroupState() const { return _groupState; }
   const DbKey& GetInstanceKey() const { return _instance.groupInstanceKey; }
   const Path& GetImageDir() const { return _imageDir; }
   bool DisableNICs() const { return _disableNICs; }
   bool KeepOnlyReplicatedDisks() const { return _keepOnlyReplicatedDisks; }
   // The one virtual-machine image (a copy of the reference).
   Kernix::Ref<Tav::Replica::VirtualMachineImage> GetVmImage() const;
   std::string ToString() const override;

protected:
   ~ReplicaGroupImageImpl() override = default;

private:
   explicit ReplicaGroupImageImpl(const Params& params);
   TavError LoadStateFromDb();
   // One commit step: from must be the state, the database write runs with
   // no lock of the object held, and only its success sets to.
   TavError StepState(int32_t from, int32_t to, const char* targetText, const std::function<TavError(DistDb&)>& write);

   const Kernix::Ref<GroupState> _groupState;
   const Kernix::Ref<GroupInstanceDataImpl> _instanceData;
   const DbGroupInstance _instance;
   const bool _isTestBubble, _snapshotPITImages, _disableNICs, _keepOnlyReplicatedDisks, _optimizeReprotect;
   const Path _imageDir;
   Kernix::Ref<Tav::Replica::VirtualMachineImage> _vmImage;
   int32_t _state = kCreated; // under the lock
};

namespace ImageMgmt {

// Removes the image: undoes on the datastores what creation made (a
// failover image's copy-on-write disks reverted and combined back),
// schedules the removal of its files and disks, removes its row and
// releases its datastore reference. The row is marked reapable first, so
// that a failure or crash in between makes the next load revert it again.
// A failure while disks are handled leaves the row (reapable) and the
// reference.
TavError DeleteImage(ReplicaGroupImageImpl& image, ImageDeleteMode mode,
                     const ReplicaGroupImageImpl::Progress& progress);

// Turns the completed instance into a group image: the row (reapable until
// complete), the disks, the configuration files, the base-disk stamp and
// the managed object (not registered). Any failure after the row exists is
// undone through the image's deletion; image is null after a failure.
struct CreateImageParams {
   Kernix::Ref<GroupInstanceDataImpl> instanceData; // may be null
   DbKey instanceKey;
   bool isTestBubble = false;
   bool snapshotPITImages = false;
   bool disableNICs = false;
   bool keepOnlyReplicatedDisks = false;
   bool fullClone = false;
   Kernix::Ref<Tav::Replica::DormantRepSpec> dormant; // may be null
   Path imageDir;
   std::function<void(int percent)> progress; // may be empty
};
TavError CreateImageInt(const Kernix::Ref<GroupState>& groupState, const CreateImageParams& params,
                        Kernix::Ref<ReplicaGroupImageImpl>& image);

// Prepares each instance of an independent-instances group that can stand
// alone (every disk instance complete, with a parent and a child, above the
// base) and is not the excluded one; preparedLabels gets the labels of
// those prepared, in list order. Failures are logged and skip the instance.
void PrepareIndependentInstanceImage(const Tav_UUID& groupId,
                                     const std::vector<Kernix::Ref<GroupInstanceDataImpl>>& instances,
                                     const DbKey* excluded, std::vector<std::string>& preparedLabels);
// Copies the instance's base disks and configuration into its own directory
// and marks it prepared. A failure removes what this call made and nothing
// else.
TavError PrepareOneIndependentInstanceImage(const Tav_UUID& groupId, const DbKey& key, const std::string& label,
                                            const GroupInstanceInfo& info);

} // namespace ImageMgmt
} // namespace TavServer
