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
   ZULAT_FAULT_EXCEPTION(InvalidDatastorePath, Zulat::MethodFault, "Orv::Fault::InvalidDatastorePath::Exception")

   Kernix::Optional<std::string> datastore;
   Kernix::Optional<std::string> datastorePath;
};

#define ORV_PLAIN_FAULT(Name)                                                             \
   class Name : public Zulat::MethodFault {                                               \
   public:                                                                                \
      Name() = default;                                                                   \
      explicit Name(std::string message)                                                  \
         : Zulat::MethodFault(std::move(message))                                         \
      {}                                                                                  \
      ZULAT_FAULT_EXCEPTION(Name, Zulat::MethodFault, "Orv::Fault::" #Name "::Exception") \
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
