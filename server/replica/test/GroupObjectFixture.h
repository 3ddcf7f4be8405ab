// What the tests of the group object over a real group database share: a
// group database made in a temporary datastore and loaded, completed
// instances with their configuration file, an image's locations, and the
// fault a managed-object method threw.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/zulat/Fault.h"
#include "server/db/DistDb.h"
#include "shared/Path.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TempGroup.h"
#include "types/TavReplica.h"

namespace GroupObject {

using namespace TavServer;

// Makes a group of disks below root, in datastore "<datastorePrefix><pid>-<n>"
// as group "<groupPrefix><pid>-<n>" (n counts the groups made), and loads
// its database so that it routes.
inline void MakeLoadedGroup(const std::string& root, const std::string& datastorePrefix, const std::string& groupPrefix,
                            std::vector<TavTest::TempGroup::Disk> disks, std::string& datastore,
                            std::unique_ptr<TavTest::TempGroup>& group, Tav_UUID& gid)
{
   static int seq = 0;
   const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(++seq);
   datastore = datastorePrefix + suffix;
   group = std::make_unique<TavTest::TempGroup>(root, datastore, groupPrefix + suffix, std::move(disks));
   ASSERT_OK(StringToGroupID(group->GroupId(), gid));
   ASSERT_OK(DistDb::LoadGroupDb(gid, group->Datastore(), TavTest::TempGroup::kServiceId, false, true));
}

// Completed instance label of group, the nth (a day after the one before),
// with its configuration file "<label>.qcf" naming the machine displayName.
inline void AddCompletedInstance(const TavTest::TempGroup& group, const std::string& label, int n,
                                 const std::string& displayName, DbKey* out = nullptr)
{
   Tav_UUID gid;
   ASSERT_OK(StringToGroupID(group.GroupId(), gid));
   const DbGroupInfo row = group.GroupRow();
   const Path configDir(row.configDirDsPath, row.configDirRelPath);
   const std::string name = label + ".qcf";
   std::ofstream(configDir.Join(name).FullPath()) << "displayName = \"" << displayName << "\"\n";
   DbKey key;
   ASSERT_OK(DistDb::RouteAnd(gid, [&](DistDb& db) {
      const Timestamp start(1767225600 + n * 86400, 0);
      TavError err = db.StartNewInstance(gid, label, n, 0, 0, start, "", key);
      if (!err)
         err = db.AddFileWithInstance(gid, key, 0, "vm.qcf", name, start, 0, "", true, start, 20);
      if (!err)
         err = db.CompleteInstance(gid, key, 100, start, start, 1, 0, false, false);
      return err;
   }));
   if (out)
      *out = key;
}

// An image's locations: one identity for each of ids, all in folder dir of
// datastore.
inline Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>>
Locations(const std::vector<std::string>& ids, const std::string& datastore, const std::string& dir)
{
   Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>> out(new Zulat::DataArray<Tav::Replica::IdentSpec>());
   for (const std::string& id : ids) {
      Kernix::Ref<Tav::Replica::IdentSpec> spec(new Tav::Replica::IdentSpec());
      spec->id = id;
      spec->location = Path(datastore, dir).ToLocation();
      out->items.emplace_back(spec);
   }
   return out;
}

// The fault a call threw; null when it threw none.
template <class F>
Kernix::Ref<Zulat::MethodFault> FaultOf(F&& call)
{
   try {
      call();
   } catch (const Zulat::MethodFault::Exception& e) {
      return Kernix::Ref<Zulat::MethodFault>(e.GetFault());
   }
   return nullptr;
}

} // namespace GroupObject
