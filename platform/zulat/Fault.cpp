#include "platform/zulat/Fault.h"

#include "platform/zulat/Descriptor.h"
#include "platform/zulat/MemberAccess.h"

namespace Zulat {

const TypeInfo gSirexFaultInvalidArgumentTypeInfo = {KIND_FAULT, "sirex.fault.InvalidArgument", "InvalidArgument",
                                                     "sirex.version.version0"};
const TypeInfo gSirexFaultManagedObjectNotFoundTypeInfo = {KIND_FAULT, "sirex.fault.ManagedObjectNotFound",
                                                           "ManagedObjectNotFound", "sirex.version.version0"};
const TypeInfo gSirexFaultNotSupportedTypeInfo = {KIND_FAULT, "sirex.fault.NotSupported", "NotSupported",
                                                  "sirex.version.version0"};
const TypeInfo gSirexFaultNotImplementedTypeInfo = {KIND_FAULT, "sirex.fault.NotImplemented", "NotImplemented",
                                                    "sirex.version.version0"};
const TypeInfo gSirexFaultRequestCanceledTypeInfo = {KIND_FAULT, "sirex.fault.RequestCanceled", "RequestCanceled",
                                                     "sirex.version.version0"};
const TypeInfo gSirexFaultSecurityErrorTypeInfo = {KIND_FAULT, "sirex.fault.SecurityError", "SecurityError",
                                                   "sirex.version.version0"};
const TypeInfo gSirexFaultSystemErrorTypeInfo = {KIND_FAULT, "sirex.fault.SystemError", "SystemError",
                                                 "sirex.version.version0"};

namespace {
using Descriptor::Create;
using Descriptor::CreateArray;
using Descriptor::WithoutProperties;

// Faults with one own member: the member is selected without the index.
template <class F, class M, M F::*member>
struct One {
   static void Get(DynamicData* o, int32_t, void* out) { Member::Get(static_cast<F*>(o)->*member, out); }
   static const void* Ptr(const DynamicData* o, int32_t) { return Member::Ptr(static_cast<const F*>(o)->*member); }
   static void Set(DynamicData* o, int32_t, const void* in) { Member::Set(static_cast<F*>(o)->*member, in); }
   static void Swap(DynamicData* o, int32_t, void* other) { Member::Swap(static_cast<F*>(o)->*member, other); }
   static bool IsSet(const DynamicData* o, int32_t i)
   {
      return i != 0 || Member::IsSet(static_cast<const F*>(o)->*member);
   }
   static void Unset(DynamicData* o, int32_t) { Member::Unset(static_cast<F*>(o)->*member); }

   // The fault's descriptor; unset only for an optional member.
   static constexpr DataTypeInfo Desc(const TypeInfo* type, const PropertyInfo* props, bool optional)
   {
      return {type,
              &gSirexRuntimeFaultTypeInfo,
              props,
              Get,
              Ptr,
              Set,
              Swap,
              IsSet,
              optional ? Unset : nullptr,
              Create<F>,
              CreateArray<F>,
              nullptr};
   }
};

const PropertyInfo kInvalidArgumentProps[] = {
   {&gStringTypeInfo, PROP_OPTIONAL, "invalidProperty", nullptr, "sirex.version.version0"},
   {nullptr, 0, nullptr, nullptr, nullptr}};
const PropertyInfo kObjectNotFoundProps[] = {
   {&gSirexManagedObjectTypeInfo, 0, "obj", nullptr, "sirex.version.version0"},
   {nullptr, 0, nullptr, nullptr, nullptr}};
const PropertyInfo kSystemErrorProps[] = {{&gStringTypeInfo, 0, "reason", nullptr, "sirex.version.version0"},
                                          {nullptr, 0, nullptr, nullptr, nullptr}};

using IA = One<Fault::InvalidArgument, Kernix::Optional<std::string>, &Fault::InvalidArgument::invalidProperty>;
using ONF = One<Fault::ManagedObjectNotFound, Kernix::Ref<MoRef>, &Fault::ManagedObjectNotFound::obj>;
using SE = One<Fault::SystemError, std::string, &Fault::SystemError::reason>;

constinit const DataTypeInfo kInvalidArgumentDesc =
   IA::Desc(&gSirexFaultInvalidArgumentTypeInfo, kInvalidArgumentProps, true);
constinit const DataTypeInfo kObjectNotFoundDesc =
   ONF::Desc(&gSirexFaultManagedObjectNotFoundTypeInfo, kObjectNotFoundProps, false);
constinit const DataTypeInfo kNotSupportedDesc =
   WithoutProperties<Fault::NotSupported>(&gSirexFaultNotSupportedTypeInfo, &gSirexRuntimeFaultTypeInfo);
constinit const DataTypeInfo kNotImplementedDesc =
   WithoutProperties<Fault::NotImplemented>(&gSirexFaultNotImplementedTypeInfo, &gSirexRuntimeFaultTypeInfo);
constinit const DataTypeInfo kRequestCanceledDesc =
   WithoutProperties<Fault::RequestCanceled>(&gSirexFaultRequestCanceledTypeInfo, &gSirexRuntimeFaultTypeInfo);
constinit const DataTypeInfo kSecurityErrorDesc =
   WithoutProperties<Fault::SecurityError>(&gSirexFaultSecurityErrorTypeInfo, &gSirexRuntimeFaultTypeInfo);
constinit const DataTypeInfo kSystemErrorDesc = SE::Desc(&gSirexFaultSystemErrorTypeInfo, kSystemErrorProps, false);

template <class F>
DataObjectType* Lookup(const TypeInfo* info)
{
   static DataObjectType* t = static_cast<DataObjectType*>(FindType(info));
   return t;
}
} // namespace

extern const DataTypeInfo* const gRuntimeFaultDescs[] = {
   &kInvalidArgumentDesc, &kObjectNotFoundDesc, &kNotSupportedDesc, &kNotImplementedDesc,
   &kRequestCanceledDesc, &kSecurityErrorDesc,  &kSystemErrorDesc,  nullptr};

template <>
DataObjectType* GetDoType<Fault::InvalidArgument>()
{
   return Lookup<Fault::InvalidArgument>(&gSirexFaultInvalidArgumentTypeInfo);
}
template <>
DataObjectType* GetDoType<Fault::ManagedObjectNotFound>()
{
   return Lookup<Fault::ManagedObjectNotFound>(&gSirexFaultManagedObjectNotFoundTypeInfo);
}
template <>
DataObjectType* GetDoType<Fault::NotSupported>()
{
   return Lookup<Fault::NotSupported>(&gSirexFaultNotSupportedTypeInfo);
}
template <>
DataObjectType* GetDoType<Fault::NotImplemented>()
{
   return Lookup<Fault::NotImplemented>(&gSirexFaultNotImplementedTypeInfo);
}
template <>
DataObjectType* GetDoType<Fault::RequestCanceled>()
{
   return Lookup<Fault::RequestCanceled>(&gSirexFaultRequestCanceledTypeInfo);
}
template <>
DataObjectType* GetDoType<Fault::SecurityError>()
{
   return Lookup<Fault::SecurityError>(&gSirexFaultSecurityErrorTypeInfo);
}
template <>
DataObjectType* GetDoType<Fault::SystemError>()
{
   return Lookup<Fault::SystemError>(&gSirexFaultSystemErrorTypeInfo);
}

namespace Fault {
#define ZULAT_FAULT_TYPE(Name) \
   DataObjectType* Name::_GetDataType() const { return GetDoType<Name>(); }

ZULAT_FAULT_TYPE(InvalidArgument)
ZULAT_FAULT_TYPE(RequestCanceled)
ZULAT_FAULT_TYPE(ManagedObjectNotFound)
ZULAT_FAULT_TYPE(NotImplemented)
ZULAT_FAULT_TYPE(NotSupported)
ZULAT_FAULT_TYPE(SecurityError)
ZULAT_FAULT_TYPE(SystemError)
#undef ZULAT_FAULT_TYPE

bool InvalidArgument::_IsEqual(const Any* other, bool onlySet) const
{
   auto* o = dynamic_cast<const InvalidArgument*>(other);
   return o != nullptr && RuntimeFault::_IsEqual(other, onlySet) &&
          Member::Equal(invalidProperty, o->invalidProperty, PROP_OPTIONAL, onlySet);
}
bool ManagedObjectNotFound::_IsEqual(const Any* other, bool onlySet) const
{
   auto* o = dynamic_cast<const ManagedObjectNotFound*>(other);
   return o != nullptr && RuntimeFault::_IsEqual(other, onlySet) && Member::Equal(obj, o->obj, 0, onlySet);
}
bool SystemError::_IsEqual(const Any* other, bool onlySet) const
{
   auto* o = dynamic_cast<const SystemError*>(other);
   return o != nullptr && RuntimeFault::_IsEqual(other, onlySet) && reason == o->reason;
}
#define ZULAT_PLAIN_EQUAL(Name)                                                                     \
   bool Name::_IsEqual(const Any* other, bool onlySet) const                                        \
   {                                                                                                \
      return dynamic_cast<const Name*>(other) != nullptr && RuntimeFault::_IsEqual(other, onlySet); \
   }
ZULAT_PLAIN_EQUAL(RequestCanceled)
ZULAT_PLAIN_EQUAL(NotImplemented)
ZULAT_PLAIN_EQUAL(NotSupported)
ZULAT_PLAIN_EQUAL(SecurityError)
#undef ZULAT_PLAIN_EQUAL
} // namespace Fault

} // namespace Zulat
