// Statement sequences: the unit of execution of the database layer.
//
// A sequence holds the text of one or more statements, executed as one
// transaction (DbEngine::Execute), a precheck that runs before them inside
// that transaction, and two flags that the mirroring engine reads to decide
// whether the write must be reflected in the group's recovery file.
// Sequences are values owned by one thread at a time.
#pragma once

#include <string>

#include "server/db/DbRow.h"
#include "server/db/DbSqlStmt.h"
#include "shared/TavUUID.h"

class DistDbPreCheck;

class DbSqlSequence {
public:
   DbSqlSequence();
   explicit DbSqlSequence(const DbSqlStmt& stmt);
   virtual ~DbSqlSequence() = default;

   // Appends the statement's text (after a "\n" when the text is not empty)
   // and sets the flags it implies; flags are never cleared.
   DbSqlSequence& Append(const DbSqlStmt& stmt);

   const std::string& Sql() const { return sql; }
   bool ModifiesData() const { return modifiesData; }
   bool TouchesGroupData() const { return touchesGroupData; }
   const DistDbPreCheck* PreCheck() const { return preCheck; }

   std::string sql;
   const DistDbPreCheck* preCheck; // never null
   bool modifiesData = false;
   bool touchesGroupData = false;
};

// Sequences whose precheck is the owner barrier of the group database.
class OwnerCheckedSqlSequence : public DbSqlSequence {
protected:
   OwnerCheckedSqlSequence();
};

// The row writes of a per-group database. Names the group the write belongs
// to (directly or through a disk or an instance key) so that the mirroring
// engine can refresh that group's recovery file.
class DbBackupSqlSequence : public OwnerCheckedSqlSequence {
public:
   DbBackupSqlSequence();

   void SetGroupId(const Tav_UUID& id)
   {
      groupId = id;
      hasGroupId = true;
   }
   void SetDiskId(const Tav_DiskUUID& id)
   {
      diskId = id;
      hasDiskId = true;
   }
   void SetGroupInstanceKey(const DbKey& k)
   {
      groupInstanceKey = k;
      hasGroupInstanceKey = true;
   }
   void SetDiskInstanceKey(const DbKey& k)
   {
      diskInstanceKey = k;
      hasDiskInstanceKey = true;
   }

   bool skipBackup = false;
   Tav_UUID groupId = {};
   bool hasGroupId = false;
   Tav_DiskUUID diskId = {};
   bool hasDiskId = false;
   DbKey groupInstanceKey;
   bool hasGroupInstanceKey = false;
   DbKey diskInstanceKey;
   bool hasDiskInstanceKey = false;
};

// "ReplicationGroup", "ReplicatedDisk", "ReplicatedFile", "DiskInstance",
// "GroupInstance", "GroupImage", "OpInProgress", "GroupInstanceFile".
bool IsGroupDataTable(const std::string& table);
