// A source group through an outage of its target, against a daemon and a
// transport service that the test answers: a replica that reconnects its
// group is running in the scheduler's view from its request on; each cause
// of failure is written in full once an outage, later as one line; a quiet
// reconnect try leaves out its own lines only; and a reconnect that ends
// failures writes its closing line at their level.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/policyEngine/test/SourceGroupOpsFixture.h"
#include "shared/QuietTry.h"
#include "shared/TavErrorStackFilter.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace SourceGroupOpsTesting;
using Kernix::Service::Logger;

int32_t NowSeconds()
{
   return static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

bool WaitUntil(const std::function<bool()>& done)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return true;
}

// The lines written while it lives, with their levels.
class LevelCapture {
public:
   struct Line {
      int level;
      std::string text;
   };
   LevelCapture()
      : _id(Kernix::Service::LogManager::sInstance->AddSink([this](const Kernix::Service::LogRecord& r) {
           std::lock_guard<std::mutex> g(_lock);
           _lines.push_back({r.level, std::string(r.text)});
        }))
   {}
   ~LevelCapture() { Kernix::Service::LogManager::sInstance->RemoveSink(_id); }
   std::vector<Line> Matching(const std::string& needle)
   {
      std::lock_guard<std::mutex> g(_lock);
      std::vector<Line> out;
      for (const Line& l : _lines) {
         if (l.text.find(needle) != std::string::npos) {
            out.push_back(l);
         }
      }
      return out;
   }
   size_t Count(const std::string& needle) { return Matching(needle).size(); }

private:
   std::mutex _lock;
   std::vector<Line> _lines;
   int _id;
};

class SourceGroupOutage : public SourceGroupOps {
public:
   void SetUp() override
   {
      SourceGroupOps::SetUp();
      TavLogger::PolicyEngineLog()->SetLevel(Logger::LEVEL_TRIVIA);
   }
   struct View {
      uint32_t state = 0;
      uint32_t lastCompleted = 0;
      int32_t current = 0;
   };
   View ScheduleView()
   {
      View v;
      int64_t rpo = 0;
      bool paused = false;
      group->GetScheduleState(&rpo, &v.state, &paused, &v.lastCompleted, &v.current);
      return v;
   }
};

// Before its snapshot a replica whose target went away reconnects the group,
// whose state moves through the activation's meanwhile: the scheduler, which
// counts a group's next replica from the running one's start, must not take
// it for an idle group whose last replica is the one before (and plan it at
// once), nor leave it out.
TEST_F(SourceGroupOutage, AReplicaReconnectingItsGroupIsRunningInTheSchedulersViewFromItsRequest)
{
   GetSourceGroupOperations().deltaSync = savedOps.deltaSync;
   transport.connectionClosed = true;
   transport.onDeactivate = [this] { transport.connectionClosed = false; };
   transport.beginErrors.push_back(TavError::New().Comment("target away"));
   const int32_t asked = NowSeconds();
   (void)group->CreateInstance(EventOrigin::Scheduler, Kernix::Optional<std::string>());
   for (const char* read : {"read-1", "read-2"}) {
      SCOPED_TRACE(read);
      daemon.WaitFollowed(read); // an activation try of the reconnect runs
      const View v = ScheduleView();
      EXPECT_EQ(v.state, static_cast<uint32_t>(GROUP_STATE_CONSISTENT_MDV));
      EXPECT_GE(v.current, asked);
      EXPECT_LE(v.current, NowSeconds());
      daemon.Succeed(read); // the first try's begin fails
   }
   daemon.Succeed("update-1");
   daemon.Succeed("snap-1");
   daemon.Succeed("sync-1");
   daemon.Succeed("retire-1");
   ASSERT_TRUE(WaitUntil([&] { return ScheduleView().lastCompleted != static_cast<uint32_t>(-1); }))
      << "the replica ended well";
   const View done = ScheduleView();
   EXPECT_EQ(done.state, static_cast<uint32_t>(GROUP_STATE_INACTIVE));
   EXPECT_EQ(done.current, -1);
   EXPECT_GE(static_cast<int32_t>(done.lastCompleted), asked);
}

TEST_F(SourceGroupOutage, EachCauseIsWrittenInFullOnceAnOutageAndItsRecoveryInOneLine)
{
   LevelCapture cap;
   Logger* log = TavLogger::PolicyEngineLog();
   TavError refused = TavError::New().Comment("connection refused").Comment("While activating");
   TavError refusedAgain = TavError::New().Comment("connection refused").Comment("While trying to start delta sync");
   TavError other = TavError::New().Comment("no route to host");
   group->WriteFailure(refused, log, Logger::LEVEL_ERROR);
   group->WriteFailure(refusedAgain, log, Logger::LEVEL_ERROR);
   group->WriteFailure(other, log, Logger::LEVEL_ERROR);
   EXPECT_EQ(TavShared::SummaryForLine(refusedAgain, "group-1"), "connection refused");
   EXPECT_EQ(cap.Count(" stack:"), 2u) << "the first of each cause";
   EXPECT_EQ(cap.Count("While activating"), 1u);
   EXPECT_EQ(cap.Count("While trying to start delta sync"), 0u) << "a known cause in one line";
   EXPECT_EQ(cap.Count("(minimized): connection refused"), 1u);
   group->CountFailure(); // a quiet try's
   {
      WriteLock lock(group->Lock());
      group->SetConnectedLocked(false);
      group->SetConnectedLocked(true);
   }
   const auto again = cap.Matching("Group group-1 is connected to the remote site again, after 4 failed tries in ");
   ASSERT_EQ(again.size(), 1u);
   EXPECT_EQ(again[0].level, Logger::LEVEL_INFO);
   // A new outage writes its causes in full again; connecting with no
   // failure writes nothing.
   {
      WriteLock lock(group->Lock());
      group->SetConnectedLocked(true);
   }
   EXPECT_EQ(cap.Count("is connected to the remote site again"), 1u);
   group->WriteFailure(refusedAgain, log, Logger::LEVEL_ERROR);
   EXPECT_EQ(cap.Count("While trying to start delta sync"), 1u);
   EXPECT_EQ(TavShared::SummaryForLine(other, "group-1"), other.Summarize());
}

// A try that waited minutes for a peer that never answered: the recovery
// counts the outage from that try's start, not from its failure.
TEST_F(SourceGroupOutage, TheRecoveryCountsTheOutageFromItsFirstFailedTrysStart)
{
   LevelCapture cap;
   const auto now = std::chrono::steady_clock::now();
   group->WriteFailure(TavError::New().Comment("timed out"), TavLogger::PolicyEngineLog(), Logger::LEVEL_ERROR,
                       now - std::chrono::seconds(600));
   group->CountFailure(now - std::chrono::seconds(300));
   {
      WriteLock lock(group->Lock());
      group->SetConnectedLocked(false);
      group->SetConnectedLocked(true);
   }
   const auto again = cap.Matching("Group group-1 is connected to the remote site again, after 2 failed tries in ");
   ASSERT_EQ(again.size(), 1u);
   EXPECT_NE(again[0].text.find(" in 600 s"), std::string::npos) << again[0].text;
}

// One failure goes up through several layers that each print it: the first
// writes it (in full: its cause is new), the others of the same operation
// nothing more; a later try's failure of the same cause is one line, and a
// line that quotes the error names only its cause.
TEST_F(SourceGroupOutage, TheLayersOfOneFailureWriteItOnceAndARepeatNamesOnlyItsCause)
{
   LevelCapture cap;
   Logger* log = TavLogger::PolicyEngineLog();
   TavError refused = TavError::New().Comment("connection refused").Comment("While activating");
   {
      Kernix::Service::ScopedLogContext op("opID", "op-1");
      Kernix::Service::ScopedLogContext onGroup("groupID", "group-1");
      EXPECT_EQ(TavShared::SummaryForLine(refused), refused.Summarize()) << "a cause not written yet";
      for (int layer = 0; layer < 3; ++layer) {
         group->WriteFailure(refused, log, Logger::LEVEL_ERROR);
      }
      EXPECT_EQ(TavShared::SummaryForLine(refused), "connection refused");
   }
   EXPECT_EQ(cap.Count(" stack:"), 1u);
   EXPECT_EQ(cap.Count("(minimized)"), 0u) << "the layers above the first add nothing";
   // A completion that runs for no operation passes the same error on.
   group->WriteFailure(refused, log, Logger::LEVEL_ERROR);
   EXPECT_EQ(cap.Count("(minimized)"), 0u) << "the same error, written already";
   for (const char* op : {"op-2", "op-3"}) {
      Kernix::Service::ScopedLogContext ctx("opID", op);
      TavError later = TavError::New().Comment("connection refused").Comment("While activating");
      group->WriteFailure(later, log, Logger::LEVEL_ERROR);
      group->WriteFailure(later, log, Logger::LEVEL_ERROR);
   }
   TavError noOperation = TavError::New().Comment("connection refused");
   group->WriteFailure(noOperation, log, Logger::LEVEL_ERROR);
   group->WriteFailure(noOperation, log, Logger::LEVEL_ERROR);
   EXPECT_EQ(cap.Count("(minimized): connection refused"), 3u) << "one line a later try";
   EXPECT_EQ(cap.Count("While activating"), 1u);
   TavError elsewhere = TavError::New().Comment("connection refused").Comment("While activating");
   EXPECT_EQ(TavShared::SummaryForLine(elsewhere), elsewhere.Summarize()) << "no group, no outage";
}

// A reconnect whose activation fails twice: its second and third tries run
// quiet, which leaves out their own lines only (not a replica's of the same
// group written meanwhile); its success is the group's recovery, in one
// line that counts the reconnect's failures.
TEST_F(SourceGroupOutage, AQuietReconnectTryHidesOnlyItsOwnLinesAndItsSuccessIsOneRecoveryLine)
{
   LevelCapture cap;
   transport.beginErrors.push_back(TavError::New().Comment("target away"));
   transport.beginErrors.push_back(TavError::New().Comment("target away"));
   Outcome out;
   Kernix::Ref<ReconnectGroupLro> op(new ReconnectGroupLro(group.get(), out.Done()));
   (void)op->Run();
   daemon.Succeed("read-1");
   daemon.WaitFollowed("read-2"); // the second try, quiet
   {
      // The group's replica, at work beside the try.
      Kernix::Service::ScopedLogContext ctx("groupID", "group-1");
      TavLogger::PolicyEngineLog()->Log(Logger::LEVEL_ERROR, "the replica's failure");
   }
   daemon.Succeed("read-2");
   daemon.Succeed("read-3");
   daemon.Succeed("update-1");
   EXPECT_OK(out.Get());
   EXPECT_EQ(cap.Count("the replica's failure"), 1u);
   EXPECT_EQ(cap.Count("Begin prepare activating group group-1"), 1u) << "the quiet tries' own lines are left out";
   EXPECT_EQ(transport.Begins(), 3u);
   EXPECT_EQ(cap.Count("Group group-1 is connected to the remote site again, after 2 failed tries in "), 1u);
   EXPECT_EQ(cap.Count("failed tries in "), 1u) << "one line a recovery";
}

} // namespace
