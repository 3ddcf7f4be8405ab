// The path-level operations of FileSystemDisk: each opens the disks it needs
// for the length of the call and closes them again.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <unistd.h>

#include "platform/helpers/Rask.h"
#include "platform/kernix/Exception.h"
#include "platform/kernix/File.h"
#include "platform/kernix/Logger.h"
#include "platform/nep/Nep.h"
#include "platform/trus/TrusLib.h"
#include "server/core/RetryHelper.h"
#include "server/core/TavWorkQueue.h"
#include "server/storage/AsyncCombine.h"
#include "server/storage/AsyncCombineRegistry.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/FileSystemDiskOptions.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

Kernix::Service::Logger* Log() { return TavLogger::StorageManagerLog(); }

std::string PathText(const Path& p) { return p.IsValid() ? p.FullPath() : std::string("<unknown>"); }

// A library handle closed when the operation ends; a failed close is folded
// into the operation's error.
class ScopedHandle {
public:
   ScopedHandle(const Path& path, TavError& result)
      : _path(path),
        _result(result)
   {}
   ~ScopedHandle() { Close(); }
   ScopedHandle(const ScopedHandle&) = delete;
   ScopedHandle& operator=(const ScopedHandle&) = delete;

   ParvLibError Open(uint32_t flags)
   {
      if (!_path.IsValid()) {
         return PARVLIB_ERR_NOT_FOUND;
      }
      return ParvLib_Open(_path.FullPath().c_str(), flags, &_h);
   }
   // Opens the disk with its information; a failure is the library's error
   // naming the disk, with `failure` as its comment.
   TavError OpenWithInfo(uint32_t flags, const char* failure)
   {
      ParvLibError st = PARVLIB_ERR_NOT_FOUND;
      if (_path.IsValid()) {
         const std::string full = _path.FullPath();
         ParvLibOpenParams params{};
         params.path = full.c_str();
         params.flags = flags;
         st = ParvLib_OpenExWithInfo(&params, &_h, &_info);
      }
      if (st != PARVLIB_SUCCESS) {
         return TavError::NewParvLib(st, _path).Comment(failure);
      }
      return TavError::NONE;
   }
   ParvLibHandle get() const { return _h; }
   const ParvLibInfo* info() const { return _info; }
   // Lets go of the handle without closing it (it was attached to another).
   ParvLibHandle Release()
   {
      ParvLibHandle h = _h;
      _h = nullptr;
      return h;
   }
   // Closes now; false when the close failed (the error is in the result).
   bool Close()
   {
      if (_info != nullptr) {
         ParvLib_FreeInfo(_info);
         _info = nullptr;
      }
      if (_h == nullptr) {
         return true;
      }
      ParvLibError st = ParvLib_Close(_h);
      _h = nullptr;
      if (st == PARVLIB_SUCCESS) {
         return true;
      }
      if (!_result) {
         _result = _path.IsValid() && !_path.IsValidDiskPath()
                      ? TavError::NewParvLib(st, _path)
                      : TavError::New().Comment("ParvLib error: %1", std::string(ParvLib_Err2String(st)));
      }
      _result.Comment("Error closing disk (%1), %2", PathText(_path), std::string(ParvLib_Err2String(st)));
      return false;
   }

private:
   Path _path;
   TavError& _result;
   ParvLibHandle _h = nullptr;
   ParvLibInfo* _info = nullptr;
};

void Deliver(FileSystemDisk::Completion done, TavError err)
{
   TavWorkQueue::Queue(TavWorkQueue::CombineFinalizeQueue, false, [done = std::move(done), err]() { done(err); });
}

} // namespace

TavError FileSystemDisk::CreateChildDisk(const Path& parent, const Path& child, const ChildDiskParams& params,
                                         std::optional<std::string>& parentBackingObjectUri)
{
   Log()->Log(Kernix::Service::Logger::LEVEL_INFO, "Creating child disk %1, parent %2", PathText(child),
              PathText(parent));
   TavError result;
   {
      ScopedHandle ph(parent, result);
      if (TavError err = ph.OpenWithInfo(5, "Failed to open parent disk")) {
         return err;
      }
      ParvLibCreateParam* cp = nullptr;
      ParvLibError st = ParvLib_CreateChildCreateParam(ph.get(), child.FullPath().c_str(), &cp);
      if (st != PARVLIB_SUCCESS) {
         return TavError::NewParvLib(st, child).Comment("Create child disk: failed to get createParam for %1",
                                                        PathText(child));
      }
      std::unique_ptr<ParvLibCreateParam, void (*)(ParvLibCreateParam*)> cpGuard(cp, [](ParvLibCreateParam* p) {
         if (p->objExt != nullptr) {
            ParvLib_FreeObjExtParams(p->objExt);
            p->objExt = nullptr;
         }
         ParvLib_FreeCreateParam(p);
      });
      uint32_t flags = cp->flags;
      if (params.tryLinkedClone) {
         flags |= 0x20;
      }
      if (cp->nativeCapable != 0) {
         flags |= 0x2;
      }
      cp->flags = flags;
      if (params.snapshotCookie) {
         ParvLibObjExtParams* ext = nullptr;
         st = ParvLib_CloneCreateObjExtParams(ph.info(), child.FullPath().c_str(), cp->diskType, 0, nullptr, 0, flags,
                                              &ext);
         if (st != PARVLIB_SUCCESS) {
            return TavError::NewParvLib(st, child).Comment("On clone obj ext params to set cookie");
         }
         std::free(ext->cookie);
         ext->cookie = strdup(params.snapshotCookie->c_str());
         cp->objExt = ext;
      }
      ProgressContext prep{"Notify filters to prepare snapshot for: " + PathText(parent), nullptr};
      st = ParvLib_NotifySnapshotPrepare(ph.get(), 0, 0, ProgressUpdate, &prep);
      if (st != PARVLIB_SUCCESS) {
         return TavError::NewParvLib(st, parent).Comment("Failed to notify filters to prepare snapshot");
      }
      ProgressContext create{"Creating child disk " + PathText(child) + " off " + PathText(parent), nullptr};
      st = ParvLib_CreateChild(ph.get(), cp, ProgressUpdate, &create);
      if (st != PARVLIB_SUCCESS) {
         result = TavError::NewParvLib(st, parent)
                     .Comment("Create child disk %1 off %2 failed", PathText(child), PathText(parent));
         if (ParvLib_NotifySnapshotFailure(ph.get()) != PARVLIB_SUCCESS) {
            result.Comment("Could not notify filters about snapshot failure");
         }
         return result;
      }
      if (!ph.Close()) {
         return result;
      }
   }
   if (!result && IsObjectBackedPath(parent)) {
      char* uri = nullptr;
      ParvLibError st = ParvLib_GetObjectIdByFilename(parent.FullPath().c_str(), 0, &uri);
      if (st != PARVLIB_SUCCESS) {
         TavError::NewParvLib(st, parent)
            .Comment("On query backing object uri")
            .Ignored(Log(), Kernix::Service::Logger::LEVEL_INFO);
      } else if (uri != nullptr) {
         parentBackingObjectUri = std::string(uri);
      }
      std::free(uri);
   }
   return result;
}

TavError FileSystemDisk::RevertChild(const Path& child, const Path& parent, const ProgressFn& progress)
{
   TavError result;
   ScopedHandle ph(parent, result);
   ParvLibError st = ph.Open(9);
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, parent).Comment("Revert child failed - cannot open parent");
   }
   ScopedHandle ch(child, result);
   st = ch.Open(8);
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, child).Comment("Revert child failed - cannot open child");
   }
   ProgressContext ctx{"Reverting child disk " + PathText(child) + " to " + PathText(parent), progress};
   st = ParvLib_RevertChild(ch.get(), ph.get(), ProgressUpdate, &ctx, 0);
   if (st != PARVLIB_SUCCESS) {
      result = TavError::NewParvLib(st, child);
      if (st == PARVLIB_ERR_FAILED) {
         char* value = nullptr;
         ParvLibError rst = ParvLib_DBGet(ch.get(), "abandonedNativeParentUri", &value);
         if (rst == PARVLIB_SUCCESS) {
            if (value != nullptr && value[0] != '\0') {
               result.SetCode(static_cast<TavErrorCode::ErrNum>(150));
            }
         } else {
            result.Comment(
               "Failed to determine whether the links have been already combined, child: '%1', parent '%2', error: %3",
               PathText(child), PathText(parent), std::string(ParvLib_Err2String(rst)));
         }
         std::free(value);
      }
      result.Comment("Revert %1 to parent %2 failed", PathText(child), PathText(parent));
   }
   ch.Close();
   ph.Close();
   return result;
}

TavError FileSystemDisk::Reparent(const Path& child, const Path& parent, const ProgressFn& progress)
{
   ParvLibError st = ParvLib_Reparent(child.FullPath().c_str(), parent.FullPath().c_str(), 0, 0);
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, child).Comment("Reparent of (%1, %2) failed", PathText(child), PathText(parent));
   }
   if (progress) {
      progress(100);
   }
   return TavError::NONE;
}

TavError FileSystemDisk::Clone(const Path& source, const Path& destination)
{
   TavError result;
   ScopedHandle sh(source, result);
   ParvLibError st = sh.Open(0xe);
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, source).Comment("Failed to open source disk");
   }
   const std::string dest = destination.FullPath();
   ParvLibCloneParams params{};
   params.destPath = dest.c_str();
   params.adapterType = 3;
   params.diskType = PARVLIB_DISKTYPE_FLAT;
   params.allocType = 1;
   ProgressContext ctx{"Cloning disk " + PathText(source) + " to " + PathText(destination), nullptr};
   st = ParvLib_Clone(sh.get(), &params, ProgressUpdate, &ctx);
   if (st != PARVLIB_SUCCESS) {
      result = TavError::NewParvLib(st, source).Comment("Failed to clone disk to %1", PathText(destination));
   }
   sh.Close();
   return result;
}

namespace {

// The library's clone parameters for a copy request (the paths and
// the grain size of a space-efficient disk are filled by the caller).
ParvLibCloneParams CloneParamsFor(const Olt::CopySpec& spec)
{
   const Olt::VirtualDiskSpec& ds = *spec.diskSpec;
   ParvLibCloneParams p{};
   switch (ds.adapterType) {
      case Olt::VirtualDiskSpec::ADAPTERTYPE_BUSLOGIC: p.adapterType = 2; break;
      case Olt::VirtualDiskSpec::ADAPTERTYPE_PARALLELSCSI: p.adapterType = 3; break;
      case Olt::VirtualDiskSpec::ADAPTERTYPE_IDE: p.adapterType = 1; break;
      default: p.adapterType = 0;
   }
   if (const auto* flat = dynamic_cast<const Olt::FlatDiskSpec*>(&ds)) {
      p.diskType = PARVLIB_DISKTYPE_FLAT;
      p.allocType = flat->allocateType == Olt::FlatDiskSpec::ALLOCATETYPE_THIN             ? 1
                    : flat->allocateType == Olt::FlatDiskSpec::ALLOCATETYPE_PREZEROEDTHICK ? 4
                                                                                           : 3;
   } else if (const auto* ze = dynamic_cast<const Olt::ZESparseDiskSpec*>(&ds)) {
      p.diskType = PARVLIB_DISKTYPE_ZESPARSE;
      p.allocType = 1;
      if (ze->grainSize) {
         p.grainSize = *ze->grainSize;
      }
   } else {
      p.diskType = PARVLIB_DISKTYPE_SPARSE;
   }
   const Olt::CopySpec::CopyOptions& o = spec.options;
   if (o.overwrite) {
      p.flags |= 0x2000;
   }
   if (o.linkedClone) {
      p.flags |= 0x20;
   }
   if (o.preserveIdentity) {
      p.flags |= 0x8;
   }
   if (dynamic_cast<const Olt::NativeChildDiskSpec*>(&ds) != nullptr) {
      p.flags |= 0x10002;
   }
   if (o.independent) {
      p.mode = 2;
   }
   return p;
}

} // namespace

TavError FileSystemDisk::CopyDisk(const Olt::CopySpec& spec, const ProgressFn& progress)
{
   if (!spec.diskSpec) {
      return TavError::New().Comment("No disk description for the copy of '%1'", spec.source.datastorePath);
   }
   const Path source(spec.source.datastorePath);
   const Path destination(spec.destination.datastorePath);
   if (!source.IsValid()) {
      return source.GetError().Comment("Invalid source of disk copy '%1'", spec.source.datastorePath);
   }
   if (!destination.IsValid()) {
      return destination.GetError().Comment("Invalid destination of disk copy '%1'", spec.destination.datastorePath);
   }
   // A sparse description with a destination parent copies one link onto
   // that parent; the source link is read through its own chain, so its
   // parent's name is not needed here.
   const auto* sparse = dynamic_cast<const Olt::SparseDiskSpec*>(spec.diskSpec.get());
   const bool child = sparse != nullptr && !sparse->dstParentPath.empty();
   const bool nativeChild = dynamic_cast<const Olt::NativeChildDiskSpec*>(spec.diskSpec.get()) != nullptr;
   if (sparse != nullptr && !child && dynamic_cast<const Olt::ZESparseDiskSpec*>(sparse) == nullptr) {
      return TavError::New().Comment("The %1 copy of '%2' names no parent to attach it to", sparse->KindName(),
                                     spec.source.datastorePath);
   }
   Path parent;
   if (child) {
      parent = Path(sparse->dstParentPath);
      if (!parent.IsValid()) {
         return parent.GetError().Comment("Invalid parent of delta disk copy '%1'", sparse->dstParentPath);
      }
   }
   ParvLibCloneParams params = CloneParamsFor(spec);
   const std::string dest = destination.FullPath();
   params.destPath = dest.c_str();
   Log()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Copying disk '%1' to '%2' as %3", PathText(source),
              PathText(destination), std::string(spec.diskSpec->KindName()));

   TavError result;
   ScopedHandle sh(source, result);
   if (TavError err = sh.OpenWithInfo(0x20e, "Cannot open source disk to copy")) {
      return err;
   }
   ParvLibError st = PARVLIB_SUCCESS;
   if (params.diskType == PARVLIB_DISKTYPE_ZESPARSE && params.grainSize == 0 && !child) {
      ParvLibSparseInfo si{};
      ParvLibError gst = ParvLib_GetSparseDiskInfo(sh.get(), &si);
      if (gst != PARVLIB_SUCCESS) {
         Log()->Log(Kernix::Service::Logger::LEVEL_WARNING, "Failed to get grain size for disk %1", PathText(source));
      } else if (si.isSparse != 0) {
         params.grainSize = static_cast<uint32_t>(si.grainSectors);
      }
   }
   std::unique_ptr<ParvLibObjExtParams, void (*)(ParvLibObjExtParams*)> ext(nullptr, ParvLib_FreeObjExtParams);
   const std::optional<std::string>& objectText = spec.diskSpec->objectText;
   if (objectText && !objectText->empty()) {
      ParvLibObjExtParams* made = nullptr;
      st = ParvLib_CloneCreateObjExtParams(sh.info(), dest.c_str(), params.diskType, 0, objectText->c_str(), 0,
                                           params.flags, &made);
      if (st != PARVLIB_SUCCESS) {
         result = TavError::NewParvLib(st, source)
                     .Comment("Cannot create destination disk object params, destination: %1", PathText(destination));
         sh.Close();
         return result;
      }
      ext.reset(made);
      params.objExt = made;
   }
   const std::string prefix = child ? "delta " : "";
   // Without progress reports nothing can stop the copy part-way either.
   ProgressContext ctx{"Cloning " + prefix + "disk '" + PathText(source) + "' to " + PathText(destination),
                       spec.options.reportProgress ? progress : ProgressFn()};

   TavError del = DeleteDestination(destination, nativeChild, spec.options.overwrite);
   if (del) {
      result = del.Comment(
         "Destination already contains a file/disk/directory with the same name which cannot be deleted, destination "
         "path: %1",
         PathText(destination));
      sh.Close();
      return result;
   }
   if (!child) {
      st = ParvLib_Clone(sh.get(), &params, ProgressUpdate, &ctx);
   } else {
      const std::string parentText = parent.FullPath();
      st = ParvLib_CloneChildWithDestParent(sh.get(), parentText.c_str(), &params, ProgressUpdate, &ctx, 0);
      if (st == PARVLIB_ERR_NOT_SUPPORTED && (params.flags & 0x2) != 0) {
         // The storage cannot make a native child here: an ordinary delta will do.
         params.flags &= ~0x10002u;
         st = ParvLib_CloneChildWithDestParent(sh.get(), parentText.c_str(), &params, ProgressUpdate, &ctx, 0);
      }
   }
   if (st != PARVLIB_SUCCESS) {
      result =
         TavError::NewParvLib(st, source).Comment("Could not clone source %1disk to %2", prefix, PathText(destination));
      sh.Close();
      return result;
   }
   Log()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Copied %1disk '%2' to '%3'", prefix, PathText(source),
              PathText(destination));
   if (child && sparse->retainParent.value_or(false)) {
      TavError err = SetDdbKey(parent, "deletable", "false");
      if (err) {
         result = err.Comment("Error setting parent disk's deletable flag to 'false' after copying delta disk");
      }
   }
   sh.Close();
   return result;
}

TavError FileSystemDisk::Extend(const Path& disk, uint64_t newCapacityKiB)
{
   if (newCapacityKiB > UINT64_MAX / 2) {
      return TavError::New().SetPath(disk).Comment("New capacity (%1 KiB) is too large", newCapacityKiB);
   }
   const uint64_t newSectors = newCapacityKiB * 2;
   TavError result;
   {
      ScopedHandle h(disk, result);
      if (TavError err = h.OpenWithInfo(10, "Cannot open disk to extend")) {
         return err;
      }
      if (h.info()->diskType == PARVLIB_DISKTYPE_ZESPARSE) {
         result = TavError::New().SetPath(disk).Comment("Extending a zesparse disk is not allowed");
         return result;
      }
      const uint64_t current = h.info()->capacity;
      if (newSectors <= current) {
         result = TavError::New().SetPath(disk).Comment("New capacity (%1) is not greater than original capacity (%2)",
                                                        newSectors, current);
         return result;
      }
      if (!h.Close()) {
         return result.Comment("Failed to close disk after querying disk info prior to extending");
      }
   }
   ProgressContext ctx{"Extending disk " + PathText(disk), nullptr};
   ParvLibError st = ParvLib_Grow(disk.FullPath().c_str(), 0, newSectors, 0, ProgressUpdate, &ctx);
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, disk).Comment("Failed to extend disk");
   }
   return TavError::NONE;
}

TavError FileSystemDisk::DeleteDisk(const Path& disk, const DeleteDiskParams& params)
{
   Log()->Log(Kernix::Service::Logger::LEVEL_INFO, "Deleting disk %1", PathText(disk));
   if (params.setDeletable) {
      TavError result;
      ScopedHandle h(disk, result);
      ParvLibError st = h.Open(1);
      if (st != PARVLIB_SUCCESS) {
         return TavError::NewParvLib(st, disk).Comment("Failed to open file for ddb set");
      }
      st = ParvLib_DBSet(h.get(), "deletable", "true");
      if (st != PARVLIB_SUCCESS) {
         result = TavError::NewParvLib(st, disk).Comment("Failed to set ddb before unlink");
      }
      h.Close();
      if (result) {
         return result;
      }
   }
   const std::string full = disk.FullPath();
   ParvLibUnlinkParams up{};
   up.path = full.c_str();
   up.flags = params.keepBackingObject ? 4 : 0;
   up.snapshotCookie = params.snapshotCookie ? params.snapshotCookie->c_str() : nullptr;
   ParvLibError st = ParvLib_UnlinkEx(&up);
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, disk)
         .Comment("Error deleting disk")
         .Comment("Keep backing obj: %1", params.keepBackingObject ? std::string("true") : std::string("false"))
         .Comment("Snapshot cookie: %1", std::string(params.snapshotCookie ? "yes" : "no"));
   }
   // The aside copy the disk library writes before it renames a descriptor
   // is all a crash in that write leaves; it goes with the disk.
   const std::string aside = full + ".tmp";
   if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
      return TavError::NewErrno(errno).Comment("While removing %1", aside);
   }
   return TavError::NONE;
}

TavError FileSystemDisk::DeleteDestination(const Path& destination, bool nativeChild, bool overwrite)
{
   const std::string full = destination.FullPath();
   if (!Nep_Exists(full.c_str())) {
      return DeleteStrayDataDisks(destination);
   }
   if (Nep_IsDirectory(full.c_str())) {
      return TavError::New().Comment("Cannot delete directory, path '%1'", full);
   }
   const int64_t size = Nep_GetSize(full.c_str());
   if (size < 0) {
      return TavError::NewErrno(errno).Comment("Cannot get file size, path '%1'", full);
   }
   if (size == 0) {
      if (Nep_Unlink(full.c_str()) != 0) {
         return TavError::NewErrno(errno).Comment("Cannot delete destination disk '%1'", full);
      }
      return DeleteStrayDataDisks(destination);
   }
   if (!overwrite) {
      return TavError::New().Comment(
         "Cannot delete a non-empty destination disk without the overwrite flag, path: '%1', fileSize: %2, "
         "overwrite: %3",
         full, size, std::string("false"));
   }
   if (nativeChild) {
      return TavError::NONE;
   }
   return DeleteDisk(destination, {});
}

TavError FileSystemDisk::DeleteStrayDataDisks(const Path& descriptor)
{
   std::string stem;
   TavError err = Path::StripExtension(descriptor.Basename(), stem);
   if (err) {
      return err.Comment("Failed to strip extension from '%1'", descriptor.Basename());
   }
   const std::string dir = descriptor.Dirname().FullPath();
   // The name is matched as it stands: glob characters in it ("disk[1]")
   // must not widen the pattern to other disks' data files.
   std::string escaped;
   for (char c : stem) {
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
         escaped += '\\';
      }
      escaped += c;
   }
   const std::string pattern = stem + "-*.zimg";
   const std::string glob = escaped + "-*.zimg";
   Log()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Searching for data disks: dir: '%1', pattern: '%2'", dir,
              pattern);
   std::vector<std::string> matches;
   RetryHelper retry;
   RetryHelper::Init(retry);
   do {
      err = TavError::NONE;
      matches.clear();
      try {
         Kernix::Ref<Kernix::System::File> folder(new Kernix::System::File(dir));
         // A folder that does not exist holds no stray files.
         if (folder->Exists()) {
            for (const auto& f : folder->FindCaseSensitive(glob)) {
               matches.push_back(f->GetName());
            }
         }
      } catch (const Kernix::Exception& e) {
         err = TavError::New(e);
      }
   } while (RetryHelper::Retry(retry, err));
   if (err) {
      return err.Comment("Failed to find additional data disks in relation to descriptor: '%1'", PathText(descriptor));
   }
   Log()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Found %1 additional data disks", matches.size());
   TavErrorSet errors;
   for (const std::string& name : matches) {
      const std::string full = dir + "/" + name;
      Log()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Deleting stray data disk: '%1'", full);
      if (Nep_Unlink(full.c_str()) != 0) {
         errors.Append(TavError::NewErrno(errno).Comment("Failed to delete stray data disk: '%1'", full));
      }
   }
   return errors.SummaryError();
}

TavError FileSystemDisk::GetDdbKey(const Path& disk, const std::string& key, const std::string& defaultValue,
                                   std::string& value)
{
   TavError result;
   ScopedHandle h(disk, result);
   ParvLibError st = h.Open(1);
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, disk).Comment("Could not open disk to get '%1' ddb key", key);
   }
   char* text = nullptr;
   st = ParvLib_DBGet(h.get(), key.c_str(), &text);
   if (st != PARVLIB_SUCCESS) {
      result = TavError::NewParvLib(st, disk).Comment("Error getting '%1' ddb key from disk", key);
   } else {
      value = text != nullptr ? std::string(text) : defaultValue;
   }
   std::free(text);
   h.Close();
   return result;
}

TavError FileSystemDisk::SetDdbKey(const Path& disk, const std::string& key, const std::string& value)
{
   TavError result;
   ScopedHandle h(disk, result);
   ParvLibError st = h.Open(1);
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, disk).Comment("Failed to open disk to set '%1' ddb key", key);
   }
   st = ParvLib_DBSet(h.get(), key.c_str(), value.c_str());
   if (st != PARVLIB_SUCCESS) {
      result = TavError::NewParvLib(st, disk).Comment("Error setting '%1' ddb key, value '%2'", key, value);
   }
   h.Close();
   return result;
}

TavError FileSystemDisk::RemoveDdbEntries(const Path& disk, const std::vector<std::string>& keys)
{
   Kernix::Ref<FileSystemDisk> d;
   TavError err = Open(disk, PARVLIB_OPEN_DESCRIPTOR_ONLY, d);
   if (!err) {
      err = d->ClearDdbEntry(keys);
      TavError closeErr = d->Close();
      if (!err) {
         err = closeErr;
      }
   }
   if (err) {
      err.Comment("On removing DDB entries").SetPath(disk);
   }
   return err;
}

TavError FileSystemDisk::CheckRunningPoint(const Path& disk)
{
   std::string value;
   TavError err = GetDdbKey(disk, "objectParentUri", "", value);
   if (err) {
      return err;
   }
   if (!value.empty()) {
      return TavError::New().Comment("Disk path is not a running point: '%1'", PathText(disk));
   }
   return TavError::NONE;
}

TavError FileSystemDisk::QuerySpaceUsage(const Path& disk, uint64_t& bytes)
{
   TavError result;
   ScopedHandle h(disk, result);
   if (TavError err = h.OpenWithInfo(5, "On query space usage: Failed to open disk")) {
      return err;
   }
   ParvLibError st = ParvLib_BottomLinkSpaceUsed(h.get(), 1, &bytes);
   if (st != PARVLIB_SUCCESS) {
      result = TavError::NewParvLib(st, disk).Comment("Failed to query used space");
   }
   h.Close();
   return result;
}

TavError FileSystemDisk::QueryDiskSize(const Path& disk, uint64_t& bytes)
{
   TavError result;
   ScopedHandle h(disk, result);
   if (TavError err = h.OpenWithInfo(5, "On query disk size: Failed to open disk")) {
      return err;
   }
   bytes = h.info()->capacity * PARVLIB_SECTOR_SIZE;
   h.Close();
   return result;
}

TavError FileSystemDisk::GetHierarchyInfo(const Path& disk, bool wholeChain, HierarchySummary& out)
{
   struct Record {
      uint32_t diskType;
      uint32_t allocType;
      bool hasParent;
   };
   std::vector<Record> records; // the disk asked about first, its base last
   bool nativePossible = false;
   TavError result;
   Path current = disk;
   for (;;) {
      Path next;
      {
         ScopedHandle h(current, result);
         ParvLibError st = h.Open(1);
         if (st != PARVLIB_SUCCESS) {
            result = TavError::NewParvLib(st, current).Comment("Failed to open disk");
            break;
         }
         ParvLibInfo* raw = nullptr;
         st = ParvLib_GetInfo(h.get(), &raw);
         std::unique_ptr<ParvLibInfo, void (*)(ParvLibInfo*)> info(raw, ParvLib_FreeInfo);
         if (st != PARVLIB_SUCCESS) {
            result = TavError::NewParvLib(st, current).Comment("Failed to get disk info");
            break;
         }
         // Asked of the first disk only; the answer holds for the whole walk.
         // A disk without an object is no native-snapshot object.
         if (records.empty() && info->objectId != nullptr && info->objectId[0] != '\0') {
            int supported = 0;
            TrusLibError tst = TrusLib_IsCapabilitySupportedByObjID(0, info->objectId, "nativePossible", &supported);
            if (tst != 0) {
               result = TavError::NewParvLib(ParvLib_MakeErrorFromObj(tst), current)
                           .Comment("Failed to determine native snapshot capability");
               break;
            }
            nativePossible = supported != 0;
         }
         std::string parentName;
         if (info->parentFileNameHint != nullptr && info->parentFileNameHint[0] != '\0') {
            parentName = info->parentFileNameHint;
         } else if (info->nativeParentHint != nullptr && info->nativeParentHint[0] != '\0') {
            parentName = info->nativeParentHint;
         }
         records.push_back({info->diskType, info->allocType, !parentName.empty()});
         if (!parentName.empty()) {
            next = Rask_IsAbsolutePath(parentName.c_str()) ? Path(parentName) : current.Dirname().Join(parentName);
         }
         h.Close();
      }
      if (result || !wholeChain || !next.IsValid() || next.IsValidDiskPath()) {
         break;
      }
      current = next;
   }
   if (result) {
      return result;
   }
   const Record& asked = records.front();
   const Record& top = records.back();
   out.diskKind = ClassifyDiskKind(asked.diskType, asked.allocType, nativePossible);
   if (asked.hasParent) {
      out.deltaKind = out.diskKind;
   }
   if (!top.hasParent) {
      out.baseKind = ClassifyDiskKind(top.diskType, top.allocType, nativePossible);
   }
   return TavError::NONE;
}

void FileSystemDisk::ConsolidateLinks(const Path& parent, const Path& child, Completion done,
                                      const ProgressFn& progress)
{
   ConsolidateDiskLinks({parent, child}, std::move(done), progress);
}

void FileSystemDisk::ConsolidateDiskLinks(const std::vector<Path>& chain, Completion done, const ProgressFn& progress)
{
   // Information pass: each disk's native parent hint and whether it is a
   // native object (its object keeps a constant running-point URI).
   std::vector<std::string> hints;
   std::vector<bool> native;
   for (const Path& p : chain) {
      TavError result;
      {
         ScopedHandle h(p, result);
         if (TavError err = h.OpenWithInfo(5, "Failed to open disk")) {
            result = err;
         } else {
            const ParvLibInfo* info = h.info();
            hints.push_back(info->nativeParentHint != nullptr ? info->nativeParentHint : "");
            bool isNative = false;
            if (info->objectId != nullptr && info->objectId[0] != '\0') {
               int supported = 0;
               TrusLibError tst =
                  TrusLib_IsCapabilitySupportedByObjID(0, info->objectId, "nativeRpUriConst", &supported);
               if (tst != 0) {
                  result = TavError::NewParvLib(ParvLib_MakeErrorFromObj(tst), p)
                              .Comment("Failed to obtain native running point constant URI capability for disk");
               }
               isNative = supported != 0;
            }
            native.push_back(isNative);
            h.Close();
         }
      }
      if (result) {
         Deliver(std::move(done), result.Comment("Failed gathering information for object consolidation")
                                     .Comment("Error getting disk info needed for consolidation"));
         return;
      }
   }
   size_t nativeCount = 0;
   for (size_t i = 0; i < chain.size(); ++i) {
      if (!native[i]) {
         continue;
      }
      ++nativeCount;
      if (i > 0 && hints[i].empty()) {
         Deliver(std::move(done),
                 TavError::New().SetPath(chain[i]).Comment("Attempted to consolidate an invalid hierarchy"));
         return;
      }
   }
   if (nativeCount == chain.size()) {
      // Native snapshots are merged by the storage, pairwise from the top.
      TavError result;
      for (size_t i = chain.size() < 2 ? 0 : chain.size() - 1; i-- > 0;) {
         ParvLibError st =
            ParvLib_ConsolidateNBoxDisks(chain[i + 1].FullPath().c_str(), chain[i].FullPath().c_str(), 0);
         if (st != PARVLIB_SUCCESS) {
            result = TavError::NewParvLib(st, chain[i + 1])
                        .Comment("Error consolidating %1 and %2", PathText(chain[i + 1]), PathText(chain[i]));
            break;
         }
      }
      Deliver(std::move(done), result);
      return;
   }
   if (nativeCount > 0) {
      Deliver(std::move(done), TavError::New().Comment("Attempted to consolidate a mixed or invalid hierarchy"));
      return;
   }

   // No native object: links that still name a native parent sit at the
   // bottom of the chain; the top-most of them takes the base's place.
   std::vector<Path> working = chain;
   if (chain.size() >= 2) {
      TavError err;
      std::optional<std::string> topParent;
      if (!hints[0].empty()) {
         if (Nep_IsFullPath(hints[0].c_str())) {
            topParent = hints[0];
         } else {
            char* full = nullptr;
            ParvLibError st = ParvLib_GetParentFullPath(chain[0].FullPath().c_str(), hints[0].c_str(), &full);
            if (st != PARVLIB_SUCCESS) {
               err = TavError::NewParvLib(st, chain[0]).Comment("Failed to get parent full path");
            } else {
               topParent = std::string(full);
            }
            std::free(full);
         }
         if (!err) {
            Log()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "info->nativeParentHint %1 topParent %2", hints[0],
                       topParent.value_or(""));
         }
      }
      size_t k = chain.size();
      if (!err) {
         Log()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Extract native snapshots from chain.");
         for (size_t i = 1; i < chain.size(); ++i) {
            if (hints[i].empty()) {
               k = i;
               break;
            }
         }
      }
      if (!err && k > 1) {
         const Path& base = chain[0];
         const Path& top = chain[k - 1];
         Log()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Re-parenting %1", PathText(top));
         ParvLibError st = topParent ? ParvLib_Reparent(top.FullPath().c_str(), topParent->c_str(), 0, 0)
                                     : ParvLib_RemoveNativeParent(top.FullPath().c_str(), 0, 1);
         if (st != PARVLIB_SUCCESS) {
            err = TavError::NewParvLib(st, top).Comment("Failed to reparent");
         }
         if (!err) {
            Log()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Unlinking %1", PathText(base));
            DeleteDiskParams unlinkParams;
            unlinkParams.setDeletable = true;
            err = DeleteDisk(base, unlinkParams);
            if (err) {
               err.Comment("Failed to unlink top-most native snapshot");
            }
         }
         if (!err) {
            Log()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Renaming %1 to %2", PathText(top), PathText(base));
            if (ParvLib_Rename(top.FullPath().c_str(), base.FullPath().c_str(), 0) == PARVLIB_SUCCESS) {
               working.assign(1, base);
               if (k < chain.size()) {
                  st = ParvLib_Reparent(chain[k].FullPath().c_str(), base.FullPath().c_str(), 0, 0);
                  if (st != PARVLIB_SUCCESS) {
                     err = TavError::NewParvLib(st, chain[k]).Comment("Failed to re-parent redo log");
                  }
               }
            } else {
               Log()->Log(Kernix::Service::Logger::LEVEL_WARNING, "Failed to rename '%1' to '%2'", PathText(top),
                          PathText(base));
               working.assign(1, top);
            }
            working.insert(working.end(), chain.begin() + static_cast<std::ptrdiff_t>(k), chain.end());
         }
      }
      if (err) {
         Deliver(std::move(done), err.Comment("Error consolidating native disk links"));
         return;
      }
   }
   if (working.size() < 2) {
      Deliver(std::move(done), TavError::NONE);
      return;
   }

   auto handles = std::make_shared<std::vector<ParvLibHandle>>();
   auto closeAll = [handles]() {
      // The last handle owns every attached link.
      if (!handles->empty()) {
         ParvLib_Close(handles->back());
         handles->clear();
      }
   };
   bool keepDeletable = true;
   for (size_t i = 0; i < working.size(); ++i) {
      ParvLibHandle h = nullptr;
      ParvLibError st = ParvLib_Open(working[i].FullPath().c_str(), 8, &h);
      if (st != PARVLIB_SUCCESS) {
         closeAll();
         Deliver(std::move(done),
                 TavError::NewParvLib(st, working[i]).Comment("Failed to open redo log for consolidation"));
         return;
      }
      if (i + 1 == working.size()) {
         char* v = nullptr;
         if (ParvLib_DBGet(h, "deletable", &v) == PARVLIB_SUCCESS && v != nullptr && strcasecmp(v, "false") == 0) {
            keepDeletable = false;
         }
         std::free(v);
      }
      if (i > 0) {
         st = ParvLib_Attach(handles->back(), h);
         if (st != PARVLIB_SUCCESS) {
            ParvLib_Close(h);
            closeAll();
            Deliver(
               std::move(done),
               TavError::NewParvLib(st, working[i]).Comment("Error attaching current redo log to consolidation chain"));
            return;
         }
         handles->back() = h;
      } else {
         handles->push_back(h);
      }
   }
   ProgressContext ctx{"Consolidating " + std::to_string(working.size()) + " disks onto " + PathText(working[0]),
                       progress};
   ParvLibSparseInfo sparse{};
   ParvLibError st = ParvLib_GetSparseDiskInfo(handles->back(), &sparse);
   if (st != PARVLIB_SUCCESS) {
      closeAll();
      Deliver(std::move(done), TavError::NewParvLib(st, working.back()).Comment("On getting sparse disk info"));
      return;
   }
   ParvLibHandle chainHandle = handles->back();
   handles->clear();
   const Path base = working[0];
   // Closes the chain and delivers; runs on CombineFinalizeQueue after the
   // synchronous combine and on the asynchronous combine's completion path.
   auto finish = [done = std::move(done), chainHandle, keepDeletable, base](const TavError& result) mutable {
      ParvLibError cst = ParvLib_Close(chainHandle);
      if (result) {
         done(result);
         return;
      }
      if (cst != PARVLIB_SUCCESS) {
         done(TavError::NewParvLib(cst, base).Comment("Failed to close after consolidate"));
         return;
      }
      if (!keepDeletable) {
         ParvLibHandle h = nullptr;
         ParvLibError ost = ParvLib_Open(base.FullPath().c_str(), 1, &h);
         if (ost != PARVLIB_SUCCESS) {
            done(TavError::NewParvLib(ost, base).Comment("Failed to open consolidated disk to set deletable flag"));
            return;
         }
         ParvLib_DBSet(h, "deletable", "false");
         if (ParvLib_Close(h) != PARVLIB_SUCCESS) {
            done(TavError::New().Comment("Failed to close after db set"));
            return;
         }
      }
      done(TavError::NONE);
   };
   // The mirror driver combines inside the kernel. A process without the
   // driver's control node (the server never runs without it) combines
   // synchronously.
   const bool mirrorType = sparse.sparseType == PARVLIB_DISKTYPE_SPARSE ||
                           sparse.sparseType == PARVLIB_DISKTYPE_ZESPARSE ||
                           sparse.sparseType == PARVLIB_DISKTYPE_SESPARSE;
   if (TavConfigOpts::useQMirrorCombine() && sparse.isSparse && mirrorType && !ParvLib_HasDigestDisk(chainHandle) &&
       AsyncCombineRegistry::ControlNodeFd() >= 0) {
      auto pctx = std::make_shared<ProgressContext>(std::move(ctx));
      StartAsyncCombine(
         base, chainHandle, static_cast<uint32_t>(working.size()),
         [pctx](int32_t& percent) { return ProgressUpdate(pctx.get(), percent < 0 ? 0 : percent, 100) != 0; },
         [finish](const TavError& err) mutable { finish(err); });
      return;
   }
   TavError result;
   st = ParvLib_SyncCombine(chainHandle, 0, static_cast<uint32_t>(working.size()), ProgressUpdate, &ctx);
   if (st != PARVLIB_SUCCESS) {
      result = TavError::NewParvLib(st, working.back()).Comment("Consolidate failed");
   }
   TavWorkQueue::Queue(TavWorkQueue::CombineFinalizeQueue, false,
                       [finish = std::move(finish), result]() mutable { finish(result); });
}

} // namespace TavServer
