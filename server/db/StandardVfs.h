// The SQLite file-system layers of the server, registered by name.
//
// INTERIM: until the file-system layers are built, "kexstandard" is a plain
// pass-through copy of SQLite's default layer and "kexnfs" a pass-through of
// "kexstandard"; NfsVfs::LockPath takes an exclusive advisory lock on the
// file itself (open file description lock), waiting up to 7000 ms.
#pragma once

#include <cstdint>
#include <string>

#include "shared/TavError.h"

namespace StandardVfs {
// Registers the pass-through layer over SQLite's default layer.
TavError Register(const char* name = "kexstandard");
}  // namespace StandardVfs

namespace NfsVfs {
TavError Register(const char* name = "kexnfs", const char* parent = "kexstandard");
// Takes an exclusive platform file lock on the path, waiting at most 7000 ms.
// On success token is non-zero and must be released with UnlockToken.
TavError LockPath(const std::string& path, uint64_t& token);
TavError UnlockToken(uint64_t token);
}  // namespace NfsVfs
