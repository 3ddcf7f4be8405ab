#include "server/core/HostSSLCertChange.h"

#include "platform/kernix/Channel.h"

namespace TavServer {

void HostSSLCertChange::Post()
{
   Kernix::Ref<HostSSLCertChange> message(new HostSSLCertChange());
   Kernix::Service::GetChannel(kHostManagerChannel)->Post(message.get());
}

} // namespace TavServer
