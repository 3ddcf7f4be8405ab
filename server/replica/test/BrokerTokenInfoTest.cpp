// Broker-token verification configuration: the broker table the data path
// trusts, set, added to, removed from and read back through the
// replication manager's operations.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/core/BrokerTokenManager.h"
#include "server/replica/ReplicationManagerLros.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {
namespace {

using Reason = Tav::Replica::Fault::InvalidBrokerTokenVerificationSpec::Reason;

// Public keys only: made for this test, no secret.
const char* const kRsaA = "-----BEGIN PUBLIC KEY-----\n"
                          "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCyk/gGKWdeplgVkCdSw3vr8Xtv\n"
                          "LTOVvvtt7Ezt3wJT6o/Oe3ZuXKUjjD4GxbC+5LYoxZZ/jFJ3oOzXJ1a3WGJSqtrf\n"
                          "HMsU12wUm4hZTNLaE43nm1csL7dOHi5AOSbEYc/kpu/IroOfdcY5Zv3/KOP4EqNn\n"
                          "I676gWYmVGatar0woQIDAQAB\n"
                          "-----END PUBLIC KEY-----\n";
// Differs from kRsaA, so a dump shows which of two descriptions sharing an id was kept.
const char* const kRsaB = "-----BEGIN PUBLIC KEY-----\n"
                          "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDBQkuIEm6UpF6gghUm+mOVhIPf\n"
                          "U7qZFaCt5uHtEx1/40mvSXpnZtaDuVps4EB9Fc+RhsXkcXm7Yuue+2ND5oz56Dla\n"
                          "+Lt+B037WughUHYSn1XjUVN4VT4rcacg+cvMqlfIuxZuoNOknc68NVvSnE9OpQXz\n"
                          "I00Ref1ujGK3eiTFZwIDAQAB\n"
                          "-----END PUBLIC KEY-----\n";
// A public key that is not RSA: it passes the cast to AuthPublicKeySpec and is refused only by the
// RSA parser.
const char* const kEcKey = "-----BEGIN PUBLIC KEY-----\n"
                           "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEq2NLS93sWI4LqQhZKgLZ/3fNVO5V\n"
                           "8d6I1GRy9PzrpxDuMu2tpJVrEWSUxoTp0UsK1QBYXLrCW+UX2V1B+6LgOg==\n"
                           "-----END PUBLIC KEY-----\n";

// The key text is not checked here, so the test can also build descriptions that must be refused.
Kernix::Ref<Tav::Replica::BrokerTokenVerificationSpec> KeySpec(const std::string& id, const std::string& pem)
{
   Kernix::Ref<Tav::Replica::BrokerTokenVerificationSpec> s(new Tav::Replica::BrokerTokenVerificationSpec());
   s->id = id;
   Kernix::Ref<Tav::Replica::AuthPublicKeySpec> auth(new Tav::Replica::AuthPublicKeySpec());
   auth->publicKey = pem;
   s->auth = auth;
   return s;
}

// The array is returned by reference count. Callers pass get() of the temporary, which lives until
// the end of the full expression and so outlasts the SetBrokers call.
Kernix::Ref<Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>>
Specs(std::initializer_list<Kernix::Ref<Tav::Replica::BrokerTokenVerificationSpec>> specs)
{
   Kernix::Ref<Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>> a(
      new Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>());
   for (const auto& s : specs)
      a->items.push_back(s);
   return a;
}

// The table as Dump returns it: id -> key text of a certificate description.
std::map<std::string, std::string> Dump()
{
   // Runs the whole operation instead of calling DumpBrokers directly, so DoWork and the passing
   // of the value through the task's result are exercised too.
   Kernix::Ref<UpdateTokenVerificationInfoLro> lro(new UpdateTokenVerificationInfoLro(
      [](Kernix::Ref<Zulat::Any>& result) { return UpdateTokenVerificationInfoLro::DumpBrokers(result); }));
   EXPECT_OK(lro->Run());
   auto* specs =
      dynamic_cast<Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>*>(lro->GetResult().value.get());
   std::map<std::string, std::string> out;
   // The failure has to be recorded here, because the empty map returned next would satisfy a
   // caller that expects an empty table.
   if (specs == nullptr) {
      ADD_FAILURE() << "no array";
      return out;
   }
   for (const auto& s : specs->items) {
      auto* cert = dynamic_cast<Tav::Replica::AuthCertificateSpec*>(s->auth.get());
      // EXPECT_NE does not stop the function, so the next line still has to cope with a null cert.
      EXPECT_NE(cert, nullptr);
      out[s->id] = cert ? cert->cert : "";
   }
   return out;
}

// Gives -1 when the error carries no reason, so a missing argument shows up as a failed comparison
// instead of a dereferenced empty optional.
int ReasonOf(const TavError& err)
{
   auto r = err.GetPrimitiveArgument<Reason>("reason");
   return r ? static_cast<int>(*r) : -1;
}

// The steps share one table and build on each other: empty, then b1, then b1 and b2, then three
// refused calls that must leave it alone, then b2 only. Reordering them changes the expected maps.
TEST(BrokerTokenInfoTest, SetAddRemoveAndDump)
{
   BrokerTokenManager::Create();
   // The manager is process-wide, so replacing with an empty list gives a known start whatever the
   // table held before.
   ASSERT_OK(UpdateTokenVerificationInfoLro::SetBrokers(Specs({}).get(), true));
   EXPECT_TRUE(Dump().empty());

   // The first description of an id wins.
   ASSERT_OK(
      UpdateTokenVerificationInfoLro::SetBrokers(Specs({KeySpec("b1", kRsaA), KeySpec("b1", kRsaB)}).get(), true));
   // Both descriptions name b1: kRsaA is stored first and kRsaB is then ignored, leaving one entry
   // with kRsaA.
   EXPECT_EQ(Dump(), (std::map<std::string, std::string>{{"b1", kRsaA}}));
   // With replace false the new entry joins the table, so b1 has to survive beside b2.
   ASSERT_OK(UpdateTokenVerificationInfoLro::SetBrokers(Specs({KeySpec("b2", kRsaB)}).get(), false));
   EXPECT_EQ(Dump(), (std::map<std::string, std::string>{{"b1", kRsaA}, {"b2", kRsaB}}));

   // A description that is refused changes nothing, wherever it stands.
   Kernix::Ref<Tav::Replica::BrokerTokenVerificationSpec> cert(new Tav::Replica::BrokerTokenVerificationSpec());
   cert->id = "b3";
   // The certificate text stays unset, since the type of the auth alone causes the refusal before
   // any content is read.
   cert->auth = new Tav::Replica::AuthCertificateSpec();
   // The valid b3 comes first and is already in the local table when the second description is
   // refused. As replace is true, a table that reached the manager would also have dropped b1 and
   // b2.
   TavError err = UpdateTokenVerificationInfoLro::SetBrokers(Specs({KeySpec("b3", kRsaA), cert}).get(), true);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidTokenVerificationSpec);
   EXPECT_EQ(ReasonOf(err), static_cast<int>(Reason::unsupportedAuth));
   // The error also carries the description that was refused.
   EXPECT_TRUE(err.GetSpec().has_value());
   err = UpdateTokenVerificationInfoLro::SetBrokers(Specs({KeySpec("b3", kEcKey)}).get(), false);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidTokenVerificationSpec);
   EXPECT_EQ(ReasonOf(err), static_cast<int>(Reason::invalidAuth));
   err = UpdateTokenVerificationInfoLro::SetBrokers(Specs({KeySpec("b3", "not a key")}).get(), false);
   EXPECT_EQ(ReasonOf(err), static_cast<int>(Reason::invalidAuth));
   // One dump covers all three refused calls: b3 got in through none of them, and the call with
   // replace true removed nothing.
   EXPECT_EQ(Dump(), (std::map<std::string, std::string>{{"b1", kRsaA}, {"b2", kRsaB}}));
   // The fault names the reason.
   Kernix::Ref<Zulat::MethodFault> fault = err.GetZulatFault();
   // Searches for the fault's name within the type name, so a qualifying prefix does not matter.
   EXPECT_NE(std::string(fault->_GetDataType()->GetName()).find("InvalidBrokerTokenVerificationSpec"),
             std::string::npos);

   // Removal is called on the manager directly, not through an operation; b2 must remain
   // untouched.
   ASSERT_OK(BrokerTokenManager::GetInstance()->RemoveBrokers({"b1"}));
   EXPECT_EQ(Dump(), (std::map<std::string, std::string>{{"b2", kRsaB}}));
}

} // namespace
} // namespace TavServer
