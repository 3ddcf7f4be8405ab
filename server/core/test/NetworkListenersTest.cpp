#include "server/core/NetworkListeners.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/kernix/Channel.h"
#include "server/core/HostStateChange.h"
#include "server/core/TavSrv.h"
#include "server/core/TavSrvOptions.h"
#include "server/core/test/DataPathTestSupport.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;
using namespace DataPathTest;

namespace {

class Listeners : public ::testing::Test {
protected:
   void SetUp() override
   {
      EnsurePool();
      TavSrvOptions::datapathTunnelEnabled = true;
      TavSrvOptions::datapathTunnelUnixSocketPath = _dir.Path() + "/tunnel";
      NetworkListeners::SetAddressProvider([this](std::vector<std::string>& out) {
         out = _addresses;
         return TavError::NONE;
      });
   }
   void TearDown() override
   {
      TavSrv::Shutdown();
      NetworkListeners::SetAddressProvider(nullptr);
   }
   TempDir _dir;
   std::vector<std::string> _addresses{"10.0.0.1", "10.0.0.2"};
};

TEST_F(Listeners, NoAddressIsExit31)
{
   _addresses.clear();
   NetworkListeners l({31031}, {32032});
   EXPECT_EQ(l.OpenIfInactive(), 31);
   EXPECT_FALSE(TavSrv::GetInstance());
}

TEST_F(Listeners, MaintenanceClosesAndReopensAndANetworkChangeWhileClosedOpensNothing)
{
   NetworkListeners l({31031}, {32032});
   ASSERT_EQ(l.OpenIfInactive(), 0);
   Kernix::Ref<TavSrv> first = TavSrv::GetInstance();
   ASSERT_TRUE(first);
   first = nullptr;

   // Only the order changed: nothing restarts.
   _addresses = {"10.0.0.2", "10.0.0.1"};
   Kernix::Ref<TavSrv> before = TavSrv::GetInstance();
   l.NetworkChanged();
   EXPECT_EQ(TavSrv::GetInstance().get(), before.get());
   before = nullptr;

   l.EnterMaintenance();
   EXPECT_FALSE(l.IsActive());
   EXPECT_FALSE(TavSrv::GetInstance());
   _addresses = {"10.0.0.3"};
   l.NetworkChanged();
   EXPECT_FALSE(TavSrv::GetInstance()); // stays closed in maintenance mode

   l.ExitMaintenance();
   EXPECT_TRUE(l.IsActive());
   EXPECT_TRUE(TavSrv::GetInstance());
   Kernix::Ref<TavSrv> reopened = TavSrv::GetInstance();
   l.ExitMaintenance(); // a second exit while open reopens nothing
   EXPECT_EQ(TavSrv::GetInstance().get(), reopened.get());
   reopened = nullptr;
   l.Close(true);
   EXPECT_FALSE(TavSrv::GetInstance());
}

// What the listeners told the proxy and firewall, in order.
struct ControlCalls {
   std::mutex lock;
   std::condition_variable cond;
   std::vector<std::string> calls;
   void Add(std::string c)
   {
      std::lock_guard<std::mutex> g(lock);
      calls.push_back(std::move(c));
      cond.notify_all();
   }
   // Waits until n calls were made (10 s at most) and returns them.
   std::vector<std::string> WaitFor(size_t n)
   {
      std::unique_lock<std::mutex> g(lock);
      cond.wait_for(g, std::chrono::seconds(10), [&] { return calls.size() >= n; });
      return calls;
   }
};

TEST_F(Listeners, LocalHostMessagesDriveTheListenersAndTheProxyAndFirewall)
{
   ControlCalls c;
   NetworkListeners::SetHostControls({[&](const std::vector<std::string>& a) { c.Add("addresses " + a.at(0)); },
                                      [&] { c.Add("stun"); }, [&] { c.Add("unstun"); }});
   NetworkListeners l({31031}, {32032});
   ASSERT_EQ(l.OpenIfInactive(), 0);
   EXPECT_EQ(c.WaitFor(2), (std::vector<std::string>{"addresses 10.0.0.1", "unstun"}));
   auto post = [](Kernix::Object* m) {
      Kernix::Ref<Kernix::Object> held(m);
      Kernix::Service::GetChannel(kHostManagerChannel)->Post(held.get());
   };
   // Another host's maintenance is not ours; ours closes the listeners.
   post(new MaintenanceModeStateChange("host-7", true));
   post(new MaintenanceModeStateChange(kLocalHostId, true));
   EXPECT_EQ(c.WaitFor(3).back(), "stun");
   EXPECT_FALSE(l.IsActive());
   EXPECT_FALSE(TavSrv::GetInstance());
   // Leaving maintenance reopens them.
   post(new MaintenanceModeStateChange(kLocalHostId, false));
   EXPECT_EQ(c.WaitFor(5).back(), "unstun");
   EXPECT_TRUE(l.IsActive());
   // A reconnection of the host agent always reopens; a disconnection does nothing.
   post(new HostConnectionStateChange(kLocalHostId, false));
   post(new HostConnectionStateChange(kLocalHostId, true));
   auto calls = c.WaitFor(8);
   EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()),
             (std::vector<std::string>{"stun", "addresses 10.0.0.1", "unstun"}));
   EXPECT_TRUE(TavSrv::GetInstance());
   // A change of the tagged addresses restarts the open listeners.
   _addresses = {"10.0.0.9"};
   post(new HostNetConfigChange(kLocalHostId, false));
   calls = c.WaitFor(11);
   EXPECT_EQ(std::vector<std::string>(calls.begin() + 8, calls.end()),
             (std::vector<std::string>{"stun", "addresses 10.0.0.9", "unstun"}));
   l.Close(true);
   NetworkListeners::SetHostControls({});
}

// A host message whose handler waits for the listeners' lock while the
// server's final close holds it: the close must not wait for that handler
// with the lock held, and the late handler opens nothing.
TEST_F(Listeners, TheFinalCloseDoesNotWaitForAHandlerWithTheLockHeld)
{
   std::mutex m;
   std::condition_variable cv;
   bool inHandler = false, release = false;
   NetworkListeners l({31031}, {32032});
   ASSERT_EQ(l.OpenIfInactive(), 0);
   // The network-change handler reads the addresses before taking the lock:
   // it is held there until the close has the lock (its stun call).
   NetworkListeners::SetAddressProvider([&](std::vector<std::string>& out) {
      std::unique_lock<std::mutex> g(m);
      if (!inHandler) {
         inHandler = true;
         cv.notify_all();
         cv.wait_for(g, std::chrono::seconds(10), [&] { return release; });
      }
      out = {"10.0.0.9"};
      return TavError::NONE;
   });
   NetworkListeners::SetHostControls({[](const std::vector<std::string>&) {},
                                      [&] {
                                         std::lock_guard<std::mutex> g(m);
                                         release = true;
                                         cv.notify_all();
                                      },
                                      [] {}});
   Kernix::Ref<Kernix::Object> change(new HostNetConfigChange(kLocalHostId, false));
   Kernix::Service::GetChannel(kHostManagerChannel)->Post(change.get());
   {
      std::unique_lock<std::mutex> g(m);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return inHandler; }));
   }
   auto closed = std::async(std::launch::async, [&] { l.Close(true); });
   if (closed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the final close deadlocked with the host message's handler";
      std::_Exit(1);
   }
   EXPECT_FALSE(l.IsActive());
   EXPECT_FALSE(TavSrv::GetInstance());
   NetworkListeners::SetHostControls({});
}

TEST(NetworkListenersIds, KeyedObjectId)
{
   EXPECT_EQ(NetworkListeners::MakeKeyedObjectId("disk", 0x2a), "000000000000002a/disk");
   EXPECT_EQ(NetworkListeners::MakeKeyedObjectId("g", 0xfedcba9876543210ull), "fedcba9876543210/g");
}

} // namespace
