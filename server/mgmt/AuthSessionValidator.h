// AuthSessionValidator: the call validator of the managed-object endpoint.
// It runs before every managed-object call of every object and lets
// through the calls of sessions that have logged in, and a fixed list of
// method descriptors (the logins, logoff, the runtime's release and
// capability selection, and three properties of the replication manager),
// compared by identity; anything else gets Zulat::Fault::SecurityError and
// is not executed.
//
// Threads: it reads only its list, fixed at construction, and the session's
// own guarded data: safe for concurrent calls.
#pragma once

#include <vector>

#include "platform/kernix/Object.h"
#include "platform/zulat/Session.h"
#include "types/TavReplica.h"

namespace TavServer {

class AuthSessionValidator : public Zulat::ActivationValidator, public Kernix::ObjectImpl {
public:
   explicit AuthSessionValidator(std::vector<const Zulat::ManagedMethod*> preAuthorized)
      : _preAuthorized(std::move(preAuthorized))
   {}
   bool Validate(const Zulat::Activation& activation, Kernix::Ref<Zulat::MethodFault>& fault) override;

   // The pre-authorised descriptors in table order; a missing one ends the
   // process (the API library and the runtime must provide them all).
   static std::vector<const Zulat::ManagedMethod*> BuildPreAuthorizedList();

private:
   const std::vector<const Zulat::ManagedMethod*> _preAuthorized;
};

} // namespace TavServer
