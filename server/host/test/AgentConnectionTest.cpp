// The agent connection base with a scripted subclass: the first pass, the
// events, generations and immediate passes, stop, the maintenance-mode
// reaction; and the local data-protection manager connection.
#include "server/host/AgentConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/kernix/App.h"
#include "platform/kernix/Logger.h"
#include "server/core/HostStateChange.h"
#include "server/core/StatsEvents.h"
#include "server/host/HostCreds.h"
#include "server/host/TavZwConnection.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TavServer;
using namespace std::chrono_literals;

class ScriptedAgent : public AgentConnection {
public:
   ScriptedAgent(RankRWLockableObjectImpl* lock, bool probeFailsWhenDown, bool local, int32_t logEvery = 1)
      : AgentConnection(
           lock,
           [this] {
              NoteOwnerCall();
              ++heartbeatFailures;
           },
           [this](bool connected, TavError err) {
              NoteOwnerCall();
              std::lock_guard<std::mutex> g(m);
              outcomes.emplace_back(connected, err.IsError());
           },
           "h1/kelpd"),
        _probeFailsWhenDown(probeFailsWhenDown)
   {
      _isLocalHost = local;
      _heartbeatFailureLogEvery = logEvery;
   }
   std::string GetHostId() const override { return "h1"; }
   std::string GetConnectedAddress() const override { return "10.0.0.1"; }
   std::string GetAddress() const override { return "10.0.0.1"; }

   std::atomic<int> heartbeatFailures{0};
   std::atomic<int> logins{0};
   std::atomic<int> passes{0};
   std::atomic<bool> failLogin{false};
   std::atomic<bool> failProbe{false};
   std::atomic<int32_t> interval{3600};
   std::mutex m;
   std::vector<std::pair<bool, bool>> outcomes; // (connected, error)
   // Stands for the owner having gone: whatever reaches the owner after it
   // is counted (a real owner would be freed memory).
   std::atomic<bool> ownerGone{false};
   std::atomic<int> ownerCallsAfterGone{0};
   // When set, a probe lets the lock go, runs it, takes the lock back and
   // fails.
   std::function<void()> inProbe;

protected:
   TavError CreateLoginSpec(bool& retry, Kernix::Ref<Kernix::Http::UserAgent>&) override
   {
      retry = false;
      return TavError::NONE;
   }
   void GetTunnelPath(std::string&) override {}
   void CreateStubAdapter(Kernix::Http::UserAgent*) override {}
   void Login(Kernix::Http::UserAgent*) override
   {
      ++logins;
      if (failLogin)
         throw Kernix::Exception("login refused");
   }
   void CreateStubs() override {}
   void RegisterFilters() override {}
   void CleanupConnection() override {}
   void Heartbeat() override
   {
      ++passes;
      if (inProbe) {
         _connectionLock->Unlock();
         inProbe();
         _connectionLock->WriteLock();
         throw Kernix::InvalidStateException("probe timed out");
      }
      if (failProbe || (_probeFailsWhenDown && !IsConnected()))
         throw Kernix::InvalidStateException("No connection (h1/kelpd)");
   }
   int32_t GetHeartbeatIntervalSec() override { return interval; }
   void ConnectionStateChanged(bool) override {}
   bool IsHostBeingCleanedUp() override
   {
      NoteOwnerCall();
      return removed;
   }

public:
   std::atomic<bool> removed{false};

private:
   void NoteOwnerCall()
   {
      if (ownerGone)
         ++ownerCallsAfterGone;
   }


   bool _probeFailsWhenDown;
};

class AgentConnectionTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      StatsEvents::SetSink([this](const StatsEvent& e) {
         std::lock_guard<std::mutex> g(m);
         events.push_back(e.Text("eventID") + " " + e.Text("hostID"));
      });
      lock = new RankRWLockableObjectImpl();
   }
   void TearDown() override
   {
      if (agent) {
         agent->removed = true;
         Kernix::System::ScopedWriteLock g(*lock);
         agent->Stop();
      }
      StatsEvents::SetSink(nullptr);
   }
   std::vector<std::string> Events()
   {
      std::lock_guard<std::mutex> g(m);
      return events;
   }
   static bool Eventually(const std::function<bool()>& pred)
   {
      for (int i = 0; i < 500; ++i) {
         if (pred())
            return true;
         std::this_thread::sleep_for(10ms);
      }
      return pred();
   }

   std::mutex m;
   std::vector<std::string> events;
   Kernix::Ref<RankRWLockableObjectImpl> lock;
   Kernix::Ref<ScriptedAgent> agent;
};

TEST_F(AgentConnectionTest, TheFirstPassTakesTheFailurePathThenConnects)
{
   agent = new ScriptedAgent(lock.get(), true, false);
   agent->HeartbeatHandler();
   EXPECT_TRUE(agent->IsConnected());
   EXPECT_EQ(agent->GetGeneration(), 1u);
   EXPECT_EQ(agent->heartbeatFailures.load(), 1);
   EXPECT_EQ(Events(), (std::vector<std::string>{"hostConnected h1"}));
   std::lock_guard<std::mutex> g(agent->m);
   EXPECT_EQ(agent->outcomes, (std::vector<std::pair<bool, bool>>{{true, false}}));
}

TEST_F(AgentConnectionTest, AProbeThatNeverFailsNeverConnects)
{
   agent = new ScriptedAgent(lock.get(), false, false);
   agent->HeartbeatHandler();
   agent->HeartbeatHandler();
   EXPECT_FALSE(agent->IsConnected());
   EXPECT_EQ(agent->logins.load(), 0);
   EXPECT_TRUE(Events().empty());
   EXPECT_THROW(agent->GetStubAdapter(), Kernix::InvalidStateException);
   EXPECT_THROW(agent->GetPropertyCollectorManager(), Kernix::InvalidStateException);
}

TEST_F(AgentConnectionTest, OnlyTheCurrentGenerationAsksForAnImmediatePass)
{
   agent = new ScriptedAgent(lock.get(), true, false);
   agent->HeartbeatHandler();
   int passes = agent->passes.load();
   agent->CheckConnectionNow(agent->GetGeneration() - 1);
   std::this_thread::sleep_for(100ms);
   EXPECT_EQ(agent->passes.load(), passes) << "a stale generation does nothing";
   agent->CheckConnectionNow(agent->GetGeneration());
   EXPECT_TRUE(Eventually([&] { return agent->passes.load() == passes + 1; }));
   std::this_thread::sleep_for(100ms);
   EXPECT_EQ(agent->passes.load(), passes + 1) << "exactly one immediate pass";

   uint64_t generation = agent->GetGeneration();
   {
      Kernix::System::ScopedWriteLock g(*lock);
      agent->Stop();
   }
   EXPECT_FALSE(agent->IsConnected());
   EXPECT_EQ(Events().back(), "hostDisconnect h1");
   agent->CheckConnectionNow(generation);
   std::this_thread::sleep_for(100ms);
   EXPECT_EQ(agent->passes.load(), passes + 1) << "no pass after stop";
}

// The owner stops the connection and goes without setting any removed
// flag (a host dropped with its last reference): a pass already queued
// behind the lock must end without asking the owner anything.
TEST_F(AgentConnectionTest, APassQueuedBehindTheStopDoesNotReachTheGoneOwner)
{
   agent = new ScriptedAgent(lock.get(), true, false);
   agent->HeartbeatHandler();
   ASSERT_TRUE(agent->IsConnected());
   {
      Kernix::System::ScopedWriteLock g(*lock);
      agent->CheckConnectionNow(agent->GetGeneration());
      std::this_thread::sleep_for(100ms); // the immediate pass now waits for the lock
      agent->Stop();
      agent->ownerGone = true;
   }
   std::this_thread::sleep_for(200ms);
   EXPECT_EQ(agent->ownerCallsAfterGone.load(), 0);
}

// A probe that lets the lock go while the owner stops the connection: the
// pass ends when it takes the lock back, without the owner's callbacks, a
// reconnect or a new timer, and the connection stays stopped.
TEST_F(AgentConnectionTest, APassWhoseProbeOutlivesTheStopEndsThere)
{
   agent = new ScriptedAgent(lock.get(), true, false);
   agent->HeartbeatHandler();
   ASSERT_TRUE(agent->IsConnected());
   const int logins = agent->logins.load();
   std::promise<void> entered, go;
   std::shared_future<void> goNow = go.get_future().share();
   agent->inProbe = [&entered, goNow] {
      entered.set_value();
      goNow.wait();
   };
   agent->CheckConnectionNow(agent->GetGeneration());
   ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
   {
      Kernix::System::ScopedWriteLock g(*lock);
      agent->Stop();
      agent->ownerGone = true;
   }
   go.set_value();
   std::this_thread::sleep_for(200ms);
   EXPECT_EQ(agent->ownerCallsAfterGone.load(), 0);
   EXPECT_TRUE(agent->IsStopped());
   EXPECT_EQ(agent->logins.load(), logins) << "no reconnect after stop";
   EXPECT_FALSE(agent->IsConnected());
}

TEST_F(AgentConnectionTest, ANonPositiveIntervalDoesNotRunPassesBackToBack)
{
   agent = new ScriptedAgent(lock.get(), true, false);
   agent->interval = 0;
   agent->HeartbeatHandler();
   int passes = agent->passes.load();
   std::this_thread::sleep_for(300ms);
   EXPECT_EQ(agent->passes.load(), passes);
}

// Counted from 0 before the first success: the 3rd, 6th, ... failure is
// logged; after a success the next failure is logged at once.
TEST_F(AgentConnectionTest, HeartbeatFailuresAreLoggedEveryNth)
{
   std::mutex lm;
   int lines = 0;
   int sink = Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
      if (r.text.find("Heartbeat handler detected dead connection for agent: h1/kelpd") != std::string_view::npos) {
         std::lock_guard<std::mutex> g(lm);
         ++lines;
      }
   });
   agent = new ScriptedAgent(lock.get(), true, false, 3);
   agent->failLogin = true;
   std::vector<int> seen;
   for (int i = 0; i < 6; ++i) {
      agent->HeartbeatHandler();
      std::lock_guard<std::mutex> g(lm);
      seen.push_back(lines);
   }
   agent->failLogin = false;
   agent->HeartbeatHandler(); // fails once more, then connects
   ASSERT_TRUE(agent->IsConnected());
   agent->HeartbeatHandler(); // a probe that succeeds
   agent->failProbe = true;
   agent->HeartbeatHandler();
   {
      std::lock_guard<std::mutex> g(lm);
      seen.push_back(lines);
   }
   Kernix::Service::LogManager::sInstance->RemoveSink(sink);
   EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1, 1, 2, 3}));
}

TEST_F(AgentConnectionTest, AFailedConnectReportsTheErrorAndStaysDown)
{
   agent = new ScriptedAgent(lock.get(), true, false);
   agent->failLogin = true;
   agent->HeartbeatHandler();
   EXPECT_FALSE(agent->IsConnected());
   EXPECT_TRUE(Events().empty());
   std::lock_guard<std::mutex> g(agent->m);
   EXPECT_EQ(agent->outcomes, (std::vector<std::pair<bool, bool>>{{false, true}}));
}

TEST_F(AgentConnectionTest, MaintenanceModeOfTheLocalHostRefusesRemoteHostsOnly)
{
   agent = new ScriptedAgent(lock.get(), true, false);
   Kernix::Ref<RankRWLockableObjectImpl> lock2(new RankRWLockableObjectImpl());
   Kernix::Ref<ScriptedAgent> local(new ScriptedAgent(lock2.get(), true, true));
   agent->HeartbeatHandler();
   local->HeartbeatHandler();
   ASSERT_TRUE(agent->IsConnected());

   // Another host's record changes nothing but still triggers a pass.
   int passes = agent->passes.load();
   PostHostManagerChange(new MaintenanceModeStateChange("h7", true));
   EXPECT_TRUE(Eventually([&] { return agent->passes.load() > passes; }));
   EXPECT_TRUE(agent->IsConnected());

   PostHostManagerChange(new MaintenanceModeStateChange(kLocalHostId, true));
   EXPECT_TRUE(Eventually([&] { return !agent->IsConnected(); }));
   int logins = agent->logins.load();
   agent->HeartbeatHandler();
   EXPECT_FALSE(agent->IsConnected());
   EXPECT_EQ(agent->logins.load(), logins) << "refused before any step";
   EXPECT_TRUE(local->IsConnected()) << "the local host's own connection ignores the record";

   PostHostManagerChange(new MaintenanceModeStateChange(kLocalHostId, false));
   EXPECT_TRUE(Eventually([&] { return agent->IsConnected(); }));
   local->removed = true;
   Kernix::System::ScopedWriteLock g(*lock2);
   local->Stop();
}

class NoOwner : public HostConnectionOwner {
public:
   std::string GetId() const override { return kLocalHostId; }
   bool IsRemoved() const override { return false; }
   void ClearDatastoresOnReconnect() override {}
   void UpdateConnectivity(bool, TavError) override {}
   void HostPropertyCallback(const std::string&, const PropertyCollectorManager::ObjectUpdates&,
                             Zulat::MethodFault*) override
   {}
   std::string QueryQarnSystemText() override { return ""; }
};

TEST(TavZwConnection, NeedsTheRegisteredTransportService)
{
   if (!Kernix::Service::IsAppInitialized())
      Kernix::Service::InitApp(nullptr);
   NoOwner owner;
   Kernix::Ref<RankRWLockableObjectImpl> lock(new RankRWLockableObjectImpl());
   try {
      Kernix::Ref<TavZwConnection> zw(new TavZwConnection(lock.get(), &owner));
      FAIL() << "made without a transport service";
   } catch (const Kernix::NotFoundException& e) {
      EXPECT_EQ(e.GetMessage(), "id: TavTransportService");
   }
}

TEST(HostCredsContainer, AddressesAreSplitAndLinkLocalOnesDroppedForRemoteHosts)
{
   struct Case {
      const char* addresses;
      bool local;
      std::set<std::string> want;
   } cases[] = {
      {"10.0.0.1,fe80::1,10.0.0.2", false, {"10.0.0.1", "10.0.0.2"}},
      {"10.0.0.1,fe80::1,10.0.0.2", true, {"10.0.0.1", "fe80::1", "10.0.0.2"}},
      {"a,,b", false, {"a", "", "b"}},
      {"", false, {""}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.addresses);
      Kernix::Ref<HostCredsContainer> creds(new HostCredsContainer({"h1", "", c.addresses, "-", "AB:CD", c.local}));
      HostCredsContainer::AddressSet got;
      creds->GetAddresses(got);
      EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.want);
   }
}

TEST(HostCredsContainer, CredentialKindsFollowWhatTheHostWasMadeWith)
{
   Kernix::Ref<HostCredsContainer> local(new HostCredsContainer({kLocalHostId, "", "localhost", "", "", true}));
   EXPECT_EQ(local->GetCreds()->GetKind(), HostCreds::kLocalTicket);
   EXPECT_EQ(local->GetCreds()->GetLocalUser(), "zfruser");
   Kernix::Ref<HostCredsContainer> peer(new HostCredsContainer({"h2", "esx2", "10.0.0.2", "-", "", false}));
   EXPECT_EQ(peer->GetCreds()->GetKind(), HostCreds::kThumbprint);
   EXPECT_EQ(peer->GetCreds()->GetThumbprint(), "");
   Kernix::Ref<HostCredsContainer> user(new HostCredsContainer({"h3", "", "10.0.0.3", "root", "pw", false}));
   EXPECT_EQ(user->GetCreds()->GetKind(), HostCreds::kUserPassword);
}

// Answers AcquireLocalTicket with a file of the test's.
class TicketAdapter : public Zulat::Soap::RemoteStubAdapter {
public:
   explicit TicketAdapter(std::string path)
      : RemoteStubAdapter(
           new Zulat::ServiceUserAgent(
              Kernix::Http::CreateHttpUserAgent(Kernix::Http::CreateNamedPipeConnectionSpec("/none").get()).get(),
              "/agent"),
           nullptr),
        _path(std::move(path))
   {}
   Zulat::SoapNode Call(const Zulat::MoRef&, const std::string&, const std::vector<Zulat::SoapNode>&) override
   {
      Zulat::SoapNode r("returnval");
      r.Add("userName", "zfruser-42");
      r.Add("passwordFilePath", _path);
      return r;
   }

private:
   std::string _path;
};

TEST(HostCreds, ALocalTicketIsAtMost512BytesAndAnEmptyFileIsNoTicket)
{
   TavTest::TempDir dir;
   struct Case {
      size_t size;
      bool ok;
   } cases[] = {{600, true}, {3, true}, {0, false}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.size);
      std::string path = dir.Join("ticket" + std::to_string(c.size));
      std::ofstream(path) << std::string(c.size, 'x');
      Kernix::Ref<HostCreds> creds(new HostCreds(HostCreds::kLocalTicket, "", "", "", ""));
      Kernix::Ref<TicketAdapter> adapter(new TicketAdapter(path));
      Orv::SessionManager sm(Kernix::Ref<Zulat::MoRef>(new Zulat::MoRef("SessionManager", "sm")).get(), adapter.get());
      std::string ticket;
      EXPECT_EQ(creds->AcquireLocalTicket(sm, ticket), c.ok);
      EXPECT_EQ(ticket.size(), c.ok ? std::min<size_t>(c.size, 512) : 0u);
      EXPECT_EQ(creds->GetLocalUser(), c.ok ? "zfruser-42" : "zfruser");
   }
}

} // namespace
