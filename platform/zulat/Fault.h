// The runtime's own faults, raised by the runtime itself (bad requests,
// unknown objects, canceled calls) and by servers for the same causes.
//
// Each is a RuntimeFault with its nested Exception class, thrown and caught
// like the faults of a type library.
#pragma once

#include "platform/kernix/Optional.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/MoRef.h"

namespace Zulat {
namespace Fault {

#define ZULAT_RUNTIME_FAULT_COMMON(Name)                                           \
   ZULAT_FAULT_EXCEPTION(Name, RuntimeFault, "Zulat::Fault::" #Name "::Exception") \
   DataObjectType* _GetDataType() const override;                                  \
   bool _IsEqual(const Any* other, bool onlySet) const override

// An argument or a member of one is not acceptable. invalidProperty names
// it when known; it may be present and empty.
class InvalidArgument : public RuntimeFault {
public:
   InvalidArgument() = default;
   explicit InvalidArgument(std::string invalidPropertyPath)
      : invalidProperty(std::move(invalidPropertyPath))
   {}
   ZULAT_RUNTIME_FAULT_COMMON(InvalidArgument);
   Kernix::Optional<std::string> invalidProperty;
};

class RequestCanceled : public RuntimeFault {
public:
   RequestCanceled() = default;
   ZULAT_RUNTIME_FAULT_COMMON(RequestCanceled);
};

class ManagedObjectNotFound : public RuntimeFault {
public:
   ManagedObjectNotFound() = default;
   explicit ManagedObjectNotFound(MoRef* ref)
      : obj(ref)
   {}
   ZULAT_RUNTIME_FAULT_COMMON(ManagedObjectNotFound);
   Kernix::Ref<MoRef> obj;
};

class NotImplemented : public RuntimeFault {
public:
   NotImplemented() = default;
   ZULAT_RUNTIME_FAULT_COMMON(NotImplemented);
};

class NotSupported : public RuntimeFault {
public:
   NotSupported() = default;
   ZULAT_RUNTIME_FAULT_COMMON(NotSupported);
};

// The caller lacks a login or a right.
class SecurityError : public RuntimeFault {
public:
   SecurityError() = default;
   ZULAT_RUNTIME_FAULT_COMMON(SecurityError);
};

class SystemError : public RuntimeFault {
public:
   SystemError() = default;
   explicit SystemError(std::string why)
      : reason(std::move(why))
   {}
   ZULAT_RUNTIME_FAULT_COMMON(SystemError);
   std::string reason;
};

#undef ZULAT_RUNTIME_FAULT_COMMON

} // namespace Fault

template <>
DataObjectType* GetDoType<Fault::InvalidArgument>();
template <>
DataObjectType* GetDoType<Fault::RequestCanceled>();
template <>
DataObjectType* GetDoType<Fault::ManagedObjectNotFound>();
template <>
DataObjectType* GetDoType<Fault::NotImplemented>();
template <>
DataObjectType* GetDoType<Fault::NotSupported>();
template <>
DataObjectType* GetDoType<Fault::SecurityError>();
template <>
DataObjectType* GetDoType<Fault::SystemError>();

} // namespace Zulat
