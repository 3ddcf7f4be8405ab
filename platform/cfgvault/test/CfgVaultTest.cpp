/*
 * Checks that a value saved through one way of opening an object is read through the others, and
 * that bad lists and damaged files throw. The fixture points the store at the test's own
 * directory, so files written there by hand are what the store finds.
 */
#include "platform/cfgvault/CfgVault.h"

#include "platform/kernix/Exception.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace Orv::CfgVault;
using Kernix::Service::CreateConfigStoreConfig;

const CsObjectIds kServer = {{"", CsObjectId{"tavd", "services", "tav", ""}}};

class CfgVaultTest : public TavTest::TempDirTest {
protected:
   void SetUp() override { Kernix::Service::SetConfigStoreDir(Dir()); }
   void TearDown() override { Kernix::Service::SetConfigStoreDir(""); }
};

TEST_F(CfgVaultTest, EveryOpeningReadsTheObjectTheCoreLibraryReads)
{
   // Has to run before the Save below, while the object has no stored copy.
   EXPECT_TRUE(CreateCfgVaultConfig(kServer)->GetChildNames().empty());
   auto saved = CreateDefaultCfgVaultConfig(kServer);
   saved->SetString("log/level", "verbose");
   saved->Save();
   EXPECT_EQ(CreateConfigStoreConfig("tavd/services/tav")->Get("log/level", ""), "verbose");
   EXPECT_EQ(CreateCfgVaultConfig(kServer)->Get("log/level", ""), "verbose");
   EXPECT_EQ(CreateCfgVaultConfigWithFallbackToDefault(kServer)->Get("log/level", ""), "verbose");

   auto withId = CreateCfgVaultConfig({{"", CsObjectId{"tavd", "services", "tav", "one"}}});
   withId->SetBool("x", true);
   withId->Save();
   EXPECT_TRUE(CreateConfigStoreConfig("tavd/services/tav/one")->Get<bool>("x", false));
   // The identifier makes a separate object, so "x" must not show in the one without it.
   EXPECT_FALSE(CreateCfgVaultConfig(kServer)->Exists("x"));
}

TEST_F(CfgVaultTest, UnreadableCopiesAndUnsupportedListsThrow)
{
   // Both elements are left unclosed, so the text is not well-formed XML.
   std::ofstream(Dir() + "/tavd.services.tav.xml") << "<config><log>";
   EXPECT_THROW(CreateCfgVaultConfig(kServer), Kernix::Exception);

   const CsObjectId good{"tavd", "services", "other", ""};
   // ".." is neither empty nor holds '/', so it passes CheckName; the exception expected for it
   // has to come from CreateConfigStoreConfig.
   for (const CsObjectIds& ids : std::vector<CsObjectIds>{
           {},
           {{"", good}, {"more", good}},
           {{"mounted", good}},
           {{"", CsObjectId{"", "services", "tav", ""}}},
           {{"", CsObjectId{"tavd", "serv/ices", "tav", ""}}},
           {{"", CsObjectId{"tavd", "..", "tav", ""}}},
        }) {
      EXPECT_THROW(CreateDefaultCfgVaultConfig(ids), Kernix::InvalidArgumentException);
   }
}

} // namespace
