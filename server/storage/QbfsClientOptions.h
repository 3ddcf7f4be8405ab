// Options of QbfsClient, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// Boot-scope options are read directly; the runtime-scope ones only through
// their TavConfigOpts accessor, which copies the value under the registry's
// lock, so that a change made by the server manager is seen at the next read.
#pragma once

#include "server/config/TavConfigManager.h"

namespace TavServer::QbfsClientOptions {

extern unsigned int qbfsTimeoutMs; // runtime: read through TavConfigOpts::qbfsTimeoutMs

} // namespace TavServer::QbfsClientOptions

namespace TavConfigOpts {
inline constexpr TavConfigManager::RuntimeAccessor<unsigned int> qbfsTimeoutMs{
   &TavServer::QbfsClientOptions::qbfsTimeoutMs};
} // namespace TavConfigOpts
