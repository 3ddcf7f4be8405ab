// HostFolderLock: one server per host folder.
//
// Every server started on a host folder reaches the same group databases,
// datastore mappings, firewall rules and sockets; a second one would load
// the first one's groups (and run their resumes), close its firewall ports
// and judge its sockets. So a server takes an exclusive lock on the file
// "tavd.lock" of the host's run folder (/var/run/korvan below the host root)
// before it touches any of that, and holds it for the life of the process.
// Two servers starting at the same moment are told apart here too: only the
// one that holds the lock goes on to replace stale socket files.
//
// Contract the start-up relies on:
//  - Acquire creates the file (mode 0600) when it is missing and never
//    removes it; the holder writes its process id into it, for the operator.
//    A file left by a server that is gone is locked again at once: the
//    kernel drops the lock with the last descriptor of the process that took
//    it, however the process ended, so a crash never stops the next start.
//  - On success the lock is held until the process ends: the descriptor is
//    never closed, and it is close-on-exec, so no child keeps it on.
//  - Another process holding the lock: EWOULDBLOCK with the comment "Another
//    server is serving this host folder: '<path>' is locked (by process
//    <pid>)", the pid as the file names it, left out while the file names
//    none. Nothing is written then.
//  - Any other failure (the run folder missing, say): the errno of the call
//    that failed with the comment "While locking '<path>'".
//
// Thread safety: called once, from the start-up on the main thread.
#pragma once

#include <string>

#include "shared/TavError.h"

namespace TavServer {
namespace HostFolderLock {

inline constexpr const char* kFileName = "tavd.lock";

// The lock file of this host folder: RunDir()/tavd.lock.
std::string Path();

// Takes the lock on path for the rest of the process (above).
TavError Acquire(const std::string& path);

} // namespace HostFolderLock
} // namespace TavServer
