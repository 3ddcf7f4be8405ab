/*
 * Binds a caller's session to a service identity and answers who the current caller is. LoginByJWT
 * checks a token and stores the identity in the session, GetSessionUser reads it back for the rest
 * of the server, and Logoff clears it. The identity lives in the session and not in this object,
 * so concurrent sessions do not share it. CreateSessionManager sets the token secret's file and
 * installs the session validator before it registers the object.
 */
#include "server/mgmt/SessionManagerImpl.h"

#include <mutex>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kex/TokenVerifier.h"
#include "platform/zulat/Fault.h"
#include "server/core/ManagedObjectServer.h"
#include "server/core/OpIdUtil.h"
#include "server/mgmt/SessionManagerOptions.h"
#include "server/storage/MoCallContext.h"
#include "shared/TavError.h"
#include "shared/ClientFailureLog.h"
#include "shared/TavLogger.h"
#include "shared/InstanceSlot.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

// Inclusive limit in bytes: an id of 64 passes, one of 65 is refused.
constexpr size_t kMaxServiceIdLength = 64;
constexpr const char* kRequiredEntitlement = "VAULT_ACCESS";

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::SessionManagerLog(), level, fmt, args...);
}

// Ends a login with an InvalidLogin fault. Without a comment the fault does not say which check
// failed; LoginByJWT uses that form for its token checks and writes the reason to the log instead.
[[noreturn]] void RefuseLogin(const std::string& comment = std::string())
{
   TavError err = TavError::NewTav(TavErrorCode::InvalidLogin);
   if (!comment.empty())
      err.Comment(comment);
   err.ThrowZulatExc();
   throw Kernix::InvalidStateException("unreachable");
}

[[noreturn]] void NotImplemented()
{
   throw Zulat::Fault::NotImplemented::Exception(new Zulat::Fault::NotImplemented());
}

// Finds a registered object by id on every call and keeps nothing, so the object must be
// registered by the time a client asks for it. An unknown id throws NotFoundException.
Kernix::Ref<Zulat::MoRef> RefOf(const std::string& id)
{
   Kernix::Ref<Zulat::ManagedObject> obj = LookupServerObject(id);
   if (!obj)
      throw Kernix::NotFoundException("id: " + id);
   return obj->_GetRef();
}

// Text for log lines: the session's serial number, or "(none)" for a null session.
std::string SessionName(const Zulat::Session* session)
{
   return session == nullptr ? std::string("(none)") : std::to_string(session->GetSerial());
}

// Keeps the manager referenced from CreateSessionManager until DestroySessionManager.
InstanceSlot<SessionManagerImpl> g_instance;

} // namespace

SessionManagerImpl::SessionManagerImpl(const std::string& moId, Kernix::Ref<AuthSessionValidator> validator)
   : TavServerManagedObjectImpl(moId, LockRank::LEAF),
     _validator(std::move(validator))
{}

Kernix::Ref<Zulat::MoRef> SessionManagerImpl::_GetRef() const
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

void SessionManagerImpl::GetPropertyCollector(Kernix::Ref<Zulat::MoRef>&)
{
   MoCallContext call;
   NotImplemented();
}

void SessionManagerImpl::GetReplicationManager(Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   result = RefOf("TavServer");
}

void SessionManagerImpl::GetStorageManager(Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   result = RefOf("TavStorageManager");
}

void SessionManagerImpl::GetBrokerManager(Kernix::Ref<Zulat::MoRef>&)
{
   MoCallContext call;
   NotImplemented();
}

void SessionManagerImpl::Login(const std::string&, const std::string&)
{
   MoCallContext call;
   RefuseLogin("User/Pass authentication is disabled.");
}

void SessionManagerImpl::LoginBySSLThumbprint()
{
   MoCallContext call;
   RefuseLogin("Thumbprint auth not supported.");
}

void SessionManagerImpl::LoginBySSLCertificate()
{
   MoCallContext call;
   RefuseLogin("SSL certificate auth not supported.");
}

// The checks run in a fixed order: shape of the service id, signature, validity period,
// entitlement, then the service the token was issued to. The session is changed only after all of
// them pass, so a refused login leaves it as it was.
void SessionManagerImpl::LoginByJWT(const std::string& serviceId, const std::string&, const std::string& jwt)
{
   MoCallContext call;
   // Refusals before a token is read come from callers not logged in, who
   // have no name of their own: they are counted together.
   if (serviceId.empty()) {
      // Admit decides only whether the line is logged; the login is refused either way.
      if (ClientFailureLog::Admit(TavLogger::SessionManagerLog(), Logger::LEVEL_ERROR, "callers not logged in",
                                  "'login without a service id'"))
         Log(Logger::LEVEL_ERROR, "Unidentified service login attempt.");
      RefuseLogin();
   }
   if (serviceId.size() > kMaxServiceIdLength) {
      if (ClientFailureLog::Admit(TavLogger::SessionManagerLog(), Logger::LEVEL_ERROR, "callers not logged in",
                                  "'login with a service id too long'"))
         Log(Logger::LEVEL_ERROR, "Service id too long.");
      RefuseLogin();
   }
   // The signature is checked with the shared secret whose file CreateSessionManager sets, so that
   // has to run before the first login.
   Kex::Authn::TokenVerifier verifier(jwt, std::string(), GetLogContextOpId(), false, "LoginByJWT");
   // This has to come before the other token checks: expiry, entitlements and service id mean
   // nothing until the signature proves who wrote them.
   if (!verifier.IsSignatureVerified()) {
      Log(Logger::LEVEL_VERBOSE, verifier.IsSecretLoaded()
                                    ? "Failed to verify token signature"
                                    : "Failed to load the shared secret needed to verify the token signature");
      RefuseLogin();
   }
   if (verifier.IsExpired()) {
      Log(Logger::LEVEL_VERBOSE, "Token has expired");
      RefuseLogin();
   }
   if (verifier.IsNotYetValid()) {
      Log(Logger::LEVEL_VERBOSE, "Token is not valid yet");
      RefuseLogin();
   }
   // One matching entry among the entitlements is enough; the comparison is exact, and an empty
   // list is refused.
   bool entitled = false;
   for (const std::string& e : verifier.GetEntitlements())
      entitled = entitled || e == kRequiredEntitlement;
   if (!entitled) {
      Log(Logger::LEVEL_VERBOSE, "Provided token does not have the VAULT_ACCESS entitlement");
      RefuseLogin();
   }
   // The service id scopes what the session may clean up, so it must be the
   // one the token was issued to, not merely the one the caller claims.
   if (verifier.GetServiceId() != serviceId) {
      Log(Logger::LEVEL_VERBOSE, "Provided token was not issued to service %1", serviceId);
      RefuseLogin();
   }
   // Both the activation and its session may be null. Without a session there is nowhere to keep
   // the identity, so the login fails even with a good token.
   const Zulat::Activation* activation = Zulat::GetCurrentActivation();
   Zulat::Session* session = activation != nullptr ? activation->session : nullptr;
   if (session == nullptr)
      RefuseLogin("The call has no session.");
   // User name and service id are stored side by side. The user name serves the log line below,
   // while GetSessionUser hands out the service id.
   Kernix::Ref<TavdSessionAuth> auth(new TavdSessionAuth(verifier.GetUserName(), serviceId));
   // An identity already present is not replaced: a second login on the same session fails with
   // AlreadyLoggedIn, even for the same service, until Logoff clears the first.
   if (!session->SetAuthDataIfNone(auth))
      TavError::NewTav(TavErrorCode::AlreadyLoggedIn).ThrowZulatExc();
   Log(Logger::LEVEL_VERBOSE, "Authenticated session %1, user %2", SessionName(session), verifier.GetUserName());
}

void SessionManagerImpl::Logoff()
{
   MoCallContext call;
   const Zulat::Activation* activation = Zulat::GetCurrentActivation();
   Zulat::Session* session = activation != nullptr ? activation->session : nullptr;
   // Logging off without a session, or before any login, is not an error; the log line then names
   // the session as "(none)" or by its serial.
   if (session != nullptr)
      session->ClearAuthData();
   Log(Logger::LEVEL_VERBOSE, "Logged off session %1.", SessionName(session));
}

void SessionManagerImpl::ReadGuestInfoKeys()
{
   MoCallContext call;
   Log(Logger::LEVEL_ERROR, "ReadGuestInfoKeys not needed for zw.");
}

void SessionManagerImpl::RestartSirexServer()
{
   MoCallContext call;
   // The endpoint serving this call is replaced once its answer is written;
   // what can fail (the new listener) fails here, and the caller learns it
   // while the current endpoint goes on serving.
   TavError err = ManagedObjectServer::Restart();
   if (err) {
      err.Comment("Could not restart sirex server!");
      err.ThrowZulatExc();
   }
}

// Returns the service id stored at login, despite the name not the user name. The result is empty
// outside a call, without a session, before login, or when the session holds another kind of auth
// data, so callers must take empty as "nobody logged in".
std::string GetSessionUser()
{
   const Zulat::Activation* activation = Zulat::GetCurrentActivation();
   if (activation == nullptr || activation->session == nullptr)
      return std::string();
   // The counted reference keeps the auth data alive while the id is copied, even if another call
   // logs the session off meanwhile.
   Kernix::Ref<Kernix::SessionAuthData> data = activation->session->GetAuthData();
   const auto* auth = dynamic_cast<const TavdSessionAuth*>(data.get());
   return auth != nullptr ? auth->GetServiceId() : std::string();
}

void CreateSessionManager()
{
   // Secret file and validator are in place before the object is registered at the end, so no
   // login can reach the manager while either is still unset.
   Kex::Authn::SetSharedSecretFile(SessionManagerOptions::LoginTokenKeyPath());
   Kernix::Ref<AuthSessionValidator> validator(
      new AuthSessionValidator(AuthSessionValidator::BuildPreAuthorizedList()));
   Zulat::GetAdapterServer()->SetValidator(validator);
   // The manager and the adapter server share this one validator.
   Kernix::Ref<SessionManagerImpl> manager(new SessionManagerImpl(SessionManagerImpl::kMoId, validator));
   g_instance.Exchange(manager);
   RegisterServerObject(manager.get());
}

void DestroySessionManager()
{
   // An empty slot means there is nothing to unregister, so a call without a prior create does
   // nothing.
   Kernix::Ref<SessionManagerImpl> manager = g_instance.Take();
   if (manager)
      UnregisterServerObject(manager.get());
}

} // namespace TavServer
