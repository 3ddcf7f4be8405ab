/*
 * Gates managed-object calls by the state of the local host. The constructor resolves a fixed
 * table of type and member names into method descriptors, and Validate, called for each
 * activation, reads the host state afresh, consults that list through IsAllowed during
 * maintenance, and passes what remains to the wrapped validator. Install puts a new instance
 * around whichever validator the adapter server holds at that moment.
 */
#include "server/replica/MaintenanceModeValidator.h"

#include <algorithm>
#include <cstring>

#include "platform/kernix/Logger.h"
#include "platform/zulat/Fault.h"
#include "server/replica/ReplicaServices.h"
#include "shared/TavLogger.h"
#include "types/TavReplica.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

// Walks from the type up through its bases and looks for either name as a substring, so a type
// derived from a property collector or filter matches whatever its own name is. A null type
// matches nothing.
bool IsPropertyCollector(const Zulat::ManagedObjectType* type)
{
   for (; type != nullptr; type = type->GetBase()) {
      if (std::strstr(type->GetName(), "PropertyCollector") != nullptr ||
          std::strstr(type->GetName(), "PropertyFilter") != nullptr)
         return true;
   }
   return false;
}

} // namespace

MaintenanceModeValidator::MaintenanceModeValidator(Kernix::Ref<Zulat::ActivationValidator> inner)
   : _inner(std::move(inner))
{
   // Methods and properties share this table because FindMethod resolves both by name. A property
   // such as "vms" thus allows reading that one value, not calling the group's other members.
   const struct {
      const Zulat::ManagedObjectType* type;
      const char* name;
   } table[] = {
      {Zulat::GetMoType<Tav::Replica::SessionManager>(), "login"},
      {Zulat::GetMoType<Tav::Replica::SessionManager>(), "loginByJWT"},
      {Zulat::GetMoType<Tav::Replica::SessionManager>(), "logoff"},
      {Zulat::GetMoType<Tav::Replica::ReplicationManager>(), "propertyCollector"},
      {Zulat::GetMoType<Tav::Replica::ReplicationManager>(), "replicationGroups"},
      {Zulat::GetMoType<Tav::Replica::ReplicationManager>(), "serverDetails"},
      {Zulat::GetMoType<Tav::Replica::ReplicationManager>(), "serverStats"},
      {Zulat::GetMoType<Tav::Replica::ReplicationManager>(), "storageManager"},
      {Zulat::GetMoType<Tav::Replica::BaseGroup>(), "currentRpoViolation"},
      {Zulat::GetMoType<Tav::Replica::ReplicationGroup>(), "currentRpoViolation"},
      {Zulat::GetMoType<Tav::Replica::ReplicationGroup>(), "vms"},
      {Zulat::GetMoType<Tav::Replica::ServerManager>(), "currentTime"},
   };
   for (const auto& row : table) {
      const Zulat::ManagedMethod* m = row.type != nullptr ? row.type->FindMethod(row.name) : nullptr;
      // A name that no longer exists on its type is reported when the validator is built, instead
      // of surfacing as a refused call during maintenance.
      if (m == nullptr)
         Kernix::AssertFailed("m != nullptr", __FILE__, __LINE__);
      _allowed.push_back(m);
   }
}

void MaintenanceModeValidator::Install()
{
   Zulat::AdapterServer* server = Zulat::GetAdapterServer();
   // The current validator is fetched before SetValidator replaces it and becomes the inner one. A
   // second call would therefore wrap the first instance, not replace it.
   server->SetValidator(Kernix::Ref<Zulat::ActivationValidator>(new MaintenanceModeValidator(server->GetValidator())));
}

bool MaintenanceModeValidator::IsAllowed(const Zulat::ManagedMethod* method) const
{
   // Descriptors are compared by address, which settles the ordinary case without comparing names.
   if (std::find(_allowed.begin(), _allowed.end(), method) != _allowed.end())
      return true;
   // A getter inherited by a derived type resolves to the base's descriptor,
   // but a property read through a derived type may carry its own.
   for (const Zulat::ManagedMethod* m : _allowed) {
      // The looser match is for properties only: the name must be equal and the owner must be the
      // listed type or derived from it. Reading "vms" through a type derived from ReplicationGroup
      // passes, while a method with its own descriptor, even one named "login", does not.
      if (m->IsProperty() && method->IsProperty() && std::strcmp(m->GetName(), method->GetName()) == 0 &&
          method->GetOwner()->IsA(m->GetOwner())) {
         return true;
      }
   }
   return IsPropertyCollector(method->GetOwner());
}

bool MaintenanceModeValidator::Validate(const Zulat::Activation& activation, Kernix::Ref<Zulat::MethodFault>& fault)
{
   // Tested first because every later step, the log messages included, reads from the method.
   if (activation.method == nullptr) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING, "Asking validation for unknown method");
      return false;
   }
   const char* name = activation.method->GetName();
   switch (ReplicaServices::GetLocalHostState()) {
      case ReplicaServices::LocalHostState::NoStorageManager:
         Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
                              "Method %1 not allowed without storage manager.", name);
         return false;
      case ReplicaServices::LocalHostState::NoLocalHost:
         Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
                              "Method %1 not allowed without storage manager kelpd connection.", name);
         return false;
      case ReplicaServices::LocalHostState::InMaintenance:
         if (!IsAllowed(activation.method)) {
            Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_WARNING,
                                 "Method %1 not allowed in maintenance mode.", name);
            fault = new Zulat::Fault::SystemError("Host is in maintenance mode");
            return false;
         }
         // An allowed call is not accepted yet: it leaves the switch like one on a serving host
         // and must still pass the inner validator.
         break;
      case ReplicaServices::LocalHostState::Serving: break;
   }
   // Without an inner validator the host state alone decides.
   return _inner ? _inner->Validate(activation, fault) : true;
}

} // namespace TavServer
