// The SQLite file-system layer "kexnfs" for databases on NFS datastores,
// where several hosts may open one database file.
//
// SQLite's own file locking does not hold across NFS clients, so the layer
// replaces it with one exclusive platform file lock (NepLock) per database
// file, held from the open (or the first lock above NONE) until SQLite
// returns the file to NONE or closes it. Probing and deleting a file also
// take that lock, so a host never deletes a journal another host is using.
// Files SQLite opens without a name are private to the process and take no
// platform lock.
//
// Thread safety: the registered layer has no shared mutable state; each
// open file has its own token and level, and SQLite's rules for calls on one
// file apply. LockPath/UnlockToken may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "shared/TavError.h"

namespace NfsVfs {

// Registers the layer over the layer named parent, not as the default.
// Registering a name that exists already succeeds without change.
TavError Register(const char* name = "kexnfs", const char* parent = "kexstandard");

// Takes the exclusive platform lock on path, waiting at most the lock wait
// (7000 ms). On success token is non-zero and must be released with
// UnlockToken; on failure token is 0 and nothing is held.
TavError LockPath(const std::string& path, uint64_t& token);
// Releases a token from LockPath; 0 succeeds. REQUIRES: not used again.
TavError UnlockToken(uint64_t token);

// How long a lock attempt waits for another holder (7000 ms unless a test
// shortens it).
uint32_t LockWaitMs();
void SetLockWaitMsForTest(uint32_t ms);

} // namespace NfsVfs
