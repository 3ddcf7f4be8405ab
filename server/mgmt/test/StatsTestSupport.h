// What the statistics tests share: the application (for the reporters'
// registry and the log channels), a log capture and a started service.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernix/App.h"
#include "platform/kernix/Logger.h"
#include "server/mgmt/StatSvc.h"
#include "server/mgmt/StatSvcOptions.h"

namespace StatsTest {

inline void EnsureApp()
{
   if (!Kernix::Service::IsAppInitialized()) {
      Kernix::Service::InitApp(nullptr);
   }
}

// Every line written while it lives.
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
   std::vector<std::string> Matching(const std::string& needle) const
   {
      std::lock_guard<std::mutex> guard(_lock);
      std::vector<std::string> out;
      for (const auto& l : _lines) {
         if (l.find(needle) != std::string::npos) {
            out.push_back(l);
         }
      }
      return out;
   }

private:
   mutable std::mutex _lock;
   std::vector<std::string> _lines;
   int _id;
};

// A started service for the test's life (options as the test set them).
class ServiceScope {
public:
   explicit ServiceScope(bool enabled = true)
   {
      EnsureApp();
      TavServer::StatSvcOptions::statServiceEnabled = enabled;
      EXPECT_FALSE(TavServer::StatSvc::Create().IsError());
   }
   ~ServiceScope()
   {
      TavServer::StatSvc::DestroyForTest();
      TavServer::StatSvcOptions::statServiceEnabled = true;
   }
   ServiceScope(const ServiceScope&) = delete;
   ServiceScope& operator=(const ServiceScope&) = delete;

   std::vector<std::string> Take() const
   {
      std::vector<std::string> out;
      TavServer::StatSvc::Get()->TakeEvents(out);
      return out;
   }
};

} // namespace StatsTest
