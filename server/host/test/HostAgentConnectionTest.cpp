/*
 * Checks two lookup tables and one managed type that exist once Zulat::InitializeStaticTypes has
 * run. The first test compares the capability table and the Nfc version map with fixed positions
 * in the official version lists. The second checks that Includes holds from each table entry to
 * the next but not back, so the newest version stands first.
 */
#include "server/host/HostAgentConnection.h"

#include <gtest/gtest.h>

#include <iterator>

#include "platform/orv/VStorageObjectManager.h"
#include "platform/orv/Version.h"
#include "platform/zulat/Type.h"
#include "platform/zulat/TypeInfoLoader.h"

namespace {

using namespace TavServer;

TEST(HostCapabilityTable, FilledWhenTheRuntimeInitialisesItsTypes)
{
   Zulat::InitializeStaticTypes();
   const auto& api = Orv::officialVersions.all;
   const auto& nfc = Orv::Nfc::officialVersions.all;
   // The indexes below reach api[26] and nfc[12], so shorter lists must stop the test here, before
   // an out-of-range read.
   ASSERT_GE(api.size(), 27u);
   ASSERT_GE(nfc.size(), 13u);

   const HostCapabilityTable& table = GetHostCapabilityTable();
   const struct {
      const Zulat::Version* version;
      // Each older entry loses the highest bit of the one before: 0x1e, then 0xe, then 0x6.
      HostCapabilitySet mask;
   } expected[] = {{api[23], 0x1e}, {api[24], 0xe}, {api[25], 0x6}};
   ASSERT_EQ(table.size(), std::size(expected));
   for (size_t i = 0; i < table.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(table[i].apiVersion, expected[i].version);
      EXPECT_EQ(table[i].capabilities, expected[i].mask);
   }

   const NfcVersionMap want = {{api[25], nfc[11]}, {api[26], nfc[12]}};
   EXPECT_EQ(GetNfcVersionMap(), want);

   const Zulat::ManagedObjectType* type = GetVStorageObjectManagerType();
   ASSERT_NE(type, nullptr);
   EXPECT_EQ(type, Zulat::GetMoType<Orv::Vslm::Host::VStorageObjectManager>());
   EXPECT_EQ(type, Zulat::FindTypeByName(type->GetName()));
}

// The slots are tried in order, so a host must match only the slots of
// versions it actually speaks: the newer slot must not be reachable from an
// older host.
TEST(HostCapabilityTable, OlderHostsDoNotReachNewerSlots)
{
   Zulat::InitializeStaticTypes();
   const HostCapabilityTable& table = GetHostCapabilityTable();
   EXPECT_TRUE(table[0].apiVersion->Includes(table[1].apiVersion));
   EXPECT_TRUE(table[1].apiVersion->Includes(table[2].apiVersion));
   EXPECT_FALSE(table[1].apiVersion->Includes(table[0].apiVersion));
   EXPECT_FALSE(table[2].apiVersion->Includes(table[1].apiVersion));
}

} // namespace
