/*
 * Registers the storage-object manager's managed type when the library loads. The loader receives
 * CreateTypes, which builds the type from the static descriptors and stores it where GetMoType,
 * and through it _GetType, reads it.
 */
#include "platform/orv/VStorageObjectManager.h"

#include "platform/zulat/TypeInfoLoader.h"

namespace {

const Zulat::TypeInfo kVStorageObjectManagerTypeInfo = {Zulat::KIND_MANAGED, "orv.vslm.host.VStorageObjectManager",
                                                        "HostVStorageObjectManager", "orv.version.version20"};
// Static storage leaves the single entry null, as the type declares no methods.
Zulat::ManagedMethod* gVStorageObjectManagerMethods[1];
const Zulat::ManagedTypeInfo kVStorageObjectManagerDesc = {
   &kVStorageObjectManagerTypeInfo, &Zulat::gSirexManagedObjectTypeInfo, nullptr, nullptr, nullptr, nullptr, nullptr,
   gVStorageObjectManagerMethods};

// Null until CreateTypes has run, so GetMoType gives null to a static initialiser that asks
// earlier.
Zulat::ManagedObjectType* gVStorageObjectManagerType = nullptr;
Zulat::Type* gTypes[1];

Zulat::Type** CreateTypes(int32_t& count)
{
   gVStorageObjectManagerType = Zulat::CreateManagedObjectType(&kVStorageObjectManagerDesc);
   gTypes[0] = gVStorageObjectManagerType;
   count = 1;
   return gTypes;
}

const Zulat::TypeInfoLoader gVStorageObjectManagerLoader(nullptr, &CreateTypes);

} // namespace

Zulat::ManagedObjectType* Orv::Vslm::Host::VStorageObjectManager::_GetType() const
{
   return Zulat::GetMoType<VStorageObjectManager>();
}

template <>
Zulat::ManagedObjectType* Zulat::GetMoType<Orv::Vslm::Host::VStorageObjectManager>()
{
   return gVStorageObjectManagerType;
}
