// The host agent connection against the kelpd simulator: local and peer
// logins, the reverse-proxy entry, losing and regaining the agent, the
// maintenance-mode refusal, pushed and truncated property updates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/kernix/Channel.h"
#include "platform/kernix/Logger.h"
#include "platform/zulat/TypeInfoLoader.h"
#include "server/core/HostStateChange.h"
#include "server/core/TavSSL.h"
#include "server/host/HostAgentConnection.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TavServer;
using namespace std::chrono_literals;

// Stands in for the host that owns the connection and records what it is told. Updates can arrive
// on other threads: the fields written in callbacks are guarded by m, while removed and
// heartbeatFailures are atomic and need no lock.
class FakeOwner : public HostConnectionOwner {
public:
   std::string GetId() const override { return id; }
   bool IsRemoved() const override { return removed.load(); }
   // Counts the passes that take the failure path. The very first pass is one of them, so a single
   // successful connect already gives 1.
   void ClearDatastoresOnReconnect() override { ++heartbeatFailures; }
   void UpdateConnectivity(bool connected, TavError err) override
   {
      std::lock_guard<std::mutex> g(m);
      lastConnected = connected;
      lastError = err;
      ++passes;
   }
   void HostPropertyCallback(const std::string&, const PropertyCollectorManager::ObjectUpdates& updates,
                             Zulat::MethodFault* fault) override
   {
      std::lock_guard<std::mutex> g(m);
      if (fault || !updates)
         return;
      for (const Zulat::Core::ObjectUpdate& u : *updates) {
         // Only datastores that enter are recorded, and none is taken out again. Being a set, it
         // counts an id once even if a reconnect reports it a second time.
         if (u.obj->GetTypeName() == "Datastore" && u.kind == Zulat::Core::ObjectUpdate::Kind::enter)
            datastores.insert(u.obj->GetId());
      }
      cv.notify_all();
   }
   std::string QueryQarnSystemText() override { return "qarn"; }

   bool WaitForDatastores(size_t n)
   {
      std::unique_lock<std::mutex> l(m);
      // Waits for at least n different ids and returns false after 20 seconds, so a lost update
      // fails the test instead of hanging it.
      return cv.wait_for(l, 20s, [&] { return datastores.size() >= n; });
   }

   std::string id = kLocalHostId;
   std::atomic<bool> removed{false};
   std::atomic<int> heartbeatFailures{0};
   std::mutex m;
   std::condition_variable cv;
   bool lastConnected = false;
   TavError lastError;
   int passes = 0;
   std::set<std::string> datastores;
};

class HostAgentConnectionSimTest : public TavTest::TempDirTest {
protected:
   void SetUp() override
   {
      Zulat::InitializeStaticTypes();
      // The simulator starts with one datastore, which is the one the tests wait for after their
      // first connect.
      sim = std::make_unique<TavTest::KelpdSim>(
         Join("kelpd"), R"({"datastores":[{"id":"ds-1","summary":{"name":"ds1","accessible":true}}]})");
      ::setenv("TAVD_LOCAL_PORTS", sim->LocalPorts().c_str(), 1);
      TavSSL::SetIdentityPaths(sim->Dir() + "/cert.pem", sim->Dir() + "/key.pem");
      lock = new RankRWLockableObjectImpl();
   }
   void TearDown() override
   {
      // From here on IsRemoved() answers true, before the connection is stopped.
      owner.removed = true;
      if (conn) {
         // Stop is called with the write lock held, here and in the tests. The guard ends with
         // this block, so the connection is released without the lock, and before the simulator
         // goes away.
         Kernix::System::ScopedWriteLock g(*lock);
         conn->Stop();
      }
      conn.Reset();
      sim.reset();
   }

   // Replaces the credentials and the connection. A test that calls this again has to stop the old
   // connection first, under the write lock.
   void Make(const HostCredsSpec& spec)
   {
      owner.id = spec.hostId;
      creds = new HostCredsContainer(spec);
      conn = new HostAgentConnection(creds.get(), lock.get(), &owner);
   }
   static HostCredsSpec Local() { return {kLocalHostId, "", "localhost", "", "", true}; }
   HostCredsSpec Peer(const std::string& thumbprint) const
   {
      return {"peer-1", "localhost", "127.0.0.1", "-", thumbprint, false};
   }

   // Members are destroyed in reverse order, so the connection goes before the credentials, the
   // lock and the owner to which it was given plain pointers.
   std::unique_ptr<TavTest::KelpdSim> sim;
   FakeOwner owner;
   Kernix::Ref<RankRWLockableObjectImpl> lock;
   Kernix::Ref<HostCredsContainer> creds;
   Kernix::Ref<HostAgentConnection> conn;
};

TEST_F(HostAgentConnectionSimTest, LocalHostLogsInWithATicketAndRegistersTheProxyEndpointOnce)
{
   Make(Local());
   // Runs one pass in the calling thread, so its outcome can be checked on the next line without
   // waiting.
   conn->HeartbeatHandler();
   ASSERT_TRUE(conn->IsConnected()) << TavTest::ErrorText(owner.lastError);
   EXPECT_EQ(owner.heartbeatFailures.load(), 1) << "the first pass takes the failure path";
   EXPECT_EQ(sim->CountCalls("AcquireLocalTicket"), 1u);
   EXPECT_EQ(sim->CountCalls("Login SessionManager"), 1u);
   EXPECT_EQ(sim->CountCalls("endpoint added /tav /var/run/korvan/proxy-tav"), 1u);
   EXPECT_EQ(HostCapabilitiesToString(conn->GetCapabilities()),
             "(olt-manager-multihost,olt-manager-deferred-zero-opt,olt-get-server-version,qarn-native-snapshot)");
   // The property updates come on their own after the login, so unlike the connected state they
   // have to be waited for.
   EXPECT_TRUE(owner.WaitForDatastores(1));
   {
      Kernix::System::ScopedReadLock g(*lock);
      EXPECT_EQ(conn->GetQarnSystem()->QueryText(), "qarn-local-host");
   }
   Zulat::Core::ObjectContentArray contents;
   ASSERT_OK(conn->FetchContents(contents));
   EXPECT_GE(contents.size(), 2u); // the host and its datastore

   // A new connection finds the entry and does not add it again.
   {
      Kernix::System::ScopedWriteLock g(*lock);
      conn->Stop();
   }
   // Stop withdrew the endpoint, so the next login has to add it again. The simulator counts calls
   // over its whole life, which makes the total below 2 and not 1.
   EXPECT_EQ(sim->CountCalls("endpoint removed /tav"), 1u);
   Make(Local());
   conn->HeartbeatHandler();
   ASSERT_TRUE(conn->IsConnected());
   EXPECT_EQ(sim->CountCalls("endpoint added"), 2u) << "removed at the disconnect, added again";
}

TEST_F(HostAgentConnectionSimTest, PeerHostConnectsThroughTheTunnelOnlyWithThePinnedCertificate)
{
   struct Case {
      const char* name;
      std::string thumbprint;
      bool connects;
   } cases[] = {
      {"pinned", sim->Thumbprint(), true},
      {"other certificate", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33", false},
      {"nothing pinned", "", false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The counts keep growing from case to case, so each case compares with the values taken
      // just before it: the pinned one expects one login more, the other two none.
      size_t logins = sim->CountCalls("LoginBySSLThumbprint");
      size_t contents = sim->CountCalls("RetrieveServiceContent");
      Make(Peer(c.thumbprint));
      conn->HeartbeatHandler();
      EXPECT_EQ(conn->IsConnected(), c.connects) << TavTest::ErrorText(owner.lastError);
      EXPECT_EQ(sim->CountCalls("LoginBySSLThumbprint"), logins + (c.connects ? 1 : 0));
      if (c.thumbprint.empty()) {
         EXPECT_EQ(sim->CountCalls("RetrieveServiceContent"), contents) << "an unpinned peer is never called";
      }
      // Held to the end of the loop body, so it is released before the next case makes a new
      // connection.
      Kernix::System::ScopedWriteLock g(*lock);
      conn->Stop();
   }
}

TEST_F(HostAgentConnectionSimTest, ALostAgentIsFoundDeadAndReconnectedWhenItReturns)
{
   Make(Local());
   conn->HeartbeatHandler();
   ASSERT_TRUE(conn->IsConnected());
   // Taken while connected, to show below that losing the agent moves the generation on by exactly
   // one.
   uint64_t generation = conn->GetGeneration();

   sim->Stop();
   // The loss is noticed in this pass: the simulator is already stopped, and the pass ends with
   // the host disconnected and an error reported to the owner.
   conn->HeartbeatHandler();
   EXPECT_FALSE(conn->IsConnected());
   EXPECT_FALSE(owner.lastConnected);
   EXPECT_ERR(owner.lastError);
   EXPECT_EQ(conn->GetGeneration(), generation + 1);
   EXPECT_THROW(conn->GetStubAdapter(), Kernix::InvalidStateException);

   sim->Start();
   // The same connection object recovers; no new one is made and nothing is reset by the test.
   conn->HeartbeatHandler();
   EXPECT_TRUE(conn->IsConnected()) << TavTest::ErrorText(owner.lastError);
   EXPECT_TRUE(owner.lastConnected);
}

TEST_F(HostAgentConnectionSimTest, APeerIsRefusedWhileTheLocalHostIsInMaintenanceMode)
{
   Make(Peer(sim->Thumbprint()));
   conn->HeartbeatHandler();
   ASSERT_TRUE(conn->IsConnected());

   // The change names the local host, while the connection under test goes to the peer: it is the
   // local host's mode that decides whether peers are allowed.
   PostHostManagerChange(new MaintenanceModeStateChange(kLocalHostId, true));
   // The reaction runs on the thread pool: wait for the disconnect.
   for (int i = 0; i < 500 && conn->IsConnected(); ++i)
      std::this_thread::sleep_for(10ms);
   EXPECT_FALSE(conn->IsConnected());
   // A further pass during maintenance must not reconnect, although the peer itself is still
   // reachable.
   conn->HeartbeatHandler();
   EXPECT_FALSE(conn->IsConnected());
   {
      std::lock_guard<std::mutex> g(owner.m);
      EXPECT_TAV_CODE(owner.lastError, TavErrorClass::Tav, TavErrorCode::RemoteHostForbidden);
      // The retriable flag marks the refusal as temporary, in line with the reconnect once the
      // mode ends.
      EXPECT_TRUE(owner.lastError.HasFlag(TavErrorFlag::Retriable));
   }

   PostHostManagerChange(new MaintenanceModeStateChange(kLocalHostId, false));
   // No heartbeat is called here: leaving maintenance mode has to bring the connection back by
   // itself, within 500 waits of 10 ms, about 5 seconds.
   for (int i = 0; i < 500 && !conn->IsConnected(); ++i)
      std::this_thread::sleep_for(10ms);
   EXPECT_TRUE(conn->IsConnected());
}

TEST_F(HostAgentConnectionSimTest, DatastoreChangesArePushedAlsoWhenUpdatesAreTruncated)
{
   Make(Local());
   conn->HeartbeatHandler();
   ASSERT_TRUE(conn->IsConnected());
   ASSERT_TRUE(owner.WaitForDatastores(1));
   // With at most one object per update, the two new datastores cannot arrive together. The count
   // reaches 3 only if the connection goes on to fetch what a truncated update left out.
   sim->SetInventory(R"({"maxObjectUpdates": 1, "datastores":[
      {"id":"ds-1","summary":{"name":"ds1"}}, {"id":"ds-2","summary":{"name":"ds2"}},
      {"id":"ds-3","summary":{"name":"ds3"}}]})");
   EXPECT_TRUE(owner.WaitForDatastores(3));
   // Proves that an update really was truncated; without this the test could pass on the ordinary
   // path.
   EXPECT_TRUE(sim->WaitForCall("truncated"));
}

// With every channel at its most verbose, the local ticket (and the session
// it opens) never reaches a log line.
TEST_F(HostAgentConnectionSimTest, TheLocalTicketNeverReachesALogLine)
{
   // Keeps every logger with its old level, since the levels belong to the whole process and must
   // be put back.
   std::vector<std::pair<Kernix::Ref<Kernix::Service::Logger>, int>> saved;
   for (auto& [name, logger] : Kernix::Service::LogManager::sInstance->GetLoggers("")) {
      saved.emplace_back(logger, logger->GetLevel());
      logger->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
   }
   std::mutex lm;
   std::string all;
   // Log lines may come from several threads, so the text is appended under lm.
   int sink = Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
      std::lock_guard<std::mutex> g(lm);
      all += std::string(r.text) + "\n";
   });
   Make(Local());
   conn->HeartbeatHandler();
   // The sink writes to local variables, and the ASSERT below can leave the test early. Sink and
   // levels are therefore restored before the first check.
   Kernix::Service::LogManager::sInstance->RemoveSink(sink);
   for (auto& [logger, level] : saved)
      logger->SetLevel(level);
   ASSERT_TRUE(conn->IsConnected());
   std::ifstream in(sim->Dir() + "/state/ticket-1");
   std::string ticket((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   // An empty ticket would be found at position 0 of the log, so the search below would say
   // nothing about a leak.
   ASSERT_FALSE(ticket.empty());
   std::lock_guard<std::mutex> g(lm);
   // The absence of the ticket means something only if the detailed lines were captured at all.
   EXPECT_NE(all.find("Created login spec"), std::string::npos) << "the trivia lines were written";
   EXPECT_EQ(all.find(ticket), std::string::npos);
}

// After a drop the last good address is retried hostConnRetriesForLastAddress
// (4) times before the walk over all addresses starts again.
TEST_F(HostAgentConnectionSimTest, TheLastGoodAddressIsRetriedFourTimes)
{
   std::mutex lm;
   std::vector<std::string> lines;
   int sink = Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
      std::string_view t = r.text;
      if (t.find("Agent peer-1/kelpd: ") != std::string_view::npos) {
         std::lock_guard<std::mutex> g(lm);
         lines.emplace_back(t.substr(t.find(": ") + 2));
      }
   });
   Make(Peer(sim->Thumbprint()));
   conn->HeartbeatHandler();
   ASSERT_TRUE(conn->IsConnected());
   sim->Stop();
   for (int i = 0; i < 5; ++i)
      conn->HeartbeatHandler();
   Kernix::Service::LogManager::sInstance->RemoveSink(sink);
   std::lock_guard<std::mutex> g(lm);
   // Six lines for six passes: the connect starts with the address, the four passes after the drop
   // retry it, and the fifth begins the walk again with the only address there is.
   EXPECT_EQ(lines, (std::vector<std::string>{"starting with address 127.0.0.1", "retrying address 127.0.0.1",
                                              "retrying address 127.0.0.1", "retrying address 127.0.0.1",
                                              "retrying address 127.0.0.1", "starting with address 127.0.0.1"}));
}

TEST_F(HostAgentConnectionSimTest, ADisconnectedHostFetchesNothing)
{
   Make(Local());
   // No heartbeat has run, so the connection was never made. The fetch must report an error, leave
   // the array empty and send no request.
   Zulat::Core::ObjectContentArray contents;
   TavError err = conn->FetchContents(contents);
   EXPECT_ERR(err);
   EXPECT_TRUE(contents.empty());
   EXPECT_EQ(sim->CountCalls("RetrievePropertiesEx"), 0u);
   EXPECT_THROW(conn->GetFileManager(), Kernix::InvalidStateException);
}

TEST(HostCapabilities, TextNamesTheSetBitsInOrder)
{
   // Bit 0 is disks-over-64TB, bit 1 olt-manager-multihost and bit 3 olt-get-server-version. The
   // names follow the bit order, joined by commas, and no bits give an empty pair of brackets.
   EXPECT_EQ(HostCapabilitiesToString(0), "()");
   EXPECT_EQ(HostCapabilitiesToString((1u << 1) | (1u << 3)), "(olt-manager-multihost,olt-get-server-version)");
   EXPECT_EQ(HostCapabilitiesToString(1u), "(disks-over-64TB)");
}

TEST_F(HostAgentConnectionSimTest, AFailedLoginLeavesTheHostDisconnected)
{
   // Set before the first pass, so the agent is reachable and it is the login itself that fails.
   sim->SetInventory(R"({"faults": {"Login": {"type": "InvalidLogin", "message": "bad ticket"}}})");
   Make(Local());
   conn->HeartbeatHandler();
   EXPECT_FALSE(conn->IsConnected());
   // The owner's record is read under its mutex, as the callbacks write it.
   std::lock_guard<std::mutex> g(owner.m);
   EXPECT_ERR(owner.lastError);
   EXPECT_FALSE(owner.lastConnected);
}

} // namespace
