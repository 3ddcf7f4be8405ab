#include "platform/kex/TokenVerifier.h"

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "tools/login-token/LoginToken.h"

namespace {

using TavTools::LoginToken::Spec;

const std::string kSecret(40, 'k');

class TokenVerifierTest : public TavTest::TempDirTest {
protected:
   void SetUp() override
   {
      std::ofstream(Join("login.key")) << kSecret << "\n";
      Kex::Authn::SetSharedSecretFile(Join("login.key"));
   }
   void TearDown() override { Kex::Authn::SetSharedSecretFile(""); }

   static Spec Good()
   {
      Spec s;
      s.serviceId = "svc-1";
      s.user = "alice";
      s.expiresAt = std::time(nullptr) + 600;
      return s;
   }
   static std::string Make(const Spec& spec, const std::string& secret = kSecret)
   {
      std::string token;
      EXPECT_EQ(TavTools::LoginToken::Sign(spec, secret, token), "");
      return token;
   }
};

TEST_F(TokenVerifierTest, GoodTokenGivesItsClaims)
{
   Spec s = Good();
   s.entitlements = {"VAULT_ACCESS", "OTHER"};
   Kex::Authn::TokenVerifier v(Make(s), "", "op", false, "test");
   EXPECT_TRUE(v.IsSecretLoaded());
   EXPECT_TRUE(v.IsSignatureVerified());
   EXPECT_FALSE(v.IsExpired());
   EXPECT_EQ(v.GetUserName(), "alice");
   EXPECT_EQ(v.GetServiceId(), "svc-1");
   EXPECT_EQ(v.GetEntitlements(), (std::vector<std::string>{"VAULT_ACCESS", "OTHER"}));
}

TEST_F(TokenVerifierTest, RefusedTokens)
{
   const std::string good = Make(Good());
   Spec none = Good();
   none.algorithm = "none";
   Spec hs512 = Good();
   hs512.algorithm = "HS512";
   std::string tampered = good;
   // Change one character of the payload: the signature no longer fits.
   const size_t dot = tampered.find('.');
   tampered[dot + 2] = tampered[dot + 2] == 'A' ? 'B' : 'A';
   const struct {
      const char* name;
      std::string token;
   } cases[] = {
      {"wrong key", Make(Good(), std::string(40, 'x'))},
      {"alg none", Make(none)},
      {"alg HS512 with the right key", Make(hs512)},
      {"tampered payload", tampered},
      {"signature cut off", good.substr(0, good.rfind('.') + 1)},
      {"empty", ""},
      {"garbage", "not.a.token"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Kex::Authn::TokenVerifier v(c.token, "", "op", false, "test");
      EXPECT_TRUE(v.IsSecretLoaded());
      EXPECT_FALSE(v.IsSignatureVerified());
   }
}

TEST_F(TokenVerifierTest, ExpiryIsRequired)
{
   Spec past = Good();
   past.expiresAt = std::time(nullptr) - 1;
   Spec never = Good();
   never.expiresAt = 0;
   Spec text = Good();
   text.expiresAt = 0;
   text.extraClaims = "{\"exp\":\"tomorrow\"}";
   for (const Spec& s : {past, never, text}) {
      Kex::Authn::TokenVerifier v(Make(s), "", "op", false, "test");
      EXPECT_TRUE(v.IsSignatureVerified());
      EXPECT_TRUE(v.IsExpired());
   }
}

// Not-before and issue times may be up to a minute ahead (the clocks'
// skew); beyond that, or not a number, the token is not valid yet.
TEST_F(TokenVerifierTest, NotBeforeAndIssuedAtAllowAMinuteOfSkew)
{
   const long long now = static_cast<long long>(std::time(nullptr));
   const auto at = [](const char* claim, long long t) {
      return std::string("{\"") + claim + "\":" + std::to_string(t) + "}";
   };
   const struct {
      const char* name;
      std::string claims;
      bool notYetValid;
   } cases[] = {
      {"neither claim", "", false},
      {"nbf an hour ago", at("nbf", now - 3600), false},
      {"nbf now", at("nbf", now), false},
      {"nbf 30 s ahead", at("nbf", now + 30), false},
      {"nbf 5 min ahead", at("nbf", now + 300), true},
      {"nbf an hour ahead", at("nbf", now + 3600), true},
      {"iat an hour ago", at("iat", now - 3600), false},
      {"iat 30 s ahead", at("iat", now + 30), false},
      {"iat an hour ahead", at("iat", now + 3600), true},
      {"both past", "{\"nbf\":" + std::to_string(now - 10) + ",\"iat\":" + std::to_string(now - 10) + "}", false},
      {"nbf past, iat ahead", "{\"nbf\":" + std::to_string(now - 10) + ",\"iat\":" + std::to_string(now + 3600) + "}",
       true},
      {"fractional nbf past", "{\"nbf\":" + std::to_string(now - 10) + ".5}", false},
      {"nbf as text", "{\"nbf\":\"soon\"}", true},
      {"iat as null", "{\"iat\":null}", true},
      {"nbf beyond 64 bits", "{\"nbf\":1e300}", true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Spec s = Good();
      s.extraClaims = c.claims;
      Kex::Authn::TokenVerifier v(Make(s), "", "op", false, "test");
      EXPECT_TRUE(v.IsSignatureVerified());
      EXPECT_FALSE(v.IsExpired());
      EXPECT_EQ(v.IsNotYetValid(), c.notYetValid);
   }
}

TEST_F(TokenVerifierTest, SecretNotLoaded)
{
   const std::string token = Make(Good());
   std::ofstream(Join("short.key")) << std::string(31, 'k');
   for (const std::string& path : {Join("missing.key"), Join("short.key"), std::string()}) {
      SCOPED_TRACE(path);
      Kex::Authn::SetSharedSecretFile(path);
      Kex::Authn::TokenVerifier v(token, "", "op", false, "test");
      EXPECT_FALSE(v.IsSecretLoaded());
      EXPECT_FALSE(v.IsSignatureVerified());
   }
}

} // namespace
