// Writes back every dirty page of a file system, so that a benchmark's timed
// phases start from the same disk state. Safe on any thread.
#pragma once

#include <string>

namespace TavTest {

// Syncs the file system that holds path (a file or a folder); false when
// path cannot be opened or the sync failed (errno tells why).
bool SyncFileSystemOf(const std::string& path);

} // namespace TavTest
