#include "platform/zulat/MethodFault.h"

#include "platform/kernix/Format.h"
#include "platform/zulat/Descriptor.h"
#include "platform/zulat/MemberAccess.h"

namespace Zulat {

const TypeInfo gSirexLocalizableMessageTypeInfo = {KIND_DATA, "sirex.LocalizableMessage", "LocalizableMessage",
                                                   "sirex.version.version0"};
const TypeInfo gSirexMethodFaultTypeInfo = {KIND_FAULT, "sirex.MethodFault", "MethodFault", "sirex.version.version0"};
const TypeInfo gSirexRuntimeFaultTypeInfo = {KIND_FAULT, "sirex.RuntimeFault", "RuntimeFault",
                                             "sirex.version.version0"};

// Found by the registry when it creates the runtime's own types.
extern const DataTypeInfo gDynamicDataDesc;
extern const DataTypeInfo gLocalizableMessageDesc;
extern const DataTypeInfo gMethodFaultDesc;
extern const DataTypeInfo gRuntimeFaultDesc;

namespace {
using Descriptor::Create;
using Descriptor::CreateArray;

// LocalizableMessage
const PropertyInfo kLocalizableMessageProps[] = {
   {&gStringTypeInfo, 0, "key", nullptr, "sirex.version.version0"},
   {&gStringTypeInfo, PROP_OPTIONAL, "message", nullptr, "sirex.version.version0"},
   {nullptr, 0, nullptr, nullptr, nullptr}};

void LmGet(DynamicData* obj, int32_t i, void* out)
{
   auto* o = static_cast<LocalizableMessage*>(obj);
   if (i == 0)
      Member::Get(o->key, out);
   else
      Member::Get(o->message, out);
}
const void* LmPtr(const DynamicData* obj, int32_t i)
{
   auto* o = static_cast<const LocalizableMessage*>(obj);
   return i == 0 ? Member::Ptr(o->key) : Member::Ptr(o->message);
}
void LmSet(DynamicData* obj, int32_t i, const void* in)
{
   auto* o = static_cast<LocalizableMessage*>(obj);
   if (i == 0)
      Member::Set(o->key, in);
   else
      Member::Set(o->message, in);
}
void LmSwap(DynamicData* obj, int32_t i, void* other)
{
   auto* o = static_cast<LocalizableMessage*>(obj);
   if (i == 0)
      Member::Swap(o->key, other);
   else
      Member::Swap(o->message, other);
}
bool LmIsSet(const DynamicData* obj, int32_t i)
{
   auto* o = static_cast<const LocalizableMessage*>(obj);
   return i == 1 ? Member::IsSet(o->message) : true;
}
void LmUnset(DynamicData* obj, int32_t i)
{
   if (i == 1)
      Member::Unset(static_cast<LocalizableMessage*>(obj)->message);
}

// MethodFault: msg, faultCause, faultMessage
const PropertyInfo kMethodFaultProps[] = {
   {&gStringTypeInfo, PROP_OPTIONAL, "msg", nullptr, "sirex.version.version0"},
   {&gSirexMethodFaultTypeInfo, PROP_OPTIONAL, "faultCause", nullptr, "sirex.version.version0"},
   {&gSirexLocalizableMessageTypeInfo, PROP_OPTIONAL | PROP_ARRAY, "faultMessage", nullptr, "sirex.version.version0"},
   {nullptr, 0, nullptr, nullptr, nullptr}};

void MfGet(DynamicData* obj, int32_t i, void* out)
{
   auto* o = static_cast<MethodFault*>(obj);
   switch (i) {
      case 0: Member::Get(o->msg, out); break;
      case 1: Member::Get(o->faultCause, out); break;
      default: Member::GetArray(Member::LazyArray(o->faultMessage), out); break;
   }
}
const void* MfPtr(const DynamicData* obj, int32_t i)
{
   auto* o = static_cast<const MethodFault*>(obj);
   switch (i) {
      case 0: return Member::Ptr(o->msg);
      case 1: return Member::Ptr(o->faultCause);
      default: return Member::Ptr(o->faultMessage);
   }
}
void MfSet(DynamicData* obj, int32_t i, const void* in)
{
   auto* o = static_cast<MethodFault*>(obj);
   switch (i) {
      case 0: Member::Set(o->msg, in); break;
      case 1: Member::Set(o->faultCause, in); break;
      default: Member::Set(o->faultMessage, in); break;
   }
}
void MfSwap(DynamicData* obj, int32_t i, void* other)
{
   auto* o = static_cast<MethodFault*>(obj);
   switch (i) {
      case 0: Member::Swap(o->msg, other); break;
      case 1: Member::Swap(o->faultCause, other); break;
      default: Member::Swap(o->faultMessage, other); break;
   }
}
bool MfIsSet(const DynamicData* obj, int32_t i)
{
   auto* o = static_cast<const MethodFault*>(obj);
   switch (i) {
      case 0: return Member::IsSet(o->msg);
      case 1: return Member::IsSet(o->faultCause);
      case 2: return Member::IsSet(o->faultMessage);
      default: return true;
   }
}
void MfUnset(DynamicData* obj, int32_t i)
{
   auto* o = static_cast<MethodFault*>(obj);
   switch (i) {
      case 0: Member::Unset(o->msg); break;
      case 1: Member::Unset(o->faultCause); break;
      default: Member::Unset(o->faultMessage); break;
   }
}
} // namespace

constinit const DataTypeInfo gDynamicDataDesc =
   Descriptor::WithoutProperties<DynamicData>(&gSirexDynamicDataTypeInfo, nullptr);
const DataTypeInfo gLocalizableMessageDesc = {&gSirexLocalizableMessageTypeInfo,
                                              &gSirexDynamicDataTypeInfo,
                                              kLocalizableMessageProps,
                                              LmGet,
                                              LmPtr,
                                              LmSet,
                                              LmSwap,
                                              LmIsSet,
                                              LmUnset,
                                              Create<LocalizableMessage>,
                                              CreateArray<LocalizableMessage>,
                                              nullptr};
const DataTypeInfo gMethodFaultDesc = {&gSirexMethodFaultTypeInfo,
                                       &gSirexDynamicDataTypeInfo,
                                       kMethodFaultProps,
                                       MfGet,
                                       MfPtr,
                                       MfSet,
                                       MfSwap,
                                       MfIsSet,
                                       MfUnset,
                                       Create<MethodFault>,
                                       CreateArray<MethodFault>,
                                       nullptr};
constinit const DataTypeInfo gRuntimeFaultDesc =
   Descriptor::WithoutProperties<RuntimeFault>(&gSirexRuntimeFaultTypeInfo, &gSirexMethodFaultTypeInfo);

bool LocalizableMessage::_IsEqual(const Any* other, bool onlySet) const
{
   auto* o = dynamic_cast<const LocalizableMessage*>(other);
   if (o == nullptr)
      return false;
   return Member::Equal(key, o->key, 0, onlySet) && Member::Equal(message, o->message, PROP_OPTIONAL, onlySet);
}

DataObjectType* LocalizableMessage::_GetDataType() const { return GetDoType<LocalizableMessage>(); }

MethodFault::MethodFault(const MethodFault& o)
   : DynamicData(o),
     msg(o.msg),
     faultCause(o.faultCause ? static_cast<MethodFault*>(o.faultCause->_Clone()) : nullptr),
     faultMessage(o.faultMessage ? static_cast<DataArray<LocalizableMessage>*>(o.faultMessage->_Clone()) : nullptr)
{}

MethodFault::Exception::Exception(MethodFault* fault)
   : Kernix::Exception([fault] {
        Type* t = fault->_GetType();
        return Kernix::ASPrint("Fault cause: %1\n", std::string(t != nullptr ? t->GetName() : typeid(*fault).name()));
     }()),
     _fault(fault)
{}

void MethodFault::ThrowInternal() { throw Exception(this); }

void MethodFault::Throw()
{
   ThrowInternal();
   Kernix::Panic("NOT_REACHED %s:%d \n", __FILE__, __LINE__);
}

Kernix::Exception* MethodFault::CreateException() { return new Exception(this); }

DataObjectType* MethodFault::_GetDataType() const { return GetDoType<MethodFault>(); }

bool MethodFault::_IsEqual(const Any* other, bool onlySet) const
{
   auto* o = dynamic_cast<const MethodFault*>(other);
   if (o == nullptr)
      return false;
   return Member::Equal(msg, o->msg, PROP_OPTIONAL, onlySet) &&
          Member::Equal(faultCause, o->faultCause, PROP_OPTIONAL, onlySet) &&
          Member::Equal(faultMessage, o->faultMessage, PROP_OPTIONAL | PROP_ARRAY, onlySet);
}

void RuntimeFault::ThrowInternal() { throw Exception(this); }
DataObjectType* RuntimeFault::_GetDataType() const { return GetDoType<RuntimeFault>(); }
bool RuntimeFault::_IsEqual(const Any* other, bool onlySet) const { return MethodFault::_IsEqual(other, onlySet); }

} // namespace Zulat
