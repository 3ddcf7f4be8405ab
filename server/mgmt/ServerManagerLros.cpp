/*
 * Does the background work behind the server manager's tasks. Each DoWork calls the configuration
 * manager or the datastore directory code, then hands its outcome to SetResult as the last step.
 * Saves share one lock, while a directory cleanup first checks on each datastore that no served
 * group depends on the folder.
 */
#include "server/mgmt/ServerManagerLros.h"

#include <mutex>

#include "platform/kernix/Logger.h"
#include "server/config/TavConfigManager.h"
#include "server/db/DatastoreRootDir.h"
#include "server/db/DbServices.h"
#include "server/db/GroupMapCache.h"
#include "shared/Path.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

// Allocated once and never freed, so a save still running while the process exits does not meet a
// destroyed mutex. The first use is thread-safe, as for every function-local static.
std::mutex& SaveLock()
{
   static std::mutex* lock = new std::mutex();
   return *lock;
}

// Error 107 naming the groups this server serves whose mapping lives in
// the service's folder on datastore: removing the folder takes the only
// record through which a later load finds them.
TavError RefuseServedGroups(const std::string& datastore, const std::string& serviceId)
{
   Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get();
   if (!maps) {
      return TavError::NONE;
   }
   std::vector<Tav_UUID> groups;
   maps->GetGroupsOnDatastore(datastore, DbServices::DurableHostId(), groups);
   std::string names;
   for (const Tav_UUID& g : groups) {
      // Declared afresh for each group, so the service id found for one group cannot carry over to
      // the next.
      GroupMapCache::Mapping m;
      if (maps->Lookup(g, m) || m.serviceId != serviceId) {
         continue;
      }
      // The separator goes in front of every name but the first: two groups A and B give "A, B".
      // An empty string after the loop therefore means that no group stands in the way.
      names += names.empty() ? "" : ", ";
      names += ::ToString(g);
   }
   if (names.empty()) {
      return TavError::NONE;
   }
   return TavError::NewTav(TavErrorCode::DatastoreInUse)
      .Comment("The service folder on datastore '%1' maps group(s) %2 that this server serves; remove or release "
               "them first",
               datastore, names);
}

} // namespace

void GetConfigOptionsLro::DoWork()
{
   Kernix::Ref<Zulat::DataArray<Tav::Replica::ServerManager::ConfigOption>> options(
      new Zulat::DataArray<Tav::Replica::ServerManager::ConfigOption>());
   TavConfigManager::GetInstance()->GetConfigOptions(*options);
   // The typed array goes out as a plain Any; the result takes its own reference, so the list
   // survives this method.
   SetResult(LroResult(Kernix::Ref<Zulat::Any>(options.get()), TavError::NONE));
}

void SaveConfigurationLro::DoWork()
{
   TavError err;
   {
      // Covers just the write and its error text; logging and publishing the result happen after
      // the lock is released, so a waiting save is not held up by them.
      std::lock_guard<std::mutex> g(SaveLock());
      err = TavConfigManager::GetInstance()->Persist();
      err.Comment("On save configuration");
   }
   if (err) {
      Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_ERROR, "Saving configuration failed: %1",
                           err.Summarize());
   } else {
      Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_INFO, "Saved configuration file.");
   }
   SetResult(LroResult(err));
}

void CleanupServiceDirLro::DoWork()
{
   // A null list counts as zero datastores: the loop is skipped, and the operation still reports
   // full progress and a result.
   const size_t n = _datastores ? _datastores->values.size() : 0;
   SetOwnWeight(static_cast<float>(n));
   TavErrorSet errors;
   for (size_t i = 0; i < n; ++i) {
      const std::string& ds = _datastores->values[i];
      Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_VERBOSE,
                           "Starting serviceDir cleanup for datastore '%1', serviceId '%2'", ds, _serviceId);
      // The name comes from the caller and becomes a path below the volumes
      // root: one that is not a plain datastore name is refused before that.
      TavError err = Path(ds, std::string()).GetError();
      // Each step runs only if the one before left no error, so the folder is touched last, after
      // both the name and the served groups have been checked. The force flag does not bypass
      // either check.
      if (!err) {
         err = RefuseServedGroups(ds, _serviceId);
      }
      if (!err) {
         err = DatastoreRootDir::Create(ds, _serviceId, std::string())->CleanupServiceDir(_force);
      }
      if (err) {
         // The datastore is named before the error joins the set, so that the final summary tells
         // which one failed.
         err.Comment("While cleaning up the service directory on datastore '%1'", ds);
         errors.Append(err);
         err.Ignored(TavLogger::MainLog());
      }
      // Whole percent, rounded down: three datastores report 33, 66 and 100. The division is
      // reached only with n above zero.
      SetProgress(static_cast<uint32_t>((i + 1) * 100 / n));
   }
   SetProgress(100);
   Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_INFO,
                        "Finished serviceDir cleanup for serviceId '%1', (%2) on (%3) accessible datastores",
                        _serviceId, errors.Empty() ? "successfully" : "with errors", n);
   SetResult(LroResult(errors.SummaryError()));
}

} // namespace TavServer
