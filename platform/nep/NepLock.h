// NepLock: exclusive (or shared) file locks of the platform's file library,
// that hold between processes and between hosts sharing an NFS volume.
//
// A lock on path is a POSIX open-file-description lock (F_OFD_SETLK) on the
// companion lock file "<path>.lck", created beside it on the first lock and
// never removed: removing it would let a later holder lock a new file while
// an old holder still holds the removed one. The data file itself may be
// created, rewritten or removed while the lock is held.
//
// Holders exclude each other whether they are other processes or other
// threads or tokens of this process. A lock belongs to its token, not to a
// thread: any thread may unlock it.
//
// What a crash leaves: the kernel drops every lock of a process that dies
// (on NFS the server drops it when the client's lease ends), so a dead
// holder never keeps a path locked; the lock file stays behind, empty.
// A child made by fork() without exec shares the parent's lock until both
// have closed it; lock files are opened close-on-exec.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NepLock_Token NepLock_Token;

// Locks path, shared when readOnly is non-zero (several readers, no writer),
// exclusive otherwise, waiting up to maxWaitMs milliseconds (0: one try).
// Returns a token, or null with *err set: EAGAIN (11) when the wait ran out,
// another errno value (ENOENT for a missing folder, EACCES, ...) when the lock
// file cannot be opened. On success *err is 0. `reserved` must be null.
NepLock_Token* NepLock_Lock(const char* path, int readOnly, uint32_t maxWaitMs, int* err, void* reserved);

// Releases and frees the token. Returns non-zero on success; a null token
// gives 0 with *err EINVAL. REQUIRES: the token is not used afterwards.
int NepLock_Unlock(NepLock_Token* token, int* err, void* reserved);

// Returns 1 when some holder (this process included) has path locked, 0 when
// nobody has, with *err 0; on a failed query returns 0 with *err set.
int NepLock_IsLocked(const char* path, int* err, void* reserved);

#ifdef __cplusplus
}
#endif
