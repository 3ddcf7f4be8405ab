// HostRoot: the one reader of the host root, the folder under which this
// host's fixed paths (/kvol/volumes, /kvol/devices, /var/run/korvan,
// /etc/korvan, /var/log/korvan, /usr/lib/korvan) hang.
//
// The root comes from the environment variable TAVD_HOST_ROOT, so that a
// test or the demo moves every fixed path of the server and the platform
// stand-ins below a temporary folder at once. On a real host it is unset and
// every path keeps its default. Every stand-in and the server's host layout
// (shared/HostLayout.h) ask HostRoot(); none reads the variable itself, so a
// trailing slash, an empty value and an unset variable mean the same
// everywhere.
//
// The variable is read on every call, so a test that sets it before a
// stand-in's first use is seen; the server's host layout keeps the root of
// its first use. Safe to call from any thread while nothing changes the
// environment.
#pragma once

#include <string>

namespace Plat {

inline constexpr const char* kHostRootVariable = "TAVD_HOST_ROOT";

// The host root without trailing slashes: "" when the variable is unset,
// empty or only slashes ("/").
std::string HostRoot();

// HostRoot() + absolutePath. REQUIRES: absolutePath starts with "/".
std::string HostPath(const std::string& absolutePath);

} // namespace Plat
