// What the scheduler's tests share: a log channel at the most detailed level
// and a capture of the lines written while it lives.
#pragma once

#include "platform/kernix/App.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace SchedulerTest {

inline Kernix::Ref<Kernix::Service::Logger> Channel()
{
   if (!Kernix::Service::IsAppInitialized()) {
      Kernix::Service::InitApp(nullptr);
   }
   Kernix::Ref<Kernix::Service::Logger> log(TavLogger::SchedulerLog());
   log->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
   return log;
}

class LogCapture {
public:
   LogCapture()
      : _id(Kernix::Service::LogManager::sInstance->AddSink([this](const Kernix::Service::LogRecord& r) {
           std::lock_guard<std::mutex> guard(_lock);
           _lines.emplace_back(r.text);
        }))
   {}
   ~LogCapture() { Kernix::Service::LogManager::sInstance->RemoveSink(_id); }
   LogCapture(const LogCapture&) = delete;
   LogCapture& operator=(const LogCapture&) = delete;

   size_t Count(const std::string& needle) const
   {
      std::lock_guard<std::mutex> guard(_lock);
      return static_cast<size_t>(std::count_if(
         _lines.begin(), _lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
   }

private:
   mutable std::mutex _lock;
   std::vector<std::string> _lines;
   int _id;
};

} // namespace SchedulerTest
