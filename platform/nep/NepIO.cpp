/*
 * Opens, reads, writes, sizes and syncs files through a caller-owned descriptor record, turning
 * errno values into result codes. NepIO_Open fills the record and NepIO_Close empties it; the file
 * operations in between check it with Valid first. The four read and write functions hand their
 * system call to Transfer, which does the looping and counting. Where a result code is returned,
 * system errors go through Fail, which sets errno and maps it with NepIO_FromErrno, so that
 * NepIO_MsgError can still name the cause.
 */
#include "platform/nep/NepIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/helpers/Wem.h"

namespace {

NepIOResult Fail(int err)
{
   errno = err;
   return NepIO_FromErrno(err);
}

bool Valid(const NepIO_FileDescriptor* d) { return d && d->fd >= 0; }

// Moves len bytes piece by piece: step(done) moves one piece starting done
// bytes in, as read(2) or write(2) would. An interrupted piece is tried again;
// a piece of 0 bytes is the end of the file for a read and a full device for
// a write. count gets the bytes moved, also on failure.
template <class Step>
NepIOResult Transfer(uint64_t len, uint64_t* count, bool writing, Step step)
{
   uint64_t done = 0;
   NepIOResult result = NEPIO_SUCCESS;
   // Reading 4096 bytes of a 1000-byte file from its start moves 1000, then 0, so the result is
   // NEPIO_ERROR_EOF with a count of 1000. With len 0 the loop does not run and the call succeeds.
   while (done < len) {
      ssize_t n = step(done);
      if (n < 0) {
         if (errno == EINTR)
            continue;
         result = Fail(errno);
         break;
      }
      if (n == 0) {
         if (writing)
            result = Fail(ENOSPC);
         else
            result = NEPIO_ERROR_EOF;
         break;
      }
      done += static_cast<uint64_t>(n);
   }
   if (count)
      *count = done;
   return result;
}

} // namespace

extern "C" {

// Related causes share a code, for instance ENOENT and ENOTDIR. An errno value without a case
// gives NEPIO_ERROR, which sends the caller to errno.
NepIOResult NepIO_FromErrno(int err)
{
   switch (err) {
      case 0: return NEPIO_SUCCESS;
      case ENOENT:
      case ENOTDIR: return NEPIO_ERROR_FILE_NOT_FOUND;
      case EEXIST: return NEPIO_ERROR_FILE_EXISTS;
      case EACCES:
      case EPERM: return NEPIO_ERROR_NO_PERMISSION;
      case ENAMETOOLONG: return NEPIO_ERROR_NAME_TOO_LONG;
      case EFBIG: return NEPIO_ERROR_FILE_TOO_LARGE;
      case ENOSPC: return NEPIO_ERROR_DISK_FULL;
      case EDQUOT: return NEPIO_ERROR_QUOTA_EXCEEDED;
      case EBADF:
      case EINVAL: return NEPIO_ERROR_INVALID;
      case EROFS: return NEPIO_ERROR_READ_ONLY;
      case EWOULDBLOCK:
      case ETXTBSY: return NEPIO_ERROR_LOCKED;
      case ECANCELED: return NEPIO_CANCELLED;
      default: return NEPIO_ERROR;
   }
}

void NepIO_Invalidate(NepIO_FileDescriptor* d)
{
   d->fd = -1;
   d->flags = 0;
   d->fileName = nullptr;
   d->reserved = nullptr;
}

int NepIO_IsValid(const NepIO_FileDescriptor* d) { return Valid(d); }

NepIOResult NepIO_Open(NepIO_FileDescriptor* d, const char* path, uint32_t access, uint32_t action)
{
   // Whatever d held is forgotten, not closed, so an open descriptor must go through NepIO_Close
   // before d is used again. From here on every failure return leaves d invalid.
   NepIO_Invalidate(d);
   if (!path || !*path)
      return Fail(EINVAL);
   int flags = O_CLOEXEC | ((access & NEPIO_ACCESS_WRITE) ? O_RDWR : O_RDONLY);
   if (access & NEPIO_ACCESS_UNBUFFERED)
      flags |= O_DIRECT;
   if (access & NEPIO_ACCESS_SYNC)
      flags |= O_DSYNC;
   if (access & NEPIO_ACCESS_NOFOLLOW)
      flags |= O_NOFOLLOW;
   switch (action) {
      case NEPIO_OPEN: break;
      case NEPIO_OPEN_CREATE: flags |= O_CREAT; break;
      case NEPIO_OPEN_CREATE_SAFE: flags |= O_CREAT | O_EXCL; break;
      case NEPIO_OPEN_EMPTY: flags |= O_TRUNC; break;
      case NEPIO_OPEN_CREATE_EMPTY: flags |= O_CREAT | O_TRUNC; break;
      default: return Fail(EINVAL);
   }
   // Emptying or creating a file needs write access.
   if ((flags & (O_CREAT | O_TRUNC)) && !(access & NEPIO_ACCESS_WRITE))
      return Fail(EINVAL);
   // The name is copied before the open, so running out of memory cannot leave an open descriptor
   // or a newly created file behind.
   char* name = strdup(path);
   if (!name)
      return Fail(ENOMEM);
   // Super-user rights are asked for around the open call alone. Its errno is saved before
   // Wem_EndSuperUser, which might change it.
   Wem_Token tok = (access & NEPIO_ACCESS_PRIVILEGED) ? Wem_BeginSuperUser() : -1;
   int fd = ::open(path, flags, 0600);
   int err = errno;
   Wem_EndSuperUser(tok);
   if (fd < 0) {
      std::free(name);
      // With O_NOFOLLOW a link at path fails with ELOOP; it is turned into EPERM so the caller
      // gets NEPIO_ERROR_NO_PERMISSION and not the general code.
      return Fail(err == ELOOP && (access & NEPIO_ACCESS_NOFOLLOW) ? EPERM : err);
   }
   d->fd = fd;
   d->flags = access | NEPIO_ACCESS_READ;
   d->fileName = name;
   return NEPIO_SUCCESS;
}

NepIOResult NepIO_Close(NepIO_FileDescriptor* d)
{
   if (!Valid(d))
      return NEPIO_SUCCESS;
   int rc = ::close(d->fd);
   int err = errno;
   std::free(d->fileName);
   NepIO_Invalidate(d);
   // Linux has released the descriptor even on EINTR, so that case counts as closed; a retry could
   // close a number that another thread has since been given.
   if (rc != 0 && err != EINTR)
      return Fail(err);
   return NEPIO_SUCCESS;
}


NepIOResult NepIO_Pread(NepIO_FileDescriptor* d, void* buf, uint64_t len, uint64_t offset, uint64_t* count)
{
   if (count)
      *count = 0;
   if (!Valid(d))
      return Fail(EBADF);
   return Transfer(len, count, false, [&](uint64_t done) {
      // Buffer and offset both advance by done, because pread leaves the file position alone. In
      // NepIO_Read the system call moves the position, so only the buffer advances there.
      return ::pread(d->fd, static_cast<char*>(buf) + done, len - done, static_cast<off_t>(offset + done));
   });
}

NepIOResult NepIO_Pwrite(NepIO_FileDescriptor* d, const void* buf, uint64_t len, uint64_t offset, uint64_t* count)
{
   if (count)
      *count = 0;
   if (!Valid(d))
      return Fail(EBADF);
   if (!(d->flags & NEPIO_ACCESS_WRITE))
      return Fail(EBADF);
   return Transfer(len, count, true, [&](uint64_t done) {
      return ::pwrite(d->fd, static_cast<const char*>(buf) + done, len - done, static_cast<off_t>(offset + done));
   });
}

NepIOResult NepIO_Read(NepIO_FileDescriptor* d, void* buf, uint64_t len, uint64_t* count)
{
   if (count)
      *count = 0;
   if (!Valid(d))
      return Fail(EBADF);
   return Transfer(len, count, false,
                   [&](uint64_t done) { return ::read(d->fd, static_cast<char*>(buf) + done, len - done); });
}

NepIOResult NepIO_Write(NepIO_FileDescriptor* d, const void* buf, uint64_t len, uint64_t* count)
{
   if (count)
      *count = 0;
   if (!Valid(d))
      return Fail(EBADF);
   if (!(d->flags & NEPIO_ACCESS_WRITE))
      return Fail(EBADF);
   return Transfer(len, count, true,
                   [&](uint64_t done) { return ::write(d->fd, static_cast<const char*>(buf) + done, len - done); });
}

int64_t NepIO_GetSize(const NepIO_FileDescriptor* d)
{
   if (!Valid(d)) {
      errno = EBADF;
      return -1;
   }
   struct stat st;
   if (::fstat(d->fd, &st) != 0)
      return -1;
   return st.st_size;
}

NepIOResult NepIO_Truncate(NepIO_FileDescriptor* d, uint64_t size)
{
   if (!Valid(d))
      return Fail(EBADF);
   // A larger value would turn negative when cast to off_t.
   if (size > static_cast<uint64_t>(INT64_MAX))
      return Fail(EFBIG);
   while (::ftruncate(d->fd, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR)
         return Fail(errno);
   }
   return NEPIO_SUCCESS;
}

NepIOResult NepIO_GetAllocSize(const NepIO_FileDescriptor* d, uint64_t* logicalBytes, uint64_t* allocatedBytes)
{
   if (!Valid(d))
      return Fail(EBADF);
   struct stat st;
   if (::fstat(d->fd, &st) != 0)
      return Fail(errno);
   if (logicalBytes)
      *logicalBytes = static_cast<uint64_t>(st.st_size);
   // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
   // bytes. A sparse file can have less allocated than its logical size.
   if (allocatedBytes)
      *allocatedBytes = static_cast<uint64_t>(st.st_blocks) * 512;
   return NEPIO_SUCCESS;
}

int NepIO_SupportsFileSize(const NepIO_FileDescriptor* d, uint64_t size)
{
   if (!Valid(d))
      return 0;
   long bits = ::fpathconf(d->fd, _PC_FILESIZEBITS);
   // The bit count includes the sign: 32 bits give a largest size of 2147483647. An error, no
   // stated limit, or 64 bits and more falls back to INT64_MAX, which also keeps the shift below
   // 64.
   if (bits <= 0 || bits >= 64)
      return size <= static_cast<uint64_t>(INT64_MAX);
   return size <= (1ull << (bits - 1)) - 1;
}

NepIOResult NepIO_Sync(NepIO_FileDescriptor* d)
{
   if (!Valid(d))
      return Fail(EBADF);
   // fdatasync writes the data and the metadata needed to read it back, such as a new size, but
   // may skip timestamps.
   if (::fdatasync(d->fd) != 0)
      return Fail(errno);
   return NEPIO_SUCCESS;
}

const char* NepIO_ErrorEnglish(NepIOResult r)
{
   switch (r) {
      case NEPIO_SUCCESS: return "Success";
      case NEPIO_CANCELLED: return "The operation was canceled";
      case NEPIO_ERROR: return "Error";
      case NEPIO_ERROR_FILE_EXISTS: return "The file already exists";
      case NEPIO_ERROR_LOCKED: return "The file is locked";
      case NEPIO_ERROR_EOF: return "End of file reached";
      case NEPIO_ERROR_FILE_NOT_FOUND: return "The file does not exist";
      case NEPIO_ERROR_NO_PERMISSION: return "Insufficient permission to access the file";
      case NEPIO_ERROR_NAME_TOO_LONG: return "The file name is too long";
      case NEPIO_ERROR_FILE_TOO_LARGE: return "The file is too large";
      case NEPIO_ERROR_DISK_FULL: return "There is not enough space on the disk";
      case NEPIO_ERROR_QUOTA_EXCEEDED: return "The disk quota is exceeded";
      case NEPIO_ERROR_INVALID: return "Invalid argument";
      case NEPIO_ERROR_READ_ONLY: return "The file system is read-only";
      default: return "Unknown file IO error";
   }
}

const char* NepIO_MsgError(NepIOResult r)
{
   if (r != NEPIO_ERROR)
      return NepIO_ErrorEnglish(r);
   thread_local char buf[160];
   // errno is read before strerror_r or snprintf can change it.
   int err = errno;
   char tmp[96];
   // This is the GNU form of strerror_r, which returns the text and may leave tmp unused.
   const char* text = strerror_r(err, tmp, sizeof tmp);
   std::snprintf(buf, sizeof buf, "Error: %s (errno %d)", text, err);
   return buf;
}

} // extern "C"
