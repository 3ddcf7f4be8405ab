#include "platform/zulat/SirexNs.h"

#include <mutex>

namespace Zulat::Infra {

namespace {

const TypeInfo gSirexNsTypeInfo = {KIND_MANAGED, "sirex.infra.SirexNs", "SirexNs", "sirex.version.version0"};

const PropertyInfo kSelectReleaseParams[] = {
   {&gStringTypeInfo, 0, "release", nullptr, "sirex.version.version0"},
   {nullptr, 0, nullptr, nullptr, nullptr},
};
const PropertyInfo kSelectCapabilitiesParams[] = {
   {&gStringTypeInfo, PROP_ARRAY | PROP_OPTIONAL, "capabilities", nullptr, "sirex.version.version0"},
   {nullptr, 0, nullptr, nullptr, nullptr},
};
const TypeInfo* const kNoFaults[] = {nullptr};

const MethodInfo kMethods[] = {
   {"selectRelease",
    "SelectRelease",
    nullptr,
    nullptr,
    {nullptr, 0, nullptr, nullptr, nullptr},
    kSelectReleaseParams,
    kNoFaults,
    "sirex.version.version0",
    nullptr,
    0,
    0,
    0},
   {"selectCapabilities",
    "SelectCapabilities",
    nullptr,
    nullptr,
    {nullptr, 0, nullptr, nullptr, nullptr},
    kSelectCapabilitiesParams,
    kNoFaults,
    "sirex.version.version0",
    nullptr,
    0,
    0,
    0},
   {nullptr,
    nullptr,
    nullptr,
    nullptr,
    {nullptr, 0, nullptr, nullptr, nullptr},
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    0,
    0,
    0},
};

ManagedMethod* gMethodObjects[3];

const ManagedTypeInfo gSirexNsDesc = {
   &gSirexNsTypeInfo, &gSirexManagedObjectTypeInfo, nullptr, kMethods, nullptr, nullptr, nullptr, gMethodObjects};

} // namespace

ManagedObjectType* GetSirexNsType()
{
   static ManagedObjectType* type = CreateManagedObjectType(&gSirexNsDesc);
   return type;
}

} // namespace Zulat::Infra
