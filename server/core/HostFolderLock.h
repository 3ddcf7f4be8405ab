// HostFolderLock: one server per host folder.
//
// Every server started on a host folder reaches the same group databases,
// datastore mappings, firewall rules and sockets; a second one would load
// the first one's groups (and run their resumes), close its firewall ports
// and judge its sockets. So a server takes the folder before it touches any
// of that, and holds it for the life of the process. Two servers starting at
// the same moment are told apart here too: only the one that holds the
// folder goes on to replace stale socket files.
//
// The folder is held twice:
//  - an exclusive lock on the file "tavd.lock" of the host's run folder
//    (/var/run/korvan below the host root), which names the holder's process
//    id for the operator. The file is the server user's (mode 0600 in a
//    folder only that user writes): no other user can take this hold;
//  - a name in the kernel's abstract unix-socket namespace made from the run
//    folder's real path, on which the server listens (it accepts nothing).
//    No file stands for it, so removing the lock file, or clearing the whole
//    run folder, under a running server leaves the folder held: a second
//    server still finds it taken. Abstract names carry no permissions, so
//    the name counts only when the process holding it is of this user (its
//    credentials, read through a connection to it); a name held by anyone
//    else is written as a warning and the lock file decides.
// The kernel drops both with the last descriptor of the process, however the
// process ended, so a crash never stops the next start.
//
// Contract the start-up relies on:
//  - Acquire takes the name first: when a process of this user holds it,
//    nothing is created or written.
//  - It then creates the lock file (mode 0600) when it is missing and never
//    removes it; once it holds the file's lock it checks that the path still
//    names the file it locked (one removed and made again in between is
//    locked afresh), and writes its process id into it.
//  - On success both are held until the process ends (the name only when
//    no other process had it): the descriptors are never closed, and they
//    are close-on-exec, so no child keeps them on.
//  - Another server holding the folder: EWOULDBLOCK with the comment
//    "Another server is serving this host folder: '<path>' is locked (by
//    process <pid>)", naming the live holder (the name's holder, or the pid
//    the locked file names); without the parenthesis when neither is known.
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

// Takes the folder whose lock file is path for the rest of the process
// (above).
TavError Acquire(const std::string& path);

} // namespace HostFolderLock
} // namespace TavServer
