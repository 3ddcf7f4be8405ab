/*
 * Finds, creates, stamps, lists and removes the directory that holds one service's files on a
 * datastore. The paths all start from MakeRootDirPath, and the stamp file inside the directory
 * decides which service owns it. CreateRootDir makes the directory first and writes the stamp
 * second; CleanupServiceDir checks that stamp before deleting unless forced. The static scans work
 * the other way round, from folders found on a datastore back to service ids, and feed the
 * duplicate check. Failures travel as TavError values, and those that do not stop the work are
 * logged through Ignored.
 */
#include "server/db/DatastoreRootDir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "server/db/CleanupIndex.h"
#include "server/db/DbEngine.h"
#include "server/db/DbLog.h"
#include "server/db/DbServices.h"
#include "shared/Digest.h"
#include "shared/Retry.h"
#include "server/db/DbSettings.h"
#include "server/db/GroupMapCache.h"
#include "shared/TavUtil.h"

namespace fs = std::filesystem;

namespace {

// Serves both to build names and to recognise service folders in FindServiceFolders, so a changed
// value would hide the directories that already exist.
const char* const kRootPrefix = ".tavroot_";
const char* const kStampName = "serviceId.dat";
const char* const kMappingName = "mapping.db";
const char* const kIndexPrefix = "persistent-cleanup-index";

// Follows symbolic links, so a link to a directory counts. A failing stat gives false whatever its
// cause, so "not a directory" can also mean "could not be examined".
bool IsDirectory(const std::string& p)
{
   struct stat st {};
   return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TavError Missing(const std::string& ds, const std::string& root)
{
   TavError err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
   return err.Comment("TAV root directory on datastore '%1' does not exist or is not a directory, path: %2", ds, root);
}

TavError BadStamp(const std::string& ds, const std::string& root)
{
   TavError err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
   return err.Comment("TAV serviceId on datastore '%1' does not exist or is malformed, path: %2", ds, root);
}

} // namespace

DatastoreRootDir::DatastoreRootDir(std::string datastore, std::string serviceId, std::string rootDirPath)
   : _datastore(std::move(datastore)),
     _serviceId(std::move(serviceId)),
     _rootDirPath(std::move(rootDirPath))
{}

// An empty rootDirPath means the directory name is derived from the service id. A non-empty one
// pins the object to a folder already found, as CheckDuplicateServiceDirs needs.
Kernix::Ref<DatastoreRootDir> DatastoreRootDir::Create(const std::string& datastore, const std::string& serviceId,
                                                       const std::string& rootDirPath)
{
   return Kernix::Ref<DatastoreRootDir>(new DatastoreRootDir(datastore, serviceId, rootDirPath));
}

Path DatastoreRootDir::MakeRootDirPath(const std::string& serviceId) const
{
   // Half of the 128 hex digits are kept, so a derived name has 9 + 64 = 73 characters however
   // long the service id is.
   std::string digest = TavShared::Sha512Hex(serviceId).substr(0, 64);
   std::string name;
   if (!_rootDirPath.empty()) {
      // Only the last component is taken and then placed under _datastore: "/a/b/.tavroot_x" gives
      // ".tavroot_x". The service id then affects nothing but the log line.
      name = fs::path(_rootDirPath).filename().string();
   } else {
      name = std::string(kRootPrefix) + digest;
   }
   std::string line = Kernix::ASPrint("Mapping serviceId '%1' => '%2'", serviceId, name);
   // The callback holds its own copy of the text, so it does not depend on this function's local
   // variable.
   TavGloballyThrottled(line, DbSettings::ServiceIdMappingLogThrottleUs(),
                        [line](uint32_t suppressed) { LogThrottled(line, suppressed); });
   return Path(_datastore, name);
}

std::string DatastoreRootDir::GetRootDirPath() const { return MakeRootDirPath(_serviceId).FullPath(); }

std::string DatastoreRootDir::GetMappingDbPath() const
{
   return MakeRootDirPath(_serviceId).Join(kMappingName).FullPath();
}

std::string DatastoreRootDir::GetServiceIdFilePath() const
{
   return MakeRootDirPath(_serviceId).Join(kStampName).FullPath();
}

std::string DatastoreRootDir::CleanupIndexName(const std::string& hostId)
{
   // Host id "h1" gives "persistent-cleanup-index-h1.db". ListCleanupIndices matches this same
   // pattern, so the two must change together.
   return std::string(kIndexPrefix) + "-" + hostId + ".db";
}

std::string DatastoreRootDir::GetCleanupIndexPath(const std::string& hostId) const
{
   return MakeRootDirPath(_serviceId).Join(CleanupIndexName(hostId)).FullPath();
}

// Each round checks the directory, makes it if allowed, then checks the stamp and writes it if
// allowed. A round that ends without an error returns at once; only a failed mkdir or stamp marked
// retriable leads to another round, which starts again from the directory check.
TavError DatastoreRootDir::CreateRootDir(bool create) const
{
   Path rootPath = MakeRootDirPath(_serviceId);
   std::string root = rootPath.FullPath();
   Retry retry(Kernix::ASPrint("Create directory '%1'", rootPath.BracketPath()), DbSettings::DirCreateRetrySleepUs(), 0,
               0, DbSettings::DirCreateRetryCount(), DbSettings::DirCreateBackoffRate(), true);
   for (;;) {
      TavError err;
      bool retryMark = false;
      try {
         bool haveDir = IsDirectory(root);
         if (!haveDir) {
            if (!create) {
               err = Missing(_datastore, root);
            } else if (::mkdir(root.c_str(), 0755) == 0 || (errno == EIO && IsQarnPath(root))) {
               haveDir = true;
            } else {
               TavError mk = TavError::NewErrno(errno);
               mk.Comment("While attempting to create root dir '%1'", root);
               // The flag is taken from the mkdir error because the caller gets the general "does
               // not exist" error instead; the errno detail goes only to the log.
               retryMark = mk.HasFlag(TavErrorFlag::Retriable);
               mk.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
               err = Missing(_datastore, root);
            }
         }
         // A false result covers a missing, an unreadable and a differing stamp alike, which is
         // why the create branch reads the stamp a second time to tell them apart.
         if (haveDir && !VerifyServiceId(root)) {
            if (!create) {
               err = BadStamp(_datastore, root);
            } else {
               std::string existing;
               if (!ReadServiceId(root, existing) && !existing.empty()) {
                  // The directory carries another service's stamp: taking it
                  // over would hand that service's mappings and indexes to us.
                  err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
                  err.Comment("TAV root directory on datastore '%1' is stamped for another service, path: %2",
                              _datastore, root);
               } else {
                  err = StampServiceId(_serviceId, root);
                  retryMark = err.HasFlag(TavErrorFlag::Retriable);
               }
            }
         }
      } catch (const std::exception& e) {
         err = TavError::New();
         err.Comment(e.what());
         err.Comment("While checking/creating directory '%1' ", root);
      }
      if (!err)
         return TavError::NONE;
      if (retryMark && retry.WaitNext())
         continue;
      return err;
   }
}

// Writes exactly the id's bytes, with no newline or terminator, because VerifyServiceId compares
// the whole text. Opening with "wb" empties an existing stamp first, so the caller must have
// settled ownership beforehand. Every failure is marked retriable, which lets CreateRootDir try
// again.
TavError DatastoreRootDir::StampServiceId(const std::string& serviceId, const std::string& directory) const
{
   std::string path = (fs::path(directory) / kStampName).string();
   FILE* f = std::fopen(path.c_str(), "wb");
   bool ok = f && std::fwrite(serviceId.data(), 1, serviceId.size(), f) == serviceId.size();
   int e = errno;
   // Buffered bytes may reach the file only at close, so a failing fclose counts as a failed write
   // even when fwrite accepted everything.
   if (f && std::fclose(f) != 0)
      ok = false;
   if (!ok) {
      TavError err = TavError::NewErrno(e ? e : EIO);
      err.Comment("While attempting to stamp serviceId '%1' to directory '%2'", _serviceId, directory);
      return err.SetFlag(TavErrorFlag::Retriable);
   }
   return TavError::NONE;
}

// Open and read failures are retried here until the retry object gives up. On failure out is left
// unchanged; an empty stamp file is a success with an empty id.
TavError DatastoreRootDir::ReadServiceId(const std::string& directory, std::string& out)
{
   Retry retry(Kernix::ASPrint("Read serviceId '%1'", directory), DbSettings::FileOpRetrySleepUs(), 0, 0,
               DbSettings::FileOpRetryCount(), DbSettings::FileOpBackoffRate(), true);
   std::string path = (fs::path(directory) / kStampName).string();
   for (;;) {
      // A missing stamp returns at once without waiting here; the flag leaves the decision to
      // repeat to the caller.
      if (!PathExists(path) || IsDirectory(path)) {
         TavError err = TavError::New();
         err.Comment("stampFile in dir '%1' doesn't exist", directory);
         return err.SetFlag(TavErrorFlag::Retriable);
      }
      FILE* f = std::fopen(path.c_str(), "rb");
      if (f) {
         // At most 64 bytes are read into 65 zeroed ones, so the text is always terminated. The id
         // ends at the first zero byte, if there is one.
         char buf[65] = {};
         size_t n = std::fread(buf, 1, 64, f);
         bool bad = std::ferror(f);
         std::fclose(f);
         if (!bad) {
            (void)n;
            out = std::string(buf);
            return TavError::NONE;
         }
      }
      TavError err = TavError::NewErrno(errno ? errno : EIO);
      err.Comment("While attempting to read serviceId in directory '%1'", directory);
      err.SetFlag(TavErrorFlag::Retriable);
      TavError logged = err;
      logged.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      if (!retry.WaitNext())
         return err;
   }
}

// Read errors are logged and turned into false, so true means the stamp was read and equals this
// object's id.
bool DatastoreRootDir::VerifyServiceId(const std::string& directory) const
{
   std::string id;
   TavError err = ReadServiceId(directory, id);
   if (err) {
      err.Comment("While attempting to verify serviceId in directory '%1'", directory);
      err.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
      return false;
   }
   return id == _serviceId;
}

TavError DatastoreRootDir::ListCleanupIndices(std::vector<std::string>& out) const
{
   std::string root = GetRootDirPath();
   std::error_code ec;
   std::string prefix = std::string(kIndexPrefix) + "-";
   // The error_code forms do not throw on a listing error; they end the loop and leave ec set for
   // the check below. Paths found before the error stay in out.
   for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // The prefix has 25 characters and ".db" has 3, so a name needs at least 29:
      // "persistent-cleanup-index-h.db" passes, while the same name without a host id has 28 and
      // is skipped.
      if (name.size() > prefix.size() + 3 && name.compare(0, prefix.size(), prefix) == 0 &&
          name.compare(name.size() - 3, 3, ".db") == 0) {
         out.push_back(it->path().string());
      }
   }
   if (ec) {
      TavError err = TavError::NewErrno(ec.value());
      return err.Comment("While retrieving the list of cleanup indices");
   }
   return TavError::NONE;
}

// A directory that is already gone counts as success, so the call can be repeated. Without force
// the stamp must match and nothing but the stamp may remain; with force both checks are skipped.
// How the directory is removed depends on the kind of datastore.
TavError DatastoreRootDir::CleanupServiceDir(bool force) const
{
   const Path rootPath = MakeRootDirPath(_serviceId);
   const std::string root = rootPath.FullPath();
   DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Cleanup requested for service directory %1",
          root);
   if (!PathExists(root)) {
      DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
             "Service directory '%1' doesn't exist, skipping", root);
      return TavError::NONE;
   }
   if (!force && !VerifyServiceId(root))
      return BadStamp(_datastore, root);
   Retry retry(Kernix::ASPrint("Remove Directory '%1'", root), DbSettings::FileOpRetrySleepUs(), 0, 0,
               DbSettings::FileOpRetryCount(), DbSettings::FileOpBackoffRate(), true);
   for (;;) {
      if (!force) {
         size_t count = 0;
         std::error_code ec;
         for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            // Entries with a leading dot are not counted, but the walk still descends into such
            // directories and counts what lies inside them.
            if (it->path().filename().string().rfind(".", 0) == 0)
               continue;
            ++count;
         }
         // The one entry allowed is the stamp verified above. A directory with "serviceId.dat" and
         // "mapping.db" counts 2 and is refused.
         if (count > 1) {
            TavError err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
            return err.Comment("TAV serviceId on datastore '%1' is not empty, path: %2", _datastore, root);
         }
      }
      const std::string name = rootPath.Basename();
      const std::string container = rootPath.Datastore();
      if (IsNboxPath(root)) {
         // A virtual volume is deleted whole; its name travels in the id
         // field, which holds the full directory name.
         TavError err = DbServices::DeleteNamespaceObject(container, name, true, true);
         if (err)
            err.Comment("While deleting nbox namespace '%1'", root);
         return err;
      }
      if (IsQarnPath(root)) {
         std::map<std::string, std::string> objects;
         TavError err = DbServices::FindClusterObjects(container, objects);
         if (!err) {
            for (const auto& [objectId, objectName] : objects) {
               // The folder may be known by its object name or by its id, so both are compared.
               // Without a match the code goes on to the plain directory removal.
               if (objectName == name || objectId == name)
                  return DbServices::DeleteNamespaceObject(container, objectId, true, false);
            }
         } else {
            // The folder may still be removable as a directory.
            err.Comment("While listing the namespace objects of '%1'", container)
               .Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
         }
      }
      std::error_code ec;
      fs::remove_all(root, ec);
      if (!ec)
         return TavError::NONE;
      TavError err = TavError::NewErrno(ec.value());
      err.Comment("While attempting to unlink service directory '%1'", root);
      // EPERM is made retriable here, so the removal is repeated while the retry object allows it.
      // Each new round also repeats the emptiness check when force is false.
      if (ec.value() == EPERM)
         err.SetFlag(TavErrorFlag::Retriable);
      if (err.HasFlag(TavErrorFlag::Retriable) && retry.WaitNext())
         continue;
      return err;
   }
}

// Appends to out without clearing it, and judges folders by name prefix alone; EnumerateServiceIds
// reads the stamps. If the object query fails, the error is logged and the directory listing below
// is used instead.
TavError DatastoreRootDir::FindServiceFolders(const Path& datastoreRoot, std::vector<std::string>& out)
{
   std::string root = datastoreRoot.FullPath();
   const bool qarn = IsQarnPath(root);
   if (qarn || IsNboxPath(root)) {
      // On object storage a top-level folder is a namespace object; a
      // directory listing need not show them all.
      std::map<std::string, std::string> objects;
      const std::string container = datastoreRoot.Datastore();
      TavError err =
         qarn ? DbServices::FindClusterObjects(container, objects) : DbServices::QueryConfigNBoxs(container, objects);
      if (!err) {
         for (const auto& entry : objects) {
            const std::string& name = entry.second;
            if (name.rfind(kRootPrefix, 0) != 0)
               continue;
            // A name that cannot be turned into a path is logged and skipped, so one bad entry
            // does not end the scan.
            try {
               std::string folder = datastoreRoot.Join(name).FullPath();
               DbLogf(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Found possible service folder '%1'",
                      folder);
               out.push_back(std::move(folder));
            } catch (const std::exception& e) {
               TavError skipped = TavError::New();
               skipped.Comment(e.what());
               skipped.Comment("While scanning dirs ('%1')", name)
                  .Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
            }
         }
         return TavError::NONE;
      }
      err.Comment("Failed to enumerate toplevel dirs for '%1'", root)
         .Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   std::error_code ec;
   for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.rfind(kRootPrefix, 0) == 0 && IsDirectory(it->path().string()))
         out.push_back(it->path().string());
   }
   if (ec) {
      TavError err = TavError::NewErrno(ec.value());
      return err.Comment("While attempting to enumerate serviceIds on datastore '%1'", root);
   }
   return TavError::NONE;
}

// Yields pairs of stamped id and folder path. A folder whose stamp cannot be read is logged and
// left out, so one damaged folder does not hide the others; only a failed folder scan fails the
// call.
TavError DatastoreRootDir::EnumerateServiceIds(const std::string& datastore,
                                               std::vector<std::pair<std::string, std::string>>& out)
{
   std::vector<std::string> folders;
   TavError err = FindServiceFolders(Path(datastore, std::string()), folders);
   if (err)
      return err;
   for (const auto& f : folders) {
      std::string id;
      TavError r = ReadServiceId(f, id);
      if (r) {
         r.Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
         continue;
      }
      out.emplace_back(id, f);
   }
   return TavError::NONE;
}

// Runs in three steps: collect the duplicates on every datastore, move their contents, then remove
// the emptied folders. A failed enumeration returns before anything has been moved, while errors
// from the moves are gathered so that the remaining services are still handled.
TavError DatastoreRootDir::CheckDuplicateServiceDirs(const std::set<std::string>& datastores, bool moveMappings)
{
   std::map<std::string, std::set<std::string>> dupDatastores;
   std::vector<Kernix::Ref<DatastoreRootDir>> toRemove;
   for (const auto& ds : datastores) {
      std::vector<std::pair<std::string, std::string>> pairs;
      TavError err = EnumerateServiceIds(ds, pairs);
      if (err)
         return err.Comment("While checking for duplicate folders for datastore %1", ds);
      // Made anew for each datastore, so one id on two datastores is no duplicate. With three
      // folders for one id on the same datastore, the first listed stays and the other two are
      // queued.
      std::set<std::string> seen;
      for (const auto& p : pairs) {
         if (seen.insert(p.first).second)
            continue;
         dupDatastores[p.first].insert(ds);
         // Passing the found path makes the object name this very folder; the name derived from
         // the id would be the same for all the duplicates.
         toRemove.push_back(Create(ds, p.first, p.second));
      }
   }
   TavErrorSet errors;
   for (const auto& [serviceId, dss] : dupDatastores) {
      TavError err = CleanupIndex::MoveIndices(serviceId, dss);
      if (err)
         errors.Append(err.Comment("While checking duplicate dirs for serviceId %1", serviceId));
      if (Kernix::Ref<GroupMapCache> maps = GroupMapCache::Get()) {
         err = maps->MoveOwnedGroups(serviceId, dss, moveMappings);
         if (err)
            errors.Append(err.Comment("While checking duplicate dirs for serviceId %1", serviceId));
      }
   }
   // Must follow the moves: without force, a folder that still holds more than its stamp is
   // refused and stays in place. Such refusals are logged and do not enter the returned summary.
   for (const auto& dir : toRemove)
      dir->CleanupServiceDir(false).Ignored(TavLogger::DbLog(), Kernix::Service::Logger::LEVEL_INFO);
   return errors.SummaryError();
}
