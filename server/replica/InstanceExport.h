// ExportInstanceLro: the operation behind the group's exportInstance. It
// makes a test-bubble image of the instance with full-clone disks in the
// directory the first location names, and detaches it at once: the image's
// disks and configuration files stay there as a virtual machine that no
// longer depends on the replica, and the group is left without an active
// image.
//
// Result on success: the exported image's virtual machines
// (Zulat::DataArray<Tav::Replica::VirtualMachineImage>). On failure the
// image creation's error (98 for an unknown instance, 96 without instances,
// 93/94 for bad locations, 77 while the group has an image) or the detach's;
// a failed creation leaves no image behind.
//
// Progress follows the image build, 10 points behind and never below 0.
// Not cancellable. Runs on any long-running-operation thread.
#pragma once

#include <string>

#include "server/lro/TavLro.h"
#include "server/replica/GroupCore.h"
#include "server/replica/GroupImages.h"

namespace TavServer {

class ExportInstanceLro : public TavLro {
public:
   // The image's kind, disks and dormant spec are the export's own.
   using Args = GroupImages::ImageArgs;
   ExportInstanceLro(GroupRoleRef<GroupImages> images, Args args);
   std::string GetClassName() const override { return "ExportInstanceLro"; }

protected:
   ~ExportInstanceLro() override = default;
   void DoWork() override;

private:
   GroupRoleRef<GroupImages> _images;
   const Args _args;
};

} // namespace TavServer
