// Options of OpIdUtil, registered with the option registry while the program
// loads.
//
// Every variable holds its default until main loads the configuration.
// Boot-scope options are read directly; the runtime-scope ones only through
// their TavConfigOpts accessor, which copies the value under the registry's
// lock, so that a change made by the server manager is seen at the next read.
#pragma once

#include "server/config/TavConfigManager.h"

namespace TavServer::OpIdUtilOptions {

extern unsigned int maxClientOpId;     // runtime: read through TavConfigOpts::maxClientOpId
extern unsigned int maxOpIdTailLength; // runtime: read through TavConfigOpts::maxOpIdTailLength

} // namespace TavServer::OpIdUtilOptions

namespace TavConfigOpts {
inline constexpr TavConfigManager::RuntimeAccessor<unsigned int> maxClientOpId{
   &TavServer::OpIdUtilOptions::maxClientOpId};
inline constexpr TavConfigManager::RuntimeAccessor<unsigned int> maxOpIdTailLength{
   &TavServer::OpIdUtilOptions::maxOpIdTailLength};
} // namespace TavConfigOpts
