/*
 * Registers a SQLite VFS that wraps the default one, adding traces and refusing files whose
 * read-only state differs from what was asked. Each open file is a FileHeader followed in the same
 * memory by the parent's own file object, and the wrappers forward to that second part. xOpen
 * gives each file its own method table, which xClose frees.
 */
#include "server/db/StandardVfs.h"

#include <cstring>
#include <mutex>

#include "server/db/VfsLayer.h"

namespace {

using VfsLayer::FileHeader;
using VfsLayer::TraceScope;

const char* const kClass = "StandardVfs";

sqlite3_vfs* Parent(sqlite3_vfs* v) { return VfsLayer::App(v)->parent; }

std::string Fmt(const char* fmt, const std::string& a, long b) { return Kernix::ASPrint(fmt, a, b); }

int xClose(sqlite3_file* f)
{
   auto* h = reinterpret_cast<FileHeader*>(f);
   int rc = SQLITE_OK;
   // TraceScope gets the address of rc, so rc is declared before it and the result is stored there
   // before returning.
   TraceScope t(kClass, "xClose", h->name, &rc);
   rc = h->real->pMethods ? h->real->pMethods->xClose(h->real) : SQLITE_OK;
   // The table came from sqlite3_malloc in xOpen. It is freed only once the parent has closed the
   // file.
   if (rc == SQLITE_OK) {
      sqlite3_free(const_cast<sqlite3_io_methods*>(f->pMethods));
      f->pMethods = nullptr;
   }
   return rc;
}

int xLock(sqlite3_file* f, int level)
{
   auto* h = reinterpret_cast<FileHeader*>(f);
   int rc = SQLITE_OK;
   TraceScope t(
      kClass, "xLock", [&] { return Kernix::ASPrint("%1[%2]", std::string(h->name), VfsLayer::LockLevelName(level)); },
      &rc);
   rc = h->real->pMethods->xLock(h->real, level);
   return rc;
}

int xUnlock(sqlite3_file* f, int level)
{
   auto* h = reinterpret_cast<FileHeader*>(f);
   int rc = SQLITE_OK;
   TraceScope t(
      kClass, "xUnlock",
      [&] { return Kernix::ASPrint("%1[%2]", std::string(h->name), VfsLayer::LockLevelName(level)); }, &rc);
   rc = h->real->pMethods->xUnlock(h->real, level);
   return rc;
}

int xCheckReservedLock(sqlite3_file* f, int* out)
{
   auto* h = reinterpret_cast<FileHeader*>(f);
   // Starts at 0, so the caller reads "not reserved" if the parent returns without setting it. The
   // trace is given this answer, not the return code.
   int answer = 0;
   TraceScope t(kClass, "xCheckReservedLock", h->name, &answer);
   int rc = h->real->pMethods->xCheckReservedLock(h->real, &answer);
   *out = answer;
   return rc;
}

int xOpen(sqlite3_vfs* vfs, const char* zName, sqlite3_file* f, int flags, int* pOutFlags)
{
   auto* h = reinterpret_cast<FileHeader*>(f);
   // SQLite calls xClose after a failed open only if pMethods is set. It stays null until the last
   // step, so each failure path here must close the parent's file itself.
   h->base.pMethods = nullptr;
   h->app = VfsLayer::App(vfs);
   // SQLite passes a null name for temporary files. Only the trace uses the substitute; the parent
   // still gets the null.
   h->name = zName ? zName : "<temp>";
   h->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(FileHeader));
   int rc = SQLITE_OK;
   TraceScope t(
      kClass, "xOpen", [&] { return Fmt("%1[flags=%2]", h->name, flags); }, &rc);
   int outFlags = 0;
   sqlite3_vfs* parent = Parent(vfs);
   rc = parent->xOpen(parent, zName, h->real, flags, &outFlags);
   if (rc != SQLITE_OK) {
      h->real->pMethods = nullptr;
      return rc;
   }
   // Asking for read-write and getting read-only differs in this bit and fails with
   // SQLITE_CANTOPEN. A file that was requested read-only passes.
   if ((outFlags & SQLITE_OPEN_READONLY) != (flags & SQLITE_OPEN_READONLY)) {
      // The parent could open it only read-only: a database the server
      // cannot write must not look open.
      int closeRc = SQLITE_OK;
      TraceScope c(
         kClass, "xOpen.xClose", [&] { return Fmt("%1[pOutFlags=%2]", h->name, outFlags); }, &closeRc);
      if (h->real->pMethods)
         closeRc = h->real->pMethods->xClose(h->real);
      h->real->pMethods = nullptr;
      rc = SQLITE_CANTOPEN;
      return rc;
   }
   if (pOutFlags)
      *pOutFlags = outFlags;
   if (h->real->pMethods) {
      auto* m = static_cast<sqlite3_io_methods*>(sqlite3_malloc(sizeof(sqlite3_io_methods)));
      if (!m) {
         h->real->pMethods->xClose(h->real);
         h->real->pMethods = nullptr;
         rc = SQLITE_NOMEM;
         return rc;
      }
      std::memset(m, 0, sizeof(*m));
      // Must come before the four assignments below, which replace entries it may have filled. The
      // table is built per file because the parent chooses its methods for each file.
      VfsLayer::FillFilePassThrough(m, h->real->pMethods);
      m->xClose = xClose;
      m->xLock = xLock;
      m->xUnlock = xUnlock;
      m->xCheckReservedLock = xCheckReservedLock;
      f->pMethods = m;
   }
   return rc;
}

int xDelete(sqlite3_vfs* vfs, const char* zName, int syncDir)
{
   int rc = SQLITE_OK;
   TraceScope t(
      kClass, "xDelete", [&] { return Fmt("%1[%2]", zName, syncDir); }, &rc);
   rc = Parent(vfs)->xDelete(Parent(vfs), zName, syncDir);
   return rc;
}

int xAccess(sqlite3_vfs* vfs, const char* zName, int flags, int* out)
{
   // As in xCheckReservedLock, the answer starts at 0 and is what the trace reports.
   int answer = 0;
   TraceScope t(
      kClass, "xAccess", [&] { return Fmt("%1[%2]", zName, flags); }, &answer);
   int rc = Parent(vfs)->xAccess(Parent(vfs), zName, flags, &answer);
   *out = answer;
   return rc;
}

// Given to VfsLayer::Build to put this layer's three entry points into the new VFS.
void Fill(sqlite3_vfs* vfs)
{
   vfs->xOpen = xOpen;
   vfs->xDelete = xDelete;
   vfs->xAccess = xAccess;
}

std::mutex gRegisterMutex;

} // namespace

namespace StandardVfs {

TavError Register(const char* name)
{
   // Makes the lookup and the registration one step, so two threads cannot both find the name free
   // and build it twice.
   std::lock_guard<std::mutex> g(gRegisterMutex);
   if (sqlite3_vfs_find(name))
      return TavError::NONE;
   // A null name asks SQLite for its default VFS. If there is none, rc keeps SQLITE_NOTFOUND and
   // becomes the error.
   sqlite3_vfs* dflt = sqlite3_vfs_find(nullptr);
   int rc = SQLITE_NOTFOUND;
   sqlite3_vfs* out = nullptr;
   if (dflt)
      rc = VfsLayer::Build(dflt, name, sizeof(FileHeader), Fill, &out);
   if (rc != SQLITE_OK) {
      TavError err = TavError::NewSQLite(rc, nullptr);
      return err.Comment("While registering vfs '%1'", name);
   }
   return TavError::NONE;
}

} // namespace StandardVfs
