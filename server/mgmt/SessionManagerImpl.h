// The session manager ("TavSessionManager") and the call validator that
// keeps every other managed-object call away from sessions that have not
// logged in.
//
// A management service logs in with loginByJWT: a service id and a token the
// host's token verifier accepts (signature, expiry, not-before and issue
// times, the "VAULT_ACCESS" entitlement), issued to that same service. The
// login attaches a TavdSessionAuth to the caller's session; GetSessionUser
// then names the service for every call the session makes, which is how the
// cleanups of the server and storage managers touch only that service's
// traces. Every other login method refuses. The session outlives the token:
// it ends at logoff or once unused for the endpoint's idle time-out.
//
// The call validator it installs is AuthSessionValidator.
//
// Threads: the validator reads only its list, fixed at construction, and the
// session's own guarded data; logins change only the caller's session. No
// lock is held while the token verifier runs.
#pragma once

#include <string>
#include <vector>

#include "platform/kernix/SessionAuthData.h"
#include "platform/zulat/Session.h"
#include "server/core/TavServerManagedObjectImpl.h"
#include "server/mgmt/AuthSessionValidator.h"
#include "types/TavReplica.h"

namespace TavServer {

class TavdSessionAuth : public Kernix::SessionAuthData, public Kernix::ObjectImpl {
public:
   TavdSessionAuth(std::string user, std::string serviceId)
      : _user(std::move(user)),
        _serviceId(std::move(serviceId))
   {}
   std::string GetUserName() const override { return _user; }
   std::vector<std::string> GetGroups() const override { return {}; }
   const std::string& GetServiceId() const { return _serviceId; }
   // The token's user for one service: a service's sessions share by it.
   std::string GetPrincipal() const override { return _user + '\n' + _serviceId; }

private:
   const std::string _user;
   const std::string _serviceId;
};

class SessionManagerImpl : public virtual Tav::Replica::SessionManager, public TavServerManagedObjectImpl {
public:
   static constexpr const char* kMoId = "TavSessionManager";

   SessionManagerImpl(const std::string& moId, Kernix::Ref<AuthSessionValidator> validator);

   Kernix::Ref<Zulat::MoRef> _GetRef() const override;

   void GetPropertyCollector(Kernix::Ref<Zulat::MoRef>& result) override;
   void GetReplicationManager(Kernix::Ref<Zulat::MoRef>& result) override;
   void GetStorageManager(Kernix::Ref<Zulat::MoRef>& result) override;
   void GetBrokerManager(Kernix::Ref<Zulat::MoRef>& result) override;
   void Login(const std::string& user, const std::string& password) override;
   void LoginBySSLThumbprint() override;
   void LoginBySSLCertificate() override;
   void LoginByJWT(const std::string& serviceId, const std::string& serviceVersion, const std::string& jwt) override;
   void Logoff() override;
   void ReadGuestInfoKeys() override;
   void RestartSirexServer() override;

protected:
   ~SessionManagerImpl() override = default;

private:
   const Kernix::Ref<AuthSessionValidator> _validator;
};

// The service id the current call's session logged in with; "" outside a
// call, for a call without a session and for a session not logged in.
std::string GetSessionUser();

// Start-up: builds the validator, installs it in the adapter server, makes
// and registers the process-wide session manager. Shutdown: unregisters and
// drops it (the validator stays installed, so no call slips through).
void CreateSessionManager();
void DestroySessionManager();

} // namespace TavServer
