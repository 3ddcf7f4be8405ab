// HostLayout: where the fixed host paths of tavd are.
//
// The server reaches the host through fixed paths (datastores under
// /kvol/volumes, sockets and pipes under /var/run/korvan, configuration under
// /etc/korvan, statistics logs under /var/log/korvan, kernel device nodes
// under /kvol/devices). They keep those defaults, but all of them hang below
// one root prefix, the host root of the platform (platform/helpers/HostRoot.h,
// the environment variable TAVD_HOST_ROOT), so that a test or the demo points
// the whole server at a temporary folder. Every module builds its fixed paths
// through Resolve and names no root of its own.
//
// Thread safety: the root is asked for once, on first use, and is constant
// afterwards; every function may be called from any thread.
#pragma once

#include <string>

#include "platform/helpers/HostRoot.h"

namespace TavShared {
namespace HostLayout {

inline constexpr const char* kRootVariable = Plat::kHostRootVariable;

// The root prefix without a trailing slash: "" on a real host.
const std::string& Root();

// Root() + absolutePath. REQUIRES: absolutePath starts with "/".
std::string Resolve(const std::string& absolutePath);

std::string VolumesDir(); // /kvol/volumes
std::string DevicesDir(); // /kvol/devices
std::string RunDir();     // /var/run/korvan
std::string ConfigDir();  // /etc/korvan
std::string LogDir();     // /var/log/korvan

} // namespace HostLayout
} // namespace TavShared
