// The runtime's own namespace interface: the calls with which a client
// chooses the API release and capabilities of its connection before it logs
// in. The runtime answers them itself; what the server needs is their method
// descriptors, to let them through its call validator.
#pragma once

#include "platform/zulat/Type.h"

namespace Zulat::Infra {

// "sirex.infra.SirexNs", with the methods "selectRelease" (release) and
// "selectCapabilities" (capabilities). Registered on first use; never null.
ManagedObjectType* GetSirexNsType();

} // namespace Zulat::Infra
