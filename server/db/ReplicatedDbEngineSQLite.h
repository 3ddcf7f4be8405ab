// ReplicatedDbEngineSQLite: the mirroring engine of the server's backup mode.
//
// For every write that touches a group's rows it first works out, inside a
// transaction that is rolled back, the group's state as it will be after the
// write, writes that state to the group's recovery file, and only then
// applies the write. A write whose recovery file cannot be written is
// refused and leaves the database unchanged (except for workflow class 5,
// which accepts a database ahead of the recovery file). Every other
// operation passes to the wrapped engine unchanged.
//
// Thread safety as DbEngine; backed-up writes of one group are serialised by
// the group's BackupStateHolder lock.
#pragma once

#include "server/db/DbEngineSQLite.h"
#include "server/db/DbRecords.h"
#include "shared/TavUUID.h"

class ReplicatedDbEngineSQLite : public DbEngine {
public:
   explicit ReplicatedDbEngineSQLite(const Kernix::Ref<DbEngineSQLite>& inner);

   TavError Close() override { return _inner->Close(); }
   TavError OpenCreate(const std::string& path, const DbSchema& schema, const InitCallback& init) override;
   TavError Open(const std::string& path, const DbSchema& schema) override { return _inner->Open(path, schema); }
   using DbEngine::Execute;
   TavError Execute(const DbSqlSequence& seq, bool transaction) override;
   TavError Execute(const DbSqlSequence& seq, DbRowSet& rows, bool transaction) override;
   TavError MovePrepare(const std::string& target) override { return _inner->MovePrepare(target); }
   TavError MoveCancel() override { return _inner->MoveCancel(); }
   TavError MoveCommit(bool onNfs) override { return _inner->MoveCommit(onNfs); }
   TavError UpgradePrepare(const std::string& p, bool onNfs) override { return _inner->UpgradePrepare(p, onNfs); }
   TavError UpgradeCancel() override { return _inner->UpgradeCancel(); }
   TavError UpgradeCommit() override { return _inner->UpgradeCommit(); }
   uint32_t GetVersion() const override { return _inner->GetVersion(); }
   TavError ReadVersion(uint32_t& v) override { return _inner->ReadVersion(v); }
   std::string GetPath() const override { return _inner->GetPath(); }
   bool Created() const override { return _inner->Created(); }

   TavError ExecuteWithBackup(const DbSqlSequence& seq, DbRowSet* rows, bool transaction);
   TavError ExtractGroupId(const DbBackupSqlSequence& seq, Tav_UUID& out);
   TavError WriteRecoveryFileWithRetries(const DbGroupInfo& group, const std::string& text, const std::string& sql,
                                         std::string& outPath);
   TavError RollbackAfterFailure(const Tav_UUID& group, const std::string& sql);

private:
   TavError PassThrough(const DbSqlSequence& seq, DbRowSet* rows, bool transaction);

   Kernix::Ref<DbEngineSQLite> _inner;
};
