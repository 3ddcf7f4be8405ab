// The host's storage-object manager interface of the platform's management
// API, as far as the replication server names it.
//
// Contract the system relies on:
//  - Its managed-object type ("orv.vslm.host.VStorageObjectManager", derived
//    from sirex.ManagedObject) is registered with the runtime when this
//    library loads, so Zulat::GetMoType<VStorageObjectManager>() and
//    Zulat::FindTypeByName find it from any later static initialiser on.
//  - The stand-in declares no methods or properties and no client stub:
//    the type identifies the interface, nothing is called through it.
#pragma once

#include "platform/zulat/ManagedObject.h"

namespace Orv::Vslm::Host {

class VStorageObjectManager : public virtual Zulat::ManagedObject {
public:
   Zulat::ManagedObjectType* _GetType() const override;
};

} // namespace Orv::Vslm::Host

namespace Zulat {
template <>
ManagedObjectType* GetMoType<Orv::Vslm::Host::VStorageObjectManager>();
} // namespace Zulat
