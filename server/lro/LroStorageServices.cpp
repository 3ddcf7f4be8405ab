/*
 * Routes each disk operation through a replaceable table of functions, g_hooks. LocalHooks fills
 * it at first, Install overlays the members its caller has set, and Reset puts the local ones
 * back. The free functions at the end copy the table under g_lock and call the copy with the lock
 * released. No member of the table may be empty, since calling an empty std::function throws, so a
 * new member needs a local answer in LocalHooks as well as its lines in Install.
 */
#include "server/lro/LroStorageServices.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "platform/nep/NepIO.h"
#include "server/storage/FileOps.h"
#include "server/storage/LocalFile.h"
#include "server/storage/LocalFileCopy.h"
#include "shared/TavErrorCode.h"

namespace TavServer::LroStorageServices {

namespace {

// The local disk layer serves flat, sparse and space-efficient disks on a
// folder datastore; an object store takes native snapshots.
uint32_t LocalCapabilities(const Path& destination)
{
   // An object-backed destination gives 1 | 8 = 9, which CapabilityText prints as
   // "(native,qarn-sparse)"; any other gives 2 | 4 = 6, "(ze-sparse,kvol-sparse)".
   return FileSystemDisk::IsObjectBackedPath(destination) ? (kCopyNative | kCopyQarnSparse)
                                                          : (kCopyZeSparse | kCopyKvolSparse);
}

Hooks LocalHooks()
{
   Hooks h;
   h.diskType = [](const Path& disk, bool wholeChain, FileSystemDisk::HierarchySummary& out) {
      // Filled aside, so that out keeps its old value on failure.
      FileSystemDisk::HierarchySummary kinds;
      TavError err = FileSystemDisk::GetHierarchyInfo(disk, wholeChain, kinds);
      // A lookup that succeeds but finds an unknown kind becomes an error here, so callers need
      // not test for that kind.
      if (!err && kinds.diskKind == FileSystemDisk::kDiskKindUnknown) {
         err = TavError::New();
         err.SetPath(disk).Comment("Unknown disk type.");
      }
      if (err) {
         return err.Comment("On getting disk type.");
      }
      out = kinds;
      return TavError::NONE;
   };
   h.copyCapabilities = [](const Path& destination, uint32_t& caps) {
      if (!destination.IsValid()) {
         return destination.GetError().Comment("On getting copy capabilities");
      }
      caps = LocalCapabilities(destination);
      return TavError::NONE;
   };
   h.copy = [](const std::vector<std::string>& datastores, const std::vector<Olt::CopySpec>& specs,
               const CopyProgressFn& progress, bool) {
      if (datastores.empty()) {
         return TavError::New().Comment("A copy names no datastore");
      }
      TavError err = LocalFileCopy::CopyEntries(specs, progress);
      // Only a copy that succeeded reports 100 here. The answer is ignored, as nothing is left to
      // stop.
      if (!err && progress) {
         (void)progress(100);
      }
      return err;
   };
   h.hostRequirement = [](const Path& disk, uint32_t& requirement, bool useNativeSnapshots) {
      if (!disk.IsValid()) {
         return disk.GetError().Comment("On getting the host requirement of a disk");
      }
      if (::access(disk.FullPath().c_str(), F_OK) != 0) {
         TavError err = TavError::NewTav(TavErrorCode::FileNotFound);
         return err.SetPath(disk).Comment("Disk %1 is not there", disk.BracketPath());
      }
      // Bits are added to what the caller passed in, so one value can collect the needs of several
      // disks. Starting from 0, a disk gives 1, or 5 with native snapshots.
      requirement |= 1u; // a basic host
      if (useNativeSnapshots) {
         requirement |= 4u; // copy-on-write snapshots
      }
      return TavError::NONE;
   };
   // Functions that do nothing, not empty ones, so that the calls below need no test.
   h.addConfiguredDatastore = [](const std::string&) {};
   h.removeConfiguredDatastore = [](const std::string&) {};
   h.combine = [](const Path& child, const Path& parent, std::function<void(TavError)> completion,
                  FileSystemDisk::ProgressFn progress) {
      // The order turns round here: ConsolidateLinks takes the parent first, combine the child.
      FileSystemDisk::ConsolidateLinks(parent, child, std::move(completion), std::move(progress));
   };
   h.reparent = [](const Path& child, const Path& newParent, const FileSystemDisk::ProgressFn& progress) {
      return FileSystemDisk::Reparent(child, newParent, progress);
   };
   h.revertChild = [](const Path& child, const Path& parent, const FileSystemDisk::ProgressFn& progress) {
      return FileSystemDisk::RevertChild(child, parent, progress);
   };
   h.deleteDisk = [](const Path& disk, const FileSystemDisk::DeleteDiskParams& params,
                     const FileSystemDisk::ProgressFn& progress) {
      TavError err = FileSystemDisk::DeleteDisk(disk, params);
      // Unlike copy, this reports 100 after a failure too: the percentage says only that the call
      // is over, the returned error how it ended.
      if (progress) {
         (void)progress(100);
      }
      return err;
   };
   h.deleteFile = [](const Path& file) {
      if (::unlink(file.FullPath().c_str()) == 0) {
         return TavError::NONE;
      }
      // A missing file gets its own code, so that callers can tell "already gone" from "could not
      // be deleted".
      TavError err = errno == ENOENT ? TavError::NewTav(TavErrorCode::FileNotFound) : TavError::NewErrno(errno);
      return err.SetPath(file).Comment("On deleting %1", file.BracketPath());
   };
   h.replaceFile = [](const Path& source, const Path& destination) {
      return LocalFile::ReplaceWithCopy(source, destination);
   };
   return h;
}

std::mutex g_lock;
// Filled by dynamic initialisation, so static initialisers in other files must not count on it
// being ready.
Hooks g_hooks = LocalHooks();

// Returns a copy so that no hook runs under g_lock: a long copy would hold up the other callers,
// and a hook calling back into this module would block on the lock, which is not recursive. The
// copy lives to the end of the calling expression, so an Install in the meantime cannot destroy
// the function being run.
Hooks Current()
{
   std::lock_guard<std::mutex> lock(g_lock);
   return g_hooks;
}

} // namespace

std::string CapabilityText(uint32_t caps)
{
   static const char* const kNames[] = {"native", "ze-sparse", "kvol-sparse", "qarn-sparse", "qpit"};
   std::string out;
   // Bit n is named by kNames[n], so a new capability needs a name and a higher bound here. No set
   // bit gives "()"; bits above the fifth are left out.
   for (uint32_t bit = 0; bit < 5; ++bit) {
      if ((caps & (1u << bit)) != 0) {
         if (!out.empty())
            out += ',';
         out += kNames[bit];
      }
   }
   return "(" + out + ")";
}

// Calls add up: installing copy and later deleteDisk leaves both in place. An empty member does
// not bring the local answer back; only Reset does, for the whole table.
void Install(const Hooks& hooks)
{
   std::lock_guard<std::mutex> lock(g_lock);
   if (hooks.diskType) {
      g_hooks.diskType = hooks.diskType;
   }
   if (hooks.copyCapabilities) {
      g_hooks.copyCapabilities = hooks.copyCapabilities;
   }
   if (hooks.copy) {
      g_hooks.copy = hooks.copy;
   }
   if (hooks.hostRequirement) {
      g_hooks.hostRequirement = hooks.hostRequirement;
   }
   if (hooks.addConfiguredDatastore) {
      g_hooks.addConfiguredDatastore = hooks.addConfiguredDatastore;
   }
   if (hooks.removeConfiguredDatastore) {
      g_hooks.removeConfiguredDatastore = hooks.removeConfiguredDatastore;
   }
   if (hooks.combine) {
      g_hooks.combine = hooks.combine;
   }
   if (hooks.reparent) {
      g_hooks.reparent = hooks.reparent;
   }
   if (hooks.revertChild) {
      g_hooks.revertChild = hooks.revertChild;
   }
   if (hooks.deleteDisk) {
      g_hooks.deleteDisk = hooks.deleteDisk;
   }
   if (hooks.deleteFile) {
      g_hooks.deleteFile = hooks.deleteFile;
   }
   if (hooks.replaceFile) {
      g_hooks.replaceFile = hooks.replaceFile;
   }
}

void Reset()
{
   std::lock_guard<std::mutex> lock(g_lock);
   g_hooks = LocalHooks();
}

TavError DiskType(const Path& disk, bool wholeChain, FileSystemDisk::HierarchySummary& out)
{
   return Current().diskType(disk, wholeChain, out);
}

TavError CopyCapabilities(const Path& destination, uint32_t& caps)
{
   return Current().copyCapabilities(destination, caps);
}

TavError Copy(const std::vector<std::string>& datastores, const std::vector<Olt::CopySpec>& specs,
              const CopyProgressFn& progress, bool allowCrossHost)
{
   return Current().copy(datastores, specs, progress, allowCrossHost);
}

TavError HostRequirement(const Path& disk, uint32_t& requirement, bool useNativeSnapshots)
{
   return Current().hostRequirement(disk, requirement, useNativeSnapshots);
}

void AddConfiguredDatastore(const std::string& datastore) { Current().addConfiguredDatastore(datastore); }

void RemoveConfiguredDatastore(const std::string& datastore) { Current().removeConfiguredDatastore(datastore); }

void Combine(const Path& child, const Path& parent, std::function<void(TavError)> completion,
             FileSystemDisk::ProgressFn progress)
{
   // The copied table is gone once this returns, though the completion may come later, so an
   // installed combine must not count on its own function object living until then.
   Current().combine(child, parent, std::move(completion), std::move(progress));
}

TavError CombineAndWait(const Path& child, const Path& parent, FileSystemDisk::ProgressFn progress)
{
   struct Wait {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      TavError result;
   };
   // Shared with the completion, which may run after a caller gave up.
   auto w = std::make_shared<Wait>();
   // Called before w->m is locked: a completion that runs on this thread, before Combine returns,
   // takes that lock itself.
   Combine(
      child, parent,
      [w](TavError e) {
         std::lock_guard<std::mutex> lock(w->m);
         w->result = e;
         w->done = true;
         w->cv.notify_all();
      },
      std::move(progress));
   std::unique_lock<std::mutex> lock(w->m);
   // The test of done covers a completion that came before the wait, whose notify is already past,
   // and spurious wake-ups. There is no time limit, so a combine that does not call its completion
   // keeps this thread here.
   w->cv.wait(lock, [&] { return w->done; });
   return w->result;
}

TavError Reparent(const Path& child, const Path& newParent, const FileSystemDisk::ProgressFn& progress)
{
   return Current().reparent(child, newParent, progress);
}

TavError RevertChild(const Path& child, const Path& parent, const FileSystemDisk::ProgressFn& progress)
{
   return Current().revertChild(child, parent, progress);
}

TavError DeleteDisk(const Path& disk, const FileSystemDisk::DeleteDiskParams& params,
                    const FileSystemDisk::ProgressFn& progress)
{
   return Current().deleteDisk(disk, params, progress);
}

// With the local hook a second delete of the same file returns FileNotFound, so a caller that may
// repeat a delete must expect that code.
TavError DeleteFile(const Path& file) { return Current().deleteFile(file); }

TavError ReplaceFile(const Path& source, const Path& destination) { return Current().replaceFile(source, destination); }

} // namespace TavServer::LroStorageServices
