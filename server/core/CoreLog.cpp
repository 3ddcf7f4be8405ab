#include "server/core/CoreLog.h"

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

#include <cstring>

namespace TavServer {
namespace CoreLog {

void Write(const char* channel, int level, const std::string& text)
{
   // The system's channel accessors, so levels configured for a channel
   // apply to these lines too.
   static const struct {
      const char* name;
      Kernix::Service::Logger* (*get)();
   } channels[] = {
      {kMain, TavLogger::MainLog},
      {kMisc, TavLogger::MiscLog},
      {kStats, TavLogger::StatsLog},
      {kIoTrackers, TavLogger::IoTrackersLog},
   };
   Kernix::Service::Logger* logger = Kernix::Service::Logger::sDefaultLogger;
   for (const auto& c : channels) {
      if (std::strcmp(c.name, channel) == 0) {
         logger = c.get();
         break;
      }
   }
   logger->Write(level, text);
}

} // namespace CoreLog
} // namespace TavServer
