#include "server/core/NetworkListeners.h"

#include <gtest/gtest.h>

#include "server/core/TavSrv.h"
#include "server/core/TavSrvOptions.h"
#include "server/core/test/DataPathTestSupport.h"

using namespace TavServer;
using namespace DataPathTest;

namespace {

class Listeners : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsurePool();
    TavSrvOptions::datapathTunnelEnabled = true;
    TavSrvOptions::datapathTunnelUnixSocketPath = _dir.path + "/tunnel";
    NetworkListeners::SetAddressProvider([this](std::vector<std::string>& out) {
      out = _addresses;
      return TavError::NONE;
    });
  }
  void TearDown() override {
    TavSrv::Shutdown();
    NetworkListeners::SetAddressProvider(nullptr);
  }
  TempDir _dir;
  std::vector<std::string> _addresses{"10.0.0.1", "10.0.0.2"};
};

TEST_F(Listeners, NoAddressIsExit31) {
  _addresses.clear();
  NetworkListeners l({31031}, {32032});
  EXPECT_EQ(l.OpenIfInactive(), 31);
  EXPECT_FALSE(TavSrv::GetInstance());
}

TEST_F(Listeners, MaintenanceClosesAndReopensAndANetworkChangeWhileClosedOpensNothing) {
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
  EXPECT_FALSE(TavSrv::GetInstance());  // stays closed in maintenance mode

  l.ExitMaintenance();
  EXPECT_TRUE(l.IsActive());
  EXPECT_TRUE(TavSrv::GetInstance());
  Kernix::Ref<TavSrv> reopened = TavSrv::GetInstance();
  l.ExitMaintenance();  // a second exit while open reopens nothing
  EXPECT_EQ(TavSrv::GetInstance().get(), reopened.get());
  reopened = nullptr;
  l.Close(true);
  EXPECT_FALSE(TavSrv::GetInstance());
}

TEST(NetworkListenersIds, KeyedObjectId) {
  EXPECT_EQ(NetworkListeners::MakeKeyedObjectId("disk", 0x2a), "000000000000002a/disk");
}

}  // namespace
