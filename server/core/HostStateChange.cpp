#include "server/core/HostStateChange.h"

#include "platform/kernix/Channel.h"

namespace TavServer {

void PostHostManagerChange(HostStateChange* change)
{
   Kernix::Ref<HostStateChange> keep(change);
   Kernix::Service::GetChannel(kHostManagerChannel)->Post(change);
}

void PostVmEvent(VmPowerStateChange* change)
{
   Kernix::Ref<VmPowerStateChange> keep(change);
   Kernix::Service::GetChannel(kVmEventChannel)->Post(change);
}

} // namespace TavServer
