#include "server/lro/InstanceFilesMoveLro.h"

#include <memory>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/lro/DiskCopyLro.h"
#include "server/core/RetryHelper.h"
#include "server/db/DistDb.h"
#include "server/lro/GroupMoveOptions.h"
#include "server/lro/LroStorageServices.h"
#include "server/lro/MoveSingleHostRefresh.h"
#include "server/lro/PersistentCleanup.h"
#include "server/storage/GroupState.h"
#include "server/wire/GroupClientHandler.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "types/TavReplica.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {

constexpr int kMoveWorkflowClass = 5;

// The group's recovery file in its configuration directory.
std::string RecoveryFileOf(const Tav_UUID& group) { return "tavgrp." + ::ToString(group) + ".txt"; }

Olt::CopySpec FileCopy(const Path& source, const Path& destination)
{
   Olt::CopySpec spec;
   spec.source.datastorePath = source.BracketPath();
   spec.destination.datastorePath = destination.BracketPath();
   spec.operationType = Olt::CopySpec::OPERATIONTYPE_COPY;
   spec.fileSpec = std::make_shared<Olt::RawFileSpec>();
   // As a disk copy sets them, but a file has no zeroing to defer.
   spec.options = DiskCopyLro::CopyOptionsFor(false);
   return spec;
}

// Holds the group's wire traffic off: the session handler's request lock,
// exclusively, with one client counted on its active group, which closes
// the session's open instance files. Releasing it makes the active group
// take its configuration directory from the group row again and open
// those files there, so that a file still being written goes on at the
// new place once the directory moved. Not taken by a move that runs
// inside one of the group's own requests (the lock is already held).
class TrafficHold {
public:
   explicit TrafficHold(const GroupState& group)
   {
      Kernix::Ref<GroupSessionHandler> h = group.GetHandler();
      auto* client = dynamic_cast<GroupClientHandler*>(h.get());
      if (client != nullptr && !client->IsRequestMutexOwned()) {
         _client = Kernix::Ref<GroupClientHandler>(client);
         _client->ConnectExclusive();
      }
   }
   ~TrafficHold()
   {
      if (_client) {
         _client->Disconnect();
      }
   }
   TrafficHold(const TrafficHold&) = delete;
   TrafficHold& operator=(const TrafficHold&) = delete;

private:
   Kernix::Ref<GroupClientHandler> _client;
};

} // namespace

Kernix::Ref<InstanceFilesMoveLro> InstanceFilesMoveLro::Create(const Kernix::Ref<GroupState>& group,
                                                               const Path& destDir, bool allowCrossHostMove)
{
   return Kernix::Ref<InstanceFilesMoveLro>(new InstanceFilesMoveLro(group, destDir, allowCrossHostMove));
}

InstanceFilesMoveLro::InstanceFilesMoveLro(const Kernix::Ref<GroupState>& group, const Path& destDir,
                                           bool allowCrossHostMove)
   : TavLro(false, LroTarget::Group(group->GetGroupId()), GroupMoveOptions::groupMoveMinStatUpdateSec),
     _group(group),
     _destDir(destDir),
     _allowCrossHostMove(allowCrossHostMove)
{}

void InstanceFilesMoveLro::DoWork()
{
   _group->ReadLock();
   std::string held = _destDir.Datastore();
   LroStorageServices::AddConfiguredDatastore(held);
   TavError err = Move(held);
   if (!held.empty()) {
      LroStorageServices::RemoveConfiguredDatastore(held);
   }
   _group->Unlock();
   SetResult(err);
}

TavError InstanceFilesMoveLro::Move(std::string& heldDatastore)
{
   const Tav_UUID& groupId = _group->GetGroupId();
   // Taken before the files are listed: a file a session adds in between
   // would be written at the old place, and named at the new one.
   auto hold = std::make_unique<TrafficHold>(*_group);
   DistDb db;
   DbGroupInfo row;
   std::vector<DbGroupInstance> instances;
   TavError err = DistDb::Route(db, groupId);
   if (!err) {
      err = db.GetGroupInfo(groupId, row);
   }
   if (!err) {
      err = db.GetGroupInstances(groupId, DbInstanceFilter(), instances);
   }
   if (err) {
      return err;
   }
   const Path sourceDir(row.configDirDsPath, row.configDirRelPath);
   // Named after the move, so that a resumed move records its cleanups
   // under the same batch as the one a crash cut short.
   const std::string batch = "group move " + sourceDir.FullPath() + " -> " + _destDir.FullPath();
   std::vector<Path> sources, destinations;
   std::vector<Olt::CopySpec> specs;
   for (const DbGroupInstance& inst : instances) {
      std::vector<DbFileInfo> files;
      err = db.GetInstanceFiles(inst.groupInstanceKey, files);
      if (err) {
         return err;
      }
      for (const DbFileInfo& f : files) {
         const Path source = sourceDir.Join(f.basename);
         const Path destination = _destDir.Join(f.basename);
         sources.push_back(source);
         destinations.push_back(destination);
         err = PersistentCleanup::CheckPending(destination);
         if (err) {
            return err;
         }
         specs.push_back(FileCopy(source, destination));
      }
   }
   err = db.SetGroupMovePath(groupId, _destDir);
   if (err) {
      return err;
   }
   SetWeight(static_cast<float>(GroupMoveOptions::moveInstanceFilesBaseContribution));
   {
      std::string text;
      for (const Olt::CopySpec& s : specs) {
         text += (text.empty() ? "" : ", ") + DiskCopyLro::SpecText(s);
      }
      Kernix::Service::Log(TavLogger::DiskMoveLog(), Logger::LEVEL_VERBOSE, "Disk Move spec: %1", "[" + text + "]");
      if (!specs.empty()) {
         Kernix::Ref<InstanceFilesMoveLro> self(this);
         err = LroStorageServices::Copy(
            {sourceDir.Datastore(), _destDir.Datastore()}, specs,
            [self](int percent) {
               self->SetProgress(static_cast<uint32_t>(std::clamp(percent, 0, 100)));
               return !self->IsCancelRequested();
            },
            _allowCrossHostMove);
         if (err.IsTavCode(TavErrorCode::NoSingleHostForOlt)) {
            Kernix::Ref<Tav::Replica::IdentSpec> ident(new Tav::Replica::IdentSpec());
            ident->id = ::ToString(groupId);
            Kernix::Ref<Tav::Replica::HostFilePathLocation> location(new Tav::Replica::HostFilePathLocation());
            location->hostDatastoreUUID = sourceDir.Datastore();
            location->hostPathname = sourceDir.RelPath();
            ident->location = location;
            err.SetSpec(ident.get());
         }
      }
      if (!err && Kernix::GetRandomStressOptionHit(GroupMoveOptions::errorsGroupDirMove)) {
         err = TavError::New().Comment("Injected failure of the copy of the group's directory");
      }
      WorkflowClassObj workflow(kMoveWorkflowClass, "");
      if (!err) {
         // The old files are recorded for deletion before the directory
         // switches and committed with it, so that a crash leaves them
         // either kept (no switch) or on their way out, never forgotten.
         err = db.RemoveUncommittedCleanups(batch);
         if (!err) {
            sources.push_back(sourceDir.Join(RecoveryFileOf(groupId)));
            for (const Path& p : sources) {
               PersistentCleanup::AddFileCleanup(groupId, p, batch, false, false);
            }
            err = db.CommitGroupMove(groupId, _destDir, batch);
         }
         if (err) {
            // The move path stays recorded: the group stops until the commit
            // can be written, and its next load takes the move up again.
            err = _group->FenceOnGroupRow("the commit of the group directory's move", err);
         }
      } else {
         if (_onFailing) {
            _onFailing(TavError::Dup(err).Comment("In InstanceFilesMoveLro for path %1 to %2", sourceDir.FullPath(),
                                                  _destDir.FullPath()));
         }
         for (const Path& p : destinations) {
            PersistentCleanup::AddFileCleanup(groupId, p, "", false, false);
         }
         if (TavError werr = db.ClearGroupMovePath(groupId)) {
            _group->FenceOnGroupRow("the cleared move path of the group directory", werr);
         }
      }
   }
   hold.reset();
   if (err) {
      return err.Comment("In InstanceFilesMoveLro for path %1 to %2", sourceDir.FullPath(), _destDir.FullPath());
   }
   PersistentCleanup::RunCleanups(groupId, batch);
   LroStorageServices::RemoveConfiguredDatastore(sourceDir.Datastore());
   heldDatastore.clear();
   MoveSingleHostRefresh::VirtualMachine(groupId, _destDir.Datastore());
   return TavError::NONE;
}

} // namespace TavServer
