/*
 * Checks a datastore object's identity, accessibility flag, change listeners, use count and
 * capability cache, and the operation ids that calls run under. A listener has run by the time
 * SetAccessible returns, so the tests read what it recorded right after the call. The last test
 * nests two call contexts by scope, because the thread's log context is shared state that must be
 * empty again once both have ended.
 */
#include "server/storage/DatastoreImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/OpIdUtil.h"
#include "server/storage/MoCallContext.h"

using namespace TavServer;

namespace {

Kernix::Ref<DatastoreImpl> Make(const std::string& uuid) { return Kernix::Ref<DatastoreImpl>(new DatastoreImpl(uuid)); }

TEST(DatastoreImplTest, ApiOperations)
{
   Kernix::Ref<DatastoreImpl> ds = Make("5f2c-uuid");
   EXPECT_EQ(ds->GetUuid(), "5f2c-uuid");
   EXPECT_EQ(ds->GetMoId(), "Tav.Replica.Datastore.5f2c-uuid");
   EXPECT_EQ(ds->_GetRef()->GetId(), "Tav.Replica.Datastore.5f2c-uuid");
   EXPECT_FALSE(ds->IsAccessible());
   ds->SetAccessible(true);
   EXPECT_TRUE(ds->IsAccessible());
   Kernix::Ref<Zulat::MethodFault> fault(nullptr);
   ds->GetLastError(fault);
   EXPECT_FALSE(fault);
   // Each call runs with an operation id of its own and leaves the thread's
   // as it was.
   EXPECT_TRUE(ds->IsUnlocked());
   EXPECT_EQ(GetLogContextOpId(), "");
}

TEST(DatastoreImplTest, AccessibilityChangesArePublishedOnce)
{
   Kernix::Ref<DatastoreImpl> ds = Make("u1");
   std::vector<std::vector<std::string>> published;
   bool readableDuringPublish = false;
   uint64_t id = ds->AddChangeListener([&](const std::string& moId, const std::vector<std::string>& props) {
      EXPECT_EQ(moId, "Tav.Replica.Datastore.u1");
      published.push_back(props);
      // Published after the write section, with readers let in.
      readableDuringPublish = ds->IsReadLocked() && !ds->IsWriteLocked();
   });
   ds->SetAccessible(false); // the value it has: nothing to publish
   EXPECT_TRUE(published.empty());
   // The first call turns false into true and publishes; the second finds true already there and
   // publishes nothing, hence one entry.
   ds->SetAccessible(true);
   ds->SetAccessible(true);
   ASSERT_EQ(published.size(), 1u);
   EXPECT_EQ(published[0], std::vector<std::string>{"accessible"});
   EXPECT_TRUE(readableDuringPublish);
   ds->SetAccessible(false);
   EXPECT_EQ(published.size(), 2u);
   ds->RemoveChangeListener(id);
   ds->SetAccessible(true);
   EXPECT_EQ(published.size(), 2u);
   EXPECT_TRUE(ds->IsAccessible());
}

TEST(DatastoreImplTest, UseCountAndCapabilityCache)
{
   Kernix::Ref<DatastoreImpl> ds = Make("u2");
   EXPECT_TRUE(ds->IsUnused());
   ds->AddUse();
   ds->AddUse();
   ds->RemoveUse();
   EXPECT_FALSE(ds->IsUnused());
   ds->RemoveUse();
   ds->RemoveUse(); // never below 0
   EXPECT_TRUE(ds->IsUnused());
   // Had the extra RemoveUse taken the count to -1, this AddUse would only bring it back to 0 and
   // the object would still read as unused.
   ds->AddUse();
   EXPECT_FALSE(ds->IsUnused());

   EXPECT_FALSE(ds->HasCapabilities());
   // Zero counts as a stored value: whether capabilities are known is kept apart from their bits.
   ds->SetCapabilities(0);
   EXPECT_TRUE(ds->HasCapabilities());
   ds->SetCapabilities(0x15);
   EXPECT_EQ(ds->GetCapabilities(), 0x15u);
}

TEST(MoCallContextTest, FreshIdNestedUnderTheCallersId)
{
   {
      MoCallContext outer;
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // "begins with".
      EXPECT_EQ(outer.OpId().rfind("tv-", 0), 0u) << outer.OpId();
      EXPECT_EQ(GetLogContextOpId(), outer.OpId());
      {
         MoCallContext inner;
         EXPECT_EQ(inner.OpId().rfind(outer.OpId() + ":tv-", 0), 0u) << inner.OpId();
      }
      EXPECT_EQ(GetLogContextOpId(), outer.OpId());
   }
   EXPECT_EQ(GetLogContextOpId(), "");
}

} // namespace
