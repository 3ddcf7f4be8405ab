// A shared library preloaded (LD_PRELOAD) into a tavd-bin that a test starts,
// which makes the Nth call of one kind fail with a chosen errno, as a host
// short of space, descriptors or threads, or a disk that reports an error,
// would. Only calls on paths under the test's own folders count and fail;
// every other call goes straight to the C library.
//
// Set by environment variables of the child alone:
//   TAV_REFUSE_CALL   the kind: open (open, openat, creat), write (write,
//                     pwrite, writev, pwritev), sync (fsync, fdatasync),
//                     rename, unlink (unlink, unlinkat, rmdir), mkdir,
//                     truncate (ftruncate, truncate), fallocate (fallocate,
//                     posix_fallocate), aio (io_submit refused with EAGAIN,
//                     or an io_getevents completion failed with any other
//                     errno) or thread
//                     (pthread_create; counted whatever the path)
//   TAV_REFUSE_ERRNO  ENOSPC, EACCES, EIO, EMFILE, EROFS, EAGAIN, a number,
//                     or "short": a write that writes half of what it was
//                     given and says so
//   TAV_REFUSE_NTH    the first call refused (1 is the first call)
//   TAV_REFUSE_TIMES  how many calls from it on are refused (1 unless set;
//                     0: every one from then on)
//   TAV_REFUSE_ROOTS  the folders whose files count, separated by ':'
//   TAV_REFUSE_NAME   if set, only paths that hold this text count
// Each refusal writes one line to standard error:
//   tav-refuse: refused <call> #<n> <path>: <errno name>
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/aio_abi.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum Kind { kNone, kOpen, kWrite, kSync, kRename, kUnlink, kMkdir, kTruncate, kFallocate, kAio, kThread };

static const struct {
   const char* name;
   enum Kind kind;
} kKinds[] = {
   {"open", kOpen},   {"write", kWrite},       {"sync", kSync},           {"rename", kRename}, {"unlink", kUnlink},
   {"mkdir", kMkdir}, {"truncate", kTruncate}, {"fallocate", kFallocate}, {"aio", kAio},       {"thread", kThread},
};

static const struct {
   const char* name;
   int value;
} kErrnos[] = {
   {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EIO", EIO},     {"EMFILE", EMFILE},
   {"EROFS", EROFS},   {"EAGAIN", EAGAIN}, {"EPERM", EPERM}, {"ENOENT", ENOENT},
};

enum { kMaxRoots = 8 };

static enum Kind gKind = kNone;
static int gErrno = EIO;
static int gShort = 0;
static long gNth = 0;
static long gTimes = 1;
static char gRoots[kMaxRoots][PATH_MAX];
static size_t gRootLen[kMaxRoots];
static int gRootCount = 0;
static const char* gName = NULL;
static atomic_long gCalls = 0;

static const char* ErrnoName(int e)
{
   for (size_t i = 0; i < sizeof(kErrnos) / sizeof(kErrnos[0]); ++i) {
      if (kErrnos[i].value == e) {
         return kErrnos[i].name;
      }
   }
   return "errno";
}

__attribute__((constructor)) static void ReadSettings(void)
{
   const char* call = getenv("TAV_REFUSE_CALL");
   const char* nth = getenv("TAV_REFUSE_NTH");
   if (call == NULL || nth == NULL) {
      return;
   }
   for (size_t i = 0; i < sizeof(kKinds) / sizeof(kKinds[0]); ++i) {
      if (strcmp(kKinds[i].name, call) == 0) {
         gKind = kKinds[i].kind;
      }
   }
   gNth = atol(nth);
   const char* times = getenv("TAV_REFUSE_TIMES");
   if (times != NULL) {
      gTimes = atol(times);
   }
   const char* err = getenv("TAV_REFUSE_ERRNO");
   if (err != NULL) {
      if (strcmp(err, "short") == 0) {
         gShort = 1;
      } else if (err[0] >= '0' && err[0] <= '9') {
         gErrno = atoi(err);
      } else {
         for (size_t i = 0; i < sizeof(kErrnos) / sizeof(kErrnos[0]); ++i) {
            if (strcmp(kErrnos[i].name, err) == 0) {
               gErrno = kErrnos[i].value;
            }
         }
      }
   }
   gName = getenv("TAV_REFUSE_NAME");
   const char* roots = getenv("TAV_REFUSE_ROOTS");
   while (roots != NULL && *roots != '\0' && gRootCount < kMaxRoots) {
      const char* end = strchr(roots, ':');
      size_t n = end != NULL ? (size_t)(end - roots) : strlen(roots);
      char given[PATH_MAX];
      if (n > 0 && n < sizeof(given)) {
         memcpy(given, roots, n);
         given[n] = '\0';
         // Matched against the names the kernel gives descriptors.
         if (realpath(given, gRoots[gRootCount]) == NULL) {
            strcpy(gRoots[gRootCount], given);
         }
         gRootLen[gRootCount] = strlen(gRoots[gRootCount]);
         ++gRootCount;
      }
      roots = end != NULL ? end + 1 : NULL;
   }
}

static int UnderRoots(const char* path)
{
   if (gName != NULL && strstr(path, gName) == NULL) {
      return 0;
   }
   for (int i = 0; i < gRootCount; ++i) {
      if (strncmp(path, gRoots[i], gRootLen[i]) == 0 && (path[gRootLen[i]] == '/' || path[gRootLen[i]] == '\0')) {
         return 1;
      }
   }
   return 0;
}

// The absolute name of a path given relative to dirfd (AT_FDCWD: the
// working folder); the path as given when it cannot be told.
static void Absolute(int dirfd, const char* path, char* out, size_t size)
{
   if (path == NULL) {
      out[0] = '\0';
      return;
   }
   if (path[0] == '/') {
      snprintf(out, size, "%s", path);
      return;
   }
   char dir[PATH_MAX];
   if (dirfd == AT_FDCWD) {
      if (getcwd(dir, sizeof(dir)) == NULL) {
         snprintf(out, size, "%s", path);
         return;
      }
   } else {
      char link[64];
      snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
      ssize_t n = readlink(link, dir, sizeof(dir) - 1);
      if (n < 0) {
         snprintf(out, size, "%s", path);
         return;
      }
      dir[n] = '\0';
   }
   // A name too long is cut: it is only matched against the roots.
   size_t n = strlen(dir);
   if (n + 1 < size) {
      memcpy(out, dir, n);
      out[n] = '/';
      snprintf(out + n + 1, size - n - 1, "%s", path);
   } else {
      snprintf(out, size, "%s", path);
   }
}

static void FdPath(int fd, char* out, size_t size)
{
   char link[64];
   snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
   ssize_t n = readlink(link, out, size - 1);
   out[n < 0 ? 0 : n] = '\0';
}

static void Say(const char* call, long n, const char* path, const char* what)
{
   char line[PATH_MAX + 128];
   int len = snprintf(line, sizeof(line), "tav-refuse: refused %s #%ld %s: %s\n", call, n, path, what);
   if (len > 0) {
      ssize_t ignored = syscall(SYS_write, 2, line, (size_t)(len < (int)sizeof(line) ? len : (int)sizeof(line) - 1));
      (void)ignored;
   }
}

// Whether this call of kind, on path (NULL: no path), is refused; counts it.
static int Refuse(enum Kind kind, const char* call, const char* path)
{
   if (gKind != kind || (path != NULL && !UnderRoots(path))) {
      return 0;
   }
   const long n = atomic_fetch_add(&gCalls, 1) + 1;
   if (n < gNth || (gTimes > 0 && n >= gNth + gTimes)) {
      return 0;
   }
   Say(call, n, path != NULL ? path : "-", gShort ? "short" : ErrnoName(gErrno));
   return 1;
}

static int RefuseAt(enum Kind kind, const char* call, int dirfd, const char* path)
{
   if (gKind != kind) {
      return 0;
   }
   char abs[PATH_MAX];
   Absolute(dirfd, path, abs, sizeof(abs));
   return Refuse(kind, call, abs);
}

static int RefuseFd(enum Kind kind, const char* call, int fd)
{
   if (gKind != kind) {
      return 0;
   }
   char path[PATH_MAX];
   FdPath(fd, path, sizeof(path));
   return Refuse(kind, call, path);
}

// The C library's own function of the name (the type is the one of this
// file's definition, which has the library's signature).
#define REAL(name, type)                                        \
   static __typeof__(&name) real_##name;                        \
   if (real_##name == NULL) {                                   \
      real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name); \
   }

// ---- open ---------------------------------------------------------------

static mode_t ModeOf(int flags, va_list ap)
{
   return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_AT(name, dirfd_expr, call_expr)          \
   {                                                  \
      if (RefuseAt(kOpen, #name, dirfd_expr, path)) { \
         errno = gShort ? EIO : gErrno;               \
         return -1;                                   \
      }                                               \
      return call_expr;                               \
   }

int open(const char* path, int flags, ...)
{
   va_list ap;
   va_start(ap, flags);
   mode_t mode = ModeOf(flags, ap);
   va_end(ap);
   REAL(open, int (*)(const char*, int, ...));
   OPEN_AT(open, AT_FDCWD, real_open(path, flags, mode));
}

int open64(const char* path, int flags, ...)
{
   va_list ap;
   va_start(ap, flags);
   mode_t mode = ModeOf(flags, ap);
   va_end(ap);
   REAL(open64, int (*)(const char*, int, ...));
   OPEN_AT(open64, AT_FDCWD, real_open64(path, flags, mode));
}

int openat(int dirfd, const char* path, int flags, ...)
{
   va_list ap;
   va_start(ap, flags);
   mode_t mode = ModeOf(flags, ap);
   va_end(ap);
   REAL(openat, int (*)(int, const char*, int, ...));
   OPEN_AT(openat, dirfd, real_openat(dirfd, path, flags, mode));
}

int openat64(int dirfd, const char* path, int flags, ...)
{
   va_list ap;
   va_start(ap, flags);
   mode_t mode = ModeOf(flags, ap);
   va_end(ap);
   REAL(openat64, int (*)(int, const char*, int, ...));
   OPEN_AT(openat64, dirfd, real_openat64(dirfd, path, flags, mode));
}

int __open_2(const char* path, int flags)
{
   REAL(__open_2, int (*)(const char*, int));
   OPEN_AT(__open_2, AT_FDCWD, real___open_2(path, flags));
}

int __open64_2(const char* path, int flags)
{
   REAL(__open64_2, int (*)(const char*, int));
   OPEN_AT(__open64_2, AT_FDCWD, real___open64_2(path, flags));
}

int creat(const char* path, mode_t mode)
{
   REAL(creat, int (*)(const char*, mode_t));
   OPEN_AT(creat, AT_FDCWD, real_creat(path, mode));
}

int creat64(const char* path, mode_t mode)
{
   REAL(creat64, int (*)(const char*, mode_t));
   OPEN_AT(creat64, AT_FDCWD, real_creat64(path, mode));
}

// ---- write --------------------------------------------------------------

// A refused write: -1 with the errno, or, for a short one, the count of the
// half actually written.
#define WRITE_REFUSED(call_expr_half) \
   do {                               \
      if (gShort && count > 1) {      \
         count /= 2;                  \
         return call_expr_half;       \
      }                               \
      errno = gShort ? EIO : gErrno;  \
      return -1;                      \
   } while (0)

ssize_t write(int fd, const void* buf, size_t count)
{
   REAL(write, ssize_t(*)(int, const void*, size_t));
   if (fd > 2 && RefuseFd(kWrite, "write", fd)) {
      WRITE_REFUSED(real_write(fd, buf, count));
   }
   return real_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset)
{
   REAL(pwrite, ssize_t(*)(int, const void*, size_t, off_t));
   if (RefuseFd(kWrite, "pwrite", fd)) {
      WRITE_REFUSED(real_pwrite(fd, buf, count, offset));
   }
   return real_pwrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset)
{
   REAL(pwrite64, ssize_t(*)(int, const void*, size_t, off_t));
   if (RefuseFd(kWrite, "pwrite64", fd)) {
      WRITE_REFUSED(real_pwrite64(fd, buf, count, offset));
   }
   return real_pwrite64(fd, buf, count, offset);
}

// A short vector write writes its first buffer only (or half of it).
static int ShortVector(const struct iovec* iov, int iovcnt, struct iovec* one)
{
   if (iovcnt <= 0) {
      return 0;
   }
   *one = iov[0];
   if (iovcnt == 1) {
      one->iov_len /= 2;
   }
   return one->iov_len > 0;
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt)
{
   REAL(writev, ssize_t(*)(int, const struct iovec*, int));
   if (fd > 2 && RefuseFd(kWrite, "writev", fd)) {
      struct iovec one;
      if (gShort && ShortVector(iov, iovcnt, &one)) {
         return real_writev(fd, &one, 1);
      }
      errno = gShort ? EIO : gErrno;
      return -1;
   }
   return real_writev(fd, iov, iovcnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset)
{
   REAL(pwritev, ssize_t(*)(int, const struct iovec*, int, off_t));
   if (RefuseFd(kWrite, "pwritev", fd)) {
      struct iovec one;
      if (gShort && ShortVector(iov, iovcnt, &one)) {
         return real_pwritev(fd, &one, 1, offset);
      }
      errno = gShort ? EIO : gErrno;
      return -1;
   }
   return real_pwritev(fd, iov, iovcnt, offset);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt, off_t offset)
{
   REAL(pwritev64, ssize_t(*)(int, const struct iovec*, int, off_t));
   if (RefuseFd(kWrite, "pwritev64", fd)) {
      struct iovec one;
      if (gShort && ShortVector(iov, iovcnt, &one)) {
         return real_pwritev64(fd, &one, 1, offset);
      }
      errno = gShort ? EIO : gErrno;
      return -1;
   }
   return real_pwritev64(fd, iov, iovcnt, offset);
}

// ---- sync ---------------------------------------------------------------

int fsync(int fd)
{
   REAL(fsync, int (*)(int));
   if (RefuseFd(kSync, "fsync", fd)) {
      // The data may well be on the disk: a flush that reports an error
      // says nothing of what landed.
      real_fsync(fd);
      errno = gErrno;
      return -1;
   }
   return real_fsync(fd);
}

int fdatasync(int fd)
{
   REAL(fdatasync, int (*)(int));
   if (RefuseFd(kSync, "fdatasync", fd)) {
      real_fdatasync(fd);
      errno = gErrno;
      return -1;
   }
   return real_fdatasync(fd);
}

// ---- rename, unlink, mkdir ------------------------------------------------

#define PATH_CALL(kind, name, dirfd_expr, path_expr, call_expr) \
   {                                                            \
      if (RefuseAt(kind, #name, dirfd_expr, path_expr)) {       \
         errno = gErrno;                                        \
         return -1;                                             \
      }                                                         \
      return call_expr;                                         \
   }

int rename(const char* from, const char* to)
{
   REAL(rename, int (*)(const char*, const char*));
   PATH_CALL(kRename, rename, AT_FDCWD, from, real_rename(from, to));
}

int renameat(int fromfd, const char* from, int tofd, const char* to)
{
   REAL(renameat, int (*)(int, const char*, int, const char*));
   PATH_CALL(kRename, renameat, fromfd, from, real_renameat(fromfd, from, tofd, to));
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags)
{
   REAL(renameat2, int (*)(int, const char*, int, const char*, unsigned int));
   PATH_CALL(kRename, renameat2, fromfd, from, real_renameat2(fromfd, from, tofd, to, flags));
}

int unlink(const char* path)
{
   REAL(unlink, int (*)(const char*));
   PATH_CALL(kUnlink, unlink, AT_FDCWD, path, real_unlink(path));
}

int unlinkat(int dirfd, const char* path, int flags)
{
   REAL(unlinkat, int (*)(int, const char*, int));
   PATH_CALL(kUnlink, unlinkat, dirfd, path, real_unlinkat(dirfd, path, flags));
}

int rmdir(const char* path)
{
   REAL(rmdir, int (*)(const char*));
   PATH_CALL(kUnlink, rmdir, AT_FDCWD, path, real_rmdir(path));
}

int mkdir(const char* path, mode_t mode)
{
   REAL(mkdir, int (*)(const char*, mode_t));
   PATH_CALL(kMkdir, mkdir, AT_FDCWD, path, real_mkdir(path, mode));
}

int mkdirat(int dirfd, const char* path, mode_t mode)
{
   REAL(mkdirat, int (*)(int, const char*, mode_t));
   PATH_CALL(kMkdir, mkdirat, dirfd, path, real_mkdirat(dirfd, path, mode));
}

// ---- truncate, fallocate --------------------------------------------------

int ftruncate(int fd, off_t length)
{
   REAL(ftruncate, int (*)(int, off_t));
   if (RefuseFd(kTruncate, "ftruncate", fd)) {
      errno = gErrno;
      return -1;
   }
   return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off_t length)
{
   REAL(ftruncate64, int (*)(int, off_t));
   if (RefuseFd(kTruncate, "ftruncate64", fd)) {
      errno = gErrno;
      return -1;
   }
   return real_ftruncate64(fd, length);
}

int truncate(const char* path, off_t length)
{
   REAL(truncate, int (*)(const char*, off_t));
   PATH_CALL(kTruncate, truncate, AT_FDCWD, path, real_truncate(path, length));
}

int fallocate(int fd, int mode, off_t offset, off_t len)
{
   REAL(fallocate, int (*)(int, int, off_t, off_t));
   if (RefuseFd(kFallocate, "fallocate", fd)) {
      errno = gErrno;
      return -1;
   }
   return real_fallocate(fd, mode, offset, len);
}

int fallocate64(int fd, int mode, off_t offset, off_t len)
{
   REAL(fallocate64, int (*)(int, int, off_t, off_t));
   if (RefuseFd(kFallocate, "fallocate64", fd)) {
      errno = gErrno;
      return -1;
   }
   return real_fallocate64(fd, mode, offset, len);
}

int posix_fallocate(int fd, off_t offset, off_t len)
{
   REAL(posix_fallocate, int (*)(int, off_t, off_t));
   if (RefuseFd(kFallocate, "posix_fallocate", fd)) {
      return gErrno;
   }
   return real_posix_fallocate(fd, offset, len);
}

int posix_fallocate64(int fd, off_t offset, off_t len)
{
   REAL(posix_fallocate64, int (*)(int, off_t, off_t));
   if (RefuseFd(kFallocate, "posix_fallocate64", fd)) {
      return gErrno;
   }
   return real_posix_fallocate64(fd, offset, len);
}

// ---- kernel AIO (made through syscall(2)) ---------------------------------

long syscall(long number, ...)
{
   va_list ap;
   va_start(ap, number);
   long a[6];
   for (int i = 0; i < 6; ++i) {
      a[i] = va_arg(ap, long);
   }
   va_end(ap);
   REAL(syscall, long (*)(long, ...));
   // EAGAIN is io_submit's own refusal (the kernel's queue is full); any
   // other error comes back in a completion.
   if (gKind == kAio && gErrno == EAGAIN && number == SYS_io_submit && a[1] > 0) {
      struct iocb** cbs = (struct iocb**)a[2];
      if (RefuseFd(kAio, "io_submit", (int)cbs[0]->aio_fildes)) {
         errno = gErrno;
         return -1;
      }
   }
   long rc = real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
   if (gKind == kAio && gErrno != EAGAIN && number == SYS_io_getevents && rc > 0) {
      // A completion that carries the error, as a failed disk's would.
      struct io_event* ev = (struct io_event*)a[3];
      const struct iocb* cb = (const struct iocb*)(uintptr_t)ev[0].obj;
      if (cb != NULL && RefuseFd(kAio, "io_getevents", (int)cb->aio_fildes)) {
         ev[0].res = -gErrno;
      }
   }
   return rc;
}

// ---- threads ------------------------------------------------------------

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
   REAL(pthread_create, int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*));
   if (Refuse(kThread, "pthread_create", NULL)) {
      return gErrno;
   }
   return real_pthread_create(thread, attr, start, arg);
}
