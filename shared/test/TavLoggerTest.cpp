#include "shared/TavLogger.h"
#include "shared/QuietTry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernix/App.h"
#include "platform/kernix/Logger.h"
#include "platform/pemb/Pemb.h"

namespace {

using Kernix::Service::Logger;

struct Line {
   std::string logger;
   int level;
   std::string text;
};

class LogCapture {
public:
   LogCapture()
   {
      _sink = Kernix::Service::LogManager::sInstance->AddSink([this](const Kernix::Service::LogRecord& r) {
         lines.push_back({r.logger->GetName(), r.level, std::string(r.text)});
      });
   }
   ~LogCapture() { Kernix::Service::LogManager::sInstance->RemoveSink(_sink); }
   std::vector<Line> lines;

private:
   int _sink;
};

// The channels are process-wide, so one test walks the whole life cycle:
// before the application exists, after it, and the C-library routing.
TEST(TavLoggerTest, ChannelsAndLibraryRouting)
{
   ASSERT_FALSE(Kernix::Service::IsAppInitialized());
   EXPECT_EQ(TavLogger::MainLog(), Logger::sDefaultLogger);

   TavLogger::InitLorimLibLogging();
   {
      // Before the prefix table is filled every message goes to "Libs", which
      // is still the default logger.
      LogCapture cap;
      Logger::sDefaultLogger->SetLevel(Logger::LEVEL_TRIVIA);
      Pemb_Log(5, "PARVLIB-DSCPTR early\n");
      ASSERT_EQ(cap.lines.size(), 1u);
      EXPECT_EQ(cap.lines[0].text, "PARVLIB-DSCPTR early");
   }

   Kernix::Service::InitApp(nullptr);
   Logger* main = TavLogger::MainLog();
   ASSERT_NE(main, Logger::sDefaultLogger);
   EXPECT_EQ(main->GetName(), "Main");
   EXPECT_EQ(TavLogger::MainLog(), main);
   EXPECT_EQ(TavLogger::StatsLogLog()->GetName(), "StatsLog");
   EXPECT_EQ(TavLogger::StatsLog()->GetName(), "Stats");
   EXPECT_EQ(TavLogger::SSLLog()->GetName(), "SSL");

   TavLogger::PrepareLibKernixLoggers();
   Pemb_SetLevel(7);
   for (Logger* l : {TavLogger::ParvLibDescriptorLog(), TavLogger::LibsLog(), TavLogger::GrusLibLog(),
                     TavLogger::UqTransportLog(), TavLogger::MdvCrossFdLog(), TavLogger::UqIpcManagerLog()}) {
      l->SetLevel(Logger::LEVEL_TRIVIA);
   }
   struct Case {
      int libLevel;
      const char* msg;
      const char* channel;
      int level;
      const char* text;
   };
   const Case cases[] = {
      {4, "PARVLIB-DSCPTR opened\n", "ParvLibDescriptor", 5, "PARVLIB-DSCPTR opened"},
      {1, "PARVLIB-DSCPTR opened\n", "ParvLibDescriptor", 2, "PARVLIB-DSCPTR opened"},
      {5, "PARVLIB short", "Libs", 5, "PARVLIB short"},
      {5, "nothing known\n\n", "Libs", 5, "nothing known\n"},
      {6, "GrusLib x", "GrusLib", 6, "GrusLib x"},
      {7, "UQTRAN y", "UqTransport", 7, "UQTRAN y"},
      {2, "MdvCrossfd z", "MdvCrossFd", 3, "MdvCrossfd z"},
      {3, "TOSKMGR w", "UqIpcManager", 4, "TOSKMGR w"},
      {0, "TOSK", "Libs", 5, "TOSK"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.msg);
      LogCapture cap;
      std::vector<char> buf(c.msg, c.msg + std::strlen(c.msg) + 1);
      TavLogger::FilterLogFunc(c.libLevel, buf.data());
      ASSERT_EQ(cap.lines.size(), 1u);
      EXPECT_EQ(cap.lines[0].logger, c.channel);
      EXPECT_EQ(cap.lines[0].level, c.level);
      EXPECT_EQ(cap.lines[0].text, c.text);
   }
   {
      // A channel below the mapped level drops the line.
      LogCapture cap;
      TavLogger::LibsLog()->SetLevel(Logger::LEVEL_WARNING);
      char msg[] = "quiet";
      TavLogger::FilterLogFunc(6, msg);
      EXPECT_TRUE(cap.lines.empty());
   }

   std::vector<std::string> modules;
   TavLogger::GetModules(modules);
   EXPECT_NE(std::find(modules.begin(), modules.end(), "Main"), modules.end());
   EXPECT_EQ(std::find(modules.begin(), modules.end(), "RemoteArchive"), modules.end());
   TavLogger::SetLevel("Main", "trace");
   EXPECT_EQ(main->GetLevel(), 7);
   Pemb_Exit();
}

TEST(TavLoggerTest, LevelMap)
{
   const std::pair<int, int> map[] = {{-3, 5}, {0, 5}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 5}, {6, 6}, {7, 7}, {12, 7}};
   for (const auto& [lib, channel] : map) {
      EXPECT_EQ(TavLogger::MapLibLevel(lib), channel) << lib;
   }
}

} // namespace

// A quiet try's lines go nowhere, whatever the channel or the thread they
// are written on with its operation id (also joined to an outer id, or
// under an inner one), while the same group's other work, lines outside a
// try and panics still go out; an ended try's lines are written again, and
// two tries end apart.
TEST(TavLoggerTest, AQuietTrysLinesAreDroppedAndItsGroupsOtherWorkIsKept)
{
   Logger* log = Logger::sDefaultLogger;
   log->SetLevel(Logger::LEVEL_TRIVIA);
   LogCapture cap;
   Kernix::Service::ScopedLogContext group("groupID", "g1");
   auto write = [&](const std::string& token, int level, const char* text) {
      TavLogger::QuietTryScope scope(token);
      log->Log(level, text);
   };
   const std::string heartbeat = TavLogger::BeginQuietTry();
   const std::string activation = TavLogger::BeginQuietTry();
   EXPECT_NE(heartbeat, activation);
   EXPECT_TRUE(TavLogger::IsTryQuiet(heartbeat));
   write(heartbeat, Logger::LEVEL_ERROR, "dropped error");
   write(heartbeat, Logger::LEVEL_INFO, "dropped info");
   write(heartbeat, Logger::LEVEL_PANIC, "kept panic");
   write("", Logger::LEVEL_ERROR, "kept, the group's replica");
   {
      Kernix::Service::ScopedLogContext op("opID", "ab12");
      TavLogger::QuietTryScope scope(heartbeat);
      EXPECT_EQ(Kernix::Service::GetLogContext("opID"), "ab12:" + heartbeat);
      log->Log(Logger::LEVEL_ERROR, "dropped, joined to the outer operation");
      {
         TavLogger::OutsideQuietTries outside;
         EXPECT_EQ(Kernix::Service::GetLogContext("opID"), "ab12");
         log->Log(Logger::LEVEL_ERROR, "kept outside the try");
      }
      EXPECT_EQ(Kernix::Service::GetLogContext("opID"), "ab12:" + heartbeat);
   }
   // Work the try queues elsewhere carries its operation id, under its own.
   std::thread([&, opId = Kernix::Service::GetLogContext("opID")] {
      Kernix::Service::ScopedLogContext op("opID", opId + (opId.empty() ? "" : ":") + activation + ":77ff");
      log->Log(Logger::LEVEL_ERROR, "dropped on another thread");
   }).join();
   {
      Kernix::Service::ScopedLogContext op("opID", "quiet");
      log->Log(Logger::LEVEL_ERROR, "kept, no token");
   }
   TavLogger::EndQuietTry(heartbeat);
   TavLogger::EndQuietTry(heartbeat); // once more changes nothing
   EXPECT_FALSE(TavLogger::IsTryQuiet(heartbeat));
   write(heartbeat, Logger::LEVEL_ERROR, "kept once the try ended");
   write(activation, Logger::LEVEL_ERROR, "dropped, the other try is still quiet");
   TavLogger::EndQuietTry(activation);
   write(activation, Logger::LEVEL_ERROR, "kept once both ended");
   std::vector<std::string> texts;
   for (const Line& l : cap.lines)
      texts.push_back(l.text);
   EXPECT_EQ(texts, (std::vector<std::string>{"kept panic", "kept, the group's replica", "kept outside the try",
                                              "kept, no token", "kept once the try ended", "kept once both ended"}));
   EXPECT_EQ(Kernix::Service::GetLogContext("opID"), "") << "each scope puts the context back";
}
