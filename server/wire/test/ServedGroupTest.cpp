// Which groups the wire server serves, found through the datastores' mapping
// databases, and the instance prune it does at an instance start.
#include "server/wire/ServedGroup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server/db/DistDb.h"
#include "server/db/MappingDb.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// Makes groups on disk for one test and takes them out of ServedGroup afterwards. The served
// groups are shared by the whole process, so a group left there would outlive its files.
class ServedGroupTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      _root = _rootTmp.Path();
      static int seq = 0;
      // The process id and the counter keep ids apart, both between tests of one run and between
      // test processes running at the same time.
      _suffix = std::to_string(::getpid()) + "-" + std::to_string(++seq);
   }
   void TearDown() override
   {
      for (const auto& id : _ids) {
         Tav_UUID g{};
         // The conversion returns an error object that is false on success, so Remove runs for ids
         // that were converted. It also runs for groups the test has removed already or never
         // loaded.
         if (!StringToGroupID(id, g)) {
            ServedGroup::Remove(g);
         }
      }
      _groups.clear();
   }
   // All groups of one test share a datastore, named after the suffix. The returned reference
   // stays valid when a later call grows _groups, because the vector holds pointers.
   TavTest::TempGroup& Make(const std::string& name)
   {
      const std::string id = name + "-" + _suffix;
      _ids.push_back(id);
      _groups.push_back(std::make_unique<TavTest::TempGroup>(_root, "ds-" + _suffix, id,
                                                             std::vector<TavTest::TempGroup::Disk>{{"d1", 1 << 20}}));
      return *_groups.back();
   }
   static Tav_UUID Id(const std::string& text)
   {
      Tav_UUID g{};
      EXPECT_OK(StringToGroupID(text, g));
      return g;
   }

   // Declared first and so destroyed last, after the groups that live under it.
   TavTest::TempDir _rootTmp{"tav-served"};
   std::string _root, _suffix;
   std::vector<std::string> _ids;
   std::vector<std::unique_ptr<TavTest::TempGroup>> _groups;
};

TEST_F(ServedGroupTest, GroupsAreFoundThroughTheirMappingsUnlessAnotherServerOwnsThem)
{
   TavTest::TempGroup& mine = Make("mine");
   TavTest::TempGroup& theirs = Make("theirs");
   {
      // The owner is written and the mapping closed before the first lookup, so FindHandler meets
      // the finished mapping.
      MappingDb mapping(theirs.Datastore(), TavTest::TempGroup::kServiceId, false);
      ASSERT_OK(mapping.UpdateOwner(Id(theirs.GroupId()), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"));
      ASSERT_OK(mapping.Close());
   }
   Kernix::Ref<GroupClientHandler> handler = ServedGroup::FindHandler(Id(mine.GroupId()));
   ASSERT_TRUE(handler);
   EXPECT_EQ(ServedGroup::FindHandler(Id(mine.GroupId())).get(), handler.get()); // loaded once
   EXPECT_FALSE(ServedGroup::FindHandler(Id(theirs.GroupId())));
   // A group owned by another server and one that does not exist give the same answer, an empty
   // handler.
   EXPECT_FALSE(ServedGroup::FindHandler(Id("never-made-" + _suffix)));

   // Once it is no longer served, its handler refuses with 53.
   ServedGroup::Remove(Id(mine.GroupId()));
   uint64_t sid = 0;
   uint64_t token = 0;
   std::vector<TavWireInitSessionDisk> disks;
   // The local reference keeps the handler alive after Remove, as a connection still holding one
   // would, so it must refuse by itself.
   EXPECT_TRUE(handler->Connect(0, sid, token, disks).IsTavCode(TavErrorCode::GroupRemoved));
}

TEST_F(ServedGroupTest, AbortedInstancesWithoutDataArePrunedAtTheStart)
{
   TavTest::TempGroup& group = Make("prune");
   const Tav_UUID g = Id(group.GroupId());
   Kernix::Ref<GroupClientHandler> handler = ServedGroup::FindHandler(g);
   ASSERT_TRUE(handler);
   {
      DistDb db;
      ASSERT_OK(DistDb::Route(db, g));
      // The five instances get the numbers 10 to 14 and write no data. The new one below is
      // started with 20, above them all.
      for (int i = 0; i < 5; ++i) {
         DbKey key;
         ASSERT_OK(db.StartNewInstance(g, "aborted", 10 + i, 0, 1, Timestamp(100 + i, 0), "", key));
      }
      ASSERT_OK(db.AbortCurrentInstance(g));
   }
   uint64_t sid = 0;
   uint64_t token = 0;
   std::vector<TavWireInitSessionDisk> disks;
   // Connect hands out the token that StartInstance is given.
   ASSERT_OK(handler->Connect(0, sid, token, disks));
   TavWireReplicaStartDisk entry{};
   TavWire::FillIdField(entry.diskId, sizeof(entry.diskId), "d1");
   TavError err = handler->StartInstance(token, "next", true, 20, 0, 1, &entry);
   ASSERT_OK(err);
   // Only the instance just started is left.
   const auto instances = group.Instances();
   ASSERT_EQ(instances.size(), 1u);
   EXPECT_EQ(instances[0].instanceLabel, "next");
}

} // namespace
