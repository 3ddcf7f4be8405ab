/*
 * Decides before a managed-object call whether it may run. A session with authentication data
 * passes at once; otherwise the method's descriptor must be in the list given at construction.
 * BuildPreAuthorizedList resolves names to descriptors in advance, so Validate compares pointers
 * rather than strings.
 */
#include "server/mgmt/AuthSessionValidator.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/SirexNs.h"
#include "shared/ClientFailureLog.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Logger;

bool AuthSessionValidator::Validate(const Zulat::Activation& activation, Kernix::Ref<Zulat::MethodFault>& fault)
{
   Logger* log = TavLogger::SessionManagerLog();
   const char* name = activation.method != nullptr ? activation.method->GetName() : "(unknown)";
   // A call without any session is not refused yet: it can still pass through the list below,
   // which is how a first login gets in.
   bool allowed = activation.session != nullptr && activation.session->GetAuthData();
   if (!allowed) {
      // A null method matches no entry, since BuildPreAuthorizedList asserts on a descriptor that
      // is null.
      for (const Zulat::ManagedMethod* m : _preAuthorized) {
         if (m == activation.method) {
            allowed = true;
            break;
         }
      }
      Kernix::Service::Log(log, Logger::LEVEL_TRIVIA,
                           allowed ? "Method %1 always allowed" : "Method %1 not pre-authorized.", name);
   }
   if (allowed) {
      Kernix::Service::Log(log, Logger::LEVEL_TRIVIA, "%1: authorized", name);
      return true;
   }
   Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "%1: not authorized", name);
   // Callers not logged in have no name of their own: their refusals are
   // counted together.
   if (ClientFailureLog::Admit(log, Logger::LEVEL_ERROR, "callers not logged in", "'call before login'"))
      Kernix::Service::Log(log, Logger::LEVEL_ERROR, "SSL thumbprint login not allowed for ZW.");
   // The fault is set on this path only; an allowed call leaves the caller's reference as it was.
   fault = new Zulat::Fault::SecurityError();
   return false;
}

std::vector<const Zulat::ManagedMethod*> AuthSessionValidator::BuildPreAuthorizedList()
{
   Zulat::ManagedObjectType* sessionType = Zulat::GetMoType<Tav::Replica::SessionManager>();
   Zulat::ManagedObjectType* sirexType = Zulat::Infra::GetSirexNsType();
   Zulat::ManagedObjectType* replicationType = Zulat::GetMoType<Tav::Replica::ReplicationManager>();
   const struct {
      const Zulat::ManagedObjectType* type;
      const char* name;
   } table[] = {
      {sessionType, "login"},
      {sessionType, "loginByJWT"},
      {sessionType, "logoff"},
      {sessionType, "readGuestInfoKeys"},
      {sirexType, "selectRelease"},
      {sirexType, "selectCapabilities"},
      {replicationType, "storageManager"},
      {replicationType, "serverDetails"},
      {replicationType, "propertyCollector"},
   };
   std::vector<const Zulat::ManagedMethod*> out;
   for (const auto& row : table) {
      // A null type skips the lookup and meets the same assertion as a name the type does not
      // have.
      const Zulat::ManagedMethod* m = row.type != nullptr ? row.type->FindMethod(row.name) : nullptr;
      if (m == nullptr)
         Kernix::AssertFailed("m != nullptr", __FILE__, __LINE__);
      out.push_back(m);
   }
   return out;
}

} // namespace TavServer
