// Independent-instance images: an instance of an independent-instances
// group copied, with its configuration, into a directory of its own so that
// it stands alone as a virtual machine.

#include <cerrno>

#include "platform/kernix/Logger.h"
#include "platform/nep/Nep.h"
#include "server/db/DistDb.h"
#include "server/image/ImageConfigFiles.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageStorageServices.h"
#include "server/replica/GroupInstanceDataImpl.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"

namespace TavServer::ImageMgmt {

namespace {

using Logger = Kernix::Service::Logger;

constexpr uint32_t kCopiedDiskOpenFlags = 0x100000;
// A file of this type is rewritten for its new directory by PrepareInto; other types are copied
// unchanged.
constexpr int32_t kMainConfigFile = 0;

// Entries PrepareDisk clears from each copied disk's descriptor, as the copy has to stand without
// the source's parent.
const std::vector<std::string> kNativeParentKeys = {"nativeDeltaBytes", "nativeDeltaBytesIsEstimate", "objectParentUri",
                                                    "nativeParentHint", "nativeParentCID"};

// One unfit disk rules out the whole group instance, since the image needs all its disks. A disk
// instance must be complete, have nonzero depth and have both neighbours: in a chain A, B, C, only
// B can pass, as A lacks a parent and C a child. An instance without disks passes.
bool CanBePrepared(const Tav_UUID& groupId, const GroupInstanceInfo& info, const DbKey* excluded)
{
   for (const DbDiskInstance& di : info.diskInstances) {
      const bool ok = di.parentInstanceKey.Valid() && di.childInstanceKey.Valid() && di.depth != 0 && di.isComplete &&
                      !(excluded && di.groupInstanceKey == *excluded);
      if (!ok) {
         Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_INFO, "Instance %1 (%2) cannot be prepared",
                              InstanceDiskToString(di), TavMsgFmt(groupId));
         return false;
      }
   }
   return true;
}

// The files this call made, removed again when it fails: a directory that
// was there before keeps everything else it holds.
class CreatedFiles {
public:
   void Add(const Path& p) { _files.push_back(p); }
   void Remove() const
   {
      // Results are not looked at, so one file that can't be unlinked does not keep the others.
      // Removal happens only through this call, never on destruction, which is why a success keeps
      // its files.
      for (const Path& p : _files)
         Nep_Unlink(p.FullPath().c_str());
   }

private:
   std::vector<Path> _files;
};

// The text in what must take two arguments, %1 for the source and %2 for the target.
TavError CopyFileOnce(const Path& source, const Path& target, const char* what)
{
   // Nep_Copy returns 0 on failure, the reverse of the usual errno style; errno is read at once,
   // before another call can change it.
   if (Nep_Copy(source.FullPath().c_str(), target.FullPath().c_str(), 1) == 0) {
      return TavError::NewErrno(errno)
         .Comment(what, source.BracketPath(), target.BracketPath())
         .Comment("On preparing independent instance image");
   }
   return TavError::NONE;
}

// Copies the disk file, edits the copy's descriptor and adds its description to diskImages. After
// a failure the copy stays on disk, listed in created, for the caller to remove.
TavError PrepareDisk(DistDb& db, const DbDiskInstance& di, const Path& imageDir, CreatedFiles& created,
                     Zulat::DataArray<Tav::Replica::DiskImage>& diskImages)
{
   TavError err;
   Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_VERBOSE, "Preparing independent instance for disk %1",
                        TavMsgFmt(di.diskID));
   DbDiskInfo disk;
   DbDiskInstance base;
   // The file to copy is found through the disk's ID: disk gives the directory and base the file
   // name, which the copy keeps. From di itself come the geometry keys further down.
   if ((err = db.GetBaseInstanceInfo(di.diskID, disk, base)))
      return err.Comment("On retrieving base instance info");
   const Path source = DiskDirectory(disk).Join(base.basename);
   const Path target = imageDir.Join(base.basename);
   Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_VERBOSE, "Disk %1 instance %2 image will be %3",
                        TavMsgFmt(di.diskID), di.diskInstanceKey.ToSql(), target.BracketPath());
   if ((err = CopyFileOnce(source, target, "On copying %1 to %2")))
      return err;
   // Listed only after the copy succeeded: if it failed, a file already at that path is not this
   // call's and must survive the cleanup.
   created.Add(target);
   Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_TRIVIA, "Copied disk %1", target.BracketPath());

   Kernix::Ref<FileSystemDisk> copy;
   if ((err = FileSystemDisk::Open(target, kCopiedDiskOpenFlags, copy)))
      return err.SetPath(target).Comment("On opening independent instance disk");
   DescriptorKeys keys;
   AddDiskGeometryKeys(di, keys);
   // The same URI goes into the copy's descriptor and into the backing of its DiskImage, so the
   // two agree.
   const std::string uri = disk.runningPointObjectUri.value_or(std::string());
   // The first failing edit skips the rest, but control still reaches the Close below.
   if ((err = copy->SetDdbBatch(keys))) {
      err.SetPath(target).Comment("On setting disk geometry for image");
   } else if ((err = copy->ClearDdbEntry(kNativeParentKeys))) {
      err.SetPath(target).Comment("On clearing DDB entries");
   } else if ((err = copy->SetObjectId(uri))) {
      err.SetPath(target).Comment("On setting backing object URI").Comment(uri);
   }
   // Closed whether or not the edits worked, so that the cleanup does not unlink a file still open
   // here. An edit error wins over a close error, which is returned only when the edits went well.
   TavError closed = copy->Close();
   if (err)
      return err;
   if ((err = closed))
      return err;

   // Added only once the copy is edited and closed, so the array holds finished disks only.
   Kernix::Ref<Tav::Replica::DiskImage> image(new Tav::Replica::DiskImage());
   image->diskIdent = MakeIdentSpec(::ToString(disk.diskID), target.ToLocation().get());
   Kernix::Ref<Tav::Replica::UriLocation> backing(new Tav::Replica::UriLocation());
   backing->uri = uri;
   image->diskIdent->backing = backing;
   image->useNativeSnapshots = true;
   diskImages.items.emplace_back(image);
   return TavError::NONE;
}

} // namespace

namespace {

// Order matters: disks first, because the configuration rewrite takes their array; the prepared
// mark last. The first error ends the work and leaves the removal of files to the caller.
TavError PrepareInto(DistDb& db, const Tav_UUID& groupId, const DbKey& key, const GroupInstanceInfo& info,
                     const Path& imageDir, CreatedFiles& created)
{
   Kernix::Ref<Zulat::DataArray<Tav::Replica::DiskImage>> disks(new Zulat::DataArray<Tav::Replica::DiskImage>());
   for (const DbDiskInstance& di : info.diskInstances) {
      if (TavError err = PrepareDisk(db, di, imageDir, created, *disks))
         return err.SetDiskID(di.diskID);
   }

   Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_VERBOSE,
                        "Preparing config files for instance %1 image for group %2", key.ToSql(), TavMsgFmt(groupId));
   const Path configDir(info.group.configDirDsPath, info.group.configDirRelPath);
   QcfInstance qcf{&info.configFiles, &info.diskInstances};
   QcfRewrite rewrite;
   rewrite.useBaseNames = true;
   for (const DbFileInfo& file : info.configFiles) {
      const Path source = configDir.Join(file.basename);
      // The stored file has its basename in the group's directory; the copy gets its identifier as
      // its name.
      const Path target = imageDir.Join(file.identifier);
      if (file.fileType == kMainConfigFile) {
         Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_VERBOSE,
                              "Processing config file %1 -> %2, instance: %3, group: %4", source.BracketPath(),
                              target.BracketPath(), key.ToSql(), TavMsgFmt(groupId));
         // Listed before the rewrite, unlike the plain copies, so that a target left half-written
         // by a failed rewrite is removed too.
         created.Add(target);
         if (TavError err = RewriteQcfFile(db, qcf, source, target, disks.get(), rewrite, nullptr))
            return err.Comment("On preparing qcf config");
      } else {
         Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_TRIVIA,
                              "Copying config file %1 -> %2, instance: %3, group: %4", source.BracketPath(),
                              target.BracketPath(), key.ToSql(), TavMsgFmt(groupId));
         if (TavError err = CopyFileOnce(source, target, "On copying config file %1 to %2"))
            return err;
         created.Add(target);
      }
   }
   // Set last, so an instance is not marked prepared before its files are complete. If the mark
   // itself fails, the caller removes the files again.
   return db.MarkInstancePrepared(groupId, key);
}

} // namespace

// Prepares one instance that has already passed the checks; the fitness test is not repeated here.
// Each error returned carries the group ID.
TavError PrepareOneIndependentInstanceImage(const Tav_UUID& groupId, const DbKey& key, const std::string& label,
                                            const GroupInstanceInfo& info)
{
   Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_VERBOSE,
                        "Preparing independent instance image for %1 (instance: %2)", TavMsgFmt(groupId), key.ToSql());
   DistDb db;
   if (TavError err = db.Route(groupId))
      return err.Comment("On opening database for independent instance %1 image", key.ToSql()).SetGroupID(groupId);
   Path imageDir;
   // An exception from the directory lookup becomes a TavError, so one bad label costs only this
   // instance and the caller's loop goes on. Nothing has been created yet.
   try {
      imageDir = GetIndependentImageDir(info.group, label);
   } catch (const Kernix::Exception& e) {
      return TavError::New(e)
         .Comment("On the image directory of independent instance %1", key.ToSql())
         .SetGroupID(groupId);
   }
   // Decides how far the cleanup goes after a failure: with true the directory goes too, with
   // false only the files in created.
   bool made = false;
   if (!Nep_IsDirectory(imageDir.FullPath().c_str())) {
      Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_VERBOSE,
                           "Creating directory for independent instance %1, group %2 at %3", key.ToSql(),
                           TavMsgFmt(groupId), imageDir.BracketPath());
      if (TavError err = ImageStorageServices::MakeNewDirectory(imageDir, true)) {
         return err.Comment("Creating directory %1 for independent instance %2", imageDir.BracketPath(), key.ToSql())
            .SetGroupID(groupId);
      }
      made = true;
   }
   CreatedFiles created;
   TavError err = PrepareInto(db, groupId, key, info, imageDir, created);
   if (err) {
      // A directory this call made goes as a whole; one that was there
      // before loses only what this call put into it.
      created.Remove();
      CleanupDirOnError cleanup(imageDir.FullPath(), err);
      if (!made)
         cleanup.Disarm();
      return TavError(err.SetGroupID(groupId));
   }
   Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_VERBOSE,
                        "Prepared independent instance image for %1 (instance: %2) in %3", TavMsgFmt(groupId),
                        key.ToSql(), imageDir.BracketPath());
   return TavError::NONE;
}

// Works in two passes: the first reads and filters all instances, the second copies those kept.
// Failures are logged and skip just that instance; the caller learns of successes only through
// preparedLabels, which is added to and not cleared. If the second of three copies fails, the
// first and third labels are added.
void PrepareIndependentInstanceImage(const Tav_UUID& groupId,
                                     const std::vector<Kernix::Ref<GroupInstanceDataImpl>>& instances,
                                     const DbKey* excluded, std::vector<std::string>& preparedLabels)
{
   // Carries the rows read in the first pass into the second, so they are not read again.
   struct Kept {
      Kernix::Ref<GroupInstanceDataImpl> instance;
      GroupInstanceInfo info;
   };
   std::vector<Kept> kept;
   for (const auto& instance : instances) {
      Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_VERBOSE,
                           "Preparing independent instance image for %1: %2 (label: %3)", TavMsgFmt(groupId),
                           instance->GetInstanceKey().ToSql(), instance->key);
      Kept k{instance, {}};
      if (TavError err = GetGroupInfoForInstance(groupId, instance->GetInstanceKey(), k.info)) {
         err.Comment("On getting instance info.").SetGroupID(groupId);
         err.Ignored(TavLogger::ImageLog(), Logger::LEVEL_INFO);
         continue;
      }
      // A null excluded rules nothing out. CanBePrepared makes the same comparison per disk
      // instance; this one also catches an excluded instance that has no disks.
      if (excluded && instance->GetInstanceKey() == *excluded) {
         Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_INFO, "Instance %1 (%2) cannot be prepared",
                              instance->GetInstanceKey().ToSql(), TavMsgFmt(groupId));
         continue;
      }
      if (!CanBePrepared(groupId, k.info, excluded))
         continue;
      kept.push_back(std::move(k));
   }
   for (const Kept& k : kept) {
      TavError err = PrepareOneIndependentInstanceImage(groupId, k.instance->GetInstanceKey(), k.instance->key, k.info);
      if (err) {
         err.Comment("On creating independent instance image");
         err.Ignored(TavLogger::ImageLog(), Logger::LEVEL_INFO);
         continue;
      }
      // Reached only after the files and the prepared mark are both in place; labels follow the
      // order of instances.
      preparedLabels.push_back(k.instance->key);
   }
}

} // namespace TavServer::ImageMgmt
