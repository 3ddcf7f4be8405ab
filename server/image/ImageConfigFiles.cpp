/*
 * Reads, writes and rewrites configuration files through LocalFile, with QcfProcessor doing the
 * editing. RewriteQcfContent works in memory: it feeds the source to the processor, sets the path
 * of each disk by id, then drains the result into a buffer. RewriteQcfFile wraps that with a
 * semaphore slot and the destination file. The semaphore is the only state shared between calls;
 * it is created on first need and stays for the life of the process. Errors travel as TavError
 * values, and a close error never hides an earlier one.
 */
#include "server/image/ImageConfigFiles.h"

#include <atomic>
#include <new>

#include "platform/kernix/Logger.h"
#include "server/core/StartupSequence.h"
#include "server/image/ImageMgmtOptions.h"
#include "server/storage/LocalFile.h"
#include "server/storage/QcfProcessor.h"
#include "shared/Semaphore.h"
#include "shared/TavUUID.h"

namespace TavServer::ImageMgmt {

namespace {

// Goes from null to a semaphore once and is not changed after that, so a slot is posted to the
// same object it was acquired from.
std::atomic<Semaphore*> gSnapshotSemaphore{nullptr};

// A close error becomes the result only when nothing failed before it.
void MergeCloseError(TavError& err, const TavError& closeErr)
{
   if (!closeErr) {
      return;
   }
   if (!err) {
      err = closeErr;
   } else {
      err.Comment(closeErr.Summarize());
   }
}

// The size test comes first because the subtraction would wrap for a string shorter than the
// suffix. For "disk1.dsd" and ".dsd" the comparison starts at 9 - 4 = 5.
bool EndsWith(const std::string& s, const char* suffix)
{
   const std::string t(suffix);
   return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

const StartupStepRegistration sSnapshotSemaphore(StartupStep::SnapshotSemaphore, [](StartupContext&) {
   InitSnapshotSemaphore();
   return StepOutcome::Continue();
});

} // namespace

// Called by the startup step and again by each SnapshotSlot, so a slot works even if it is taken
// before that step has run.
void InitSnapshotSemaphore()
{
   if (gSnapshotSemaphore.load() != nullptr) {
      return;
   }
   // Zero or a negative setting becomes one slot, since with none each SnapshotSlot would wait
   // forever. The option is read only here, so a later change does not alter the number of slots.
   const int slots = ImageMgmtOptions::numQcfSnapshotsInParallel > 0 ? ImageMgmtOptions::numQcfSnapshotsInParallel : 1;
   auto* made = new Semaphore(static_cast<uint32_t>(slots));
   made->IncRef();
   Semaphore* expected = nullptr;
   // Two threads can both find null and both build a semaphore. The exchange lets one in; the
   // other drops the reference it took on its own.
   if (!gSnapshotSemaphore.compare_exchange_strong(expected, made)) {
      made->DecRef();
   }
}

SnapshotSlot::SnapshotSlot()
{
   InitSnapshotSemaphore();
   gSnapshotSemaphore.load()->Acquire();
}

SnapshotSlot::~SnapshotSlot() { gSnapshotSemaphore.load()->Post(); }

DatasetFiles FindDatasetFiles(const std::vector<DbFileInfo>& configFiles)
{
   DatasetFiles found;
   for (const DbFileInfo& f : configFiles) {
      // Type 3 is the "other" kind; a file of another type does not count, whatever its name ends
      // in.
      if (f.fileType != 3) {
         continue;
      }
      // The machine's own name for the file: the replica keeps it under one
      // of its own.
      found.dsd = found.dsd || EndsWith(f.identifier, ".dsd");
      found.dsv = found.dsv || EndsWith(f.identifier, ".dsv");
   }
   return found;
}

// On success bytes holds exactly the file, and is empty for an empty file. After an error its
// content is unspecified, so callers must go by the result.
TavError ReadConfigFile(const Path& path, std::vector<uint8_t>& bytes)
{
   Kernix::Ref<LocalFile> file(new LocalFile(path));
   TavError err = file->Open();
   if (err) {
      return err;
   }
   const uint64_t size = file->GetCachedSize();
   // A file of exactly the maximum size is accepted. The check precedes the allocation, so the
   // limit also bounds the memory used.
   if (size > ImageMgmtOptions::maxConfigFileSize) {
      err = TavError::New().Comment("Config file %1 size is %2, maximum supported size is %3", path.Basename(), size,
                                    ImageMgmtOptions::maxConfigFileSize);
   } else {
      try {
         bytes.resize(size);
      } catch (const std::bad_alloc&) {
         err = TavError::New().Comment("Failed to allocate memory of size %1 to read %2", size, path.Basename());
      }
      if (!err && size > 0) {
         err = file->Read(0, bytes.data(), size);
      }
   }
   // Reached on each path after a successful open, including the size and allocation failures, so
   // the file is closed in all of them.
   MergeCloseError(err, file->Close());
   return err;
}

TavError WriteConfigFile(const Path& path, const uint8_t* buffer, uint32_t length)
{
   Kernix::Ref<LocalFile> file(new LocalFile(path));
   TavError err = file->OpenClear(0);
   if (err) {
      return err;
   }
   // With length 0 nothing is written and the file stays empty; buffer is then not used.
   if (length > 0) {
      err = file->WriteBuffer(0, length, buffer);
   }
   MergeCloseError(err, file->Close());
   return err;
}

TavError RewriteQcfContent(DistDb& db, const QcfInstance& instance, const Path& source,
                           const Zulat::DataArray<Tav::Replica::DiskImage>* diskImages, const QcfRewrite& options,
                           const Tav::Replica::DormantRepSpec* dormant, std::vector<uint8_t>& out,
                           std::map<std::string, std::string>& deviceMap, const Path* secondInput)
{
   static const std::vector<DbFileInfo> kNoFiles;
   static const std::vector<DbDiskInstance> kNoDisks;
   // A null list counts as empty: no dataset flags, and no disks placed when diskImages is null
   // too.
   const std::vector<DbFileInfo>& files = instance.configFiles ? *instance.configFiles : kNoFiles;
   const std::vector<DbDiskInstance>& diskInstances = instance.diskInstances ? *instance.diskInstances : kNoDisks;

   const DatasetFiles datasets = FindDatasetFiles(files);
   QcfProcessor::Options flags;
   const bool singleInput = secondInput == nullptr;
   flags.dropUnassignedDisks = options.keepOnlyReplicatedDisks && singleInput;
   flags.disconnectNetworkAdapters = options.disableNICs;
   flags.forcePersistentMode = options.snapshotPITImages;
   flags.dropRedoNotWithParent = options.isTestBubble;
   flags.uniqueDiskFileNames = singleInput;
   flags.keepReplicationFilter = options.optimizeReprotect;
   flags.keepDiskStoreFile = datasets.dsd;
   flags.keepVmStoreFile = datasets.dsv;
   // Declared before the rewriter, which gets a pointer to it, so that it is destroyed after the
   // rewriter.
   QcfProcessor::DormantSpec dormantSpec;
   if (dormant != nullptr) {
      dormantSpec.groupId = dormant->groupId;
      if (dormant->diskMappings) {
         for (size_t i = 0; i < dormant->diskMappings->size(); ++i) {
            const Tav::Replica::IdentMapping* m = (*dormant->diskMappings)[i];
            dormantSpec.diskMappings.emplace_back(m->sourceId, m->destinationId);
         }
      }
   }
   Kernix::Ref<QcfProcessor> rewriter =
      QcfProcessor::Create(source.Basename(), flags, dormant != nullptr ? &dormantSpec : nullptr);

   std::vector<uint8_t> input;
   TavError err = ReadConfigFile(source, input);
   if (err) {
      return err;
   }
   err = rewriter->AddData(input.data(), 0, static_cast<uint32_t>(input.size()), true);
   if (err) {
      return err;
   }
   if (!singleInput) {
      // The source gave the disk ids and the devices they sit on; the
      // output is the second file, whose devices replace the source's.
      input.clear();
      if ((err = ReadConfigFile(*secondInput, input))) {
         return err;
      }
      rewriter->ClearDevices();
      if ((err = rewriter->AddData(input.data(), 0, static_cast<uint32_t>(input.size()), true))) {
         return err.Comment("On reading %1 as second input", secondInput->FullPath());
      }
   }

   // Keyed by the id the protected machine's file knows the disk by.
   std::map<std::string, std::string> diskFiles;
   auto add = [&](const DbDiskInfo& disk, const Path& file) {
      // A disk with diskID B and sourceDiskID A is stored under A; with a null sourceDiskID it is
      // stored under B. If two disks share a key, the later one replaces the earlier.
      const Tav_DiskUUID& key = disk.sourceDiskID == kNullDiskID ? disk.diskID : disk.sourceDiskID;
      diskFiles[ToString(key)] = options.useBaseNames ? file.Basename() : file.FullPath();
   };
   // Only a null pointer selects the instance's own disk files. An empty array takes the first
   // branch and places no disk at all. One image with a bad or unknown id fails the whole rewrite.
   if (diskImages != nullptr) {
      for (size_t i = 0; i < diskImages->size(); ++i) {
         const Tav::Replica::DiskImage* image = (*diskImages)[i];
         if (image == nullptr || !image->diskIdent) {
            return TavError::New().Comment("Disk image %1 has no identity", i);
         }
         Tav_DiskUUID id;
         if ((err = StringToDiskID(image->diskIdent->id, id))) {
            return err;
         }
         DbDiskInfo disk;
         if ((err = db.GetDiskInfo(id, disk))) {
            return err;
         }
         add(disk, Path::FromLocation(image->diskIdent->location.get()));
      }
   } else {
      for (const DbDiskInstance& di : diskInstances) {
         DbDiskInfo disk;
         if ((err = db.GetDiskInfo(di.diskID, disk))) {
            return err;
         }
         add(disk, Path(disk.dsPath, disk.relPath).Join(di.basename));
      }
   }
   // The rewriter reports the device on which it found the id, and that device becomes the key.
   // Entries are added to deviceMap without clearing it, so a caller that reuses the map keeps the
   // old ones.
   for (const auto& [id, file] : diskFiles) {
      std::string device;
      if ((err = rewriter->SetDiskPathById(file, device, id))) {
         return err;
      }
      deviceMap[device] = file;
   }

   if (options.isTestBubble) {
      if ((err = rewriter->SetRedoNotWithParent())) {
         return err;
      }
      if ((err = rewriter->SetSbPolicyDeny(db.GetPath().FullPath()))) {
         return err;
      }
   }

   out.clear();
   size_t written = 0;
   // Flush takes the free room in length and returns the bytes it produced. Chunks of 512, 512 and
   // 100 bytes give written = 1124 in a buffer of 1536, which the resize after the loop trims to
   // 1124. A short chunk in the middle is fine, since the next one starts at written.
   for (bool end = false; !end;) {
      try {
         out.resize(written + 512);
      } catch (const std::bad_alloc&) {
         return TavError::New().Comment("Failed to allocate memory to fix %1", source.Basename());
      }
      uint32_t length = 512;
      if ((err = rewriter->Flush(out.data() + written, length, end))) {
         return err;
      }
      written += length;
   }
   out.resize(written);
   return TavError::NONE;
}

TavError RewriteQcfFile(DistDb& db, const QcfInstance& instance, const Path& source, const Path& destination,
                        const Zulat::DataArray<Tav::Replica::DiskImage>* diskImages, const QcfRewrite& options,
                        const Tav::Replica::DormantRepSpec* dormant)
{
   // Waiting for the slot comes before OpenClear, so a caller in the queue has not yet emptied its
   // destination.
   SnapshotSlot slot;
   Kernix::Ref<LocalFile> file(new LocalFile(destination));
   // The destination is emptied before the source is read, so the two must be different files, and
   // a failed rewrite leaves the destination empty. RepairQcfFile uses the opposite order because
   // its destination is also an input.
   TavError err = file->OpenClear(0);
   if (err) {
      return err;
   }
   std::vector<uint8_t> content;
   std::map<std::string, std::string> devices;
   err = RewriteQcfContent(db, instance, source, diskImages, options, dormant, content, devices);
   if (!err && !content.empty()) {
      err = file->WriteBuffer(0, static_cast<uint32_t>(content.size()), content.data());
   }
   MergeCloseError(err, file->Close());
   return err;
}

} // namespace TavServer::ImageMgmt
