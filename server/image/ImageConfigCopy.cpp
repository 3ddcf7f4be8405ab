// The configuration files of an image.

#include "platform/kernix/Logger.h"
#include "server/image/ImageConfigFiles.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageStorageServices.h"
#include "server/lro/PersistentCleanup.h"
#include "shared/TavLogger.h"

namespace TavServer::ImageMgmt {

namespace {

using Logger = Kernix::Service::Logger;

// The one file type whose content is rewritten for the image; files of other types go through
// CopyFile as they are.
constexpr int32_t kMainConfigFile = 0;

// The image's own file is the second input: it is read (and the rewrite
// done) before it is emptied, so a failure loses nothing of it.
TavError RepairQcfFile(DistDb& db, const QcfInstance& instance, const Path& source, const Path& destination,
                       const Zulat::DataArray<Tav::Replica::DiskImage>& diskImages, const QcfRewrite& requested)
{
   // RewriteQcfContent takes no slot itself, so one is held here across both reads, the rewrite
   // and the write. RewriteQcfFile must not be called while it is held: with a single slot the
   // thread would wait for itself.
   SnapshotSlot slot;
   // Only two settings carry over from the request. The others stay false, so a repair leaves the
   // network adapters alone, skips the test bubble steps and writes full disk paths even when the
   // request asks for base names.
   QcfRewrite rewrite;
   rewrite.snapshotPITImages = requested.snapshotPITImages;
   rewrite.optimizeReprotect = requested.optimizeReprotect;
   std::vector<uint8_t> content;
   std::map<std::string, std::string> devices;
   if (TavError err =
          RewriteQcfContent(db, instance, source, &diskImages, rewrite, nullptr, content, devices, &destination))
      return err;
   return WriteConfigFile(destination, content.data(), static_cast<uint32_t>(content.size()));
}

} // namespace

void CopyConfigFiles(DistDb& db, const Tav_UUID& groupId, const Path& configDir, const QcfInstance& instance,
                     const Path& imageDir, const ConfigCopyRequest& request,
                     const Zulat::DataArray<Tav::Replica::DiskImage>& diskImages,
                     Zulat::DataArray<Tav::Replica::ConfigFileImage>& configFileImages, TavErrorSet& errors)
{
   // Here configFiles must not be null, whereas RewriteQcfContent takes null as an empty list. One
   // file's failure goes into errors and the loop moves on.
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
      // Reattach alone skips to the listing below; reattach together with repair still writes the
      // files.
      if (!request.reattach || request.repair) {
         // An error from the pending check skips the copy and is reported by the same branch as a
         // copy error.
         TavError err = PersistentCleanup::CheckPending(destination);
         if (!err) {
            Kernix::Service::Log(TavLogger::ImageLog(), Logger::LEVEL_INFO, "Copying cfg %1 to %2",
                                 source.BracketPath(), destination.BracketPath());
            if (file.fileType != kMainConfigFile) {
               err = ImageStorageServices::CopyFile(source, destination);
            } else if (request.repair) {
               err = RepairQcfFile(db, instance, source, destination, diskImages, request.rewrite);
            } else {
               // The dormant spec is used on this path only; a repair passes none to the rewrite.
               err = RewriteQcfFile(db, instance, source, destination, &diskImages, request.rewrite, request.dormant);
            }
         }
         if (err) {
            errors.Append(err.Comment("Copying config file from instance"));
            continue;
         }
      }
      // Reached by files just written and by files a plain reattach left alone; the continue
      // statements above keep failed ones off the list.
      configFileImages.items.emplace_back(MakeConfigFileImage(file.fileType, file.identifier));
   }
   // Runs even when files above failed. It comes after the loop, when every slot taken there has
   // been released, because the call takes a slot of its own.
   if (request.rewrite.isTestBubble || request.rewrite.snapshotPITImages) {
      if (TavError err =
             CreateSnapshotConfigFiles(db, groupId, configDir, imageDir, request, diskImages, configFileImages))
         errors.Append(err.Comment("Creating snapshot files for instance"));
   }
}

} // namespace TavServer::ImageMgmt
