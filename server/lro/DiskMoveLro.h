// DiskMoveLro: moves one replicated disk, with its whole chain of
// instances, from its directory to a new descriptor path while replication
// writes keep arriving.
//
// The instances are copied in passes by child DiskInstanceCopyLro
// operations: instances that can no longer change are copied while writes
// continue; the running instance (the one taking writes) is copied last
// with the disk's requests held, and only then is the move committed in the
// disk row and the running path switched. A large running instance first
// gets a small disk-move helper instance on top, so that it is copied
// without holding writes; the helper goes in the next pass.
//
// Persistent state: the disk row's move path (recorded before any copy,
// cleared on failure, made the disk's path by the commit) and each
// instance's movePhase. A move that does not commit fails: every copy is
// undone newest first, the move path is cleared, and the source files stay.
// The commit, the clearing of the move path and the undo's phase writes must
// succeed, or the process ends (a resumed move trusts them). The source
// files' cleanups are recorded before the commit and committed in its
// write, so a crash never forgets them.
//
// Synchronous and cancellable; the group move starts one per disk in the
// background. The group's per-disk mutex is held while the instance list is
// read and while the running instance is copied and committed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/db/DbRecords.h"
#include "server/db/DistDb.h"
#include "server/lro/DiskInstanceCopyLro.h"
#include "server/lro/TavLro.h"

namespace TavServer {

class GroupState;

class DiskMoveLro : public TavLro {
public:
   // REQUIRES: group is not null.
   static Kernix::Ref<DiskMoveLro> Create(const Kernix::Ref<GroupState>& group, const Tav_DiskUUID& diskId,
                                          const Path& sourcePath, const Path& targetPath,
                                          bool targetUsesNativeSnapshots, bool allowCrossHostMove,
                                          const std::optional<std::string>& storagePolicy);

   std::string GetClassName() const override { return "DiskMoveLro"; }
   const Tav_DiskUUID& DiskId() const { return _diskId; }
   // Disk-move helpers this move made.
   uint32_t HelpersCreated() const { return _helpersCreated; }
   // Passes this move ran.
   uint32_t Passes() const { return _passes; }
   // Called with the failure before the move clears the move path it
   // recorded, so that the one who runs it can keep the failure first.
   // REQUIRES: the move has not started.
   void OnFailing(std::function<void(const TavError&)> f) { _onFailing = std::move(f); }

protected:
   DiskMoveLro(const Kernix::Ref<GroupState>& group, const Tav_DiskUUID& diskId, const Path& sourcePath,
               const Path& targetPath, bool targetUsesNativeSnapshots, bool allowCrossHostMove,
               const std::optional<std::string>& storagePolicy);
   ~DiskMoveLro() override = default;

   void DoWork() override;
   void PostProgressEvent(uint32_t percent, int64_t etaNs) override;

private:
   TavError Move();
   TavError ReadChain(DistDb& db, DbDiskInfo& row, std::vector<DbDiskInstance>& chain);
   TavError CopyPass(const std::vector<DbDiskInstance>& list, const std::string& precedingBasename);
   TavError CopyLast(DistDb& db, DiskInstanceCopyLro* copy, const DbDiskInstance& last);
   TavError Commit(DistDb& db, const DbDiskInstance& last);
   void Succeeded(const std::vector<DbDiskInstance>& last);
   // The batch of the source files' cleanups, the same for a move resumed
   // after a crash.
   std::string CleanupBatch() const;
   void Failed(TavError& err);
   void PostEnd(bool failed);
   Path TargetFileOf(const DbDiskInstance& inst) const;

   const Kernix::Ref<GroupState> _group;
   const Tav_DiskUUID _diskId;
   const Path _sourcePath;
   const Path _targetPath;
   const bool _targetUsesNativeSnapshots;
   const bool _allowCrossHostMove;
   const std::optional<std::string> _storagePolicy;

   DbDiskInfo _disk;
   std::vector<Kernix::Ref<DiskInstanceCopyLro>> _copies; // every pass's, in creation order
   bool _finished = false;
   bool _movePathRecorded = false;
   uint32_t _helpersCreated = 0;
   uint32_t _passes = 0;
   std::optional<std::string> _heldDatastore;
   std::function<void(const TavError&)> _onFailing;
};

} // namespace TavServer
