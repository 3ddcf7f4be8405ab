// UnixSocketFile: whether a listener may take over the file at a unix-domain
// socket path.
//
// A server that ends without closing its listener (a crash, a kill) leaves
// its socket file behind, and bind then fails on it as if the path were
// taken. Such a file is stale: nobody accepts on it. One a running server
// listens on is live and belongs to that server (another tavd on the same
// host). A listener replaces only a stale socket, and never a file that is
// not a socket.
//
// Contract the callers rely on:
//  - CheckReplaceable changes nothing on disk: it looks at the file and, for
//    a socket, connects to it once (non-blocking) and closes at once.
//  - A socket whose server is alive but whose backlog is full counts as live.
//  - Between the check and the caller's unlink and bind another process may
//    bind the path. Two servers started at the same moment on one host
//    folder never both get here: the folder's lock (HostFolderLock.h) stops
//    the second one first.
//
// A plain function of the file system: safe on any thread.
#pragma once

#include <string>

#include "shared/TavError.h"

namespace TavServer {

// Success when path names nothing, or a socket nobody accepts on (the
// caller may unlink it and bind). Otherwise an error that says why not:
// EEXIST "'<path>' exists and is not a socket"; the connect's errno (or
// EADDRINUSE) "Another process is serving on '<path>'"; the errno of a
// failed look at the file or of a path that cannot be an address.
TavError CheckReplaceableUnixSocket(const std::string& path);

} // namespace TavServer
