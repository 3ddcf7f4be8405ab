// The recovery files' log channel, shared by the files that read a recovery
// file and rebuild a group from it, so that all of them write to "Recover".
#pragma once

#include <string_view>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

namespace TavServer::RecoveryLogging {

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::RecoverLog(), level, fmt, args...);
}

} // namespace TavServer::RecoveryLogging
