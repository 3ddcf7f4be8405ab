// Faults: data objects that travel as exceptions.
//
// A fault carries what a client receives (its members, a message, an
// optional cause and optional localizable messages); its nested Exception
// class is what is thrown inside the process. Every fault class F has
// F::Exception derived from the Exception of F's base fault, so handlers
// catch along the fault tree.
//
// Contract the system relies on:
//  - ThrowInternal is virtual and throws the exception class of the
//    object's own fault class, also when called through a base pointer.
//    Throw calls it and never returns.
//  - An exception shares its fault (one count per exception object and per
//    copy); the fault read in a handler is the thrown object itself.
//  - An exception's message is "Fault cause: <type name>\n", the type name
//    being the fault type's wire name.
//  - Exception::Clone / Throw keep the dynamic class, so an exception kept
//    through a Kernix::Exception* is thrown again as its own class.
//  - GetHttpResponseCode is 500 for every fault.
//  - The fault part (message, cause, localizable messages) is compared by
//    MethodFault::_IsEqual; subclasses compare their own members after it.
#pragma once

#include <string>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Http.h"
#include "platform/kernix/Optional.h"
#include "platform/zulat/Array.h"
#include "platform/zulat/DynamicData.h"

namespace Zulat {

// One message of a fault in a form a client can translate.
class LocalizableMessage : public DynamicData {
public:
   LocalizableMessage() = default;
   LocalizableMessage(const LocalizableMessage&) = default;
   std::string key;
   Kernix::Optional<std::string> message;

   DataObjectType* _GetDataType() const override;
   Any* _Clone() const override { return new LocalizableMessage(*this); }
   bool _IsEqual(const Any* other, bool onlySet) const override;
};
template <>
DataObjectType* GetDoType<LocalizableMessage>();


class MethodFault : public DynamicData {
public:
   MethodFault() = default;
   explicit MethodFault(std::string message)
      : msg(std::move(message))
   {}
   MethodFault(const MethodFault& o);

   // The fault's message text (the SOAP faultstring); unset when none.
   Kernix::Optional<std::string> msg;
   Kernix::Ref<MethodFault> faultCause;
   Kernix::Ref<DataArray<LocalizableMessage>> faultMessage;

   std::string GetMessage() const { return msg.GetValueOr(std::string()); }
   void SetMessage(std::string m) { msg = std::move(m); }

   class Exception : public Kernix::Exception {
   public:
      // REQUIRES: fault is not null. Takes one count on the fault.
      explicit Exception(MethodFault* fault);
      Exception(const Exception& o) = default;
      ~Exception() override = default;
      const char* GetTypeName() const override { return "Zulat::MethodFault::Exception"; }
      Exception* Clone() const override { return new Exception(*this); }
      [[noreturn]] void Throw() const override { throw Exception(*this); }
      // The fault the exception carries (never null for an exception built
      // from a fault).
      MethodFault* GetFault() const { return _fault.get(); }
      MethodFault* GetMethodFault() const { return _fault.get(); }

   private:
      Kernix::Ref<MethodFault> _fault;
   };

   virtual int GetHttpResponseCode() const { return Kernix::Http::ResponseCode::InternalServerError; }
   [[noreturn]] virtual void ThrowInternal();
   [[noreturn]] void Throw();
   // A new exception holding this fault, not thrown; the caller deletes it.
   virtual Kernix::Exception* CreateException();

   DataObjectType* _GetDataType() const override;
   Any* _Clone() const override { return new MethodFault(*this); }
   bool _IsEqual(const Any* other, bool onlySet) const override;
};
template <>
DataObjectType* GetDoType<MethodFault>();

class RuntimeFault : public MethodFault {
public:
   using MethodFault::MethodFault;
   RuntimeFault() = default;
   RuntimeFault(const RuntimeFault&) = default;

   class Exception : public MethodFault::Exception {
   public:
      explicit Exception(RuntimeFault* fault)
         : MethodFault::Exception(fault)
      {}
      Exception(const Exception&) = default;
      const char* GetTypeName() const override { return "Zulat::RuntimeFault::Exception"; }
      Exception* Clone() const override { return new Exception(*this); }
      [[noreturn]] void Throw() const override { throw Exception(*this); }
   };

   [[noreturn]] void ThrowInternal() override;
   Kernix::Exception* CreateException() override { return new Exception(this); }
   DataObjectType* _GetDataType() const override;
   Any* _Clone() const override { return new RuntimeFault(*this); }
   bool _IsEqual(const Any* other, bool onlySet) const override;
};
template <>
DataObjectType* GetDoType<RuntimeFault>();

// What every fault class of the runtime and of a platform library repeats:
// the copy, its nested Exception class (whose type name is typeName), the
// hooks that throw and create it, and the clone. Base is the fault class
// it derives from.
#define ZULAT_FAULT_EXCEPTION(Name, Base, typeName)                              \
   Name(const Name&) = default;                                                  \
   class Exception : public Base::Exception {                                    \
   public:                                                                       \
      explicit Exception(Name* fault)                                            \
         : Base::Exception(fault)                                                \
      {}                                                                         \
      Exception(const Exception&) = default;                                     \
      const char* GetTypeName() const override { return typeName; }              \
      Exception* Clone() const override { return new Exception(*this); }         \
      [[noreturn]] void Throw() const override { throw Exception(*this); }       \
   };                                                                            \
   [[noreturn]] void ThrowInternal() override { throw Exception(this); }         \
   Kernix::Exception* CreateException() override { return new Exception(this); } \
   Any* _Clone() const override { return new Name(*this); }

// Throws the fault as its own exception class. REQUIRES: fault not null.
[[noreturn]] inline void ThrowFault(MethodFault* fault)
{
   Kernix::Ref<MethodFault> keep(fault);
   fault->ThrowInternal();
}

} // namespace Zulat
