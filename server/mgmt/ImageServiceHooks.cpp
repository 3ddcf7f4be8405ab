// What the images of a group instance and the group recovery files ask of
// the storage manager, installed once the storage manager exists.

#include "server/core/StartupSequence.h"
#include "server/image/GroupRecovery.h"
#include "server/image/ImageStorageServices.h"
#include "server/image/RecoveryFileWriter.h"
#include "server/mgmt/StorageManagerImpl.h"

namespace {

using namespace TavServer;

const StartupStepRegistration sImageHooks(
   StartupStep::StorageMap,
   [](StartupContext&) {
      ImageStorageServices::Hooks hooks;
      hooks.checkFileExists = [](const Path& path) { return StorageManagerImpl::Get()->CheckFileExists(path); };
      hooks.copyVirtualDisk = [](const Path& source, const Path& destination) {
         return StorageManagerImpl::Get()->CopyVirtualDisk(source, destination);
      };
      hooks.createChildDisk = [](const Tav_UUID& group, const Path& child, const Path& parent, int32_t, bool cowChild) {
         FileSystemDisk::ChildDiskParams params;
         params.tryLinkedClone = cowChild;
         return StorageManagerImpl::Get()->CreateChildDisk(::ToString(group), child, parent, 0, params);
      };
      hooks.revertChildDisk = [](const Path& child, const Path& parent, const ImageStorageServices::ProgressFn& p) {
         return StorageManagerImpl::Get()->RevertChildDisk(child, parent, p);
      };
      hooks.combineDisks = [](const Path& child, const Path& parent, std::function<void(TavError)> completion,
                              const ImageStorageServices::ProgressFn& progress) {
         StorageManagerImpl::Get()->CombineDisks(child, parent, std::move(completion), progress);
      };
      hooks.setDiskDescriptorBatch = [](const Path& disk,
                                        const std::map<std::string, std::optional<std::string>>& batch) {
         return StorageManagerImpl::Get()->SetDiskDescriptorBatch(disk, batch);
      };
      // Image folders are made by a host that reaches their datastore,
      // refused while the local host is in maintenance mode.
      hooks.makeNewDirectory = [](const Path& directory, bool createParents) {
         return StorageManagerImpl::Get()->MakeNewDirectory(directory, createParents);
      };
      hooks.copyFile = [](const Path& source, const Path& destination) {
         return StorageManagerImpl::Get()->CopyFile(source, destination);
      };
      hooks.addConfiguredDatastore = [](const std::string& ds) {
         StorageManagerImpl::Get()->AddConfiguredDatastore(ds);
      };
      hooks.removeConfiguredDatastore = [](const std::string& ds) {
         StorageManagerImpl::Get()->RemoveConfiguredDatastore(ds);
      };
      hooks.deleteDisk = [](const Path& disk, int32_t diskType) {
         return StorageManagerImpl::Get()->DeleteDisk(disk, static_cast<uint32_t>(diskType), {},
                                                      [](int) { return true; });
      };
      hooks.reparentDisk = [](const Path& child, const Path& newParent) {
         return StorageManagerImpl::Get()->ReparentDisk(child, newParent, {});
      };
      ImageStorageServices::Install(hooks);
      // A recovery file written in backup mode goes into place by a host's
      // move; a recovery learns each disk's type again from the storage.
      RecoveryStorageHooks recovery;
      recovery.moveFile = [](const Path& source, const Path& destination) {
         return StorageManagerImpl::Get()->MoveFile(source, destination);
      };
      InstallRecoveryStorageHooks(recovery);
      GroupRecovery::InstallDiskHostRequirement([](const Path& disk, bool, uint32_t& type) {
         return StorageManagerImpl::Get()->GetDiskHostRequirement(disk, type);
      });
      return StepOutcome::Continue();
   },
   60);

} // namespace
