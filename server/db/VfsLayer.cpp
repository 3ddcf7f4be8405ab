/*
 * Builds a SQLite file-system layer that forwards to a parent layer, and supplies the method table
 * for the files opened through it. Build assembles the record, lets FillPassThrough install the
 * forwarders and then runs the caller's fill, so a layer writes only the methods it wants to
 * change. At run time a forwarder finds its target through P for file-system calls or R for file
 * calls, and hands the parent its own object instead of the layer's. FillFilePassThrough does the
 * matching job for one open file.
 */
#include "server/db/VfsLayer.h"

#include <cstring>

namespace VfsLayer {

// Level 2 gives "RESERVED"; the range test comes before the lookup, so -1 or 5 never index the
// table.
const char* LockLevelName(int level)
{
   static const char* const kNames[] = {"NONE", "SHARED", "RESERVED", "PENDING", "EXCLUSIVE"};
   return level >= 0 && level <= 4 ? kNames[level] : "<unknown>";
}

// The table is indexed by the code itself, so its order must stay that of SQLite's numbers, 0 to
// 26.
const char* SqliteResultName(int rc)
{
   static const char* const kNames[] = {
      "SQLITE_OK",       "SQLITE_ERROR",      "SQLITE_INTERNAL", "SQLITE_PERM",      "SQLITE_ABORT", "SQLITE_BUSY",
      "SQLITE_LOCKED",   "SQLITE_NOMEM",      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR", "SQLITE_CORRUPT",
      "SQLITE_NOTFOUND", "SQLITE_FULL",       "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",  "SQLITE_EMPTY", "SQLITE_SCHEMA",
      "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT", "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS", "SQLITE_AUTH",
      "SQLITE_FORMAT",   "SQLITE_RANGE",      "SQLITE_NOTADB"};
   // Extended codes keep their primary code in the low byte: 266 (SQLITE_IOERR_READ) is 256 + 10
   // and is named "SQLITE_IOERR". The mask also makes a negative rc a non-negative index.
   int primary = rc & 0xff;
   if (primary <= 26)
      return kNames[primary];
   if (primary == 100)
      return "SQLITE_ROW";
   if (primary == 101)
      return "SQLITE_DONE";
   return "<unknown>";
}

// One allocation holds the sqlite3_vfs, the VfsAppData and the name with its terminator, in that
// order, so all three live equally long. On failure the return value is SQLITE_NOMEM or the
// registration's code, and *out is left untouched.
int Build(sqlite3_vfs* parent, const char* name, int headerSize, void (*fill)(sqlite3_vfs*), sqlite3_vfs** out)
{
   size_t nameLen = std::strlen(name) + 1;
   size_t size = sizeof(sqlite3_vfs) + sizeof(VfsAppData) + nameLen;
   void* block = sqlite3_malloc64(size);
   if (!block)
      return SQLITE_NOMEM;
   // Zeroing leaves every method that nobody fills in null. FillPassThrough does not set xOpen,
   // xDelete or xAccess, so fill has to.
   std::memset(block, 0, size);
   auto* vfs = static_cast<sqlite3_vfs*>(block);
   auto* app = reinterpret_cast<VfsAppData*>(static_cast<char*>(block) + sizeof(sqlite3_vfs));
   char* nameCopy = reinterpret_cast<char*>(app) + sizeof(VfsAppData);
   std::memcpy(nameCopy, name, nameLen);
   app->parent = parent;
   app->name = nameCopy;
   app->block = block;
   vfs->iVersion = parent->iVersion;
   // SQLite allocates szOsFile bytes per file object, and the layer's header and the parent's
   // object share them: a 40-byte header over a 120-byte parent object asks for 160.
   vfs->szOsFile = parent->szOsFile + headerSize;
   vfs->mxPathname = parent->mxPathname;
   vfs->zName = nameCopy;
   vfs->pAppData = app;
   // Reads app->parent and iVersion, so both must be set by now. It runs before fill; the other
   // way round it would overwrite the layer's own methods.
   FillPassThrough(vfs);
   fill(vfs);
   int rc = sqlite3_vfs_register(vfs, 0);
   if (rc == SQLITE_OK)
      *out = vfs;
   return rc;
}

namespace {

// The parent's methods must receive the parent's record, since they may read their own pAppData
// from it.
sqlite3_vfs* P(sqlite3_vfs* v) { return App(v)->parent; }

int FullPathname(sqlite3_vfs* v, const char* n, int sz, char* out) { return P(v)->xFullPathname(P(v), n, sz, out); }
void* DlOpen(sqlite3_vfs* v, const char* f) { return P(v)->xDlOpen(P(v), f); }
void DlError(sqlite3_vfs* v, int n, char* msg) { P(v)->xDlError(P(v), n, msg); }
void (*DlSym(sqlite3_vfs* v, void* h, const char* s))(void) { return P(v)->xDlSym(P(v), h, s); }
void DlClose(sqlite3_vfs* v, void* h) { P(v)->xDlClose(P(v), h); }
int Randomness(sqlite3_vfs* v, int n, char* out) { return P(v)->xRandomness(P(v), n, out); }
int Sleep(sqlite3_vfs* v, int us) { return P(v)->xSleep(P(v), us); }
int CurrentTime(sqlite3_vfs* v, double* t) { return P(v)->xCurrentTime(P(v), t); }
int GetLastError(sqlite3_vfs* v, int n, char* out) { return P(v)->xGetLastError(P(v), n, out); }
int CurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* t) { return P(v)->xCurrentTimeInt64(P(v), t); }
int SetSystemCall(sqlite3_vfs* v, const char* n, sqlite3_syscall_ptr p) { return P(v)->xSetSystemCall(P(v), n, p); }
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* v, const char* n) { return P(v)->xGetSystemCall(P(v), n); }
const char* NextSystemCall(sqlite3_vfs* v, const char* n) { return P(v)->xNextSystemCall(P(v), n); }

// The cast holds because FileHeader begins with its sqlite3_file. The header's real must point at
// an opened file before a forwarder runs, as nothing here checks it.
sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<FileHeader*>(f)->real; }

int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return R(f)->pMethods->xRead(R(f), b, n, o); }
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return R(f)->pMethods->xWrite(R(f), b, n, o); }
int Truncate(sqlite3_file* f, sqlite3_int64 s) { return R(f)->pMethods->xTruncate(R(f), s); }
int Sync(sqlite3_file* f, int fl) { return R(f)->pMethods->xSync(R(f), fl); }
int FileSize(sqlite3_file* f, sqlite3_int64* s) { return R(f)->pMethods->xFileSize(R(f), s); }
int Lock(sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); }
int Unlock(sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); }
int CheckReserved(sqlite3_file* f, int* o) { return R(f)->pMethods->xCheckReservedLock(R(f), o); }
int FileControl(sqlite3_file* f, int op, void* a) { return R(f)->pMethods->xFileControl(R(f), op, a); }
int SectorSize(sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); }
int DeviceChars(sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); }
int ShmMap(sqlite3_file* f, int pg, int sz, int ext, void volatile** p)
{
   return R(f)->pMethods->xShmMap(R(f), pg, sz, ext, p);
}
int ShmLock(sqlite3_file* f, int o, int n, int fl) { return R(f)->pMethods->xShmLock(R(f), o, n, fl); }
void ShmBarrier(sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); }
int ShmUnmap(sqlite3_file* f, int d) { return R(f)->pMethods->xShmUnmap(R(f), d); }

} // namespace

// Optional methods stay null where the parent has none, so SQLite sees the same abilities as on
// the parent and no forwarder calls through a null pointer. The first four are taken as present in
// any parent.
void FillPassThrough(sqlite3_vfs* vfs)
{
   sqlite3_vfs* p = App(vfs)->parent;
   vfs->xFullPathname = FullPathname;
   vfs->xRandomness = Randomness;
   vfs->xSleep = Sleep;
   vfs->xCurrentTime = CurrentTime;
   vfs->xDlOpen = p->xDlOpen ? DlOpen : nullptr;
   vfs->xDlError = p->xDlError ? DlError : nullptr;
   vfs->xDlSym = p->xDlSym ? DlSym : nullptr;
   vfs->xDlClose = p->xDlClose ? DlClose : nullptr;
   vfs->xGetLastError = p->xGetLastError ? GetLastError : nullptr;
   // Fields of later versions may not exist in an older parent's record, so they are read only
   // when the version copied from it covers them.
   if (vfs->iVersion >= 2)
      vfs->xCurrentTimeInt64 = p->xCurrentTimeInt64 ? CurrentTimeInt64 : nullptr;
   if (vfs->iVersion >= 3) {
      vfs->xSetSystemCall = p->xSetSystemCall ? SetSystemCall : nullptr;
      vfs->xGetSystemCall = p->xGetSystemCall ? GetSystemCall : nullptr;
      vfs->xNextSystemCall = p->xNextSystemCall ? NextSystemCall : nullptr;
   }
}

// A real file of version 3 gives a table of version 2, and one of version 1 stays at 1.
void FillFilePassThrough(sqlite3_io_methods* m, const sqlite3_io_methods* real)
{
   // Without xFetch a table above version 2 would let a memory-mapping
   // pager call a null method.
   m->iVersion = real->iVersion > 2 ? 2 : real->iVersion;
   m->xRead = Read;
   m->xWrite = Write;
   m->xTruncate = Truncate;
   m->xSync = Sync;
   m->xFileSize = FileSize;
   m->xLock = Lock;
   m->xUnlock = Unlock;
   m->xCheckReservedLock = CheckReserved;
   m->xFileControl = FileControl;
   m->xSectorSize = SectorSize;
   m->xDeviceCharacteristics = DeviceChars;
   // A version 1 table has no shared-memory methods to copy; in that case the four fields of m are
   // left as the caller had them.
   if (m->iVersion > 1) {
      m->xShmMap = real->xShmMap ? ShmMap : nullptr;
      m->xShmLock = real->xShmLock ? ShmLock : nullptr;
      m->xShmBarrier = real->xShmBarrier ? ShmBarrier : nullptr;
      m->xShmUnmap = real->xShmUnmap ? ShmUnmap : nullptr;
   }
   m->xFetch = nullptr;
   m->xUnfetch = nullptr;
}

} // namespace VfsLayer
