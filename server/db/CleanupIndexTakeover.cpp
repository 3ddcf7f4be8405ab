// Take-over of other hosts' expired cleanup indexes and merge of duplicate
// indexes of this host.
#include <filesystem>
#include <map>

#include "server/db/CleanupIndex.h"
#include "server/db/CleanupIndexGate.h"
#include "server/db/DatastoreRootDir.h"
#include "server/db/DbLog.h"
#include "server/db/DbServices.h"
#include "server/db/DbSettings.h"

namespace {
// Together with a dash, this is what TakeOverForeignIndices strips from a file's stem to find the
// host id; files named otherwise are skipped there.
const std::string kIndexPrefix = "persistent-cleanup-index";
}

// Lists the index files of the service directory and drops the one named for this host. Results
// are appended to `out`, which is not cleared first, and nothing is added when the listing fails.
TavError CleanupIndex::GetForeignIndices(const std::string& datastore, const std::string& serviceId,
                                         std::vector<std::string>& out)
{
   Kernix::Ref<DatastoreRootDir> root = DatastoreRootDir::Create(datastore, serviceId, "");
   TavError err = root->CreateRootDir(false);
   if (err)
      return err.Comment("While getting foreign cleanup indices.");
   std::vector<std::string> all;
   err = root->ListCleanupIndices(all);
   if (err)
      return err;
   std::string own = DatastoreRootDir::CleanupIndexName(DbServices::DurableHostId());
   for (const auto& f : all) {
      // Compares the file name alone, so the directory part of the listed path plays no role.
      if (std::filesystem::path(f).filename().string() != own)
         out.push_back(f);
   }
   return TavError::NONE;
}

// Moves the groups one at a time, each as an add to `dest` followed by a remove from `foreign`,
// two separate writes under two separate leases. The caller must hold both leases and pass their
// tokens. Errors of single groups are collected and returned as a summary, so one bad group does
// not stop the rest; `moved` is added to, not reset.
TavError CleanupIndex::StealGroups(CleanupIndex& dest, CleanupIndex& foreign, int64_t destToken, int64_t foreignToken,
                                   uint32_t& moved)
{
   std::vector<Tav_UUID> groups;
   TavError err = foreign.ReadAllGroups(groups);
   if (err) {
      return err.Comment(
         "Could not read groups from foreign cleanup index, datastore '%1', foreign host '%2', destination host "
         "'%3'",
         dest._datastore, foreign._ownerHostId, dest._ownerHostId);
   }
   auto* log = TavLogger::PersistentCleanupLog();
   DbLogf(log, Kernix::Service::Logger::LEVEL_VERBOSE,
          "Found (%1) groups in foreign cleanup index, datastore '%2', foreign host '%3', destination host '%4'",
          groups.size(), dest._datastore, foreign._ownerHostId, dest._ownerHostId);
   TavErrorSet errors;
   for (const auto& g : groups) {
      const std::string gid = ::ToString(g);
      DbLogf(log, Kernix::Service::Logger::LEVEL_TRIVIA,
             "Adding group to destination cleanup index, datastore: '%1', foreign host '%2', destination host '%3', "
             "group '%4'",
             dest._datastore, foreign._ownerHostId, dest._ownerHostId, gid);
      // The add comes before the remove so that a failure or a stop between them leaves the group
      // in both indexes rather than in neither.
      err = dest.AddGroup(g, destToken);
      if (err) {
         err.SetGroupID(g);
         err.Comment(
            "Could not add stolen group to destination host's cleanup index,  group '%1', datastore '%2', foreign "
            "host '%3', destination host '%4'",
            gid, dest._datastore, foreign._ownerHostId, dest._ownerHostId);
         errors.Append(err);
         // Skips the remove: the foreign index still has the only record of this group.
         continue;
      }
      DbLogf(log, Kernix::Service::Logger::LEVEL_TRIVIA,
             "Removing group from foreign cleanup index, datastore '%1', foreign host '%2', destination host '%3', "
             "group '%4'",
             dest._datastore, foreign._ownerHostId, dest._ownerHostId, gid);
      err = foreign.RemoveGroup(g, foreignToken);
      if (err) {
         errors.Append(err);
         // Once the foreign token is refused, the later removes would use the same token; going on
         // would only copy more groups that stay in the foreign index. The group just added
         // remains in both and is not counted.
         if (err.IsTavCode(TavErrorCode::InvalidToken))
            break;
      }
      ++moved;
   }
   return errors.SummaryError();
}

// Takes the destination lease once for the whole run, then handles each foreign index in turn:
// open, lease, steal, end the lease, close. An index that cannot be opened or leased is logged and
// passed over without becoming an error of the call; failures while stealing are collected and
// returned at the end.
TavError CleanupIndex::TakeOverForeignIndices(const std::string& datastore, const std::string& serviceId,
                                              CleanupIndex& dest, uint32_t& moved)
{
   auto* log = TavLogger::PersistentCleanupLog();
   std::vector<std::string> foreign;
   TavError err = GetForeignIndices(datastore, serviceId, foreign);
   if (err) {
      return err.Comment("Could not enumerate the foreign cleanup indices, datastore '%1', destination host '%2'",
                         datastore, dest._ownerHostId);
   }
   DbLogf(log, Kernix::Service::Logger::LEVEL_VERBOSE,
          "Found (%1) foreign cleanup indices to potentially steal from, datastore '%2', serviceId '%3', destination "
          "host: '%4'",
          foreign.size(), datastore, serviceId, dest._ownerHostId);
   int64_t destToken = 0;
   // Not forced, and taken before any foreign index is opened, since without a destination token
   // no group could be added.
   err = dest.AcquireLease(DbSettings::CleanupDefaultOwnerLeaseTermSec(), false, destToken);
   if (err)
      return err.Comment("Could not acquire destination cleanup index lease");
   TavErrorSet errors;
   const std::string prefix = kIndexPrefix + "-";
   for (const auto& file : foreign) {
      // For a file such as "persistent-cleanup-index-hostA.db" the stem is
      // "persistent-cleanup-index-hostA" and the host "hostA". A stem that is only the prefix
      // would give an empty host and is skipped.
      std::string stem = std::filesystem::path(file).stem().string();
      if (stem.compare(0, prefix.size(), prefix) != 0 || stem.size() == prefix.size())
         continue;
      std::string host = stem.substr(prefix.size());
      DbLogf(log, Kernix::Service::Logger::LEVEL_TRIVIA,
             "Processing foreign cleanup index, datastore '%1', serviceId '%2', foreign host '%3', destination host "
             "'%4'",
             datastore, serviceId, host, dest._ownerHostId);
      Kernix::Ref<CleanupIndex> idx = Create(datastore, serviceId, host);
      // Keeps the engine, and with it a gate pass, until CloseWithRetries, so the steps on this
      // index share one open and can finish if the gate closes meanwhile.
      err = idx->Open();
      if (err) {
         DbLogf(log, Kernix::Service::Logger::LEVEL_VERBOSE,
                "Could not open foreign cleanup index (locked by owner?), datastore '%1', serviceId '%2', foreign host "
                "'%3', destination host '%4', error: %5",
                datastore, serviceId, host, dest._ownerHostId, err.Summarize());
         continue;
      }
      int64_t foreignToken = 0;
      // Not forced, so a refusal leaves the index to its present holder. The term is the short
      // one, not the owner's.
      err = idx->AcquireLease(DbSettings::CleanupDefaultLeaseTermSec(), false, foreignToken);
      bool leased = !err;
      if (err) {
         DbLogf(log, Kernix::Service::Logger::LEVEL_VERBOSE,
                "Foreign cleanup index not eligible for takeover, datastore '%1', serviceId '%2', foreign host '%3', "
                "destination host '%4' , error: %5",
                datastore, serviceId, host, dest._ownerHostId, err.Summarize());
      } else {
         errors.Append(StealGroups(dest, *idx, destToken, foreignToken, moved));
      }
      // The lease ends before the close, and only if it was taken here; the close follows in
      // either case because the open succeeded.
      if (leased)
         idx->TerminateLease(foreignToken).Ignored(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO);
      idx->CloseWithRetries().Ignored(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   return errors.SummaryError();
}

// Copies the groups of `alternate` into `canonical` and then deletes `alternate`. Any failure to
// read or insert returns before the delete, so the source survives until its groups are stored.
TavError CleanupIndex::MergeAlternate(CleanupIndex& canonical, CleanupIndex& alternate)
{
   Path canonicalDir = canonical.DirPath();
   Path alternateDir = alternate.DirPath();
   // Without this check, an index merged with itself would be deleted at the end.
   if (canonicalDir == alternateDir)
      return TavError::NONE;
   std::vector<Tav_UUID> groups;
   TavError err = alternate.ReadAllGroups(groups);
   if (err)
      return err.Comment("Failed to read all groups from alternate CleanupIndex %1", alternateDir.FullPath());
   // An empty alternate needs no lease on the canonical index and goes straight to deletion.
   if (!groups.empty()) {
      int64_t token = 0;
      // Forced, unlike the leases of the take-over: both indexes are this host's own when called
      // from MoveIndices.
      err = canonical.AcquireLease(DbSettings::CleanupDefaultOwnerLeaseTermSec(), true, token);
      if (!err)
         err = canonical.BulkAddGroup(groups, token);
      if (err) {
         return err.Comment("Failed to insert all groups from alternate CleanupIndex %1 into canonical index %2",
                            alternateDir.FullPath(), canonicalDir.FullPath());
      }
   }
   alternate.Close().Ignored(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO);
   // A failed delete is only logged, because the groups are already in the canonical index by now.
   err = alternate.Delete();
   if (err) {
      err.Comment("Failed to delete alternate CleanupIndex %1", alternateDir.FullPath());
      err.Ignored(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   return TavError::NONE;
}

// Groups the folders found in each datastore by service id and merges the extra ones into the
// folder that Create resolves for this host. A failing datastore or folder is recorded and the
// loop moves on. An empty filter admits every service.
TavError CleanupIndex::MoveIndices(const std::string& serviceIdFilter, const std::set<std::string>& datastores)
{
   const std::string me = DbServices::DurableHostId();
   TavErrorSet errors;
   for (const auto& ds : datastores) {
      std::vector<std::pair<std::string, std::string>> pairs;
      TavError err = DatastoreRootDir::EnumerateServiceIds(ds, pairs);
      if (err) {
         errors.Append(err.Comment("Failed to enum serviceIds for datastore '%1'", ds));
         continue;
      }
      std::map<std::string, std::vector<std::string>> byService;
      for (const auto& p : pairs)
         byService[p.first].push_back(p.second);
      for (const auto& [serviceId, folders] : byService) {
         // A single folder has no duplicate to merge.
         if (folders.size() < 2)
            continue;
         if (!serviceIdFilter.empty() && serviceId != serviceIdFilter)
            continue;
         Kernix::Ref<CleanupIndex> canonical = Create(ds, serviceId, me);
         Path canonicalDir = canonical->DirPath();
         for (const auto& folder : folders) {
            Path folderPath(folder);
            if (folderPath == canonicalDir)
               continue;
            // One stretch for the whole merge: begun, it finishes, even when
            // the stop comes between its reads and writes of the two indexes.
            CleanupIndexGate::Pass merging;
            // The opens made inside the merge take passes of their own on this thread, and this
            // outer one keeps them admitted after the gate closes. If it is refused, the folder is
            // left untouched and the refusal recorded.
            err = CleanupIndexGate::Get().Enter(merging);
            if (!err) {
               // Scoped inside the pass, so it is destroyed before the pass is given back.
               CleanupIndex alternate(ds, serviceId, folder, me, false);
               err = MergeAlternate(*canonical, alternate);
            }
            if (err) {
               errors.Append(
                  err.Comment("While moving from cleanup index at %1 to %2", folder, canonicalDir.FullPath()));
            }
         }
      }
   }
   return errors.SummaryError();
}
