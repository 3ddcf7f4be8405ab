// ForceCleanupLro: adopts, now, the persistent cleanups that other hosts
// listed in their cleanup indexes on the named datastores, for one service
// id, and restarts them (the periodic takeover does the same every
// cleanupIndexTakeoverIntervalSec, for every service id).
//
// Only datastores the local host reaches are taken; errors of single
// datastores are collected and summarised in the result. The datastore loop
// is the first half of the progress, the rescan of the datastores that
// yielded groups the second. Cancellation is honoured between datastores
// (101): groups already taken over stay in this host's index and their
// cleanups start with the next rescan.
#pragma once

#include <string>

#include "platform/zulat/Array.h"
#include "server/lro/TavLro.h"

namespace TavServer {

class ForceCleanupLro : public TavLro {
public:
   // datastores may be null (no datastore).
   ForceCleanupLro(Kernix::Ref<Zulat::Array<std::string>> datastores, std::string serviceId)
      : TavLro(true, LroTarget::Generic("ForceCleanup")),
        _datastores(std::move(datastores)),
        _serviceId(std::move(serviceId))
   {}

protected:
   void DoWork() override;

private:
   const Kernix::Ref<Zulat::Array<std::string>> _datastores;
   const std::string _serviceId;
};

} // namespace TavServer
