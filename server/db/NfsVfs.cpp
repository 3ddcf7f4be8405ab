/*
 * Puts a platform file lock around SQLite's file access, as a VFS layer on top of a parent VFS.
 * Register builds the layer once per name; from then on xOpen locks a named file before the parent
 * opens it and gives the file its own method table. Reads, writes, truncates and syncs check the
 * lock if so configured and go on to the parent. The lock stays until SQLite unlocks down to NONE
 * or closes the file. LockPath and UnlockToken offer the same lock to code outside SQLite, with
 * the token passed as an integer.
 */
#include "server/db/NfsVfs.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/nep/NepLock.h"
#include "server/db/NfsVfsOptions.h"
#include "server/db/VfsLayer.h"

namespace {

using VfsLayer::FileHeader;
using VfsLayer::TraceScope;
using L = Kernix::Service::Logger;

const char* const kClass = "NfsVfs";
// Read afresh by each TryLock, so a change applies from the next attempt on.
std::atomic<uint32_t> gLockWaitMs{7000};

// SQLite only knows the sqlite3_file at the front, which F casts back to this type, so the header
// must stay the first member. The parent's own file object lies directly behind this struct.
struct NfsVfsFile {
   FileHeader h;
   // For a named file this is set exactly while lockLevel is above NONE.
   NepLock_Token* lockToken;
   int lockLevel;
   bool anonymous; // opened without a name: private, never platform-locked
};

sqlite3_vfs* Parent(sqlite3_vfs* v) { return VfsLayer::App(v)->parent; }
NfsVfsFile* F(sqlite3_file* f) { return reinterpret_cast<NfsVfsFile*>(f); }

std::string Fmt(const char* fmt, const std::string& a, long b) { return Kernix::ASPrint(fmt, a, b); }

bool TryLock(const char* path, bool& timedOut, NepLock_Token*& token)
{
   int err = 0;
   token = NepLock_Lock(path, 0, gLockWaitMs.load(), &err, nullptr);
   // Only EAGAIN counts as a timeout, meaning that someone else kept the lock for the whole wait.
   // Any other error leaves timedOut false, and xDelete treats the two cases differently.
   timedOut = !token && err == EAGAIN;
   if (token)
      return true;
   TavError e = TavError::NewErrno(err);
   e.Comment("NfsVfs: While trying to lock '%1'", std::string(path));
   e.Ignored(TavLogger::DbLog(), L::LEVEL_WARNING);
   return false;
}

bool ReleaseToken(NepLock_Token* token)
{
   // No token counts as released, so anonymous files and a delete that went ahead without a lock
   // need no special case.
   if (!token)
      return true;
   int err = 0;
   return NepLock_Unlock(token, &err, nullptr) != 0;
}

// With nfsVfsVerifyLock set, IO goes on only while the platform confirms the
// lock; IO on a file whose lock is gone could overwrite another host's pages.
bool VerifyLock(NfsVfsFile* f)
{
   if (!TavServer::NfsVfsOptions::nfsVfsVerifyLock || f->anonymous)
      return true;
   int err = 0;
   // Anything but a clear 1, a failed query included, stops the IO.
   if (NepLock_IsLocked(f->h.name, &err, nullptr) == 1)
      return true;
   TavError e = TavError::NewErrno(err);
   e.Comment("While verifying lock for '%1'", std::string(f->h.name));
   e.Ignored(TavLogger::DbLog(), L::LEVEL_WARNING);
   return false;
}

int xLock(sqlite3_file* file, int level)
{
   NfsVfsFile* f = F(file);
   int rc = SQLITE_OK;
   TraceScope t(
      kClass, "xLock",
      [&] { return Kernix::ASPrint("%1[%2]", std::string(f->h.name), VfsLayer::LockLevelName(level)); }, &rc);
   // The platform lock has no levels: it is taken on leaving NONE, and further steps only record
   // the number. After xOpen the level is EXCLUSIVE, so SQLite's first request for SHARED finds
   // the token in place and just sets the level to SHARED. Even readers therefore keep other hosts
   // out.
   if (f->lockLevel == SQLITE_LOCK_NONE && !f->anonymous) {
      bool timedOut = false;
      NepLock_Token* token = nullptr;
      if (!TryLock(f->h.name, timedOut, token)) {
         // The level stays NONE, so SQLite can simply ask again.
         rc = SQLITE_BUSY;
         return rc;
      }
      f->lockToken = token;
   }
   f->lockLevel = level;
   return rc;
}

int xUnlock(sqlite3_file* file, int level)
{
   NfsVfsFile* f = F(file);
   int rc = SQLITE_OK;
   TraceScope t(
      kClass, "xUnlock",
      [&] { return Kernix::ASPrint("%1[%2]", std::string(f->h.name), VfsLayer::LockLevelName(level)); }, &rc);
   if (level == f->lockLevel)
      return rc;
   if (level == SQLITE_LOCK_SHARED) {
      // Going down to SHARED keeps the token, since there is no weaker platform lock to change to.
      f->lockLevel = SQLITE_LOCK_SHARED;
      return rc;
   }
   if (level == SQLITE_LOCK_NONE) {
      bool ok = ReleaseToken(f->lockToken);
      // Token and level are cleared even if the release failed. The token is never used twice, and
      // the next xLock asks for a new one.
      f->lockToken = nullptr;
      f->lockLevel = SQLITE_LOCK_NONE;
      rc = ok ? SQLITE_OK : SQLITE_BUSY;
   }
   return rc;
}

int xCheckReservedLock(sqlite3_file* file, int* out)
{
   NfsVfsFile* f = F(file);
   int answer = 0;
   TraceScope t(kClass, "xCheckReservedLock", f->h.name, &answer);
   // Holding the token settles the answer without a call to the platform.
   if (f->lockToken) {
      answer = 1;
   } else if (!f->anonymous) {
      int err = 0;
      answer = NepLock_IsLocked(f->h.name, &err, nullptr) == 1 ? 1 : 0;
      if (err != 0)
         DbLogf(TavLogger::DbLog(), L::LEVEL_INFO, "NepLock_IsLocked failed: err '%1'", err);
   }
   *out = answer;
   return SQLITE_OK;
}

int xClose(sqlite3_file* file)
{
   NfsVfsFile* f = F(file);
   int rc = SQLITE_OK;
   TraceScope t(kClass, "xClose", f->h.name, &rc);
   xUnlock(file, SQLITE_LOCK_NONE);
   rc = f->h.real->pMethods ? f->h.real->pMethods->xClose(f->h.real) : SQLITE_OK;
   if (rc == SQLITE_OK) {
      // The table was allocated for this one file in xOpen, so it is freed here, but only once the
      // parent has closed the file. Until then SQLite may still need the methods.
      sqlite3_free(const_cast<sqlite3_io_methods*>(file->pMethods));
      file->pMethods = nullptr;
   }
   return rc;
}

sqlite3_file* R(sqlite3_file* f) { return F(f)->h.real; }

int xRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o)
{
   // A lost lock fails the call before the parent touches the file; the write, truncate and sync
   // below keep the same rule.
   if (!VerifyLock(F(f)))
      return SQLITE_IOERR_LOCK;
   return R(f)->pMethods->xRead(R(f), b, n, o);
}
int xWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o)
{
   if (!VerifyLock(F(f)))
      return SQLITE_IOERR_LOCK;
   return R(f)->pMethods->xWrite(R(f), b, n, o);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 s)
{
   if (!VerifyLock(F(f)))
      return SQLITE_IOERR_LOCK;
   return R(f)->pMethods->xTruncate(R(f), s);
}
int xSync(sqlite3_file* f, int fl)
{
   if (!VerifyLock(F(f)))
      return SQLITE_IOERR_LOCK;
   return R(f)->pMethods->xSync(R(f), fl);
}

int xOpen(sqlite3_vfs* vfs, const char* zName, sqlite3_file* file, int flags, int* pOutFlags)
{
   NfsVfsFile* f = F(file);
   // SQLite calls xClose after a failed open only if pMethods is set. It stays null until the very
   // end, so each failing path below has to undo its own steps.
   f->h.base.pMethods = nullptr;
   f->h.app = VfsLayer::App(vfs);
   f->h.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(NfsVfsFile));
   // Only the pointer is kept. SQLite guarantees that the name stays valid until xClose.
   f->h.name = zName ? zName : "<temp>";
   f->lockToken = nullptr;
   f->lockLevel = SQLITE_LOCK_NONE;
   f->anonymous = zName == nullptr;
   int rc = SQLITE_OK;
   TraceScope t(
      kClass, "xOpen", [&] { return Fmt("%1[flags=%2]", f->h.name, flags); }, &rc);
   // Locked before the parent's open, because that may already create the file. An anonymous file
   // passes without a platform lock.
   rc = xLock(file, SQLITE_LOCK_EXCLUSIVE);
   if (rc != SQLITE_OK) {
      f->h.real->pMethods = nullptr;
      rc = SQLITE_CANTOPEN;
      return rc;
   }
   sqlite3_vfs* parent = Parent(vfs);
   rc = parent->xOpen(parent, zName, f->h.real, flags, pOutFlags);
   if (rc != SQLITE_OK) {
      xUnlock(file, SQLITE_LOCK_NONE);
      f->h.real->pMethods = nullptr;
      return rc;
   }
   if (f->h.real->pMethods) {
      // A table for each file, because the methods to pass through come from the parent's file.
      // The entries set after the fill replace the forwarded ones.
      auto* m = static_cast<sqlite3_io_methods*>(sqlite3_malloc(sizeof(sqlite3_io_methods)));
      if (!m) {
         // Undone in reverse order, so the file is closed before another host can get the lock.
         f->h.real->pMethods->xClose(f->h.real);
         f->h.real->pMethods = nullptr;
         xUnlock(file, SQLITE_LOCK_NONE);
         rc = SQLITE_NOMEM;
         return rc;
      }
      std::memset(m, 0, sizeof(*m));
      VfsLayer::FillFilePassThrough(m, f->h.real->pMethods);
      m->xClose = xClose;
      m->xLock = xLock;
      m->xUnlock = xUnlock;
      m->xCheckReservedLock = xCheckReservedLock;
      m->xRead = xRead;
      m->xWrite = xWrite;
      m->xTruncate = xTruncate;
      m->xSync = xSync;
      file->pMethods = m;
   }
   return rc;
}

int xAccess(sqlite3_vfs* vfs, const char* zName, int flags, int* out)
{
   int answer = 1;
   TraceScope t(
      kClass, "xAccess", [&] { return Fmt("%1[%2]", zName, flags); }, &answer);
   int lockResult = 1;
   NepLock_Token* token = nullptr;
   {
      TraceScope l(kClass, "xAccessLock", zName, &lockResult);
      bool timedOut = false;
      lockResult = TryLock(zName, timedOut, token) ? 0 : 1;
   }
   if (lockResult == 0) {
      int parentAnswer = 0;
      int rc = Parent(vfs)->xAccess(Parent(vfs), zName, flags, &parentAnswer);
      // The parent's answer is used only if the lock was also released properly; otherwise the
      // cautious answer below applies. A file that is absent but cannot be locked is thus reported
      // as present.
      if (ReleaseToken(token)) {
         answer = parentAnswer;
         *out = answer;
         return rc;
      }
   }
   // Without the lock the file may be another host's in-flight journal:
   // report it present so that SQLite treats it with care.
   answer = 1;
   *out = answer;
   return SQLITE_OK;
}

int xDelete(sqlite3_vfs* vfs, const char* zName, int syncDir)
{
   int rc = SQLITE_OK;
   TraceScope t(
      kClass, "xDelete", [&] { return Fmt("%1[%2]", zName, syncDir); }, &rc);
   NepLock_Token* token = nullptr;
   bool timedOut = false;
   int lockFailed = 0;
   {
      TraceScope l(kClass, "xDeleteLock", zName, &lockFailed);
      lockFailed = TryLock(zName, timedOut, token) ? 0 : 1;
   }
   if (lockFailed && timedOut) {
      // Another holder has the file: on NFS this can be another host's
      // journal in the middle of a transaction. Deleting it would lose that
      // transaction, so the delete is refused and SQLite retries.
      DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR,
             "NfsVfs: Failed to acquire exclusive lock for '%1' while deleting, timedOut='%2' (not deleting)",
             std::string(zName), timedOut);
      rc = SQLITE_BUSY;
      return rc;
   }
   // The lock failed for a reason other than a holder, so nothing shows that the file is in use,
   // and the delete goes on with a null token.
   if (lockFailed) {
      DbLogf(
         TavLogger::DbLog(), L::LEVEL_ERROR,
         "NfsVfs: Failed to acquire exclusive lock for '%1' while deleting, timedOut='%2' (performing delete anyway)",
         std::string(zName), timedOut);
   }
   rc = Parent(vfs)->xDelete(Parent(vfs), zName, syncDir);
   // By now the delete has been done, so a failed release is only logged and rc still tells how
   // the delete went.
   if (!ReleaseToken(token)) {
      DbLogf(TavLogger::DbLog(), L::LEVEL_ERROR, "NfsVfs: Failed to release exclusive lock for '%1' while deleting",
             std::string(zName));
   }
   return rc;
}

void Fill(sqlite3_vfs* vfs)
{
   vfs->xOpen = xOpen;
   vfs->xDelete = xDelete;
   vfs->xAccess = xAccess;
}

std::mutex gRegisterMutex;

} // namespace

namespace NfsVfs {

TavError Register(const char* name, const char* parentName)
{
   // Makes the lookup and the registration one step, so two threads cannot both build the same
   // name.
   std::lock_guard<std::mutex> g(gRegisterMutex);
   // A name already registered is success, whatever parent it was built on.
   if (sqlite3_vfs_find(name))
      return TavError::NONE;
   sqlite3_vfs* parent = sqlite3_vfs_find(parentName);
   if (!parent) {
      TavError err = TavError::NewSQLite(SQLITE_NOTFOUND, nullptr);
      return err.Comment("While registering vfs '%1' with parent vfs '%2'", std::string(name), std::string(parentName));
   }
   sqlite3_vfs* out = nullptr;
   int rc = VfsLayer::Build(parent, name, sizeof(NfsVfsFile), Fill, &out);
   if (rc != SQLITE_OK) {
      TavError err = TavError::NewSQLite(rc, nullptr);
      return err.Comment("While registering vfs '%1'", std::string(name));
   }
   return TavError::NONE;
}

TavError LockPath(const std::string& path, uint64_t& token)
{
   // Zero on failure, the value NfsLockHelper reads as "no lock held".
   token = 0;
   bool timedOut = false;
   NepLock_Token* t = nullptr;
   if (!TryLock(path.c_str(), timedOut, t)) {
      TavError err = TavError::New();
      return err.Comment("While attempting to lock nfs path '%1'", path);
   }
   token = reinterpret_cast<uint64_t>(t);
   return TavError::NONE;
}

TavError UnlockToken(uint64_t token)
{
   // A token of 0 succeeds without doing anything. Any other must come from LockPath and be given
   // back only once, as it is really a pointer.
   if (!ReleaseToken(reinterpret_cast<NepLock_Token*>(token))) {
      TavError err = TavError::New();
      return err.Comment("While attempting to unlock token '%1'", static_cast<int64_t>(token));
   }
   return TavError::NONE;
}

uint32_t LockWaitMs() { return gLockWaitMs.load(); }
void SetLockWaitMsForTest(uint32_t ms) { gLockWaitMs.store(ms); }

} // namespace NfsVfs
