// The configuration files of an image and its snapshot dictionary.

#include "platform/kernix/Logger.h"
#include "server/image/ImageConfigFiles.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageStorageServices.h"
#include "server/image/TavDict.h"
#include "server/lro/PersistentCleanup.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace TavServer::ImageMgmt {

namespace {

using Logger = Kernix::Service::Logger;

constexpr int32_t kMainConfigFile = 0;

// A test bubble's disks are sentinels of its snapshot dictionary, so the
// machine treats them as its own current disks.
TavError WriteSnapshotDictionary(const Path& imageDir, const QcfInstance& instance, const ConfigCopyRequest& request,
                                 const Zulat::DataArray<Tav::Replica::DiskImage>& diskImages,
                                 Zulat::DataArray<Tav::Replica::ConfigFileImage>& configFileImages)
{
   if (request.rewrite.snapshotPITImages) {
      return TavError::NewTav(TavErrorCode::NotImplemented)
         .Comment("Surfacing instances as snapshots is not supported by this server yet");
   }
   SnapshotSlot slot;
   const int main = FindConfigFileOfType(*instance.configFiles, kMainConfigFile);
   if (main < 0)
      return TavError::New().Comment("The instance has no main configuration file");
   std::string base = (*instance.configFiles)[main].identifier;
   const size_t qcf = base.rfind(".qcf");
   if (qcf != std::string::npos)
      base.erase(qcf);
   const std::string name = base + ".zsnd";
   if (!request.reattach) {
      Kernix::Ref<TavDict> dict;
      TavError err = TavDict::Create(nullptr, dict);
      if (!err)
         err = dict->SetString(".encoding", "UTF-8");
      if (!err && request.rewrite.isTestBubble) {
         int64_t i = 0;
         for (const auto& disk : diskImages.items) {
            if (!err)
               err = dict->SetString("sentinel" + std::to_string(i++),
                                     Path::FromLocation(disk->diskIdent->location.get()).Basename());
         }
         if (!err)
            err = dict->SetInt64("numSentinels", i);
      }
      std::string text;
      if (!err)
         err = dict->ToString(text);
      const Path file = imageDir.Join(name);
      if (!err)
         err = PersistentCleanup::CheckPending(file);
      if (!err)
         err = WriteConfigFile(file, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
      if (err)
         return err.Comment("Creating snapshot metadata.");
   }
   Kernix::Ref<Tav::Replica::ConfigFileImage> listed(new Tav::Replica::ConfigFileImage());
   listed->type = "zsnd";
   listed->baseFileName = name;
   configFileImages.items.emplace_back(listed);
   return TavError::NONE;
}

} // namespace

void CopyConfigFiles(DistDb& db, const Tav_UUID& groupId, const Path& configDir, const QcfInstance& instance,
                     const Path& imageDir, const ConfigCopyRequest& request,
                     const Zulat::DataArray<Tav::Replica::DiskImage>& diskImages,
                     Zulat::DataArray<Tav::Replica::ConfigFileImage>& configFileImages, TavErrorSet& errors)
{
   (void)groupId;
   for (const DbFileInfo& file : *instance.configFiles) {
      const Path source = configDir.Join(file.basename);
      const Path destination = imageDir.Join(file.identifier);
      if (!source.IsValid()) {
         TavError err = source.GetError();
         errors.Append(err.Comment("Read invalid path from database for cfg file %1", file.identifier));
         continue;
      }
      if (!destination.IsValid()) {
         TavError err = destination.GetError();
         errors.Append(err.Comment("Created invalid destination path for cfg file %1", file.identifier));
         continue;
      }
      if (!request.reattach) {
         TavError err = PersistentCleanup::CheckPending(destination);
         if (!err) {
            Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_INFO, "Copying cfg %1 to %2",
                                 source.BracketPath(), destination.BracketPath());
            err = file.fileType == kMainConfigFile
                     ? RewriteQcfFile(db, instance, source, destination, &diskImages, request.rewrite, request.dormant)
                     : ImageStorageServices::CopyFile(source, destination);
         }
         if (err) {
            errors.Append(err.Comment("Copying config file from instance"));
            continue;
         }
      }
      configFileImages.items.emplace_back(MakeConfigFileImage(file.fileType, file.identifier));
   }
   if (request.rewrite.isTestBubble || request.rewrite.snapshotPITImages) {
      if (TavError err = WriteSnapshotDictionary(imageDir, instance, request, diskImages, configFileImages))
         errors.Append(err.Comment("Creating snapshot files for instance"));
   }
}

} // namespace TavServer::ImageMgmt
