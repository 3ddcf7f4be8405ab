// The disk files a recovery file names, checked before anything is rebuilt.
//
// A file written while backupMode is off is rewritten only at a group's
// creation, configuration change and removal; a prune since then has merged
// chain files away, and a group rebuilt from such a file fails only later,
// when a session opens its disks. So every chain record's file must exist,
// and the top of each run of records from a base disk up must open as a
// disk with its whole chain below it.

#include <string>

#include "platform/kernix/Logger.h"
#include "platform/parvlib/ParvLib.h"
#include "server/image/GroupRecovery.h"
#include "server/image/ImageStorageServices.h"
#include "server/image/RecoveryLog.h"
#include "shared/TavMsgFmt.h"

using Kernix::Service::Logger;

namespace TavServer::GroupRecovery {

namespace {

using RecoveryLogging::Log;

// A record whose files an operation is changing (a prune combines the child
// into it and removes the child's file, a move or revert replaces them); the
// operation, resumed when the group loads, finishes them.
bool InChange(const SavedDiskInstance& r) { return r.prunePhase != 0 || r.movePhase != 0 || r.revertPhase != 0; }

// The disk whose top link is path must open as a whole chain (descriptors
// only): every parent there and matching.
TavError OpensAsDisk(const Path& path)
{
   ParvLibHandle h = nullptr;
   ParvLibError st = ParvLib_Open(path.FullPath().c_str(), PARVLIB_OPEN_DESCRIPTOR_ONLY | PARVLIB_OPEN_READ_ONLY, &h);
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, path);
   }
   ParvLib_Close(h);
   return TavError::NONE;
}

struct Record {
   const SavedDiskInstance* saved;
   size_t index;
};

TavError CheckDisk(const SavedDisk& disk, bool full, bool depths)
{
   const std::string did = ::ToString(disk.diskID);
   std::vector<Record> chain;
   for (size_t m = 0; m < disk.diskInstances.size(); ++m) {
      const SavedDiskInstance& r = disk.diskInstances[m];
      // Records past the chain's end (fewer instances of this disk than
      // of the group) name no file.
      if (!r.path.IsValid() || (full && r.isNonHierarchy)) {
         continue;
      }
      chain.push_back({&r, m});
   }
   std::vector<bool> skip(chain.size(), false);
   if (full) {
      for (size_t i = 0; i < chain.size(); ++i) {
         if (InChange(*chain[i].saved)) {
            skip[i] = true;
            if (i + 1 < chain.size()) {
               skip[i + 1] = true;
            }
         }
      }
   }
   for (size_t i = 0; i < chain.size(); ++i) {
      if (skip[i]) {
         Log(Logger::LEVEL_VERBOSE, "Disk %1 record %2 is being changed; its file is not checked", did, chain[i].index);
         continue;
      }
      if (TavError err = ImageStorageServices::CheckFileExists(chain[i].saved->path)) {
         return err.Comment("Disk file %1 of disk %2 (record %3) is missing", chain[i].saved->path.FullPath(), did,
                            chain[i].index);
      }
   }
   // Each run of records from a base disk (depth 0) up to the record before
   // the next base is one disk of the library's: its top opens with every
   // link below it. Before depths were written every record reads depth 0,
   // and the whole chain is taken as one run.
   size_t begin = 0;
   while (begin < chain.size()) {
      size_t end = begin + 1;
      while (end < chain.size() && (!depths || chain[end].saved->depth != 0)) {
         ++end;
      }
      bool changing = false;
      for (size_t i = begin; i < end; ++i) {
         changing = changing || skip[i];
      }
      const Record& top = chain[end - 1];
      if (!changing) {
         if (TavError err = OpensAsDisk(top.saved->path)) {
            return err.Comment("Disk file %1 of disk %2 (record %3) is not a whole disk", top.saved->path.FullPath(),
                               did, top.index);
         }
      }
      begin = end;
   }
   return TavError::NONE;
}

} // namespace

TavError CheckSavedDiskFiles(const std::vector<SavedDisk>& disks, bool full, bool depths)
{
   for (const SavedDisk& disk : disks) {
      if (TavError err = CheckDisk(disk, full, depths)) {
         return err.SetDiskID(disk.diskID);
      }
   }
   return TavError::NONE;
}

} // namespace TavServer::GroupRecovery
