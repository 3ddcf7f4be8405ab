// Nep: file and path functions of the platform's file library.
//
// Functions returning int use 0 for success and -1 with errno for failure,
// unless said otherwise. Every function is safe to call from any thread;
// operations on one path from several threads race as the system calls do.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Removes the file at path. A path with no file counts as removed (0, with
// errno set to ENOENT). A directory is refused (EISDIR).
int Nep_Unlink(const char* path);

// The same as Nep_Unlink; kept as its own name for callers that want to say so.
int Nep_UnlinkIfExists(const char* path);

// Removes the directory entry at path itself, never the target of a
// symbolic link. Returns 0 (also for a missing entry) or the errno value.
int Nep_UnlinkNoFollow(const char* path);

// Renames from over to (atomic on one file system).
int Nep_Rename(const char* from, const char* to);

// Flushes the directory at path itself (not the files in it) to stable
// storage: once this returns 0, the entries made, renamed or removed in it
// before the call survive a power loss. A rename or removal is durable only
// after the flush of its directory (of both directories for a rename across
// two). A file system that cannot flush a directory (EINVAL) keeps its
// entries as it does and counts as flushed. Returns 0, or -1 with errno
// (ENOENT, ENOTDIR, EIO, ...).
int Nep_SyncDirectory(const char* path);

// True when an entry exists at path (a dangling symbolic link counts).
int Nep_Exists(const char* path);

// True when path names a directory.
int Nep_IsDirectory(const char* path);

// The size in bytes of the file at path, or -1 with errno.
int64_t Nep_GetSize(const char* path);

// True when path starts at the root ('/').
int Nep_IsFullPath(const char* path);

// Splits path at its last '/': *dir gets what comes before it ("" when there
// is none, "/" for a file in the root), *base what follows. Outputs are
// malloc'd; either may be null. Returns 0, or -1 (ENOMEM) with both null.
int Nep_SplitName(const char* path, char** dir, char** base);

// Like Nep_SplitName but *dir keeps its trailing '/', so that dir followed by
// base is the path again.
int Nep_GetPathName(const char* path, char** dir, char** base);

// Copies the file src to dst (mode 0600). With overwrite 0 an existing dst is
// refused (EEXIST). The copy is synced before it returns; on failure a
// partial dst is removed. Returns 1 on success, 0 with errno on failure.
int Nep_Copy(const char* src, const char* dst, int overwrite);

// File-system attributes of the volume holding a path.
typedef struct Nep_KvolAttributes {
   uint8_t version; // 1
   char fsType[31]; // NUL-terminated: "NFS", "NFS41", "EXT4", "XFS", "BTRFS", "TMPFS", "OTHER"
   uint64_t blockSize;
   uint64_t totalBytes;
   uint64_t freeBytes;
} Nep_KvolAttributes;

// Fills *rec with a malloc'd record that the caller frees with free().
// Returns 0, or a negative value with errno set (*rec null).
// The type can be overridden for paths under a prefix, so tests can present a
// local folder as an NFS volume: by Nep_SetFsTypeOverride, or by the
// environment variable TAVD_NEP_FSTYPE ("<prefix>=<TYPE>[;<prefix>=<TYPE>...]").
int Nep_GetKVOLAttributes(const char* path, Nep_KvolAttributes** rec);

// Presents every path under prefix as fsType; a null fsType removes the entry.
void Nep_SetFsTypeOverride(const char* prefix, const char* fsType);

#ifdef __cplusplus
}
#endif
