// The long-running operations the server manager starts: listing the
// configuration options, saving the configuration, and removing the calling
// service's directories from datastores.
//
// CleanupServiceDirLro never stops at a failing datastore: it goes through
// all of them, advances its progress after each, and finishes with the
// summary of every failure. Without force a directory is removed only when
// it carries the service's own stamp.
#pragma once

#include <string>

#include "platform/zulat/Array.h"
#include "server/lro/TavLro.h"

namespace TavServer {

class GetConfigOptionsLro : public TavLro {
public:
   GetConfigOptionsLro()
      : TavLro(false, LroTarget::Generic("getConfigOptions"))
   {}

protected:
   void DoWork() override;
};

class SaveConfigurationLro : public TavLro {
public:
   SaveConfigurationLro()
      : TavLro(false, LroTarget::Generic("saveConfiguration"))
   {}

protected:
   void DoWork() override;
};

class CleanupServiceDirLro : public TavLro {
public:
   // datastores may be null (no datastore).
   CleanupServiceDirLro(Kernix::Ref<Zulat::Array<std::string>> datastores, std::string serviceId, bool force)
      : TavLro(false, LroTarget::Generic("CleanupServiceDir")),
        _datastores(std::move(datastores)),
        _serviceId(std::move(serviceId)),
        _force(force)
   {}

protected:
   void DoWork() override;

private:
   const Kernix::Ref<Zulat::Array<std::string>> _datastores;
   const std::string _serviceId;
   const bool _force;
};

} // namespace TavServer
