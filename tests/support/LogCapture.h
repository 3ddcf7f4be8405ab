// LogCapture: every log line written, on any channel, while it lives, for
// tests that check what was logged.
//
// Threads: lines may be written from any thread; Count and Matching may be
// called concurrently with them. REQUIRES: the application is initialised
// (the log manager exists) before one is made.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernix/Logger.h"

namespace TavTest {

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

   // How many lines hold needle.
   size_t Count(const std::string& needle) const
   {
      std::lock_guard<std::mutex> guard(_lock);
      return static_cast<size_t>(std::count_if(
         _lines.begin(), _lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
   }

   // The lines that hold needle, oldest first.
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

} // namespace TavTest
