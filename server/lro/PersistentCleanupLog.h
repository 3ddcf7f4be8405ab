// The persistent cleanups' log channel, shared by the cleanup service, its
// work items, its index bookkeeping and the force-cleanup operation so that
// all of them write to "PersistentCleanup".
#pragma once

#include <string_view>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

namespace TavServer::PersistentCleanupLogging {

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::PersistentCleanupLog(), level, fmt, args...);
}

} // namespace TavServer::PersistentCleanupLogging
