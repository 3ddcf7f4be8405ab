#include "server/core/CoreLog.h"

#include "platform/kernix/Logger.h"

#include <map>
#include <mutex>

namespace TavServer {
namespace CoreLog {

void Write(const char* channel, int level, const std::string& text)
{
   static std::mutex lock;
   static std::map<std::string, Kernix::Ref<Kernix::Service::Logger>> loggers;
   Kernix::Ref<Kernix::Service::Logger> logger;
   {
      std::lock_guard<std::mutex> guard(lock);
      auto& slot = loggers[channel];
      if (!slot) {
         slot = Kernix::Service::Logger::sDefaultLogger->CreateLogger(channel);
      }
      logger = slot;
   }
   logger->Write(level, text);
}

} // namespace CoreLog
} // namespace TavServer
