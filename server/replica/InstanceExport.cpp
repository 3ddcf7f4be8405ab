// Instance export: a test-bubble image of the instance with full-clone
// disks, detached as soon as it is made, so that its files stay behind as a
// virtual machine of their own and the group replicates on without an
// image.

#include <algorithm>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "server/core/TavWorkQueue.h"
#include "server/lro/TavLro.h"
#include "server/replica/InstanceExport.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavLogger.h"

namespace TavServer {

ExportInstanceLro::ExportInstanceLro(GroupRoleRef<GroupImages> images, Args args)
   : TavLro(false, LroTarget::Group(images.GetGroupId())),
     _images(std::move(images)),
     _args(std::move(args))
{}

void ExportInstanceLro::DoWork()
{
   // The build's progress, 10 points behind: the detach comes after it.
   Kernix::Ref<ExportInstanceLro> self(this);
   auto progress = [self](int p) {
      self->SetProgress(static_cast<uint32_t>(std::clamp(p - 10, 0, 100)));
      return true;
   };
   Kernix::Ref<Zulat::MoRef> image;
   TavError err =
      _images->DoCreateImage(true, _args.instanceId, _args.snapshotPITImages, _args.locations.get(), _args.disableNics,
                             _args.keepOnlyReplicatedDisks, true, nullptr, progress, image);
   Kernix::Ref<Zulat::DataArray<Tav::Replica::VirtualMachineImage>> vms;
   if (!err) {
      Kernix::Ref<Tav::Replica::GroupImageInfo> info;
      _images->GetActiveImageInfo(info);
      if (info)
         vms = info->virtualMachines;
      err = _images->DoRevertImage(image.get(), ImageDeleteMode::KEEP_FILES, false, {});
   }
   if (err)
      SetResult(LroResult(err));
   else
      SetResult(LroResult(Kernix::Ref<Zulat::Any>(vms.get()), TavError::NONE));
   _images.Reset();
}

} // namespace TavServer
