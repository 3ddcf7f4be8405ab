// NepIO: the low-level file IO of the platform's file library.
//
// A descriptor record names one open file. Every function returns a
// NepIOResult; NEPIO_SUCCESS is 0. NEPIO_ERROR (2) means "see errno"; the
// other codes name the common causes and errno is set as well. The codes fit
// in 4 bits, because the virtual-disk library packs them into its own status.
//
// Reads and writes loop over short transfers: a result of NEPIO_SUCCESS means
// the whole length moved. A read that reaches the end of the file returns
// NEPIO_ERROR_EOF with the bytes read so far in its count (0 when it started
// at the end). A failed write may have written part of the data.
//
// What a crash leaves: data written and not yet synced (NepIO_Sync, or a file
// opened with NEPIO_ACCESS_SYNC) may be lost or partly on disk; a truncate
// may or may not be on disk. Nothing is ever reordered across NepIO_Sync.
//
// Thread safety: distinct descriptors are independent. One descriptor may be
// used by several threads at once for NepIO_Pread/NepIO_Pwrite/NepIO_GetSize;
// NepIO_Read/NepIO_Write share the file position and need the caller's
// serialisation; NepIO_Close must not run concurrently with any other call on
// the same descriptor.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t NepIOResult;

enum {
   NEPIO_SUCCESS = 0,
   NEPIO_CANCELLED = 1,
   NEPIO_ERROR = 2, // errno says why
   NEPIO_ERROR_FILE_EXISTS = 3,
   NEPIO_ERROR_LOCKED = 4,
   NEPIO_ERROR_EOF = 5,
   NEPIO_ERROR_FILE_NOT_FOUND = 6,
   NEPIO_ERROR_NO_PERMISSION = 7,
   NEPIO_ERROR_NAME_TOO_LONG = 8,
   NEPIO_ERROR_FILE_TOO_LARGE = 9,
   NEPIO_ERROR_DISK_FULL = 10,
   NEPIO_ERROR_QUOTA_EXCEEDED = 11,
   NEPIO_ERROR_INVALID = 12, // bad argument or descriptor
   NEPIO_ERROR_READ_ONLY = 13,
};

// Access flags of NepIO_Open; the descriptor's flags word keeps them.
enum {
   NEPIO_ACCESS_READ = 0x1,          // always implied
   NEPIO_ACCESS_WRITE = 0x2,         // without it the file is read-only
   NEPIO_ACCESS_UNBUFFERED = 0x4,    // O_DIRECT: buffers, offsets and lengths 512-aligned
   NEPIO_ACCESS_SYNC = 0x8,          // every write reaches stable storage before it returns
   NEPIO_ACCESS_NOFOLLOW = 0x10,     // a symbolic link at path is refused
   NEPIO_ACCESS_PRIVILEGED = 0x1000, // open (and later control calls) as super-user
};

// Open actions of NepIO_Open.
enum {
   NEPIO_OPEN = 0,              // the file must exist
   NEPIO_OPEN_CREATE = 1,       // created when missing
   NEPIO_OPEN_CREATE_SAFE = 2,  // created; an existing file is refused (FILE_EXISTS)
   NEPIO_OPEN_EMPTY = 3,        // the file must exist and is emptied
   NEPIO_OPEN_CREATE_EMPTY = 4, // created when missing, emptied otherwise
};

// 24 bytes: fd, flags, name, one reserved word.
typedef struct NepIO_FileDescriptor {
   int32_t fd;     // -1 when invalid
   uint32_t flags; // the access flags of the open
   char* fileName; // the path given to NepIO_Open (malloc'd), null when invalid
   void* reserved;
} NepIO_FileDescriptor;

// Marks d invalid without closing anything or freeing its name. Used to
// initialise a record and after NepIO_Close.
void NepIO_Invalidate(NepIO_FileDescriptor* d);

int NepIO_IsValid(const NepIO_FileDescriptor* d);

// Opens path. On success fills d; on failure d is invalid and an error is
// returned (FILE_NOT_FOUND for a missing file with NEPIO_OPEN or
// NEPIO_OPEN_EMPTY, INVALID for an action above 4). New files get mode 0600.
NepIOResult NepIO_Open(NepIO_FileDescriptor* d, const char* path, uint32_t access, uint32_t action);

// Closes d and frees its name. The descriptor is released even when the
// system reports an error (Linux releases it in every case), so d is invalid
// afterwards and a second close succeeds; the error is still returned, since
// data of earlier writes may be lost. Closing an invalid descriptor succeeds.
NepIOResult NepIO_Close(NepIO_FileDescriptor* d);

// Sequential transfer at the file position. *count (may be null) gets the
// bytes moved.
NepIOResult NepIO_Read(NepIO_FileDescriptor* d, void* buf, uint64_t len, uint64_t* count);
NepIOResult NepIO_Write(NepIO_FileDescriptor* d, const void* buf, uint64_t len, uint64_t* count);

// Positioned transfer; the file position is not used or moved.
NepIOResult NepIO_Pread(NepIO_FileDescriptor* d, void* buf, uint64_t len, uint64_t offset, uint64_t* count);
NepIOResult NepIO_Pwrite(NepIO_FileDescriptor* d, const void* buf, uint64_t len, uint64_t offset, uint64_t* count);

// The file size in bytes, or -1 with errno set.
int64_t NepIO_GetSize(const NepIO_FileDescriptor* d);

// Sets the file size; growth reads back as zeros and allocates nothing.
NepIOResult NepIO_Truncate(NepIO_FileDescriptor* d, uint64_t size);

// The logical size and the bytes the file system has allocated to the file.
// Either output may be null.
NepIOResult NepIO_GetAllocSize(const NepIO_FileDescriptor* d, uint64_t* logicalBytes, uint64_t* allocatedBytes);

// True when the file system under d can hold a file of size bytes.
int NepIO_SupportsFileSize(const NepIO_FileDescriptor* d, uint64_t size);

// Makes every write so far durable (data and the size).
NepIOResult NepIO_Sync(NepIO_FileDescriptor* d);

// Maps an errno value to the result code that names it (NEPIO_ERROR when
// there is no closer code).
NepIOResult NepIO_FromErrno(int err);

// A fixed English text for the result.
const char* NepIO_ErrorEnglish(NepIOResult r);

// The text for the result; for NEPIO_ERROR it names the calling thread's
// current errno as well. Valid until the thread's next call.
const char* NepIO_MsgError(NepIOResult r);

#ifdef __cplusplus
}
#endif
