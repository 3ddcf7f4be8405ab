// DistDbCreateRollback: creates (or binds) a new group's database together
// with its mapping, and takes back exactly what it made unless committed.
//
// A plain value on the caller's stack; the constructor does the work (the
// outcome is in error and bound), Commit() keeps it, the destructor undoes
// what was noted and not committed (the database with the folders made for
// it). Undo errors are only logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "server/db/DistDb.h"
#include "server/db/MappingDb.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

class DistDbCreateRollback {
public:
   DistDbCreateRollback(const Tav_UUID& groupId, const std::string& serviceId, const Path& groupPath,
                        const Kernix::Ref<Kernix::Object>& caller);
   ~DistDbCreateRollback();
   DistDbCreateRollback(const DistDbCreateRollback&) = delete;
   DistDbCreateRollback& operator=(const DistDbCreateRollback&) = delete;

   TavError Commit();
   static void LogCreateError(const Tav_UUID& groupId, TavError err);

   bool bound = false;
   TavError error;
   DistDb distDb;

private:
   bool _unlinkDbOnUndo = false;
   bool _removeMappingOnUndo = false;
   bool _deleteMappingDbOnUndo = false;
   Tav_UUID _groupId;
   std::string _serviceId;
   Kernix::Ref<Kernix::Object> _callerRef;
   Path _groupPath;
   std::string _ownerId;
   // A mapping this creation replaced, put back by the undo.
   std::optional<MappingDb::GroupMapping> _replaced;
   // The folders made for the database, the deepest first; the undo
   // removes them with it.
   std::vector<std::string> _madeDirs;
};
