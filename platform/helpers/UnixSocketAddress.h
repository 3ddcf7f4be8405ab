// UnixSocketAddress: the one builder of a unix-domain socket address from a
// path, for the server, the platform stand-ins, the peer simulators and the
// tests alike.
//
// Contract the callers rely on:
//  - A path names a socket only whole. The address holds at most
//    kMaxUnixSocketPath bytes of path before its terminating NUL, and a path
//    cut to fit names another file (perhaps another server's socket), so a
//    path that does not fit is refused, never cut.
//  - An empty path is refused (the kernel would take it for an abstract,
//    automatically named address), and so is a path holding a NUL byte (the
//    kernel would read only the part before it).
//  - A filled address is zeroed past the path, so sizeof(sockaddr_un) is the
//    right length to pass to bind and connect.
//
// A plain function of its arguments: safe on any thread.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <string>

namespace Plat {

inline constexpr size_t kMaxUnixSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Fills out with the address of the socket at path and returns 0. On failure
// returns ENAMETOOLONG (a path longer than kMaxUnixSocketPath) or EINVAL (an
// empty path, or one with a NUL byte), leaves out as it was and, when problem
// is given, stores there the sentence that says why.
int MakeUnixSocketAddress(const std::string& path, sockaddr_un& out, std::string* problem = nullptr);

} // namespace Plat
