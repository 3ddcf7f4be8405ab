/*
 * Moves the cleanup entries of other hosts, for one service id, into this host's own index on
 * every requested datastore it can reach. Datastores are handled one after another, and those that
 * yielded groups are remembered for a single rescan at the end, which starts the adopted cleanups.
 * A failure on one datastore is collected and the loop goes on; a failed datastore listing, an
 * empty target set or a cancel request ends the run early.
 */
#include "server/lro/ForceCleanupLro.h"

#include <set>

#include "platform/kernix/Logger.h"
#include "server/db/CleanupIndex.h"
#include "server/db/DbServices.h"
#include "server/lro/PersistentCleanup.h"
#include "server/lro/PersistentCleanupLog.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

using PersistentCleanupLogging::Log;

// Only logs and builds the error; the caller still has to set it as the result and return.
TavError Cancelled()
{
   Log(Logger::LEVEL_INFO, "Force cleanup has been cancelled");
   return TavError::NewTav(TavErrorCode::TaskCanceled);
}

} // namespace

void ForceCleanupLro::DoWork()
{
   const size_t requested = _datastores ? _datastores->values.size() : 0;
   Log(Logger::LEVEL_INFO, "Starting forced cleanup on (%1) datastores", requested);
   // A null list counts as zero, so this return also keeps the null pointer away from the loop
   // below that dereferences it.
   if (requested == 0) {
      Log(Logger::LEVEL_INFO, "No datastores to clean up");
      SetResult(LroResult(TavError::NONE));
      return;
   }
   std::set<std::string> reachable;
   TavError err = PersistentCleanupServices::Get().localDatastores(reachable);
   if (err) {
      SetResult(LroResult(err.Comment("Cannot get accessible datastores for host '%1'", "local-host")));
      return;
   }
   // The set folds duplicates: a request for a, a and b counts as 3 above but gives 2 targets when
   // both are reachable.
   std::set<std::string> targets;
   for (const std::string& ds : _datastores->values) {
      if (reachable.count(ds) != 0)
         targets.insert(ds);
   }
   // Unreachable datastores are skipped without an error as long as at least one target remains.
   if (targets.empty()) {
      SetResult(LroResult(TavError::New().Comment(
         "None of the datastores that need to be force cleaned up are accessible by the host")));
      return;
   }
   Log(Logger::LEVEL_INFO, "Starting forced cleanup on (%1) accessible datastores", targets.size());
   if (IsCancelRequested()) {
      SetResult(LroResult(Cancelled()));
      return;
   }
   const std::string hostId = DbServices::DurableHostId();
   TavErrorSet errors;
   std::set<std::string> rescan;
   size_t steps = 0;
   for (const std::string& ds : targets) {
      if (IsCancelRequested()) {
         SetResult(LroResult(Cancelled()));
         return;
      }
      Log(Logger::LEVEL_VERBOSE, "Starting force cleanup for datastore '%1', serviceId '%2', destination host '%3'", ds,
          _serviceId, hostId);
      CleanupIndex index(ds, _serviceId, "", hostId, true);
      err = index.Open();
      if (err) {
         errors.Append(
            err.Comment("Could not open destination cleanup index, datastore '%1', serviceId '%2', host '%3', ", ds,
                        _serviceId, hostId));
      } else {
         uint32_t moved = 0;
         err = CleanupIndex::TakeOverForeignIndices(ds, _serviceId, index, moved);
         Log(Logger::LEVEL_VERBOSE,
             "Force cleanup of datastore finished%1, datastore '%2', serviceId '%3', destination host '%4', groups "
             "stolen (%5)",
             err ? " with some errors" : " successfully", ds, _serviceId, hostId, moved);
         errors.Append(err);
         // Depends on the count and not on err, because a takeover that reports errors may still
         // have moved groups that need their cleanups started.
         if (moved > 0)
            rescan.insert(ds);
         // A failed close is logged but does not change the result.
         index.Close().Ignored(TavLogger::PersistentCleanupLog(), Logger::LEVEL_INFO);
      }
      ++steps;
      // Failed datastores count as steps too. With 3 targets the loop reports 16, 33 and 50
      // percent.
      SetProgress(static_cast<uint32_t>(steps * 100 / (2 * targets.size())));
   }
   // Catches a cancel that arrived during the last datastore, before the rescan begins.
   if (IsCancelRequested()) {
      SetResult(LroResult(Cancelled()));
      return;
   }
   if (!rescan.empty())
      errors.Append(PersistentCleanup::RescanDatastores(rescan));
   SetProgress(100);
   Log(Logger::LEVEL_INFO,
       "Finished force clean up for serviceId '%1', (%2) on (%3) accessible datastores, datastores to rescan (%4)",
       _serviceId, errors.Empty() ? "successfully" : "with errors", targets.size(), rescan.size());
   SetResult(LroResult(errors.SummaryError()));
}

} // namespace TavServer
