// FakeGroup: a replication group's object as the data path sees it, with
// answers each test chooses; ServedTestGroup: a group made through the
// database and disk layers (TempGroup) whose database is loaded and whose
// session handler is reachable from the data path, as the group object
// makes it, with a FakeGroup behind it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/db/DistDb.h"
#include "server/storage/GroupState.h"
#include "server/storage/GroupStorageHandler.h"
#include "server/wire/GroupClientHandler.h"
#include "server/wire/GroupErrorReporter.h"
#include "server/wire/GroupObjectServices.h"
#include "tests/support/TempGroup.h"

namespace WireTest {

using namespace TavServer;

class FakeGroup : public Kernix::ObjectImpl,
                  public GroupInternalInterface,
                  public GroupObjectServices,
                  public GroupErrorReporter {
public:
   explicit FakeGroup(const Tav_UUID& g)
      : _g(g)
   {}

   void NotifySirexState() override {}
   uint32_t GetRpo() const override { return 15; }
   std::optional<bool> GetAutoPin() const override { return std::nullopt; }
   bool IsIndependent() const override { return independent; }
   bool HasImmutableInstances() override { return immutable; }
   std::string GetImmutableCookie() override { return cookie; }
   std::optional<Timestamp> GetLatestInstanceTime() override { return latest; }
   uint32_t GetUnclaimedInstanceCount() override { return unclaimed; }
   void MarkSyncPrune() override {}
   void ClearSyncPrune() override {}
   TavError FlattenInstanceHierarchy() override { return TavError::NONE; }

   void UpdateSirexState() override {}
   void NotifyWipeAllInstances() override { ++wipes; }
   void NotifyInstanceComplete(const DbKey&) override { ++completed; }
   TavError LookupInstances(std::vector<DbGroupInstance>&) override { return TavError::NONE; }
   TavError PruneCheck(const std::vector<DbGroupInstance>&, uint32_t& c, uint32_t& stale) override
   {
      c = 0;
      stale = 0;
      return TavError::NONE;
   }
   TavError PruneInstances() override
   {
      ++prunes;
      if (onPrune) {
         onPrune();
      }
      if (!prunesWork) {
         return TavError::NONE;
      }
      // Forget every incomplete instance but the one in progress.
      DistDb db;
      TavError err = DistDb::Route(db, _g);
      DbGroupInfo row;
      std::vector<DbGroupInstance> partial;
      DbInstanceFilter f;
      f.completed = 0;
      if (!err) {
         err = db.GetGroupInfo(_g, row);
      }
      if (!err) {
         err = db.GetGroupInstances(_g, f, partial);
      }
      for (const auto& inst : partial) {
         if (!err && inst.groupInstanceKey != row.currentInstanceKey) {
            err = db.RemoveGroupInstance(inst.groupInstanceKey);
         }
      }
      return err;
   }
   TavError RefreshInstances(bool) override { return TavError::NONE; }
   void RefreshRpoViolation(bool) override { ++rpoRefreshes; }

   bool independent = false;
   bool immutable = false;
   std::string cookie;
   uint32_t unclaimed = 0;
   bool prunesWork = true;
   std::optional<Timestamp> latest;
   std::function<void()> onPrune;
   std::atomic<int> wipes{0}, completed{0}, prunes{0}, rpoRefreshes{0}, published{0};

protected:
   void OnErrorChanged() override { ++published; }
   void OnSessionReset() override {}

private:
   const Tav_UUID _g;
};

// Loads the TempGroup's database and gives the data path its session
// handler; the destructor ends the session and releases the group's state.
class ServedTestGroup {
public:
   ServedTestGroup(const std::string& volumesDir, const std::string& datastore, const std::string& groupId,
                   std::vector<TavTest::TempGroup::Disk> disks)
      : _replicas(volumesDir, datastore, groupId, std::move(disks))
   {
      if (TavError err = StringToGroupID(groupId, _g)) {
         throw std::runtime_error("group id " + groupId + ": " + err.Summarize());
      }
      if (TavError err = DistDb::LoadGroupDb(_g, datastore, TavTest::TempGroup::kServiceId, false, true)) {
         throw std::runtime_error("loading group " + groupId + ": " + err.Summarize());
      }
      Serve();
   }
   ~ServedTestGroup() { Unserve(); }
   // Serves the group anew, with the statistics the process's maker makes
   // now (a test that records a group's statistics sets the maker first).
   void Reload()
   {
      Unserve();
      Serve();
   }
   ServedTestGroup(const ServedTestGroup&) = delete;
   ServedTestGroup& operator=(const ServedTestGroup&) = delete;

   TavTest::TempGroup& Replicas() { return _replicas; }
   FakeGroup& Group() { return *_group; }

private:
   void Serve()
   {
      _group = Kernix::Ref<FakeGroup>(new FakeGroup(_g));
      DbGroupInfo row = _replicas.GroupRow();
      _handler = Kernix::Ref<GroupClientHandler>(
         new GroupClientHandler(_g, static_cast<uint64_t>(std::max<int64_t>(0, row.sessionID))));
      _state = _handler->GetGroupState();
      _state->SetObjects(_handler, Kernix::Ref<Kernix::Object>(static_cast<GroupErrorReporter*>(_group.get())),
                         Kernix::Ref<GroupStorageHandler>(new GroupStorageHandler(_g)), GroupStatsInt::Make(_g), _group,
                         nullptr);
   }
   void Unserve()
   {
      _handler->ClearSession();
      _state->Release();
      _state = nullptr;
      _handler = nullptr;
   }

   TavTest::TempGroup _replicas;
   Tav_UUID _g{};
   Kernix::Ref<FakeGroup> _group;
   Kernix::Ref<GroupClientHandler> _handler;
   Kernix::Ref<GroupState> _state;
};

} // namespace WireTest
