// GroupImages: a replication group's image: the failover or test-bubble
// image made of one of its instances (at most one at a time, published as
// the group's activeImage), its revert, the export of an instance (an image
// detached as soon as it is made), the promotion of a test image and its
// cancellation, and the re-attachment of the image at the group's load.
//
// It owns the active image. The group state's image slot names the
// image's instance and the session handler carries a failover image's
// mark: a creation that fails gives the slot, the mark and an independent
// instance's claim back as they were, so nothing of the image stays; a
// revert frees them once the image's files are gone. A promotion holds the
// group state's promote slot from its start to its end; while it runs no
// other revert is taken.
//
// Locks: a creation takes the group state's group-operation guard, its
// instance lock and its write lock (downgraded to read while the disks are
// built: readers go on, writers wait) and holds them to its end; a revert
// holds the group state's read lock; the object's lock is taken last,
// around the active image and the instance list only. The image's own
// operations (ImageMgmt, ReplicaGroupImageImpl) run outside the object's
// lock.
//
// Threads: safe for concurrent use. Not copyable.
#pragma once

#include <functional>
#include <string>

#include "platform/kernix/Optional.h"
#include "server/replica/GroupCore.h"
#include "server/replica/GroupInstances.h"
#include "server/replica/ReplicaGroupImageImpl.h"

namespace TavServer {

class TavLro;

class GroupImages {
public:
   // What an image is made with (DoCreateImage's arguments).
   struct ImageArgs {
      bool isTestBubble = false;
      Kernix::Optional<std::string> instanceId; // unset: the newest instance
      bool snapshotPITImages = false;
      Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>> locations;
      bool disableNics = false;
      bool keepOnlyReplicatedDisks = false;
      bool fullCloneDisks = false;
      Kernix::Ref<Tav::Replica::DormantRepSpec> dormant;
   };

   GroupImages(GroupCore& core, GroupInstances& instances);
   GroupImages(const GroupImages&) = delete;
   GroupImages& operator=(const GroupImages&) = delete;

   // ---- the API's image methods; each long one runs as a task ----
   void CreateTestBubbleImage(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                              Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                              bool keepOnlyReplicatedDisks, const Kernix::Optional<bool>& fullCloneDisks,
                              Kernix::Ref<Zulat::MoRef>& result);
   void CreateFailoverImage(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                            Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                            bool keepOnlyReplicatedDisks, Tav::Replica::DormantRepSpec* dormantRepSpec,
                            Kernix::Ref<Zulat::MoRef>& result);
   void RevertImage(Zulat::MoRef* image, const Kernix::Optional<bool>& disksOnly, Kernix::Ref<Zulat::MoRef>& result);
   void ExportInstance(const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                       Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                       bool keepOnlyReplicatedDisks, Kernix::Ref<Zulat::MoRef>& result);
   void GetActiveImage(Kernix::Ref<Zulat::MoRef>& result);
   void GetActiveImageInfo(Kernix::Ref<Tav::Replica::GroupImageInfo>& result);
   // Refused (throws) unless image is the active test image and the
   // retention policy has a single tier without granularity on the
   // distributed storage's XRA edition; a promotion under way answers
   // with its own task.
   void PromoteImage(Zulat::MoRef* image, Kernix::Ref<Zulat::MoRef>& result);
   void CancelPromote(Kernix::Ref<Zulat::MoRef>& result);

   // ---- the work ----
   // Makes an image of the chosen instance (the given one, else the newest;
   // for a failover the newest promoted one when there is one) and sets it
   // as the active image; out gets its reference.
   TavError DoCreateImage(bool isTestBubble, const Kernix::Optional<std::string>& instanceId, bool snapshotPITImages,
                          const Zulat::DataArray<Tav::Replica::IdentSpec>* locations, bool disableNics,
                          bool keepOnlyReplicatedDisks, bool fullCloneDisks, Tav::Replica::DormantRepSpec* dormant,
                          const std::function<bool(int)>& progress, Kernix::Ref<Zulat::MoRef>& out);
   // NONE without an active image; 109 for another image, or while a
   // promotion runs (unless forPromote).
   TavError DoRevertImage(Zulat::MoRef* image, ImageDeleteMode mode, bool forPromote,
                          const std::function<bool(int)>& progress);
   // Reverts whatever image is active; NONE when there is none.
   TavError RevertActiveImage(bool forPromote, const std::function<bool(int)>& progress);
   // Clears the promoted and pinned flags of the listed instance.
   void DemoteInstance(const std::string& instanceId);
   // At load: the image of the newest instance that has one is re-attached
   // (or, when incomplete, reverted) and made the active image.
   TavError LoadActiveImage();
   // At the group's removal: the active image is forgotten (its object
   // and files stay as they are).
   void ForgetActiveImageLocked(GroupCore::WriteLocked& group);

private:
   // The end of a promotion: its slot is freed; a success marks the
   // instance promoted and pinned.
   void OnPromoteDone(const std::string& instanceId, TavLro* done);
   // Sets the promoted and pinned flags of the listed instance, publishes
   // them and has the list reloaded.
   void SetPromotedLocked(GroupCore::WriteLocked& group, const std::string& instanceId, bool promoted);
   // Reloads the published instances from the group database, later.
   void QueueInstanceRefresh();

   GroupCore& _core;
   GroupInstances& _instances;
   Kernix::Ref<ReplicaGroupImageImpl> _activeImage; // under the object's lock
};

} // namespace TavServer
