// GroupMoveLro: moves a whole replication group to other datastores: the
// configuration directory with every instance's files and the recovery
// file, the group database in it, and every replicated disk with all its
// instances. It copies nothing itself: it checks and records the move,
// moves the group database, runs one InstanceFilesMoveLro and one
// DiskMoveLro per disk as children in parallel, moves the database back
// when the directory move failed, and records the outcome in the group row
// ("lastMoveTaskStatus": "ongoing" while it runs, "" after success, the
// failure after a failure).
//
// While it runs, the group state's move slot names it: a second move
// request gets its task, and prunes, releases, removals and images hold
// back. The slot is emptied on every way the move ends, also when it is
// cancelled or refused before its body runs.
//
// A move cut short by a stop or a crash is resumed when the group is
// loaded: ResumeMove turns exactly the pieces with a recorded destination
// (the group row's and the disk rows' move paths) into a new move under the
// recorded task id. Every piece's destination is recorded in the same
// write as the task, and the group row's move path is recorded again before
// the database moves and stays while a failed directory move takes the
// database back, so a crash inside either database step leaves a move
// that resumes; every step of a resumed move is safe to run again.
//
// A failure is recorded as soon as the move knows it: a piece that fails
// has its failure recorded before it clears its own move path, and the
// move records it before the database goes back. A crash after that leaves
// a failed record with what the move had not finished (pieces under way,
// the database's way back, the database away from the group's directory):
// the load runs the move again to finish its return, with the recorded
// failure as its outcome. A disk whose copy had begun is moved on (its
// copies are not lost); one that never began, the directory and the
// database go back to where they were. So a resumed move that finds
// nothing left to move was cut short before its status only, and ends with
// success when the database is in the group's directory.
//
// Threads: StartMove runs on the management call's thread and must hold no
// lock of the group state; the move runs on ConsolidationWorkQueue, its
// children on the platform thread pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/lro/TavLro.h"
#include "server/storage/GroupState.h"
#include "shared/Path.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

namespace TavServer {

class ReplicationGroupImpl;

// One piece of a group move: the configuration directory or one disk.
struct DiskMoveSpec {
   Tav_DiskUUID id{};
   bool isGroupConfig = false;
   Path sourceDir, destDir;
   std::string sourceBaseName, destBaseName;
   int32_t useNativeSnapshots = 0;
   std::optional<std::string> storagePolicy;

   static DiskMoveSpec Directory(const Path& sourceDir, const Path& destDir);
   static DiskMoveSpec Disk(const Tav_DiskUUID& id, const Path& sourceFile, const Path& destFile,
                            bool useNativeSnapshots, const std::optional<std::string>& storagePolicy);
};

// The pieces that a VM description moves: the configuration directory when its
// location changes, and each disk whose descriptor path changes. Fails with
// 129 when a configured file already exists at the destination.
TavError AnalyzeVirtualMachineMoveSpec(const Tav_UUID& groupId, const Tav::Replica::VirtualMachineSpec* spec,
                                       std::vector<DiskMoveSpec>& out);

class GroupMoveLro : public TavLro {
public:
   // The running move's task when one runs, else the task of a new move.
   // REQUIRES: the caller holds no lock of the group's state.
   static Kernix::Ref<Zulat::MoRef> StartMove(const Kernix::Ref<ReplicationGroupImpl>& group, bool allowCrossHostMove,
                                              const Kernix::Ref<Tav::Replica::VirtualMachineSpec>& spec);
   // At the group's load: a finished last move gets its finished task back;
   // an unfinished one is started again with the pieces still recorded.
   // REQUIRES: the group state's write lock is held (as the load holds it).
   static TavError ResumeMove(const Kernix::Ref<ReplicationGroupImpl>& group);

   TavError RunInt() override;
   std::string GetClassName() const override { return "GroupMoveLro"; }
   const std::vector<DiskMoveSpec>& Pieces() const { return _diskMoveSpecs; }

protected:
   GroupMoveLro(const Kernix::Ref<ReplicationGroupImpl>& group, bool allowCrossHostMove,
                const Kernix::Ref<Tav::Replica::VirtualMachineSpec>& spec, std::vector<DiskMoveSpec> pieces,
                bool prepared);
   ~GroupMoveLro() override = default;

   void DoWork() override;
   void PostProgressEvent(uint32_t percent, int64_t etaNs) override;

private:
   class Slot;

   TavError PrepareMove();
   TavError DoMove();
   void ClearSlot();
   // A record that cannot be written fences the group (GroupState::Fence)
   // and makes the move end with the group's fault (_fault): nothing that
   // needs the record goes on.
   void RecordStatus(const std::string& status);
   // Sets (or, with none, clears) the group row's directory move path;
   // false when it could not.
   bool RecordMovePath(const std::optional<Path>& dir);
   void FenceOn(const std::string& record, const TavError& cause);
   // Clears the move paths the pieces' disk rows still hold once their
   // moves ended.
   void ClearDiskMovePaths();
   // Where a failed move leaves the group: the instance files' copies at
   // newDir (the directory's destination, when it was under way) handed to
   // cleanups, and the database back in the group's directory.
   // REQUIRES: the group state's write lock is held.
   void ReturnToSource(const std::optional<Path>& newDir);
   // Sends the group's database back from `from` (where it stands now,
   // `current`) to the group's directory `to`, with its lines; with
   // recordFirst, that directory move path is recorded first, so that a
   // crash on the way finishes the return. The outcome is logged: the
   // move's own failure stands.
   // REQUIRES: the group state's write lock is held.
   void SendDatabaseBack(const Path& to, const Path& from, const std::string& current,
                         const std::optional<Path>& recordFirst);
   // Records the failure of a piece as the move's status, so that a crash
   // before the move's end does not take the move for a success.
   void RecordPieceFailure(const TavError& err);
   static LroTaskSpec TaskSpecFor(const ReplicationGroupImpl& group, const std::string& taskId);

   Kernix::Ref<ReplicationGroupImpl> _group;
   const Kernix::Ref<GroupState> _groupState;
   TavError _fault; // the group's fault once a record could not be written
   const Tav_UUID _groupId;
   const Kernix::Ref<Tav::Replica::VirtualMachineSpec> _moveSpec;
   std::vector<DiskMoveSpec> _diskMoveSpecs;
   const bool _allowCrossHostMove;
   const bool _prepared;
   std::string _taskId;
   // A resumed move whose failure was recorded before a crash: its status
   // text. The move only finishes its return and ends with that failure.
   std::optional<std::string> _recordedFailure;
};

} // namespace TavServer
