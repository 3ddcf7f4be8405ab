#include "server/db/DistDbCreateRollback.h"

#include "server/db/DbLog.h"
#include "server/db/DbServices.h"
#include "server/db/GroupMapCache.h"

void DistDbCreateRollback::LogCreateError(const Tav_UUID& groupId, TavError err)
{
   err.SetGroupID(groupId);
   err.Comment("While creating DistDbCreateRollback instance");
   err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
}

DistDbCreateRollback::DistDbCreateRollback(const Tav_UUID& groupId, const std::string& serviceId, const Path& groupPath,
                                           const Kernix::Ref<Kernix::Object>& caller)
   : _groupId(groupId),
     _serviceId(serviceId),
     _callerRef(caller),
     _groupPath(groupPath)
{
   TavError routeErr = DistDb::Route(distDb, groupId);
   if (!routeErr) {
      bound = true;
      return;
   }
   LogCreateError(groupId, TavError::Dup(routeErr));
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Creating distributed DB %1 for group %2",
          groupPath.FullPath(), ::ToString(groupId));
   _ownerId = DbServices::DurableHostId();
   const uint32_t version = DistDb::NewestVersion();
   error = DistDb::NewAtPath(groupId, groupPath.FullPath(), _ownerId, distDb, &_madeDirs);
   if (error) {
      LogCreateError(groupId, TavError::Dup(error));
      return;
   }
   bound = true;
   _unlinkDbOnUndo = true;
   MappingDb mapping(groupPath.Datastore(), serviceId, true);
   error = mapping.AddMappingNoForce(groupId, groupPath, _ownerId, version);
   if (error.IsTavCode(TavErrorCode::GroupAlreadyExists)) {
      std::string existing = "<unknown>";
      MappingDb::GroupMapping old;
      TavError readErr = mapping.GetMapping(groupId, old);
      if (!readErr) {
         Path oldPath(old.groupDirDsPath, old.groupDirRelPath);
         if (oldPath.IsValid()) {
            existing = oldPath.FullPath();
            _replaced = old;
         }
      } else {
         LogCreateError(groupId, readErr);
      }
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "Group '%1' already mapped to '%2', updating to '%3'.", ::ToString(groupId), existing,
             groupPath.FullPath());
      error = mapping.AddMapping(groupId, groupPath, _ownerId, version, true);
   }
   if (!error) {
      if (mapping.Created())
         _deleteMappingDbOnUndo = true;
      _removeMappingOnUndo = true;
      if (Kernix::Ref<GroupMapCache> cache = GroupMapCache::Get()) {
         cache->AddMapping(groupId, serviceId, mapping.GetRootDir(), groupPath, _ownerId, version);
      }
   }
   if (error)
      LogCreateError(groupId, TavError::Dup(error));
}

TavError DistDbCreateRollback::Commit()
{
   _unlinkDbOnUndo = false;
   _madeDirs.clear();
   _removeMappingOnUndo = false;
   _deleteMappingDbOnUndo = false;
   return TavError::NONE;
}

DistDbCreateRollback::~DistDbCreateRollback()
{
   if (!_unlinkDbOnUndo && !_removeMappingOnUndo && !_deleteMappingDbOnUndo)
      return;
   {
      MappingDb mapping(_groupPath.Datastore(), _serviceId, false);
      if (_removeMappingOnUndo) {
         Kernix::Ref<GroupMapCache> cache = GroupMapCache::Get();
         if (_replaced) {
            // Put back the mapping this creation replaced, rather than leave
            // the group pointing at the database removed below.
            Path old(_replaced->groupDirDsPath, _replaced->groupDirRelPath);
            TavError err =
               mapping.AddMapping(_groupId, old, _replaced->ownerId, static_cast<uint32_t>(_replaced->version), true);
            if (err)
               err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
            if (cache) {
               cache->AddMapping(_groupId, _serviceId, mapping.GetRootDir(), old, _replaced->ownerId,
                                 static_cast<uint32_t>(_replaced->version));
            }
         } else {
            // Creation wrote the mapping with this host as owner: remove it
            // with that owner.
            TavError err = mapping.RemoveMapping(_groupId, _ownerId);
            if (err)
               err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
            if (cache)
               cache->RemoveMapping(_groupId);
         }
      }
      if (_unlinkDbOnUndo) {
         TavError err = distDb.ForgetAndUnlink();
         if (err)
            err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
         else
            DistDb::RemoveMadeDirs(_madeDirs);
      }
      if (_deleteMappingDbOnUndo) {
         TavError err = mapping.Delete();
         if (err)
            err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      }
   }
}
