// The configuration store's object records: the store's order, absent and
// non-text values, and a stored copy that cannot be read.
#include "platform/kexcfgvault/KexCfgVault.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/kernix/Config.h"
#include "tests/support/TempDir.h"

namespace {

using namespace KexCfgVault;

const FilterSpecObject kTargets(CfgVaultObjectId("tavsvc_target_info", "services", "kex"));

class KexCfgVaultTest : public TavTest::TempDirTest {
protected:
   void SetUp() override { Kernix::Service::SetConfigStoreDir(Dir()); }
   void Store(const std::string& xml) { std::ofstream(Join("kex.services.tavsvc_target_info.xml")) << xml; }
};

TEST_F(KexCfgVaultTest, ObjectsInTheStoresOrder)
{
   Kernix::Ref<CfgVault> store = CfgVault::GetStore();
   EXPECT_TRUE(store->GetObjects(kTargets).empty());
   store->SetObjects(kTargets, {{{"ip", "10.0.0.2"}}, {{"ip", "10.0.0.1"}, {"certificate", "C"}}});
   auto objects = store->GetObjects(kTargets);
   ASSERT_EQ(objects.size(), 2u);
   std::string ip, cert = "unchanged";
   EXPECT_TRUE(objects[0]->GetString("ip", ip));
   EXPECT_EQ(ip, "10.0.0.2");
   EXPECT_FALSE(objects[0]->GetString("certificate", cert));
   EXPECT_EQ(cert, "unchanged");
   EXPECT_TRUE(objects[1]->GetString("certificate", cert));
   EXPECT_EQ(cert, "C");
   store->SetObjects(kTargets, {{{"ip", "10.0.0.3"}}}); // replaces the list
   EXPECT_EQ(store->GetObjects(kTargets).size(), 1u);
}

TEST_F(KexCfgVaultTest, NonTextValueAndUnreadableStore)
{
   Store("<config><object id=\"1\"><ip><v4>10.0.0.1</v4></ip></object></config>");
   auto objects = CfgVault::GetStore()->GetObjects(kTargets);
   ASSERT_EQ(objects.size(), 1u);
   std::string ip;
   EXPECT_THROW(objects[0]->GetString("ip", ip), InvalidTypeException);
   Store("<config><object");
   EXPECT_THROW(CfgVault::GetStore()->GetObjects(kTargets), CfgVaultException);
}

} // namespace
