// Faults of the platform's own management API (Orv) that the replication
// server meets when it calls the host agent.
//
// Contract the system relies on:
//  - Each fault is a Zulat::MethodFault with its nested Exception class, so
//    a handler can tell it apart by catching it or by a dynamic cast of the
//    fault carried by a Zulat::MethodFault::Exception.
//  - Its members are plain texts, unset when the agent did not fill them.
#pragma once

#include <string>

#include "platform/kernix/Optional.h"
#include "platform/zulat/MethodFault.h"

namespace Orv::Fault {

// A datastore path the agent could not parse or resolve.
class InvalidDatastorePath : public Zulat::MethodFault {
public:
   InvalidDatastorePath() = default;
   InvalidDatastorePath(std::string datastore_, std::string datastorePath_)
      : datastore(std::move(datastore_)),
        datastorePath(std::move(datastorePath_))
   {}
   InvalidDatastorePath(const InvalidDatastorePath&) = default;

   class Exception : public Zulat::MethodFault::Exception {
   public:
      explicit Exception(InvalidDatastorePath* fault)
         : Zulat::MethodFault::Exception(fault)
      {}
      Exception(const Exception&) = default;
      const char* GetTypeName() const override { return "Orv::Fault::InvalidDatastorePath::Exception"; }
      Exception* Clone() const override { return new Exception(*this); }
      [[noreturn]] void Throw() const override { throw Exception(*this); }
   };

   [[noreturn]] void ThrowInternal() override { throw Exception(this); }
   Kernix::Exception* CreateException() override { return new Exception(this); }
   Any* _Clone() const override { return new InvalidDatastorePath(*this); }

   Kernix::Optional<std::string> datastore;
   Kernix::Optional<std::string> datastorePath;
};

#define ORV_PLAIN_FAULT(Name)                                                                    \
   class Name : public Zulat::MethodFault {                                                      \
   public:                                                                                       \
      Name() = default;                                                                          \
      explicit Name(std::string message)                                                         \
         : Zulat::MethodFault(std::move(message))                                                \
      {}                                                                                         \
      Name(const Name&) = default;                                                               \
      class Exception : public Zulat::MethodFault::Exception {                                   \
      public:                                                                                    \
         explicit Exception(Name* fault)                                                         \
            : Zulat::MethodFault::Exception(fault)                                               \
         {}                                                                                      \
         Exception(const Exception&) = default;                                                  \
         const char* GetTypeName() const override { return "Orv::Fault::" #Name "::Exception"; } \
         Exception* Clone() const override { return new Exception(*this); }                      \
         [[noreturn]] void Throw() const override { throw Exception(*this); }                    \
      };                                                                                         \
      [[noreturn]] void ThrowInternal() override { throw Exception(this); }                      \
      Kernix::Exception* CreateException() override { return new Exception(this); }              \
      Any* _Clone() const override { return new Name(*this); }                                   \
   }

// The session is gone or was never made: log in again.
ORV_PLAIN_FAULT(NotAuthenticated);
// The login's credentials were refused.
ORV_PLAIN_FAULT(InvalidLogin);
// The object is not in a state that allows the call.
ORV_PLAIN_FAULT(InvalidState);
// The object the call names does not exist.
ORV_PLAIN_FAULT(NotFound);

#undef ORV_PLAIN_FAULT

} // namespace Orv::Fault
