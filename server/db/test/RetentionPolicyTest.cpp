// The stored text of retention policies and their validation.

#include <gtest/gtest.h>

#include "server/db/RetentionPolicy.h"
#include "tests/support/TavTestSupport.h"

namespace {

using Tav::Replica::IndependentRetentionPolicy;
using Tav::Replica::RetentionPolicy;

// Builds a policy whose tiers keep the order of the given pairs, granularity first and slot count
// second. It checks nothing, so the validation cases can use it for bad pairs such as {-1, 1}.
RetentionPolicyRef Tiers(std::initializer_list<std::pair<int, int>> tiers)
{
   RetentionPolicyRef p(new RetentionPolicy());
   for (auto [g, n] : tiers) {
      Kernix::Ref<RetentionPolicy::Tier> t(new RetentionPolicy::Tier());
      t->granularityMinutes = g;
      t->numSlots = n;
      p->GetTiers()->push_back(t);
   }
   return p;
}

bool HasComment(const TavError& err, const std::string& text)
{
   // A match anywhere in the summary is enough, so a case gives only the part it cares about.
   return err.Summarize().find(text) != std::string::npos;
}

TEST(RetentionPolicyText, TiersRoundTripInOrder)
{
   std::string text = SerializeRetentionPolicy(Tiers({{60, 24}, {1440, 7}}));
   EXPECT_EQ(text, "(60,24)(1440,7)");
   RetentionPolicyRef back;
   DeserializeRetentionPolicy(text, back);
   ASSERT_TRUE(back);
   ASSERT_EQ(back->tiers->size(), 2u);
   EXPECT_EQ((*back->tiers)[0]->granularityMinutes, 60);
   EXPECT_EQ((*back->tiers)[0]->numSlots, 24);
   EXPECT_EQ((*back->tiers)[1]->granularityMinutes, 1440);
   EXPECT_EQ((*back->tiers)[1]->numSlots, 7);

   // A null policy and a policy without tiers both become the empty text, so that difference is
   // lost when the text is read back.
   EXPECT_EQ(SerializeRetentionPolicy(RetentionPolicyRef()), "");
   EXPECT_EQ(SerializeRetentionPolicy(RetentionPolicyRef(new RetentionPolicy())), "");
   // The variable still holds the two-tier policy from above, so the empty list below shows that
   // the old content was replaced.
   DeserializeRetentionPolicy("", back);
   ASSERT_TRUE(back);
   EXPECT_TRUE(back->tiers && back->tiers->empty());
}

TEST(RetentionPolicyText, IndependentPolicyGoesThroughSoap)
{
   std::string text = SerializeRetentionPolicy(RetentionPolicyRef(new IndependentRetentionPolicy()));
   // Searching backwards from position 0 can match only at the start, which makes this a prefix
   // test.
   ASSERT_EQ(text.rfind("independent-instances-policy|", 0), 0u) << text;
   RetentionPolicyRef back;
   DeserializeRetentionPolicy(text, back);
   ASSERT_TRUE(back);
   EXPECT_NE(dynamic_cast<IndependentRetentionPolicy*>(back.get()), nullptr);

   // Everything after the first bar is the SOAP body. The bad texts below repeat it, leave it out,
   // replace it with plain words, or put junk after a tier.
   const std::string soap = text.substr(text.find('|') + 1);
   for (const std::string& bad :
        {"independent-instances-policy|" + soap + "|" + soap, std::string("independent-instances-policy"),
         std::string("independent-instances-policy|not soap"), std::string("(60,24)junk")}) {
      SCOPED_TRACE(bad);
      // On the first pass the variable still holds the policy parsed above, so a refused text must
      // also clear the reference.
      DeserializeRetentionPolicy(bad, back);
      EXPECT_FALSE(back);
   }
}

// A stored text is taken only in the form the serialiser writes: a text cut
// short or with anything else in it is refused, never read as a shorter or
// empty policy.
TEST(RetentionPolicyText, ParseRefusesWhatDoesNotParse)
{
   // The list covers missing and surplus brackets, a wrong separator, a space, a plus sign,
   // trailing text and empty numbers. 2147483648 is one more than a 32-bit signed integer can
   // hold.
   for (const char* bad : {"(0,3", "(0,3)(60", "(0,3))", "(0;3)", "( 0,3)", "(+1,3)", "(0,3)x", "0,3", "(2147483648,1)",
                           "(,3)", "(0,)"}) {
      SCOPED_TRACE(bad);
      // Starting with a policy in place shows that a failed parse resets the output.
      RetentionPolicyRef back(new RetentionPolicy());
      TavError err = ParseRetentionPolicy(bad, back);
      EXPECT_ERR(err);
      EXPECT_FALSE(back);
   }
   RetentionPolicyRef back;
   // A negative granularity is well formed as text. Refusing it is left to
   // ValidateRetentionPolicy, as the {-1, 1} case below shows.
   ASSERT_OK(ParseRetentionPolicy("(0,3)(-1,2)", back));
   ASSERT_EQ(back->tiers->size(), 2u);
   EXPECT_EQ((*back->tiers)[1]->granularityMinutes, -1);
}

TEST(RetentionPolicyText, Validation)
{
   struct Case {
      RetentionPolicyRef policy;
      const char* comment; // null: valid
   };
   Kernix::Ref<IndependentRetentionPolicy> withTiers(new IndependentRetentionPolicy());
   withTiers->GetTiers()->push_back(new RetentionPolicy::Tier());
   // The last two cases sit on either side of the slot limit: 2000 + 48 = 2048 is accepted, while
   // 2000 + 49 = 2049 is refused.
   const Case cases[] = {
      {RetentionPolicyRef(), nullptr},
      {RetentionPolicyRef(new IndependentRetentionPolicy()), nullptr},
      {RetentionPolicyRef(withTiers.get()), "No tiers allowed for independent retention policy"},
      {RetentionPolicyRef(new RetentionPolicy()), nullptr},
      {Tiers({{0, 1}}), nullptr},
      {Tiers({{0, 1}, {0, 2}}), "Repeated granularity minutes {0}"},
      {Tiers({{-1, 1}}), "Invalid granularity minutes {-1}"},
      {Tiers({{5, 0}}), "Invalid number of slots {0}"},
      {Tiers({{5, 2000}, {60, 48}}), nullptr},
      {Tiers({{5, 2000}, {60, 49}}), "Total slots {2049} more than max allowed {2048} for a legacy style group"},
   };
   for (const Case& c : cases) {
      TavError err = ValidateRetentionPolicy(c.policy);
      if (!c.comment) {
         EXPECT_OK(err);
      } else {
         EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidRetentionPolicy) << c.comment;
         EXPECT_TRUE(HasComment(err, c.comment)) << err.Summarize();
      }
   }
}

TEST(RetentionPolicyText, DiskHostRequirementNames)
{
   // The number is a set of bits: 5 is 1 + 4 and gives two names, and 7 adds the bit 2 for
   // over-64TB. Zero has its own text, while 8 has none of the named bits and gives empty
   // brackets.
   EXPECT_EQ(DiskHostReqToString(0), "(UNKNOWN)");
   EXPECT_EQ(DiskHostReqToString(5), "(basic,copyonwrite-snapshots)");
   EXPECT_EQ(DiskHostReqToString(7), "(basic,over-64TB,copyonwrite-snapshots)");
   EXPECT_EQ(DiskHostReqToString(8), "()");
}

} // namespace
