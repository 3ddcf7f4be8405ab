#include "server/core/CoreLog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace TavServer {
namespace CoreLog {
namespace {
std::atomic<int> maxLevel{kVerbose};

const char* LevelName(int level)
{
   switch (level) {
   case kError: return "error";
   case kWarning: return "warning";
   case kInfo: return "info";
   case kVerbose: return "verbose";
   default: return "trivia";
   }
}
} // namespace

void SetLevel(int level)
{
   maxLevel.store(level, std::memory_order_relaxed);
}

void Write(const char* channel, int level, const std::string& text)
{
   if (level > maxLevel.load(std::memory_order_relaxed)) {
      return;
   }
   using namespace std::chrono;
   auto now = system_clock::now();
   std::time_t secs = system_clock::to_time_t(now);
   auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
   struct tm utc;
   gmtime_r(&secs, &utc);
   char stamp[32];
   std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
   char prefix[96];
   std::snprintf(prefix, sizeof prefix, "%s.%03dZ %s [%s] ", stamp, static_cast<int>(ms), LevelName(level), channel);
   std::string line = prefix + text + "\n";
   // One write per line keeps lines of concurrent threads whole.
   ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
   (void)ignored;
}

} // namespace CoreLog
} // namespace TavServer
