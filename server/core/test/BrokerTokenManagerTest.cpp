/*
 * Checks how tokens are verified and how the table of broker keys changes, with key pairs
 * generated for each test. The fixture sets the host's identity, registers one broker and installs
 * a group lookup; a test then alters Claims, Sign turns them into a token, and Verify hands the
 * token to the manager. The default claims pass, so a refusal can be put down to the claims a case
 * changed. The identity paths and the group lookup are set through static calls and not on the
 * fixture's own manager.
 */
#include "server/core/BrokerTokenManager.h"

#include <gtest/gtest.h>
#include <jwt.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "server/core/TavSSL.h"
#include "shared/TavLogger.h"
#include "tests/support/DataPathTestSupport.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// Gives an empty string, and no error, when the file cannot be opened.
std::string Slurp(const std::string& path)
{
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

class BrokerTokens : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DataPathTest::MakeCertificate(_dir.Path(), "host"));
      ASSERT_TRUE(DataPathTest::MakeCertificate(_dir.Path(), "other"));
      // Only the broker key is registered below; the rogue key signs tokens that must fail and
      // later serves as a second broker's key.
      for (const char* k : {"broker", "rogue"}) {
         std::string base = _dir.Path() + "/" + k;
         // The && makes the result 0 only when both the private key was generated and its public
         // half was written.
         ASSERT_EQ(std::system(("openssl genrsa -out '" + base + ".key' 2048 >/dev/null 2>&1 && openssl rsa -in '" +
                                base + ".key' -pubout -out '" + base + ".pub' >/dev/null 2>&1")
                                  .c_str()),
                   0);
      }
      TavSSL::SetIdentityPaths(_dir.Path() + "/host.crt", _dir.Path() + "/host.key");
      ASSERT_OK(_manager.SetBrokers({{"broker-1", Slurp(_dir.Path() + "/broker.pub")}}, true));
      BrokerTokenManager::SetGroupLookup([](const std::string& g) { return g == "group-a"; });
   }
   // The lookup is static and would otherwise stay in place after this test.
   void TearDown() override { BrokerTokenManager::SetGroupLookup(nullptr); }

   // The defaults describe a valid token: signed by the registered broker, meant for this host,
   // for a loaded group, and valid from ten minutes ago until ten minutes from now, which leaves
   // room for a slow run.
   struct Claims {
      jwt_alg_t alg = JWT_ALG_RS256;
      std::string keyFile = "broker.key";
      std::string iss = "broker-1";
      std::string sub = "group-a";
      std::string audFile = "host.crt";
      long exp = std::time(nullptr) + 600;
      long nbf = std::time(nullptr) - 600;
   };
   // Builds the token with libjwt and returns its encoded text, or an empty string when the
   // encoding fails.
   std::string Sign(const Claims& c)
   {
      jwt_t* jwt = nullptr;
      jwt_new(&jwt);
      jwt_add_grant(jwt, "jti", "token-1");
      jwt_add_grant(jwt, "iss", c.iss.c_str());
      jwt_add_grant(jwt, "sub", c.sub.c_str());
      // The audience is the full text of the host's certificate file, not a host name.
      jwt_add_grant(jwt, "aud", Slurp(_dir.Path() + "/" + c.audFile).c_str());
      jwt_add_grant_int(jwt, "exp", c.exp);
      jwt_add_grant_int(jwt, "nbf", c.nbf);
      // With HS256 the secret is the text of the broker's public key, the same text the manager
      // was given for that broker. The signature therefore matches for a verifier that lets the
      // token choose the algorithm, and the token must still be refused.
      std::string key =
         c.alg == JWT_ALG_HS256 ? Slurp(_dir.Path() + "/broker.pub") : Slurp(_dir.Path() + "/" + c.keyFile);
      jwt_set_alg(jwt, c.alg, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
      char* text = jwt_encode_str(jwt);
      std::string out = text ? text : "";
      free(text);
      jwt_free(jwt);
      return out;
   }
   TavError Verify(const std::string& token, std::string* group = nullptr)
   {
      char gid[64];
      // The length includes the terminating zero; MalformedInputIsRefused shows that a length
      // without it is refused.
      TavError err = _manager.VerifyToken(token.c_str(), token.size() + 1, gid);
      if (err && getenv("TAVD_TEST_TRACE"))
         err.PrintMessages(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_FATAL);
      // strnlen stops at the buffer's 64 bytes, so the copy stays inside it even if no zero was
      // written.
      if (!err && group)
         *group = std::string(gid, strnlen(gid, 64));
      return err;
   }

   DataPathTest::TempDir _dir;
   BrokerTokenManager _manager;
};

TEST_F(BrokerTokens, ValidTokenGivesItsGroup)
{
   std::string group;
   TavError err = Verify(Sign({}), &group);
   ASSERT_OK(err) << err.Serialize();
   EXPECT_EQ(group, "group-a");
}

TEST_F(BrokerTokens, RefusalsCarryTheirCodes)
{
   struct Case {
      const char* what;
      Claims claims;
      int tavCode; // 0: not a Tav-class code
   };
   Claims expired;
   expired.exp = std::time(nullptr) - 5;
   Claims tooNew;
   tooNew.nbf = std::time(nullptr) + 600;
   // Expired five seconds ago and valid only in ten minutes. Either one alone gives ClockSkew, but
   // the two together must not.
   Claims both = expired;
   both.nbf = tooNew.nbf;
   Claims wrongKey;
   wrongKey.keyFile = "rogue.key";
   Claims unknownBroker;
   unknownBroker.iss = "broker-2";
   Claims otherHost;
   otherHost.audFile = "other.crt";
   Claims notLoaded;
   notLoaded.sub = "group-b";
   Claims longSub;
   // 64 characters fill the 64-byte group buffer and leave no room for the terminating zero.
   longSub.sub = std::string(64, 'g');
   Claims hmac;
   hmac.alg = JWT_ALG_HS256;
   const Case cases[] = {
      {"expired", expired, TavErrorCode::ClockSkew},
      {"not yet valid", tooNew, TavErrorCode::ClockSkew},
      {"expired and not yet valid", both, 0},
      {"signed with another key", wrongKey, 0},
      {"unknown broker", unknownBroker, TavErrorCode::UnknownBroker},
      {"audience of another host", otherHost, TavErrorCode::CertificateMismatch},
      {"group not loaded", notLoaded, TavErrorCode::GroupRemoved},
      {"64-character subject", longSub, 0},
      {"HMAC signature", hmac, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::string token = Sign(c.claims);
      // An empty token would be refused for the wrong reason and the case would prove nothing.
      ASSERT_FALSE(token.empty());
      TavError err = Verify(token);
      ASSERT_ERR(err);
      if (c.tavCode) {
         EXPECT_TAV_CODE(err, TavErrorClass::Tav, static_cast<TavErrorCode::ErrNum>(c.tavCode));
      } else {
         // A case without a code of its own must not carry one of the four specific codes either,
         // since a caller could not tell the causes apart.
         for (int code : {TavErrorCode::ClockSkew, TavErrorCode::UnknownBroker, TavErrorCode::CertificateMismatch,
                          TavErrorCode::GroupRemoved}) {
            EXPECT_FALSE(err.IsTavCode(static_cast<TavErrorCode::ErrNum>(code))) << err.Summarize();
         }
      }
   }
   // 12 has two bits set (8 + 4), and the text joins a name for each with a bar.
   EXPECT_EQ(BrokerTokenManager::StatusText(12), "EXPIRED|TOO_NEW");
   EXPECT_EQ(BrokerTokenManager::StatusText(0), "Valid");
}

TEST_F(BrokerTokens, MalformedInputIsRefused)
{
   char gid[64];
   std::string token = Sign({});
   EXPECT_ERR(_manager.VerifyToken(token.c_str(), token.size(), gid)); // no terminating zero counted
   const char junk[] = "not.a.token";
   EXPECT_ERR(_manager.VerifyToken(junk, sizeof(junk), gid));
}

TEST_F(BrokerTokens, BrokerTableReplaceOrMerge)
{
   std::string key = Slurp(_dir.Path() + "/rogue.pub");
   // With false the entries are merged, so broker-1 stays; with true, below, the new list replaces
   // the table and broker-1 is gone.
   ASSERT_OK(_manager.SetBrokers({{"broker-2", key}}, false));
   std::string out;
   EXPECT_TRUE(_manager.LookupBroker("broker-1", out));
   EXPECT_TRUE(_manager.LookupBroker("broker-2", out));
   ASSERT_OK(_manager.SetBrokers({{"broker-2", key}}, true));
   EXPECT_FALSE(_manager.LookupBroker("broker-1", out));
   // A key that cannot be read fails the call and leaves no entry behind.
   EXPECT_ERR(_manager.SetBrokers({{"broker-3", "not a key"}}, false));
   EXPECT_FALSE(_manager.LookupBroker("broker-3", out));
   // Removing a name that is not in the table is no error.
   ASSERT_OK(_manager.RemoveBrokers({"broker-2", "absent"}));
   EXPECT_FALSE(_manager.LookupBroker("broker-2", out));
}

} // namespace
