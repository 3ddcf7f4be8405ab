// The group's image methods over a real group database: the checks before
// an image is made, the active image and its one slot, and the revert that
// frees the slot again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "server/db/DistDb.h"
#include "server/replica/ReplicaServices.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "server/replica/test/GroupObjectFixture.h"
#include "shared/LockRank.h"
#include "shared/Path.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempGroup.h"

using namespace TavServer;

namespace {

// Drives image creation, revert, promotion and cancelled promotion on a ReplicationGroupImpl whose
// group lives in a temporary datastore. SetUp only makes the group; a test then writes its
// instances and retention to the group database and calls Load last, so the object starts from
// those rows. Create and DoRevertImage work on the one active image, which tests read back through
// GetActiveImage and the group state's image key. Promotion and its cancelling run on after the
// call returns, so their effects are polled for on the published instance and then looked up in
// the database. GroupPromoteTest reuses all of this on a datastore that allows promotion and also
// records lock order violations.
class GroupImageMethodsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Reads _prefix, so a derived fixture has to set it in its constructor; gtest runs that
      // before SetUp.
      GroupObject::MakeLoadedGroup(_root.Path(), _prefix, "grp-img-", {}, _datastore, _group, _gid);
   }
   void TearDown() override
   {
      // Drained on both sides of the release: work the test left behind ends while the object is
      // still held, and work the release causes ends before the members are destroyed.
      TavTest::DrainGroupWork();
      // Null when a test ended before Load succeeded. A release error is dropped so that the
      // second drain still runs.
      if (_obj)
         _obj->ReleaseInt(false).Ignored();
      TavTest::DrainGroupWork();
   }
   // A completed instance with its configuration file in the group's
   // configuration directory.
   void AddInstance(const std::string& label, int n) { GroupObject::AddCompletedInstance(*_group, label, n, "vm"); }
   void Load()
   {
      // A failed ASSERT_OK returns from Load only, not from the test, which is why several tests
      // check _obj again before using it.
      ASSERT_OK(ReplicationGroupImpl::Create(
         _gid, [](const Kernix::Ref<GroupState>&, const Kernix::Ref<ReplicationGroupImpl>&) {}, 7, _obj));
   }
   Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>> Locations(const std::vector<std::string>& ids,
                                                                    const std::string& dir)
   {
      return GroupObject::Locations(ids, _datastore, dir);
   }
   // Varies only what these tests care about. An unset instance means the newest one: with i1 and
   // i2 present, the image is made of i2. On a refusal out stays empty.
   TavError Create(bool testBubble, const Kernix::Optional<std::string>& instance,
                   const Zulat::DataArray<Tav::Replica::IdentSpec>* locations, Kernix::Ref<Zulat::MoRef>& out)
   {
      return _obj->Images().DoCreateImage(testBubble, instance, false, locations, false, false, false, nullptr, {},
                                          out);
   }

   // Members are destroyed in reverse order, so the group object and the temporary group go before
   // the directory they were made in.
   TavTest::TempDir _root{"tav-grpimg"};
   std::string _prefix = "ds-img-"; // of the datastore's name
   // This and the next two are filled in by SetUp.
   std::string _datastore;
   std::unique_ptr<TavTest::TempGroup> _group;
   Tav_UUID _gid{};
   Kernix::Ref<ReplicationGroupImpl> _obj;
};

TEST_F(GroupImageMethodsTest, LocationsAndInstancesAreCheckedFirst)
{
   // The group deliberately has no instances. The location cases still report their own faults,
   // which shows that locations are checked before instances; only the case with a valid location
   // gets as far as NoInstances.
   Load();
   const std::string vm = _group->GroupId();
   using Reason = Tav::Replica::Fault::InvalidIdentSpec::Reason;
   struct Case {
      const char* what;
      std::vector<std::string> ids;
      TavErrorCode::ErrNum code;
      // Set only for the code that carries a reason argument.
      std::optional<Reason> reason;
   };
   const Case cases[] = {
      {"another machine first", {"someone-else", vm}, TavErrorCode::InvalidIdentSpec, Reason::unknownId},
      {"the machine twice", {vm, vm}, TavErrorCode::InvalidIdentSpec, Reason::duplicateId},
      {"no location", {}, TavErrorCode::MissingIdentSpec, std::nullopt},
      {"no instances yet", {vm}, TavErrorCode::NoInstances, std::nullopt},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Kernix::Ref<Zulat::MoRef> image;
      TavError err = Create(true, {}, Locations(c.ids, "img").get(), image);
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, c.code);
      if (c.reason) {
         EXPECT_EQ(err.GetPrimitiveArgument<Reason>("reason"), c.reason);
      }
      // Whichever check refuses, the error also carries the comment of the operation as a whole.
      EXPECT_NE(TavTest::ErrorText(err).find("On creating image"), std::string::npos);
      EXPECT_FALSE(image);
   }
}

// Two instances make the named choice and the default one distinguishable: i1 is asked for by
// label, and the later image without a label must be of i2.
TEST_F(GroupImageMethodsTest, OneImageAtATimeAndRevertFreesTheSlot)
{
   AddInstance("i1", 1);
   AddInstance("i2", 2);
   Load();
   const std::string vm = _group->GroupId();
   Kernix::Ref<Zulat::MoRef> image;
   // An unknown label must not take up the slot either: the creation right after it succeeds
   // without a revert in between.
   TavError err = Create(true, std::string("nope"), Locations({vm}, "tb").get(), image);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InstanceNotFound);

   ASSERT_OK(Create(true, std::string("i1"), Locations({vm}, "tb").get(), image));
   ASSERT_TRUE(image);
   Kernix::Ref<Zulat::MoRef> active;
   _obj->GetActiveImage(active);
   ASSERT_TRUE(active);
   EXPECT_EQ(active->GetId(), image->GetId());
   Kernix::Ref<Tav::Replica::GroupImageInfo> info;
   _obj->GetActiveImageInfo(info);
   ASSERT_TRUE(info);
   EXPECT_EQ(info->instanceId, "i1");
   EXPECT_TRUE(info->testBubble);

   Kernix::Ref<Zulat::MoRef> second;
   // No label means i2, while the active image is of i1. It is refused all the same, so the slot
   // belongs to the group and not to a single instance.
   err = Create(false, {}, Locations({vm}, "fo").get(), second);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InstanceHasImage);
   EXPECT_NE(TavTest::ErrorText(err).find("Only one image per instance supported"), std::string::npos);

   // Another image's reference is refused; the active one goes.
   Zulat::MoRef other(image->GetTypeName(), image->GetId() + "x");
   // The reference differs from the active one only by the "x" at the end of its id. The refusal
   // must leave the active image alone, as the next revert still has to find it.
   EXPECT_TAV_CODE(_obj->Images().DoRevertImage(&other, ImageDeleteMode::DELETE_ALL, false, {}), TavErrorClass::Tav,
                   TavErrorCode::InvalidGroupImage);
   ASSERT_OK(_obj->Images().DoRevertImage(image.get(), ImageDeleteMode::DELETE_ALL, false, {}));
   _obj->GetActiveImage(active);
   EXPECT_FALSE(active);
   // The reference and the image key in the group state have to be cleared together.
   EXPECT_FALSE(_obj->GetGroupState()->GetImageKey().Valid());

   // The slot is free for a failover image of the newest instance.
   const DbGroupInfo row = _group->GroupRow();
   // The failover image puts its configuration file in this directory, so it is made beforehand;
   // the test-bubble images here are created without one.
   std::filesystem::create_directories(Path(_datastore, "fo").FullPath());
   ASSERT_OK(Create(false, {}, Locations({vm}, "fo").get(), second));
   _obj->GetActiveImageInfo(info);
   ASSERT_TRUE(info);
   EXPECT_EQ(info->instanceId, "i2");
   EXPECT_FALSE(info->testBubble);
   EXPECT_TRUE(std::filesystem::exists(Path(_datastore, "fo").Join("vm.qcf").FullPath()));
   ASSERT_OK(_obj->Images().DoRevertImage(second.get(), ImageDeleteMode::DELETE_ALL, false, {}));
   // With DELETE_ALL the revert also removes the configuration file that the creation wrote.
   EXPECT_FALSE(std::filesystem::exists(Path(_datastore, "fo").Join("vm.qcf").FullPath()));
}

} // namespace

namespace {

// Cancel promote clears the promoted instance's flags in the database and
// on the published instance; a group without one has nothing to cancel.
TEST_F(GroupImageMethodsTest, CancelPromoteDemotesThePromotedInstance)
{
   AddInstance("i1", 1);
   // The row is marked before Load, so the published instance is promoted from the start without
   // running a promotion.
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
      std::vector<DbGroupInstance> rows;
      TavError err = db.GetGroupInstances(_gid, DbInstanceFilter(), rows);
      return err ? err : db.MarkInstancePromoted(rows.at(0).groupInstanceKey, true);
   }));
   Load();
   ASSERT_TRUE(_obj);
   Kernix::Ref<Tav::Replica::GroupInstanceDataEx> ex;
   _obj->GetInstanceDataEx("i1", ex);
   ASSERT_TRUE(ex);
   // Without this check the wait below would succeed at once on an instance that never was
   // promoted.
   ASSERT_TRUE(ex->promoted.GetValueOr(false));
   // The first round demotes i1. The second finds nothing promoted and must still hand out a task
   // and leave everything as it is.
   for (int round = 0; round < 2; ++round) {
      Kernix::Ref<Zulat::MoRef> task;
      _obj->CancelPromote(task);
      EXPECT_TRUE(task);
      bool demoted = false;
      // The call returns before the published instance has changed, so it is read again every 10
      // ms, for about 5 seconds at most.
      for (int i = 0; i < 500 && !demoted; ++i) {
         _obj->GetInstanceDataEx("i1", ex);
         // Promotion sets both flags, so both have to be off; an unset flag counts as off.
         demoted = ex && !ex->promoted.GetValueOr(false) && !ex->pinned.GetValueOr(false);
         if (!demoted)
            ::usleep(10000);
      }
      EXPECT_TRUE(demoted);
      ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
         DbGroupInstance promoted;
         // NoSuchGroup is how the lookup reports that no instance is promoted. It is the expected
         // result here, so the lambda returns NONE to keep the outer ASSERT_OK from failing.
         EXPECT_TAV_CODE(db.GetPromotedInstance(_gid, promoted), TavErrorClass::Tav, TavErrorCode::NoSuchGroup);
         return TavError::NONE;
      }));
   }
}

} // namespace

namespace {

using GroupObject::FaultOf;

// Gives an empty name for a null fault, so two missing faults would compare equal; callers assert
// that there is a fault first.
std::string FaultType(const Zulat::MethodFault* fault)
{
   const Zulat::DataObjectType* type = fault ? fault->_GetDataType() : nullptr;
   return type ? type->GetName() : "";
}

// Takes the expected type name from the fault the code itself maps to, so the tests need not spell
// out fault names.
std::string TypeOf(TavErrorCode::ErrNum code) { return FaultType(TavErrorCode::NewMethodFault(code).get()); }

// PromoteImage refuses, before starting anything, an image that is not the
// group's active test image and a group whose retention keeps no plain
// single-tier history.
TEST_F(GroupImageMethodsTest, PromoteImageChecksTheImageAndTheGroupFirst)
{
   AddInstance("i1", 1);
   _group->KeepInstances(4);
   Load();
   const std::string vm = _group->GroupId();
   // Besides the fault, checks that a refusal leaves no trace: no task is returned and the group
   // state holds no running promotion.
   auto promote = [&](Zulat::MoRef* image, TavErrorCode::ErrNum code, const char* comment) {
      SCOPED_TRACE(comment);
      Kernix::Ref<Zulat::MoRef> task;
      Kernix::Ref<Zulat::MethodFault> fault = FaultOf([&] { _obj->PromoteImage(image, task); });
      ASSERT_TRUE(fault);
      EXPECT_EQ(FaultType(fault.get()), TypeOf(code));
      EXPECT_NE(fault->GetMessage().find(comment), std::string::npos) << fault->GetMessage();
      EXPECT_FALSE(task);
      EXPECT_FALSE(_obj->GetGroupState()->GetPromoteLro());
   };
   Zulat::MoRef none("GroupImage", "none");
   // No image is active yet, so this is a different refusal from that of a wrong reference further
   // down.
   promote(&none, TavErrorCode::InvalidGroupImage, "Missing failover image");

   std::filesystem::create_directories(Path(_datastore, "fo").FullPath());
   Kernix::Ref<Zulat::MoRef> image;
   ASSERT_OK(Create(false, {}, Locations({vm}, "fo").get(), image));
   promote(image.get(), TavErrorCode::NotTestImage, "Not a test image");
   // The failover image has to go first, as the test image needs the group's only slot.
   ASSERT_OK(_obj->Images().DoRevertImage(image.get(), ImageDeleteMode::DELETE_ALL, false, {}));

   ASSERT_OK(Create(true, std::string("i1"), Locations({vm}, "tb").get(), image));
   Zulat::MoRef other(image->GetTypeName(), image->GetId() + "x");
   promote(&other, TavErrorCode::InvalidGroupImage, "The requested image is not the active one");
   // The image itself is acceptable now; what is refused is the datastore, whose name begins with
   // "ds-img-". GroupPromoteTest changes the prefix and the reported capabilities to get past this
   // check.
   promote(image.get(), TavErrorCode::PromoteNotSupported, "Config dir not on qarn xra");
   Kernix::Ref<Zulat::MoRef> active;
   // A refused promotion must not remove the test image.
   _obj->GetActiveImage(active);
   EXPECT_TRUE(active);
   ASSERT_OK(_obj->Images().DoRevertImage(image.get(), ImageDeleteMode::DELETE_ALL, false, {}));
}

// A group on the distributed storage's newer architecture, keeping one
// tier of instances. The promotions keep the lock order.
class GroupPromoteTest : public GroupImageMethodsTest {
protected:
   // Done in the constructor and not in SetUp, because the base SetUp already uses the prefix to
   // make the datastore.
   GroupPromoteTest()
   {
      _prefix = "qarn:ds-img-";
      ReplicaServices::Hooks hooks;
      hooks.datastoreCapabilities = [](const std::string&, uint32_t& caps) {
         caps = 1;
         return TavError::NONE;
      };
      ReplicaServices::Install(hooks);
      // Violations are collected and judged in TearDown. The handler runs on whichever thread
      // takes the lock, hence the mutex, and it captures this, so the destructor has to remove it.
      LockRank::SetViolationHandler([this](LockRank::LockRankNum held, LockRank::LockRankNum taking) {
         std::lock_guard<std::mutex> g(_violationsLock);
         _violations.push_back(std::string(LockRank::ToString(taking)) + " taken under " + LockRank::ToString(held));
      });
   }
   void TearDown() override
   {
      // The base goes first so that violations during its drains and the release are counted too.
      // The streamed message is evaluated only on failure, so front() is not reached on an empty
      // list.
      GroupImageMethodsTest::TearDown();
      std::lock_guard<std::mutex> g(_violationsLock);
      EXPECT_TRUE(_violations.empty()) << _violations.front();
   }
   // The handler and hooks are installed outside the fixture and would outlive it, so the handler
   // is cleared and the capabilities are reported as 0 from here on.
   ~GroupPromoteTest() override
   {
      LockRank::SetViolationHandler({});
      ReplicaServices::Hooks hooks;
      hooks.datastoreCapabilities = [](const std::string&, uint32_t& caps) {
         caps = 0;
         return TavError::NONE;
      };
      ReplicaServices::Install(hooks);
   }
   // True only when both flags are set. The negation is therefore weaker than "demoted": it also
   // holds when one flag is off or the instance is not found.
   bool Promoted(const std::string& id)
   {
      Kernix::Ref<Tav::Replica::GroupInstanceDataEx> ex;
      _obj->GetInstanceDataEx(id, ex);
      return ex && ex->promoted.GetValueOr(false) && ex->pinned.GetValueOr(false);
   }
   // Waits for the running promotion to end.
   void WaitForPromotion()
   {
      // The promotion is over once its entry in the group state is gone; the wait is limited to
      // about 10 seconds.
      for (int i = 0; i < 1000 && _obj->GetGroupState()->GetPromoteLro(); ++i)
         ::usleep(10000);
      ASSERT_FALSE(_obj->GetGroupState()->GetPromoteLro());
   }
   // Returns the label of the promoted instance, or an empty string when there is none. Only that
   // case is turned into NONE; another database error still fails the expectation.
   std::string PromotedInDb()
   {
      DbGroupInstance promoted;
      std::string label;
      EXPECT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) {
         TavError err = db.GetPromotedInstance(_gid, promoted);
         if (err.IsTavCode(TavErrorCode::NoSuchGroup))
            return TavError::NONE;
         if (!err)
            label = promoted.instanceLabel;
         return err;
      }));
      return label;
   }

   std::mutex _violationsLock;
   std::vector<std::string> _violations;
};

// Only a single tier without granularity is promoted.
TEST_F(GroupPromoteTest, PromotingNeedsExactlyOneTierWithoutGranularity)
{
   AddInstance("i1", 1);
   RetentionPolicyRef policy(new Tav::Replica::RetentionPolicy());
   policy->tiers = new Zulat::DataArray<Tav::Replica::RetentionPolicy::Tier>();
   // Two tiers, the first without granularity and the second of 60 minutes, make one more than a
   // promotion accepts.
   for (int32_t granularity : {0, 60}) {
      Kernix::Ref<Tav::Replica::RetentionPolicy::Tier> tier(new Tav::Replica::RetentionPolicy::Tier());
      tier->granularityMinutes = granularity;
      tier->numSlots = 2;
      policy->tiers->push_back(tier);
   }
   // Stored before Load so that the loaded group already has this policy.
   ASSERT_OK(DistDb::RouteAnd(_gid, [&](DistDb& db) { return db.SetGroupRetentionPolicy(_gid, policy); }));
   Load();
   Kernix::Ref<Zulat::MoRef> image;
   ASSERT_OK(Create(true, std::string("i1"), Locations({_group->GroupId()}, "tb").get(), image));
   Kernix::Ref<Zulat::MoRef> task;
   // This fixture's datastore allows promotion, so the tiers are what is left to refuse.
   Kernix::Ref<Zulat::MethodFault> fault = FaultOf([&] { _obj->PromoteImage(image.get(), task); });
   ASSERT_TRUE(fault);
   EXPECT_EQ(FaultType(fault.get()), TypeOf(TavErrorCode::PromoteNotSupported));
   EXPECT_NE(fault->GetMessage().find("Promoting instances requires exactly one tier"), std::string::npos)
      << fault->GetMessage();
   EXPECT_FALSE(task);
   ASSERT_OK(_obj->Images().DoRevertImage(image.get(), ImageDeleteMode::DELETE_ALL, false, {}));
}

// The test image's instance becomes the promoted one, the test image goes,
// and a later promotion of another instance demotes the earlier one.
TEST_F(GroupPromoteTest, PromotingATestImageMarksItsInstanceAndRemovesTheImage)
{
   AddInstance("i1", 1);
   AddInstance("i2", 2);
   _group->KeepInstances(4);
   Load();
   ASSERT_TRUE(_obj);
   const std::string vm = _group->GroupId();
   // The second round can create its image only because the first promotion removed the earlier
   // one and freed the slot.
   for (const char* id : {"i1", "i2"}) {
      SCOPED_TRACE(id);
      Kernix::Ref<Zulat::MoRef> image;
      ASSERT_OK(Create(true, std::string(id), Locations({vm}, "tb").get(), image));
      Kernix::Ref<Zulat::MoRef> task;
      ASSERT_FALSE(FaultOf([&] { _obj->PromoteImage(image.get(), task); }));
      EXPECT_TRUE(task);
      WaitForPromotion();
      bool promoted = false;
      // The published instance may still lag behind the end of the promotion, so it is polled for
      // up to about 3 seconds.
      for (int i = 0; i < 300 && !(promoted = Promoted(id)); ++i)
         ::usleep(10000);
      EXPECT_TRUE(promoted);
      EXPECT_EQ(PromotedInDb(), id);
      Kernix::Ref<Zulat::MoRef> active;
      _obj->GetActiveImage(active);
      EXPECT_FALSE(active);
      EXPECT_FALSE(_obj->GetGroupState()->GetImageKey().Valid());
   }
   bool demoted = false;
   // Promoting i2 in the second round must have taken the flags off i1.
   for (int i = 0; i < 300 && !(demoted = !Promoted("i1")); ++i)
      ::usleep(10000);
   EXPECT_TRUE(demoted);
}

// A promotion asked while a settle of the group holds its promotion lock
// (doing disk work) waits for it with the group's locks let go: a reader of
// the group goes on meanwhile, and the promotion starts once the settle
// ends.
TEST_F(GroupPromoteTest, APromotionWaitsForARunningSettleWithoutTheGroupsLocks)
{
   AddInstance("i1", 1);
   _group->KeepInstances(4);
   Load();
   ASSERT_TRUE(_obj);
   Kernix::Ref<Zulat::MoRef> image;
   ASSERT_OK(Create(true, std::string("i1"), Locations({_group->GroupId()}, "tb").get(), image));
   const Kernix::Ref<GroupState> state = _obj->GetGroupState();
   Kernix::Ref<Zulat::MoRef> task;
   Kernix::Ref<Zulat::MethodFault> fault;
   // Atomic because they are read while the threads still run. The plain task and fault are
   // written by the promoting thread and read only after it is joined.
   std::atomic<bool> asked{false};
   std::atomic<bool> read{false};
   // Results are kept in flags and checked after the joins: an assertion returning earlier would
   // destroy a joinable std::thread, which terminates the process.
   bool slotSet = false;
   bool readBeside = false;
   bool waited = false;
   std::thread promote;
   std::thread reader;
   {
      // Stands in for the settle. The block ends before the joins, since the promoting thread
      // cannot finish while this lock is held.
      Kernix::System::ScopedLock settling(state->PromotionLock());
      promote = std::thread([&] {
         fault = FaultOf([&] { _obj->PromoteImage(image.get(), task); });
         asked = true;
      });
      // The promotion enters itself in the group state before it waits, so seeing the entry tells
      // that it has got past its checks.
      for (int i = 0; i < 1000 && !(slotSet = static_cast<bool>(state->GetPromoteLro())); ++i)
         ::usleep(10000);
      reader = std::thread([&] {
         // If the promotion waited with the state lock held for writing, this read lock would not
         // be granted and readBeside would stay false when the loop below runs out.
         Kernix::System::ScopedReadLock stateLock(*state);
         Kernix::Ref<Zulat::MoRef> active;
         _obj->GetActiveImage(active);
         read = true;
      });
      for (int i = 0; i < 1000 && !(readBeside = read); ++i)
         ::usleep(10000);
      // Has to be taken while the lock is still held; after the block the promotion may finish at
      // any moment.
      waited = !asked;
   }
   promote.join();
   reader.join();
   EXPECT_TRUE(slotSet);
   EXPECT_TRUE(readBeside) << "a reader of the group waited for the settle";
   EXPECT_TRUE(waited) << "the promotion did not wait for the settle under way";
   ASSERT_FALSE(fault) << fault->GetMessage();
   EXPECT_TRUE(task);
   WaitForPromotion();
   EXPECT_EQ(PromotedInDb(), "i1");
}

} // namespace
