/*
 * Both Execute overloads meet in ExecuteWithBackup, which sends a statement straight to the inner
 * engine through PassThrough unless a chain of checks leaves it as a write to back up. Such a
 * write runs twice: once as a trial that is rolled back, so that the resulting group state can be
 * read, and once for real after the recovery file step. The group's backup lock is held across
 * both runs, while the engine lock taken here covers only the trial, so file retries do not hold
 * up the database.
 */
#include "server/db/ReplicatedDbEngineSQLite.h"

#include <chrono>
#include <thread>

#include "server/db/BackupStateHolder.h"
#include "server/db/DbLog.h"
#include "server/db/DbServices.h"
#include "server/db/DbSettings.h"
#include "server/db/DbTransactionGate.h"
#include "server/db/GroupBackupState.h"
#include "server/db/HelperContainer.h"

ReplicatedDbEngineSQLite::ReplicatedDbEngineSQLite(const Kernix::Ref<DbEngineSQLite>& inner)
   : _inner(inner)
{}

TavError ReplicatedDbEngineSQLite::OpenCreate(const std::string& path, const DbSchema& schema, const InitCallback& init)
{
   return _inner->OpenCreate(path, schema, init);
}

TavError ReplicatedDbEngineSQLite::Execute(const DbSqlSequence& seq, bool transaction)
{
   return ExecuteWithBackup(seq, nullptr, transaction);
}

TavError ReplicatedDbEngineSQLite::Execute(const DbSqlSequence& seq, DbRowSet& rows, bool transaction)
{
   return ExecuteWithBackup(seq, &rows, transaction);
}

TavError ReplicatedDbEngineSQLite::PassThrough(const DbSqlSequence& seq, DbRowSet* rows, bool transaction)
{
   return rows ? _inner->Execute(seq, *rows, transaction) : _inner->Execute(seq, transaction);
}

// The first key present wins, in the order tested: a sequence with both a disk id and a group
// instance key is resolved by the disk id alone. Only a group id given directly needs no lookup in
// the database.
TavError ReplicatedDbEngineSQLite::ExtractGroupId(const DbBackupSqlSequence& seq, Tav_UUID& out)
{
   PrivateHelperContainer c(_inner.get());
   if (seq.hasGroupId) {
      out = seq.groupId;
      return TavError::NONE;
   }
   if (seq.hasDiskId)
      return SelectGroupIdByDiskId(c, seq.diskId, out);
   if (seq.hasGroupInstanceKey)
      return SelectGroupIdByGroupInstanceKey(c, seq.groupInstanceKey, out);
   if (seq.hasDiskInstanceKey)
      return SelectGroupIdByDiskInstanceKey(c, seq.diskInstanceKey, out);
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR,
          "Error extracting groupID. No proper foreign key provided.");
   TavError err = TavError::New();
   return err.Comment("Error extracting groupID from DbSqlSequence.");
}

// Returns at the first success and sleeps only between attempts. With 3 attempts and a pause of
// 500000 us, a complete failure sleeps twice, 1 s in total, and the log shows the pause as 500 ms.
TavError ReplicatedDbEngineSQLite::WriteRecoveryFileWithRetries(const DbGroupInfo& group, const std::string& text,
                                                                const std::string& sql, std::string& outPath)
{
   const auto& write = DbServices::Get().writeRecovery;
   const uint32_t attempts = DbSettings::BackupNumRetries();
   const uint32_t sleepUs = DbSettings::BackupRetrySleepUs();
   TavErrorSet failures;
   TavError last;
   for (uint32_t i = 0; i < attempts; ++i) {
      // A writer that is not installed counts as a failed attempt, so the caller gets an ordinary
      // error and not a call through an empty function.
      if (write) {
         last = write(group, text, outPath);
      } else {
         last = TavError::New();
         last.Comment("No recovery file writer is installed");
      }
      if (!last)
         return TavError::NONE;
      failures.Append(last);
      if (i + 1 < attempts)
         std::this_thread::sleep_for(std::chrono::microseconds(sleepUs));
   }
   last = TavError::Dup(last);
   last.Comment("Previous recovery file update attempts failed with: %1", failures.SummaryError().Summarize());
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING,
          "Error sending data to file when executing %1. Error: %2, groupID: %3.Sleep timeout is %4 ms. Total "
          "number of retries is %5.",
          sql, last.Summarize(), ::ToString(group.groupID), sleepUs / 1000, attempts);
   return last;
}

// Serves the failed trial only. The caller still returns the trial's own error; a failure here
// just adds a comment to it. The transaction flag is false because ROLLBACK has to end the
// transaction that is already open.
TavError ReplicatedDbEngineSQLite::RollbackAfterFailure(const Tav_UUID& group, const std::string& sql)
{
   TavError err = _inner->Execute(DbSqlSequence(DbSqlStmt(DbSqlStmtType::Rollback)), false);
   if (!err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
             "Successfully rolled back db update for group %1. Sql statement is %2", ::ToString(group), sql);
      return err;
   }
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR,
          "Rollback for group %1 failed. Sql statement is %2. Error: %3", ::ToString(group), sql, err.Summarize());
   return err.Comment("Executing rollback after sql statement: %1 failed. GroupID is %2", sql, ::ToString(group));
}

TavError ReplicatedDbEngineSQLite::ExecuteWithBackup(const DbSqlSequence& seq, DbRowSet* rows, bool transaction)
{
   Touch();
   if (!(seq.ModifiesData() && seq.TouchesGroupData()))
      return PassThrough(seq, rows, transaction);
   // Only this type carries the keys that ExtractGroupId needs. A group write given as a plain
   // sequence is still applied, but the recovery file is not updated for it.
   const auto* backup = dynamic_cast<const DbBackupSqlSequence*>(&seq);
   if (!backup) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "Unable to find db backup info for sql statement: %1.", seq.Sql());
      return PassThrough(seq, rows, transaction);
   }
   // The trial, the real run and the log messages all work from this one copy.
   const DbBackupSqlSequence copy = *backup;
   const std::string& sql = copy.Sql();
   // Read once, because three choices below must agree on it: 4 skips the backup, 3 is the only
   // class backed up in critical mode, and 5 accepts a recovery file that could not be written.
   int wf = DbServices::WorkflowClass();
   if (wf)
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "Workflow is %1.", wf);
   if (copy.skipBackup || wf == 4) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "Skipping backup for sql statement %1.", sql);
      return PassThrough(copy, rows, transaction);
   }
   // In critical mode class 5 also leaves here, so its tolerance for file errors further down
   // matters only when the mode is off.
   if (DbSettings::BackupCriticalMode() && wf != 3) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "Executing non critical sql statement %1.",
             sql);
      return PassThrough(copy, rows, transaction);
   }
   Tav_UUID group{};
   TavError err = ExtractGroupId(copy, group);
   // Failing to find the group does not block the write; it is applied without a backup. The
   // lookup error is settled with Ignored because the result returned is that of the write.
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "Error extracting groupID from database when executing %1.Error: %2", sql, err.Summarize());
      err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      TavError r = PassThrough(copy, rows, transaction);
      return r.Comment("Error executing sql code after failing to find groupID");
   }
   if (!DbServices::GroupLoaded(group)) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
             "Db update for sql statement %1. Group state flag is %2.", sql, false);
      return PassThrough(copy, rows, transaction);
   }
   Kernix::Ref<BackupStateHolder> holder = BackupStateHolder::Get(group, false);
   // Held until the method returns. Without it another backed-up write of the group could commit
   // between this trial and the real run, and the file text would then describe a state that never
   // existed. The disabled flag is tested under the same lock.
   BackupStateLock hold(holder.get());
   if (holder->BackupDisabled()) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
             "Db update for sql statement %1 when backup was disabled", sql);
      return PassThrough(copy, rows, transaction);
   }
   const std::string gid = ::ToString(group);
   Kernix::Ref<GroupBackupState> state;
   {
      // The trial and its rollback are one stretch for a stopping server:
      // it waits for the rollback rather than leave the trial open.
      DbTransactionGate::Pass pass(DbTransactionGate::Get());
      // Held from BEGIN to ROLLBACK, so that no other thread's statement joins the trial and is
      // undone with it. It is released before the gate pass, in reverse order of construction.
      DbEngineSQLite::DbLock dbLock(*_inner);
      err = _inner->Execute(DbSqlSequence(DbSqlStmt(DbSqlStmtType::Begin)), false);
      // No transaction is open when BEGIN fails, so this path returns without a rollback.
      if (err) {
         DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR,
                "Error executing sql BEGIN statement. Error: %1 when executing %2, groupID: %3", err.Summarize(), sql,
                gid);
         return err.Comment("Error executing sql BEGIN statement. GroupID %1", gid);
      }
      DbRowSet trialRows;
      // The flag is false because BEGIN was issued by hand above. When the caller wants no rows,
      // trialRows takes them.
      err = _inner->Execute(copy, rows ? *rows : trialRows, false);
      if (err) {
         DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR,
                "Error executing sql statement: %1 Error: %2, groupID: %3", sql, err.Summarize(), gid);
      } else {
         PrivateHelperContainer c(_inner.get());
         // Must run before the rollback: it reads through the same inner engine inside the open
         // transaction and so sees the uncommitted effect of the trial.
         err = SelectGroupStateInternal(c, group, state, false);
         if (err) {
            DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR,
                   "Error selecting group state from the database when executing %1. Error: %2, groupID: %3", sql,
                   err.Summarize(), gid);
         }
      }
      if (err) {
         TavError rb = RollbackAfterFailure(group, sql);
         if (rb) {
            std::string summary = rb.Summarize();
            rb.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
            err.Comment("Executing rollback failed with %1. GroupID: %2, sql: %3", summary, gid, sql);
         }
         return err;
      }
      // A successful trial is rolled back too, since the write may be applied only after the
      // recovery file step. If this fails, the method returns before the file is touched.
      err = _inner->Execute(DbSqlSequence(DbSqlStmt(DbSqlStmtType::Rollback)), false);
      if (err) {
         DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR,
                "Error executing sql ROLLBACK statement. Error: %1 when executing %2, groupID: %3", err.Summarize(),
                sql, gid);
         return err.Comment("Error executing sql ROLLBACK statement. GroupID %1", gid);
      }
   }
   std::string text;
   const auto& build = DbServices::Get().buildRecovery;
   if (build) {
      err = build(group, *state, text);
   } else {
      err = TavError::New();
      err.Comment("No recovery text builder is installed");
   }
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR,
             "Error computing the backup state when executing %1. Error: %2, groupID: %3", sql, err.Summarize(), gid);
      return err.Comment("Error computing the backup state. GroupID %1", gid);
   }
   std::string filePath;
   err = WriteRecoveryFileWithRetries(state->group, text, sql, filePath);
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR,
             "Error sending data to file when executing %1. Error: %2, groupID: %3", sql, err.Summarize(), gid);
      err.Comment("Failed to update recovery file after retrying.");
      if (wf != 5)
         return err;
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "Workflow is %1. Intentionally ignoring a network error. Updating only local db. (groupID=%2).Group is "
             "temporarily unrecoverable.",
             wf, gid);
      err.Comment("Intentionally ignoring a network error. Updating only local db. (groupID=%1)", gid);
      err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   // Asks for a transaction whatever the caller passed, so the sequence is applied as a whole or
   // not at all.
   err = PassThrough(copy, rows, true);
   if (err) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_ERROR,
             "Error executing sql statement after file update: %1. Error: %2, groupID: %3", sql, err.Summarize(), gid);
      return err.Comment("Error executing sql statement after file update. GroupID %1", gid);
   }
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
          "Group state for group %1 is successfully backed up and written to local db. Sql statement is %2", gid, sql);
   return TavError::NONE;
}
