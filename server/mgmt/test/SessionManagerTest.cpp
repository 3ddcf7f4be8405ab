/*
 * Drives the session manager's login, logoff and access checks through adapter calls and compares
 * the fault name that comes back, an empty one meaning success. The fixture puts a secret in the
 * key file, creates the manager and opens one session; the tests sign their own tokens with that
 * secret. State is read back in two ways: by the user seen inside an activation, and by the fault
 * of loginBySSLThumbprint, which is a security error before login and InvalidLogin after it.
 */
#include "server/mgmt/SessionManagerImpl.h"

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "server/mgmt/test/MgmtSoap.h"
#include "tests/support/TavTestSupport.h"
#include "tools/login-token/LoginToken.h"

namespace {

using MgmtTest::Call;
using MgmtTest::Strings;
using TavTools::LoginToken::Spec;

// The key file holds these 48 bytes plus a line end, while tokens are signed with the bytes alone,
// so a login succeeds only if the line end is kept out of the key.
const std::string kSecret(48, 's');
constexpr const char* kSecurityError = "sirex.fault.SecurityError";
constexpr const char* kInvalidLogin = "tav.replica.fault.InvalidLogin";

class SessionManagerTest : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TavTest::TempHostRootTest::SetUp();
      // The key file of the option's default path, below the host root.
      std::ofstream(HostPath("/etc/korvan/ssl/tavd-login-token.key")) << kSecret << "\n";
      // The temporary stream above closes at the end of its statement, so the key is on disk
      // before the manager exists.
      TavServer::CreateSessionManager();
      _session = Zulat::GetAdapterServer()->NewSession();
   }
   void TearDown() override
   {
      TavServer::DestroySessionManager();
      // The adapter server is reached through a global getter, so a validator left on it would
      // still be there for the next test in this process.
      Zulat::GetAdapterServer()->SetValidator(nullptr);
   }

   // A spec that login accepts, provided the same service id is passed to Login. The refusal cases
   // start from it and spoil one thing each.
   static Spec Good(const std::string& service = "svc")
   {
      Spec s;
      s.serviceId = service;
      s.user = "operator";
      s.expiresAt = std::time(nullptr) + 600;
      return s;
   }
   // Sign returns an empty string on success. A signing error marks the test as failed but does
   // not stop it.
   static std::string Token(const Spec& spec, const std::string& secret = kSecret)
   {
      std::string t;
      EXPECT_EQ(TavTools::LoginToken::Sign(spec, secret, t), "");
      return t;
   }
   MgmtTest::Answer Session(const char* method, const Zulat::ArgVector& args = {})
   {
      return Call(_session.get(), Zulat::GetMoType<Tav::Replica::SessionManager>(), "TavSessionManager", method, args);
   }
   MgmtTest::Answer Login(const std::string& service, const std::string& token)
   {
      return Session("loginByJWT", Strings({service, "1.0", token}));
   }
   // GetSessionUser takes no session; it depends on the activation in force on return, so the
   // scope must still be alive when it is called.
   std::string UserInCall()
   {
      Zulat::Activation a;
      a.session = _session.get();
      Zulat::ActivationScope scope(a);
      return TavServer::GetSessionUser();
   }

   Kernix::Ref<Zulat::Session> _session;
};

TEST_F(SessionManagerTest, UnauthenticatedSessionReachesOnlyPreAuthorizedCalls)
{
   EXPECT_EQ(Session("logoff").fault, "");
   EXPECT_EQ(Session("readGuestInfoKeys").fault, "");
   // InvalidLogin rather than a security error shows that the call got past the access check and
   // was answered by the method.
   EXPECT_EQ(Session("login", Strings({"u", "p"})).fault, kInvalidLogin);
   for (const char* m : {"loginBySSLThumbprint", "loginBySSLCertificate", "restartSirexServer", "storageManager",
                         "replicationManager", "propertyCollector", "brokerManager"}) {
      SCOPED_TRACE(m);
      EXPECT_EQ(Session(m).fault, kSecurityError);
   }
   EXPECT_EQ(UserInCall(), "");
}

TEST_F(SessionManagerTest, RefusedLoginsLeaveTheSessionAsItWas)
{
   Spec expired = Good();
   // Ten seconds past is already refused, so any tolerance for clock differences has to be smaller
   // than that.
   expired.expiresAt = std::time(nullptr) - 10;
   Spec none = Good();
   none.algorithm = "none";
   Spec hs384 = Good();
   hs384.algorithm = "HS384";
   Spec notYet = Good();
   notYet.extraClaims = "{\"nbf\":" + std::to_string(std::time(nullptr) + 3600) + "}";
   Spec issuedLater = Good();
   issuedLater.extraClaims = "{\"iat\":" + std::to_string(std::time(nullptr) + 3600) + "}";
   Spec noEntitlement = Good();
   // Two near misses, one with a suffix and one in lower case: the entitlement has to match
   // VAULT_ACCESS exactly.
   noEntitlement.entitlements = {"VAULT_ACCESS_READ", "vault_access"};
   // The two cases with a bad service id carry a token signed for that same id, so the length
   // alone can be the reason: 0 and 65 are refused, and the next test logs in with 64.
   const struct {
      const char* name;
      std::string service;
      std::string token;
   } cases[] = {
      {"no token", "svc", ""},
      {"expired", "svc", Token(expired)},
      {"not before an hour from now", "svc", Token(notYet)},
      {"issued an hour from now", "svc", Token(issuedLater)},
      {"wrong key", "svc", Token(Good(), std::string(48, 'w'))},
      {"algorithm none", "svc", Token(none)},
      {"algorithm HS384", "svc", Token(hs384)},
      {"no VAULT_ACCESS", "svc", Token(noEntitlement)},
      {"empty service id", "", Token(Good(""))},
      {"service id of 65", std::string(65, 'a'), Token(Good(std::string(65, 'a')))},
      {"token of another service", "svc", Token(Good("other"))},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Login(c.service, c.token).fault, kInvalidLogin);
      EXPECT_EQ(Session("loginBySSLThumbprint").fault, kSecurityError);
   }
   EXPECT_EQ(UserInCall(), "");
}

TEST_F(SessionManagerTest, LoginLogoffAndLoginAgain)
{
   const std::string service(64, 'v');
   ASSERT_EQ(Login(service, Token(Good(service))).fault, "");
   EXPECT_EQ(UserInCall(), service);
   // Logged in, the method itself answers.
   EXPECT_EQ(Session("loginBySSLThumbprint").fault, kInvalidLogin);
   // The token is good, so the refusal comes from the session's state, and the first user must
   // stay in place.
   EXPECT_EQ(Login("svc", Token(Good("svc"))).fault, "tav.replica.fault.AlreadyLoggedIn");
   EXPECT_EQ(UserInCall(), service);

   EXPECT_EQ(Session("logoff").fault, "");
   EXPECT_EQ(Session("loginBySSLThumbprint").fault, kSecurityError);
   EXPECT_EQ(Login("svc", Token(Good("svc"))).fault, "");
   EXPECT_EQ(UserInCall(), "svc");
}

TEST_F(SessionManagerTest, SessionsAreSeparate)
{
   ASSERT_EQ(Login("svc", Token(Good())).fault, "");
   Kernix::Ref<Zulat::Session> other = Zulat::GetAdapterServer()->NewSession();
   EXPECT_EQ(
      Call(other.get(), Zulat::GetMoType<Tav::Replica::SessionManager>(), "TavSessionManager", "loginBySSLThumbprint")
         .fault,
      kSecurityError);
   // A call without a session is treated like one that is not logged in.
   EXPECT_EQ(
      Call(nullptr, Zulat::GetMoType<Tav::Replica::SessionManager>(), "TavSessionManager", "loginBySSLThumbprint")
         .fault,
      kSecurityError);
}

} // namespace
