#include "server/core/TavInitialization.h"
#include "tests/support/TempDir.h"

#include "platform/helpers/Lirra.h"
#include "platform/helpers/Ozel.h"
#include "platform/helpers/PlatformInit.h"
#include "platform/grus/GrusLib.h"
#include "platform/kernix/App.h"
#include "platform/lumo/Lumo.h"
#include "server/core/TavInitializationOptions.h"
#include "shared/HostLayout.h"
#include "tests/support/FreshProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using namespace TavServer;

namespace {

constexpr const char* kFilterPlugin = "libdfilt-disk-korvanzcrypt.so";

// A host whose plug-in folder holds this build's encryption filter. The
// plug-in loader finds the folder below TAVD_HOST_ROOT; the host layout of
// this process has read its root before, so it stays where it was.
class PluginHost {
public:
   PluginHost()
   {
      (void)TavShared::HostLayout::Root();
      _root = _dir.Path();
      std::filesystem::create_directories(_root + "/usr/lib/korvan/plugins");
      std::filesystem::copy_file(std::string(TAV_BINARY_DIR) + "/lib/" + kFilterPlugin, FilterPath());
      if (const char* old = std::getenv(TavShared::HostLayout::kRootVariable)) {
         _previous = old;
      }
      setenv(TavShared::HostLayout::kRootVariable, _root.c_str(), 1);
   }
   ~PluginHost()
   {
      if (_previous) {
         setenv(TavShared::HostLayout::kRootVariable, _previous->c_str(), 1);
      } else {
         unsetenv(TavShared::HostLayout::kRootVariable);
      }
   }
   std::string FilterPath() const { return _root + "/usr/lib/korvan/plugins/" + kFilterPlugin; }

private:
   TavTest::TempDir _dir{"tav-plugins"};
   std::string _root;
   std::optional<std::string> _previous;
};

class TavInitializationTest : public testing::Test {
protected:
   void SetUp() override { Kernix::Service::InitApp(nullptr); }
   void TearDown() override { Kernix::Service::ShutdownApp(); }
   PluginHost _host;
};

TEST_F(TavInitializationTest, SetUpIsUndoneWhenTheObjectGoes)
{
   {
      Kernix::Ref<TavInitialization> init(new TavInitialization());
      EXPECT_TRUE(Lirra_IsInitialized());
   }
   EXPECT_FALSE(Lirra_IsInitialized());
}

TEST_F(TavInitializationTest, WorkerAndFilterLibrariesGetTheirLimits)
{
   {
      Kernix::Ref<TavInitialization> init(new TavInitialization());
      EXPECT_EQ(Lumo_IsInitialized(), 1);
      EXPECT_EQ(Lumo_GetThreadLimit(), static_cast<int>(TavInitializationOptions::workerThreadLimit));
      EXPECT_EQ(GrusLib_GetUpcallThreadLimit(), static_cast<int>(TavInitializationOptions::grusLibUpCallLimit));
   }
   EXPECT_EQ(Lumo_IsInitialized(), 0);
}

TEST_F(TavInitializationTest, FailingStepUndoesTheEarlierOnesAndGivesItsCode)
{
   struct Case {
      const char* failing;
      const char* message;
      int code;
   } cases[] = {
      {"Lirra_Init", "Unable to initialize Preferences", 12},
      {"KwiMgr_Init", "Unable to initialize AIO manager", 30},
      {"ParvLib_Init", "Unable to initialize ParvLib", 30},
   };
   for (const auto& c : cases) {
      Plat_SetInitFailure(c.failing, 1);
      try {
         Kernix::Ref<TavInitialization> init(new TavInitialization());
         ADD_FAILURE() << c.failing << " did not fail the set-up";
      } catch (const InitializationException& e) {
         EXPECT_STREQ(e.what(), c.message);
         EXPECT_EQ(e.GetCode(), c.code);
      }
      EXPECT_FALSE(Lirra_IsInitialized()) << c.failing;
      Plat_SetInitFailure(c.failing, 0);
   }
}

TEST_F(TavInitializationTest, AHostWithoutTheEncryptionFilterDoesNotStart)
{
   std::filesystem::remove(_host.FilterPath());
   try {
      Kernix::Ref<TavInitialization> init(new TavInitialization());
      ADD_FAILURE() << "the set-up went on without the encryption filter";
   } catch (const InitializationException& e) {
      EXPECT_STREQ(e.what(), "Cannot initialize ZCrypt filter instance");
      EXPECT_EQ(e.GetCode(), 30);
   }
   EXPECT_FALSE(Lirra_IsInitialized());
   EXPECT_EQ(Lumo_IsInitialized(), 0);
}

TEST_F(TavInitializationTest, NonPositiveStackSizeIsRefused)
{
   Kernix::Service::GetApp()->GetConfig()->GetChild("kernix/threadPool")->SetInt32("ThreadStackSizeKb", 0);
   EXPECT_THROW(Kernix::Ref<TavInitialization>(new TavInitialization()), InitializationException);
   EXPECT_FALSE(Lirra_IsInitialized());
}

// The count of started threads never goes down and every set-up above starts
// one, so the cap is looked at in a new process.
TEST(TavInitializationThreads, AtMostTheLimitsPlusOneThreadsAreEverCreated)
{
   TavTest::InFreshProcess([] {
      std::vector<uint64_t> ids;
      for (int i = 0; i < 9; ++i) {
         uint64_t id = 0;
         ASSERT_TRUE(TavInitialization::CreatePlatformThread([] {}, "lumolib-" + std::to_string(i), &id)) << i;
         ids.push_back(id);
      }
      for (uint64_t id : ids) {
         Ozel_DestroyThread(id); // ended threads still count
      }
      uint64_t id = 0;
      EXPECT_FALSE(TavInitialization::CreatePlatformThread([] {}, "lumolib-10", &id));
   });
}

} // namespace
