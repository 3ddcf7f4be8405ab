// The SQLite file-system layer "kexstandard": every database that does not
// lie on an NFS datastore is opened through it, and "kexnfs" is built on it.
//
// It passes every call to SQLite's default layer unchanged, writing enter
// and exit lines at verbose level (6) on the Db channel for opens, closes, locks,
// unlocks, reserved-lock checks, probes and deletes. One exception: a
// read-write open the default layer can satisfy only read-only fails with
// SQLITE_CANTOPEN, so that a database the server cannot write never looks
// open.
//
// Thread safety: no shared mutable state beyond the registered layer, which
// lives until the process ends. Register is called once at start-up, before
// any database is opened; a second call with the same name does nothing.
#pragma once

#include "server/db/NfsVfs.h"
#include "shared/TavError.h"

namespace StandardVfs {
// Registers the layer over SQLite's default layer, not as the default.
TavError Register(const char* name = "kexstandard");
} // namespace StandardVfs
