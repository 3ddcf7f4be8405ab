// The snapshot metadata of an image: its snapshot dictionary and, when the
// image surfaces the group's earlier instances, one snapshot state file per
// surfaced instance.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/dalv/Dalv.h"
#include "platform/kernix/Logger.h"
#include "server/core/Timestamp.h"
#include "server/image/ImageConfigFiles.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageStorageServices.h"
#include "server/image/InstanceMgmt.h"
#include "server/image/TavDict.h"
#include "server/lro/PersistentCleanup.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"

namespace TavServer::ImageMgmt {

namespace {

using Logger = Kernix::Service::Logger;

// Values compared with DbFileInfo::fileType. An instance without a main file is refused below; one
// without an nvram file is accepted.
constexpr int32_t kMainConfigFile = 0;
constexpr int32_t kNvramFile = 2;
constexpr int32_t kOtherFile = 3;
constexpr const char* kStep = "CreateSnapshotConfigFiles";

// By the machine's name for the file: the replica stores it under a name
// of its own, which keeps no extension.
bool IsDatasetFile(const DbFileInfo& file)
{
   const std::string suffix = ".dsd";
   // The length test must come first: for a shorter identifier the subtraction would wrap around
   // and compare would throw. With "web.dsd" the comparison starts at 7 - 4 = 3. Case counts, so
   // "web.DSD" does not match.
   return file.fileType == kOtherFile && file.identifier.size() >= suffix.size() &&
          file.identifier.compare(file.identifier.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Snapshot files are listed after they were written or, on a re-attachment, by name alone without
// being written.
void List(Zulat::DataArray<Tav::Replica::ConfigFileImage>& configFileImages, const char* type, const std::string& name)
{
   Kernix::Ref<Tav::Replica::ConfigFileImage> listed(new Tav::Replica::ConfigFileImage());
   listed->type = type;
   listed->baseFileName = name;
   configFileImages.items.emplace_back(listed);
}

// The group's instances up to the image's own, from the newest one holding a
// base disk on (older ones cannot be reached from the image's disks); the
// image's instance last. first is the group's first instance.
struct SurfacedRun {
   // Holds at least the image's own instance after a successful search. Oldest first, so element k
   // - 1 becomes snapshot k.
   std::vector<GroupInstanceInfo> instances;
   // False when older instances were cut off; first is then not among instances.
   bool startsAtFirst = true;
   GroupInstanceInfo first;
};

// Walks the instances in key order, remembers the position of the latest one with a base disk and
// stops at the image's own, so newer ones are not read. With keys 1 to 5, base disks in 1 and 3
// and the image at 4, start ends at 2 and the run is 3, 4. If none holds a base disk, the run
// begins at the group's first instance.
TavError FindSurfacedRun(DistDb& db, const Tav_UUID& groupId, const DbKey& imageKey, SurfacedRun& run)
{
   std::vector<DbGroupInstance> all;
   if (TavError err = db.GetGroupInstances(groupId, DbInstanceFilter(), all))
      return err.Comment("Looking up instances of group %1", TavMsgFmt(groupId));
   // The walk needs ascending keys, both to end at the image's instance and to let the latest base
   // disk win.
   std::sort(all.begin(), all.end(), [](const DbGroupInstance& a, const DbGroupInstance& b) {
      return DbKey::Compare(a.groupInstanceKey, b.groupInstanceKey) < 0;
   });
   std::vector<GroupInstanceInfo> read;
   size_t start = 0;
   bool found = false;
   for (const DbGroupInstance& instance : all) {
      GroupInstanceInfo info;
      if (TavError err = GetGroupInfoForInstance(groupId, instance.groupInstanceKey, info))
         return err;
      // read.size() is the index this instance is about to get, so the test must stay ahead of the
      // push_back, which also moves info away.
      if (InstanceMgmt::HasBaseDisk(info.diskInstances))
         start = read.size();
      read.push_back(std::move(info));
      if (DbKey::Compare(instance.groupInstanceKey, imageKey) == 0) {
         found = true;
         break;
      }
   }
   if (!found)
      return TavError::New().Comment("Instance %1 is not among the instances of group %2", imageKey.ToSql(),
                                     TavMsgFmt(groupId));
   run.startsAtFirst = start == 0;
   // A copy, taken before the moves below: when start is 0, the same element also goes into
   // instances.
   run.first = read.front();
   run.instances.assign(std::make_move_iterator(read.begin() + static_cast<std::ptrdiff_t>(start)),
                        std::make_move_iterator(read.end()));
   return TavError::NONE;
}

// One snapshot being made: its intermediate files are recorded under the
// batch before they exist, and the batch is run whatever the outcome.
struct SnapshotJob {
   // The references point to objects of the caller, so a job must not outlive the call that makes
   // it.
   const Tav_UUID& groupId;
   const Path& configDir;
   const ConfigCopyRequest& request;
   const std::string batch;

   // Runs the batch and hands back the error it was given, so the original cause is what the
   // caller sees.
   TavError Fail(TavError err) const
   {
      PersistentCleanup::RunCleanups(groupId, batch);
      return err;
   }
};

// Makes the snapshot state file destination for instance (the k-th surfaced
// one); deviceMap gets the device node and disk file of each of its disks.
TavError MakeSnapshotStateFile(DistDb& db, const SnapshotJob& job, const GroupInstanceInfo& image,
                               GroupInstanceInfo& instance, const Path& destination,
                               std::map<std::string, std::string>& deviceMap)
{
   // A path with a pending cleanup is refused, since that cleanup could remove the new file.
   // Nothing is in the batch before the first AddFileCleanup, so the checks up to there return
   // directly instead of through Fail.
   if (TavError err = PersistentCleanup::CheckPending(destination))
      return err.Comment("Failed to create snapshot config: %1.", destination.BracketPath());

   const int main = FindConfigFileOfType(instance.configFiles, kMainConfigFile);
   const int imageMain = FindConfigFileOfType(image.configFiles, kMainConfigFile);
   if (main < 0 || imageMain < 0)
      return TavError::New().Comment("Instance %1 has no main configuration file",
                                     (main < 0 ? instance : image).instance.groupInstanceKey.ToSql());
   const int nvram = FindConfigFileOfType(instance.configFiles, kNvramFile);
   const Path source = job.configDir.Join(instance.configFiles[main].basename);
   const std::string nvramPath = nvram < 0 ? "" : job.configDir.Join(instance.configFiles[nvram].basename).FullPath();
   const Path temporary = job.configDir.Join(instance.configFiles[main].basename + ".tmp");
   // Serves only the message of a failed Dalv_CreateZsnpFile.
   const Path imageConfig = job.configDir.Join(image.configFiles[imageMain].basename);

   if (TavError err = PersistentCleanup::CheckPending(temporary)) {
      return err.Comment("%1: Marked for cleanup. Failed to create %2 from %3.", kStep, temporary.BracketPath(),
                         source.BracketPath());
   }

   // The snapshot's machine runs on the instance's own disk files.
   QcfRewrite rewrite;
   // Only the NIC and test-bubble choices are taken from the caller's request; the other two flags
   // are fixed for every state file.
   rewrite.disableNICs = job.request.rewrite.disableNICs;
   rewrite.keepOnlyReplicatedDisks = true;
   rewrite.snapshotPITImages = true;
   rewrite.isTestBubble = job.request.rewrite.isTestBubble;
   std::vector<uint8_t> content;
   const QcfInstance qcf{&instance.configFiles, &instance.diskInstances};
   // The rewritten configuration goes into memory and from there to temporary, so the write below
   // does not go to the instance's stored file.
   TavError err = RewriteQcfContent(db, qcf, source, nullptr, rewrite, nullptr, content, deviceMap);
   if (err) {
      // Comment changes err in place. Both failures, of the rewrite and of the write, then meet in
      // the block below, which adds the file names and runs the batch.
      err.Comment("%1: Failed to read and fix qcf content: %2", kStep, source.BracketPath());
   } else {
      PersistentCleanup::AddFileCleanup(job.groupId, temporary, job.batch, false, true);
      err = WriteConfigFile(temporary, content.data(), static_cast<uint32_t>(content.size()));
      if (err)
         err.Comment("%1: Failed to write embedded qcf content: %2", kStep, temporary.BracketPath());
   }
   if (err) {
      return job.Fail(err.Comment("%1: Failed to create %2 from %3. Cleanup.", kStep, temporary.BracketPath(),
                                  source.BracketPath()));
   }

   // The snapshot library reads the instance's dataset files under the
   // names the machine knows them by.
   if (DbKey::Compare(instance.instance.groupInstanceKey, image.instance.groupInstanceKey) != 0) {
      // The image's own instance skips this copy and is handled first by SurfaceInstances. Each
      // older instance overwrites the machine names it uses, and its batch then removes them.
      for (const DbFileInfo& file : instance.configFiles) {
         if (!IsDatasetFile(file))
            continue;
         const Path from = job.configDir.Join(file.basename);
         const Path to = job.configDir.Join(file.identifier);
         err = PersistentCleanup::CheckPending(to);
         if (!err) {
            PersistentCleanup::AddFileCleanup(job.groupId, to, job.batch, false, true);
            err = ImageStorageServices::CopyFile(from, to);
         }
         if (err) {
            return job.Fail(err.Comment("%1: Failed to copy dataset file %2 -> %3. Cleanup.", kStep, from.BracketPath(),
                                        to.BracketPath()));
         }
      }
   }

   const DalvError made = Dalv_CreateZsnpFile(temporary.FullPath().c_str(), "", "", temporary.FullPath().c_str(),
                                              nvramPath.c_str(), destination.FullPath().c_str());
   // The intermediate files go whether or not the state file was made. The result in made is
   // looked at only afterwards, so an unfinished cleanup is reported ahead of a failed creation.
   PersistentCleanup::RunCleanups(job.groupId, job.batch);
   // Later snapshots and the final copy in SurfaceInstances can write the same machine names; a
   // removal still outstanding could delete what they wrote.
   if (TavError settled = PersistentCleanup::CheckPendingBatch(job.groupId, job.batch)) {
      return settled.Comment("%1: Intermediate files are not cleaned (Batch id: %2). Cleanup in progress. Can't "
                             "proceed.",
                             kStep, job.batch);
   }
   if (made != DALV_OK) {
      return TavError::New()
         .Comment("CreateZsnpFile failed for %1, dst: %2, embQcf: %3, embNVram: %4, error message: %5",
                  imageConfig.BracketPath(), destination.BracketPath(), temporary.BracketPath(), nvramPath,
                  Dalv_Err2String(made))
         .SetGroupID(job.groupId);
   }
   return TavError::NONE;
}

// The dictionary's keys of snapshot index i (uid i + 1).
TavError SetSnapshotKeys(TavDict& dict, int64_t i, const std::string& name, const Timestamp& start,
                         const TimestampState& state, const std::map<std::string, std::string>& deviceMap)
{
   // The index counts from 0 and the uid from 1: i = 2 gives "snapshot2." with uid 3 and parent 2,
   // the uid of snapshot1. The oldest, i = 0, gets no parent. After a failed Set the remaining
   // keys are skipped and that error is returned.
   const std::string p = "snapshot" + std::to_string(i) + ".";
   const std::string shown = Timestamp::ToCorrectedString(start, &state);
   // Stored as two 32-bit halves: an adjusted time of 5000 gives 5000000000, which is high 1 and
   // low 705032704.
   const uint64_t micros = static_cast<uint64_t>(Timestamp::Adjusted(start, &state)) * 1000000u;
   TavError err = dict.SetInt64(p + "uid", i + 1);
   if (!err)
      err = dict.SetString(p + "filename", name);
   if (!err && i >= 1)
      err = dict.SetInt64(p + "parent", i);
   if (!err)
      err = dict.SetString(p + "displayName", shown);
   if (!err)
      err = dict.SetString(p + "description", "Vantor Replication instance created on " + shown);
   if (!err)
      err = dict.SetString(p + "createTimeHigh", std::to_string(micros >> 32));
   if (!err)
      err = dict.SetString(p + "createTimeLow", std::to_string(micros & 0xffffffffu));
   if (!err)
      err = dict.SetInt64(p + "numDisks", static_cast<int64_t>(deviceMap.size()));
   int64_t d = 0;
   // The map is sorted by node, so the disk numbers follow the node names as strings, not the
   // order in which the disks were added.
   for (const auto& [node, file] : deviceMap) {
      const std::string disk = p + "disk" + std::to_string(d++) + ".";
      if (!err)
         err = dict.SetString(disk + "fileName", file);
      if (!err)
         err = dict.SetString(disk + "node", node);
   }
   return err;
}

// Snapshot k uses element k - 1 of the run, dictionary index k - 1 and uid k. With a run of 3 and
// base "web", web-Snapshot3.zsnp belongs to the image's own instance and is the current one,
// web-Snapshot1.zsnp to the oldest. A re-attachment sets the three counters, lists the names and
// copies the dataset files, but makes no state file and sets no keys for the single snapshots.
TavError SurfaceInstances(DistDb& db, const Tav_UUID& groupId, const Path& configDir, const Path& imageDir,
                          const ConfigCopyRequest& request, const GroupInstanceInfo& image, const std::string& base,
                          TavDict& dict, Zulat::DataArray<Tav::Replica::ConfigFileImage>& configFileImages)
{
   SurfacedRun run;
   TavError err = FindSurfacedRun(db, groupId, request.instanceKey, run);
   // 0 if the search failed; the tests below then return before it is used.
   const int64_t n = static_cast<int64_t>(run.instances.size());
   if (!err)
      err = dict.SetInt64("snapshot.lastUID", n);
   if (!err)
      err = dict.SetInt64("snapshot.current", n);
   if (!err)
      err = dict.SetInt64("snapshot.numSnapshots", n);
   if (err)
      return err;

   Kernix::Ref<TimestampState> state;
   // state stays null on a re-attachment; it is dereferenced only in the branch that writes
   // snapshots. One state serves all of them, so their times are corrected alike.
   if (!request.reattach) {
      state = TimestampState::Create([&db](int64_t& adjustment) { return db.GetTimeAdjustment(adjustment); }, err);
      if (err)
         return err.Comment("Creating snapshot config");
   }
   // Newest first: the image's own instance, then back to the oldest.
   for (int64_t k = n; k >= 1; --k) {
      GroupInstanceInfo& instance = run.instances[static_cast<size_t>(k - 1)];
      const std::string name = base + "-Snapshot" + std::to_string(k) + ".zsnp";
      if (!request.reattach) {
         // Concerns the oldest surfaced instance of a run that was cut short: the group's first
         // instance, itself not surfaced, supplies disk entries. This must precede
         // MakeSnapshotStateFile, which works on the completed instance.
         if (!run.startsAtFirst && k == 1)
            InstanceMgmt::CopyDiskEntries(run.first, instance);
         // The k in the batch id gives each snapshot a batch of its own, so running or checking
         // one does not involve the files of another.
         const SnapshotJob job{groupId, configDir, request,
                               "instanceCleanup-" + request.instanceKey.ToSql() + "-" + std::to_string(k)};
         std::map<std::string, std::string> deviceMap;
         if ((err = MakeSnapshotStateFile(db, job, image, instance, imageDir.Join(name), deviceMap)))
            return err;
         List(configFileImages, "zsnp", name);
         if ((err = SetSnapshotKeys(dict, k - 1, name, instance.instance.startTime, *state, deviceMap)))
            return err;
      } else {
         List(configFileImages, "zsnp", name);
      }
   }

   // The dataset files under their machine names hold the image instance's
   // content again.
   for (const DbFileInfo& file : image.configFiles) {
      if (!IsDatasetFile(file))
         continue;
      // No cleanup is recorded for these copies, because they are meant to stay. They must come
      // after the loop, whose batches remove the same names.
      const Path from = configDir.Join(file.basename);
      const Path to = configDir.Join(file.identifier);
      Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_INFO, "(Re)Copying cfg %1 to %2", from.BracketPath(),
                           to.BracketPath());
      if ((err = ImageStorageServices::CopyFile(from, to)))
         return err.Comment("%1: Copying cfg %2 to %3", kStep, from.BracketPath(), to.BracketPath());
   }
   return TavError::NONE;
}

} // namespace

// Fills the dictionary in memory and writes it last, when the state files it names have been made.
// Without surfaced instances it holds the encoding and, for a new test bubble, the sentinels. On
// an error the names listed so far stay in configFileImages, so the list is complete only on
// success.
TavError CreateSnapshotConfigFiles(DistDb& db, const Tav_UUID& groupId, const Path& configDir, const Path& imageDir,
                                   const ConfigCopyRequest& request,
                                   const Zulat::DataArray<Tav::Replica::DiskImage>& diskImages,
                                   Zulat::DataArray<Tav::Replica::ConfigFileImage>& configFileImages)
{
   Kernix::Ref<TavDict> dict;
   TavError err = TavDict::Create(nullptr, dict);
   if (err)
      return err;
   // Lives until the function returns, by whichever path.
   SnapshotSlot slot;

   GroupInstanceInfo image;
   if ((err = GetGroupInfoForInstance(groupId, request.instanceKey, image)))
      return err;
   const int main = FindConfigFileOfType(image.configFiles, kMainConfigFile);
   if (main < 0)
      return TavError::New().Comment("The instance has no main configuration file");
   // The machine's name for the file, not the replica's, is the stem of the snapshot files:
   // "web.qcf" gives "web" and so web.zsnd. A name without the extension is used whole.
   std::string base = image.configFiles[main].identifier;
   const size_t qcf = base.rfind(".qcf");
   if (qcf != std::string::npos)
      base.erase(qcf);

   err = dict->SetString(".encoding", "UTF-8");
   // A test bubble's disks are sentinels, so the machine treats them as its
   // own current disks.
   if (!err && request.rewrite.isTestBubble && !request.reattach) {
      int64_t i = 0;
      // Numbered in the order of diskImages: two disks give sentinel0, sentinel1 and numSentinels
      // 2. Only the file name is stored, without its directory.
      for (const auto& disk : diskImages.items) {
         if (!err)
            err = dict->SetString("sentinel" + std::to_string(i++),
                                  Path::FromLocation(disk->diskIdent->location.get()).Basename());
      }
      if (!err)
         err = dict->SetInt64("numSentinels", i);
   }
   if (!err && request.rewrite.snapshotPITImages)
      err = SurfaceInstances(db, groupId, configDir, imageDir, request, image, base, *dict, configFileImages);
   if (err)
      return err;

   const std::string name = base + ".zsnd";
   // A re-attachment leaves the dictionary unwritten and only lists its name.
   if (!request.reattach) {
      std::string text;
      err = dict->ToString(text);
      const Path file = imageDir.Join(name);
      if (!err)
         err = PersistentCleanup::CheckPending(file);
      if (!err)
         err = WriteConfigFile(file, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
      if (err)
         return err.Comment("Creating snapshot metadata.");
   }
   List(configFileImages, "zsnd", name);
   return TavError::NONE;
}

} // namespace TavServer::ImageMgmt
