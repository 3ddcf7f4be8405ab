/*
 * Removes the base disk that an extended copy has replaced, unless another implementation is
 * installed. The plain implementation reads the disk's instances from the group database, derives
 * the base's file name from the current instance's name, and deletes that file through
 * FileSystemDisk. Each step tolerates an earlier partial run, so the call can be repeated.
 */
#include "server/storage/DiskPruneInterface.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "server/db/DistDb.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/Path.h"

namespace TavServer {

namespace {

constexpr const char* kExtendSuffix = "-extend.zimg";

// The size test comes first, as the subtraction would wrap around for a string shorter than the
// suffix.
bool EndsWith(const std::string& s, const std::string& suffix)
{
   return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class PlainFileDiskPrune : public DiskPruneInterface {
public:
   TavError RemoveDiskPrecedingExtend(const DbDiskInfo& disk, bool independentInstances) override
   {
      TavError err = Remove(disk, independentInstances);
      // Errors leave with the group and disk attached, whichever step of Remove failed.
      if (err) {
         err.SetGroupID(disk.groupID)
            .SetDiskID(disk.diskID)
            .Comment("While trying to finalize an extend disk operation");
      }
      return err;
   }

private:
   static TavError Remove(const DbDiskInfo& disk, bool keepBacking)
   {
      return DistDb::RouteAnd(disk.groupID, [&](DistDb& db) {
         std::vector<DbDiskInstance> instances;
         TavError err = db.GetDiskInstancesForDisk(disk, instances);
         if (err) {
            return err;
         }
         // Points into instances, which must stay unchanged while it is used. It remains null when
         // no row carries the current key, and the call then succeeds without removing anything.
         const DbDiskInstance* newest = nullptr;
         for (const auto& inst : instances) {
            if (inst.diskInstanceKey == disk.currentInstanceKey) {
               newest = &inst;
            }
         }
         if (!newest || !EndsWith(newest->basename, kExtendSuffix)) {
            return TavError::NONE;
         }
         // Tested after the suffix, so an ordinary disk with a single instance is no error.
         if (instances.size() < 2) {
            return TavError::New().Comment("Base disk preceding the extended disk");
         }
         const std::string& name = newest->basename;
         // For "disk-1-extend.zimg" the 12-character suffix is cut, leaving "disk-1", and the base
         // becomes "disk-1.zimg".
         const std::string baseName = name.substr(0, name.size() - std::string(kExtendSuffix).size()) + ".zimg";
         Path base = Path(disk.dsPath, disk.relPath).Join(baseName);
         if (!base.IsValid()) {
            return base.GetError();
         }
         std::error_code ec;
         if (!std::filesystem::exists(base.FullPath(), ec)) {
            // A removal cut short after the descriptor leaves the data and map
            // files, and a repeated one stops here: they go now. Only the two
            // names the disk library gives them, since other disks share the
            // folder and the extended copy's own files share the stem.
            const std::string stem = name.substr(0, name.size() - std::string(kExtendSuffix).size());
            // For the stem "disk-1" these are "disk-1-sparse.zimg" and "disk-1-map.zimg".
            for (const char* suffix : {"-sparse.zimg", "-map.zimg"}) {
               const std::string file = Path(disk.dsPath, disk.relPath).Join(stem + suffix).FullPath();
               // ENOENT counts as done, since an earlier run may have removed one file or both.
               if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
                  return TavError::NewErrno(errno).Comment("While removing %1", file);
               }
            }
            return TavError::NONE;
         }
         FileSystemDisk::DeleteDiskParams params;
         params.keepBackingObject = keepBacking;
         return FileSystemDisk::DeleteDisk(base, params);
      });
   }
};

PlainFileDiskPrune& PlainFile()
{
   static PlainFileDiskPrune impl;
   return impl;
}

std::atomic<DiskPruneInterface*> g_installed{nullptr};

} // namespace

DiskPruneInterface& DiskPruneInterface::Get()
{
   DiskPruneInterface* impl = g_installed.load();
   return impl ? *impl : PlainFile();
}

void DiskPruneInterface::Install(DiskPruneInterface* impl) { g_installed.store(impl); }

} // namespace TavServer
