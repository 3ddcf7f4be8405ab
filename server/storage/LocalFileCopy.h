// LocalFileCopy: the entries of a network file copy run on this host, with
// the host's own disk and file libraries: a disk entry is cloned as its
// disk description says (FileSystemDisk::CopyDisk), a raw-file entry is
// cloned byte for byte.
//
// Progress is reported, scaled over the entries, to the entries that ask for
// it; a false answer stops the copy (a disk at its next report, a file
// after it is copied, with 101). A failing entry with failFast ends the
// copy; another failure is logged and the copy goes on. The result is that
// of the last entry.
//
// Threads: runs on the caller's thread; takes no lock of its own.
#pragma once

#include <functional>
#include <vector>

#include "platform/olt/Olt.h"
#include "shared/TavError.h"

namespace TavServer::LocalFileCopy {

using ProgressFn = std::function<bool(int percent)>;

// One raw-file entry. A file description that asks for what a plain clone
// cannot do (times, read-only) is refused.
TavError CopyRawFile(const Olt::CopySpec& spec);
// Every entry in order.
TavError CopyEntries(const std::vector<Olt::CopySpec>& specs, const ProgressFn& progress);

} // namespace TavServer::LocalFileCopy
