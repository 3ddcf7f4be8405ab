// The replication manager's loads of one group: the start-up load of a group
// the host owns and a management call's load from the datastore, racing each
// other, make one group object between them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/db/DistDb.h"
#include "server/replica/ReplicationManagerImpl.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TempGroup.h"

namespace TavServer {
namespace {

// A group object that stands for itself only: the manager's view of it.
class StandInGroup : public Kernix::ObjectImpl, public ManagedGroup {
public:
   explicit StandInGroup(const Tav_UUID& gid)
      : _gid(gid)
   {}
   Kernix::Ref<Zulat::MoRef> GetGroupRef() const override
   {
      return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("ReplicationGroup", "Tav.Replica.Group." + ::ToString(_gid)));
   }
   uint64_t GetGeneration() const override { return 1; }
   uint32_t GetNumDisks() override { return 1; }
   void StartRelease(std::function<void(TavError)> done) override { done(TavError::NONE); }
   void StartReleaseInstances(const std::vector<std::string>&,
                              std::function<void(TavError, std::vector<std::string>)> done) override
   {
      done(TavError::NONE, {});
   }

private:
   const Tav_UUID _gid;
};

// A factory whose first object is held back until the test lets it go, so
// that the other load meets a load under way.
class HeldFactory {
public:
   GroupFactory Factory()
   {
      return [this](const Tav_UUID& gid, uint64_t, std::function<void(const Tav_UUID&)> removed,
                    Kernix::Ref<ManagedGroup>& out) {
         std::unique_lock<std::mutex> g(_lock);
         ++_made;
         _removed = std::move(removed);
         _entered = true;
         _changed.notify_all();
         _changed.wait(g, [this] { return _released; });
         out = Kernix::Ref<ManagedGroup>(new StandInGroup(gid));
         return TavError::NONE;
      };
   }
   bool WaitEntered()
   {
      std::unique_lock<std::mutex> g(_lock);
      return _changed.wait_for(g, std::chrono::seconds(10), [this] { return _entered; });
   }
   void Release()
   {
      std::lock_guard<std::mutex> g(_lock);
      _released = true;
      _changed.notify_all();
   }
   int Made()
   {
      std::lock_guard<std::mutex> g(_lock);
      return _made;
   }
   // The manager forgets the object, as its release would have it.
   void Remove(const Tav_UUID& gid)
   {
      std::function<void(const Tav_UUID&)> removed;
      {
         std::lock_guard<std::mutex> g(_lock);
         removed = _removed;
      }
      if (removed)
         removed(gid);
   }

private:
   std::mutex _lock;
   std::condition_variable _changed;
   bool _entered = false;
   bool _released = false;
   int _made = 0;
   std::function<void(const Tav_UUID&)> _removed;
};

TEST(ReplicationManagerLoad, AStartUpLoadAndAnApiLoadOfOneGroupMakeOneObject)
{
   TavTest::TempDir root("tav-mgrload");
   const GroupFactory installed = GetGroupFactory();
   for (const bool startUpFirst : {true, false}) {
      SCOPED_TRACE(startUpFirst ? "the start-up load first" : "the API load first");
      const std::string id = std::string("mgrload-") + (startUpFirst ? "a" : "b");
      TavTest::TempGroup group(root.Path(), "ds1", id, std::vector<TavTest::TempGroup::Disk>{{"d1", 1 << 20}});
      Tav_UUID gid;
      ASSERT_OK(StringToGroupID(id, gid));
      HeldFactory factory;
      SetGroupFactory(factory.Factory());
      Kernix::Ref<ReplicationManagerImpl> manager(new ReplicationManagerImpl());

      const std::function<TavError()> startUp = [&] {
         Kernix::Ref<ManagedGroup> out;
         return manager->LoadSingleGroup(gid, out);
      };
      const std::function<TavError()> api = [&] {
         Kernix::Ref<ManagedGroup> out;
         return manager->LoadGroupFromDatastore(id, "ds1", TavTest::TempGroup::kServiceId, true, false, out);
      };
      std::future<TavError> first = std::async(std::launch::async, startUpFirst ? startUp : api);
      ASSERT_TRUE(factory.WaitEntered());
      std::future<TavError> second = std::async(std::launch::async, startUpFirst ? api : startUp);
      // The second load has by now looked for the group (and, from the API,
      // taken its database over) and waits for the group's locks. Should it
      // get there only later, the outcome must be the same.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      factory.Release();

      EXPECT_OK(first.get());
      EXPECT_TAV_CODE(second.get(), TavErrorClass::Tav, TavErrorCode::GroupAlreadyExists);
      EXPECT_EQ(factory.Made(), 1);
      EXPECT_TRUE(manager->LookupGroup(gid));

      factory.Remove(gid);
      EXPECT_FALSE(manager->LookupGroup(gid));
      ASSERT_OK(DistDb::ReleaseOwner(gid, true));
   }
   SetGroupFactory(installed);
}

} // namespace
} // namespace TavServer
