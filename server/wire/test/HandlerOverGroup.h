// A session handler over a real group of 1 MiB disks ("d1" unless a test
// names others; database rows and replica disks made through the database
// and disk layers), with a group object whose answers each test chooses.
// Tests derive from it, call MakeGroup in their SetUp and ReleaseGroup in
// their TearDown.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/db/DistDb.h"
#include "server/storage/GroupStorageHandler.h"
#include "server/wire/GroupClientHandler.h"
#include "server/wire/GroupErrorReporter.h"
#include "server/wire/test/FakeGroup.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TempGroup.h"

namespace WireTest {

class HandlerOverGroup : public ::testing::Test {
protected:
   static constexpr uint64_t kDiskSize = 1 << 20;

   explicit HandlerOverGroup(const std::string& prefix)
      : _rootTmp(prefix)
   {}

   // The group id is prefix-<pid>-<n>, n counting the groups of the process.
   // The disks are 1 MiB each; _d is the first.
   void MakeGroup(const std::string& prefix, const std::vector<std::string>& diskIds = {"d1"})
   {
      using namespace TavServer;
      static int seq = 0;
      _root = _rootTmp.Path();
      _id = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++seq);
      std::vector<TavTest::TempGroup::Disk> disks;
      for (const std::string& d : diskIds) {
         disks.push_back({d, kDiskSize});
      }
      _replicas = std::make_unique<TavTest::TempGroup>(_root, "ds-" + _id, _id, std::move(disks));
      ASSERT_OK(StringToGroupID(_id, _g));
      ASSERT_OK(StringToDiskID(diskIds.front(), _d));
      ASSERT_OK(DistDb::LoadGroupDb(_g, "ds-" + _id, TavTest::TempGroup::kServiceId, false, true));
      _group = Kernix::Ref<FakeGroup>(new FakeGroup(_g));
      _handler = Kernix::Ref<GroupClientHandler>(new GroupClientHandler(_g, 0));
      _state = _handler->GetGroupState();
      _state->SetObjects(_handler, Kernix::Ref<Kernix::Object>(static_cast<GroupErrorReporter*>(_group.get())),
                         Kernix::Ref<GroupStorageHandler>(new GroupStorageHandler(_g)),
                         Kernix::Ref<GroupStatsInt>(new BasicGroupStats()), _group, nullptr);
   }
   void ReleaseGroup()
   {
      _handler->ClearSession();
      _state->Release();
      _state = nullptr;
      _handler = nullptr;
      _group = nullptr;
      _replicas.reset();
   }

   TavTest::TempDir _rootTmp;
   std::string _root, _id;
   Tav_UUID _g{};
   Tav_DiskUUID _d{};
   std::unique_ptr<TavTest::TempGroup> _replicas;
   Kernix::Ref<FakeGroup> _group;
   Kernix::Ref<TavServer::GroupClientHandler> _handler;
   Kernix::Ref<TavServer::GroupState> _state;
};

} // namespace WireTest
