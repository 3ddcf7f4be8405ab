// The group-mapping database "mapping.db" of one service directory: one row
// per group kept on the datastore, with its directory, its owner and the
// schema version of its database. Between servers sharing a datastore it is
// the record of group ownership.
//
// A handle is named by the datastore, the service id and optionally an
// explicit service directory (else the service id's canonical one). It opens
// on first use; with create, the directory, its stamp and the file are made
// when missing. Every handle onto one directory shares one connection for
// the process (on NFS that connection holds the lock on the directory's
// stamp file for its life and uses exclusive locking). Each operation runs
// in one transaction.
//
// Thread safety: one handle is used by one thread at a time; handles of
// several threads share the engine, which serialises statements.
#pragma once

#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "server/db/DbEngine.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

class MappingDb {
public:
   struct GroupMapping {
      Tav_UUID groupId = {};
      std::string groupDirDsPath;
      std::string groupDirRelPath;
      std::string ownerId;
      int32_t version = 0;
   };

   MappingDb(const std::string& datastore, const std::string& serviceId, bool create);
   // The mapping database of one particular service directory (a stray
   // duplicate as well as the canonical one); with create, made when missing.
   MappingDb(const std::string& datastore, const std::string& serviceId, const std::string& serviceDir,
             bool create = false);
   ~MappingDb();
   MappingDb(const MappingDb&) = delete;
   MappingDb& operator=(const MappingDb&) = delete;

   static DbSchema GetSchema();

   TavError AddMappingNoForce(const Tav_UUID& group, const Path& groupDir, const std::string& owner, uint32_t version);
   TavError AddMapping(const Tav_UUID& group, const Path& groupDir, const std::string& owner, uint32_t version,
                       bool force);
   TavError GetMapping(const Tav_UUID& group, GroupMapping& out);
   // Deletes the group's row when its owner is the given one or empty.
   TavError RemoveMapping(const Tav_UUID& group, const std::string& owner);
   TavError UpdateOwner(const Tav_UUID& group, const std::string& owner);
   // Deletes the group's row whoever owns it; a missing row is no failure.
   TavError ForceRemoveMapping(const Tav_UUID& group);
   // Compare-and-set of the owner: takes effect only on a row that still
   // names expectedOwner, in one statement, so that of two servers taking
   // the same group at once exactly one wins. A row naming another owner
   // fails with 148 carrying the owner found; a missing row with 42.
   TavError UpdateOwnerIfMatch(const Tav_UUID& group, const std::string& expectedOwner, const std::string& newOwner);
   // Records the schema version of the group's database after an upgrade.
   TavError UpdateMappingVersion(const Tav_UUID& group, uint32_t version);
   TavError Delete();
   // Every row, in the table's order.
   TavError ReadAllMappings(std::vector<GroupMapping>& out);
   TavError IsEmpty(bool& empty);
   // Closes the connection; the next call opens it again.
   TavError Close();
   Path GetRootDir() const;
   // Whether the open made the file.
   bool Created() const { return _created; }

private:
   TavError Ensure();

   std::string _datastore;
   std::string _serviceId;
   std::string _serviceDir; // empty: the service id's canonical directory
   bool _create;
   bool _created = false;
   Kernix::Ref<DbEngine> _engine; // shared with every handle onto the directory
   std::string _key;              // the directory's entry in the connection registry
};
