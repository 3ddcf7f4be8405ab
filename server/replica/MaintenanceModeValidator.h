// MaintenanceModeValidator: decides for every managed-object call whether it
// may run. While the local host is in maintenance mode only logging in and
// out, reading a few properties needed to watch the server, and the
// property collector are allowed; everything else is refused with the
// SystemError "Host is in maintenance mode". Before the storage manager and
// its connection to the local host exist no call runs at all.
//
// The adapter server holds one validator: this one asks the validator it
// replaces (the session manager's login check) first, so a call must pass
// both.
//
// Threads: Validate runs on the thread of every call; the allowed list is
// fixed at construction.
#pragma once

#include <vector>

#include "platform/kernix/Object.h"
#include "platform/zulat/Session.h"

namespace TavServer {

class MaintenanceModeValidator : public Zulat::ActivationValidator, public Kernix::ObjectImpl {
public:
   explicit MaintenanceModeValidator(Kernix::Ref<Zulat::ActivationValidator> inner);
   bool Validate(const Zulat::Activation& activation, Kernix::Ref<Zulat::MethodFault>& fault) override;

   // Installs a validator around the adapter server's current one.
   static void Install();

private:
   bool IsAllowed(const Zulat::ManagedMethod* method) const;

   const Kernix::Ref<Zulat::ActivationValidator> _inner;
   std::vector<const Zulat::ManagedMethod*> _allowed;
};

} // namespace TavServer
