// The file-system layers: pass-through tracing names, and the NFS layer's
// platform lock excluding a second process.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/nep/NepLock.h"
#include "server/db/NfsVfs.h"
#include "server/db/VfsLayer.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace {

// A second process that holds what hold() takes until the test lets it go.
class Holder {
public:
   template <class F>
   explicit Holder(F hold)
   {
      int ready[2], release[2];
      EXPECT_EQ(pipe(ready), 0);
      EXPECT_EQ(pipe(release), 0);
      _pid = fork();
      if (_pid == 0) {
         close(ready[0]);
         // If the child kept its copy of this write end, its read below would never see end of
         // file when the parent closes the other copy.
         close(release[1]);
         bool ok = hold();
         char c = ok ? 'y' : 'n';
         if (write(ready[1], &c, 1) != 1)
            _exit(2);
         // The parent writes nothing here. Closing its end makes this read return 0, which is the
         // signal to leave; the same happens if the parent dies.
         if (read(release[0], &c, 1) < 0)
            _exit(2);
         // Leaving through _exit skips destructors and exit handlers, so the child neither closes
         // its connection nor runs the test framework's shutdown.
         _exit(0);
      }
      // With this end closed, a child that dies early gives end of file instead of a hang. The
      // byte then stays 0 and Ok() is false.
      close(ready[1]);
      close(release[0]);
      _release = release[1];
      char c = 0;
      EXPECT_EQ(read(ready[0], &c, 1), 1);
      close(ready[0]);
      _ok = c == 'y';
   }
   ~Holder() { Stop(); }
   bool Ok() const { return _ok; }
   // The holder exits; the kernel drops its locks.
   void Stop()
   {
      // The process id is reset below, so the destructor does nothing after an explicit Stop.
      if (_pid <= 0)
         return;
      close(_release);
      int status = 0;
      // Waiting for the exit means the child's locks are gone when this returns, and tests may
      // count on that.
      waitpid(_pid, &status, 0);
      _pid = -1;
   }

private:
   pid_t _pid = -1;
   int _release = -1;
   bool _ok = false;
};

class VfsTest : public DbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      // Shortens the wait for a lock from the 7000 restored in TearDown, so that the tests which
      // expect a refusal do not stall.
      NfsVfs::SetLockWaitMsForTest(200);
      vfs = sqlite3_vfs_find("kexnfs");
      ASSERT_NE(vfs, nullptr);
   }
   void TearDown() override
   {
      NfsVfs::SetLockWaitMsForTest(7000);
      DbTest::TearDown();
   }
   bool IsLocked(const std::string& path)
   {
      int err = 0;
      return NepLock_IsLocked(path.c_str(), &err, nullptr) == 1;
   }
   sqlite3_vfs* vfs = nullptr;
};

TEST(VfsNames, LockLevelsAndResultCodes)
{
   EXPECT_STREQ(VfsLayer::LockLevelName(0), "NONE");
   EXPECT_STREQ(VfsLayer::LockLevelName(4), "EXCLUSIVE");
   EXPECT_STREQ(VfsLayer::LockLevelName(5), "<unknown>");
   EXPECT_STREQ(VfsLayer::SqliteResultName(SQLITE_OK), "SQLITE_OK");
   EXPECT_STREQ(VfsLayer::SqliteResultName(SQLITE_NOTADB), "SQLITE_NOTADB");
   // Extended result codes are reduced to their low byte: SQLITE_IOERR_LOCK is 3850, and 3850 &
   // 255 is 10, which is SQLITE_IOERR.
   EXPECT_STREQ(VfsLayer::SqliteResultName(SQLITE_IOERR_LOCK), "SQLITE_IOERR");
   EXPECT_STREQ(VfsLayer::SqliteResultName(27), "<unknown>");
   EXPECT_STREQ(VfsLayer::SqliteResultName(SQLITE_ROW), "SQLITE_ROW");
   EXPECT_STREQ(VfsLayer::SqliteResultName(SQLITE_DONE), "SQLITE_DONE");
   // 100 and 101 are SQLITE_ROW and SQLITE_DONE, so 102 is the first value after them without a
   // name.
   EXPECT_STREQ(VfsLayer::SqliteResultName(102), "<unknown>");
}

TEST_F(VfsTest, BothLayersWorkAsDatabases)
{
   for (const char* name : {"kexstandard", "kexnfs"}) {
      SCOPED_TRACE(name);
      std::string file = Full(std::string("ds1/") + name + ".db");
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, name), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db,
                             "CREATE TABLE t(x); INSERT INTO t VALUES (1); BEGIN; INSERT INTO t VALUES (2); COMMIT;",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      // A sort large enough to spill goes through a nameless temp file.
      EXPECT_EQ(sqlite3_exec(db,
                             "PRAGMA cache_size=2; WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c "
                             "WHERE i<20000) SELECT count(*) FROM (SELECT i FROM c ORDER BY random());",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
      // After the close neither a lock nor a rollback journal may be left, as either would get in
      // the way of the next open.
      EXPECT_FALSE(IsLocked(file));
      EXPECT_FALSE(std::filesystem::exists(file + "-journal"));
   }
}

TEST_F(VfsTest, LockLevelsKeepOneTokenUntilNone)
{
   std::string file = Full("ds1/levels.db");
   // A VFS states the size of its own file structure in szOsFile, so the caller has to supply that
   // much memory and not just a sqlite3_file.
   std::vector<char> mem(vfs->szOsFile);
   auto* f = reinterpret_cast<sqlite3_file*>(mem.data());
   int out = 0;
   ASSERT_EQ(vfs->xOpen(vfs, file.c_str(), f, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB, &out),
             SQLITE_OK);
   EXPECT_TRUE(IsLocked(file)); // held from the open
   EXPECT_EQ(f->pMethods->xUnlock(f, SQLITE_LOCK_NONE), SQLITE_OK);
   EXPECT_FALSE(IsLocked(file));
   EXPECT_EQ(f->pMethods->xLock(f, SQLITE_LOCK_SHARED), SQLITE_OK);
   EXPECT_EQ(f->pMethods->xLock(f, SQLITE_LOCK_RESERVED), SQLITE_OK);
   // Going down from RESERVED to SHARED must keep the platform lock. Only the step to NONE gives
   // it up, as the checks around this line show.
   EXPECT_EQ(f->pMethods->xUnlock(f, SQLITE_LOCK_SHARED), SQLITE_OK);
   EXPECT_TRUE(IsLocked(file));
   // The check reports 1 although this handle has already gone back to SHARED.
   int reserved = 0;
   EXPECT_EQ(f->pMethods->xCheckReservedLock(f, &reserved), SQLITE_OK);
   EXPECT_EQ(reserved, 1);
   EXPECT_EQ(f->pMethods->xUnlock(f, SQLITE_LOCK_NONE), SQLITE_OK);
   EXPECT_FALSE(IsLocked(file));
   // Unlocking a file that is already at NONE succeeds and changes nothing.
   EXPECT_EQ(f->pMethods->xUnlock(f, SQLITE_LOCK_NONE), SQLITE_OK);
   EXPECT_EQ(f->pMethods->xClose(f), SQLITE_OK);
}

TEST_F(VfsTest, ASecondProcessIsRefusedWhileTheFirstHoldsTheDatabase)
{
   std::string file = Full("ds1/shared.db");
   {
      // The connection is opened inside the child because an SQLite connection must not be carried
      // across a fork. It is left open on purpose, so the lock lasts until the process exits.
      Holder h([&] {
         sqlite3* db = nullptr;
         if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "kexnfs") != SQLITE_OK) {
            return false;
         }
         // Held until the connection closes, as the engine does.
         return sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr,
                             nullptr, nullptr) == SQLITE_OK;
      });
      ASSERT_TRUE(h.Ok());
      sqlite3* db = nullptr;
      // The lock is taken while the file is opened, so the refusal comes from the open itself and
      // not from the first statement.
      EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, "kexnfs"), SQLITE_CANTOPEN);
      // SQLite usually hands out a handle even when the open fails, and it has to be closed all
      // the same.
      sqlite3_close(db);
      EXPECT_TRUE(IsLocked(file));
   }
   // The holder is gone, and so is its lock.
   sqlite3* db = nullptr;
   ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, "kexnfs"), SQLITE_OK);
   sqlite3_stmt* st = nullptr;
   ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK);
   ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
   // The row is there although the holder exited without closing its connection, since its insert
   // had been committed.
   EXPECT_EQ(sqlite3_column_int(st, 0), 1);
   sqlite3_finalize(st);
   sqlite3_close(db);
}

TEST_F(VfsTest, DeleteAndProbeRespectAnotherHoldersLock)
{
   std::string journal = Full("ds1/other-host.db-journal");
   std::string missing = Full("ds1/not-there-journal");
   {
      std::ofstream(journal) << "in-flight transaction";
   }
   {
      Holder h([&] {
         uint64_t a = 0, b = 0;
         // LockPath gives an error object that tests as true on failure, so the negation means the
         // lock was taken. The second path has no file behind it, only a lock.
         return !NfsVfs::LockPath(journal, a) && !NfsVfs::LockPath(missing, b);
      });
      ASSERT_TRUE(h.Ok());
      EXPECT_EQ(vfs->xDelete(vfs, journal.c_str(), 0), SQLITE_BUSY);
      EXPECT_TRUE(std::filesystem::exists(journal));
      int present = 0;
      EXPECT_EQ(vfs->xAccess(vfs, missing.c_str(), SQLITE_ACCESS_EXISTS, &present), SQLITE_OK);
      // A journal that another process has locked is reported as present even though no such file
      // exists.
      EXPECT_EQ(present, 1);
      uint64_t token = 0;
      EXPECT_ERR(NfsVfs::LockPath(journal, token));
      // A failed lock leaves the token at 0, so the caller has nothing to release.
      EXPECT_EQ(token, 0u);
   }
   // Starts at 1, so the 0 below has to come from the call.
   int present = 1;
   EXPECT_EQ(vfs->xAccess(vfs, missing.c_str(), SQLITE_ACCESS_EXISTS, &present), SQLITE_OK);
   EXPECT_EQ(present, 0);
   EXPECT_EQ(vfs->xDelete(vfs, journal.c_str(), 0), SQLITE_OK);
   EXPECT_FALSE(std::filesystem::exists(journal));
   // Deleting the file must not leave a lock behind on its path.
   EXPECT_FALSE(IsLocked(journal));
}

} // namespace
