/*
 * Drives the firewall controller and compares two things after a step: the calls KexFw recorded,
 * which fix the order of the work, and the rules that are left, which show its result. Some tests
 * change the reference counts, which open or close a port only while the controller is not
 * stunned; others call OpenPort and ClosePort directly, past the counts. KexFw keeps its state
 * outside the controller, so rules, faults and recorded calls have to be cleared between tests,
 * and between the cases of a table.
 */
#include "server/host/FirewallCtrl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/kernel/Hsi.h"
#include "platform/kernel/KexFirewall.h"
#include "tests/support/TavTestSupport.h"

namespace {

using TavServer::FirewallCtrl;

constexpr int32_t kPlain = 9000;
constexpr int32_t kSecure = 9001;

// Opening on a host without the ruleset: look it up, add it, then add the rule. The last two
// numbers of the rule are its first and last port, here both 9001.
const std::string kOpenSecure[] = {
   "get:kexfw dynamicruleset",
   "set:add dynamicruleset 0 1 0 1 0 0",
   "set:addRule dynamicruleset tavd-mdvs 0 1 6 9001 9001",
};
// Closing the last rule: once the listing shows that no rule is left, the ruleset itself is
// removed too.
const std::string kCloseLastSecure[] = {
   "set:removeRule dynamicruleset tavd-mdvs",
   "rules:kexfw dynamicruleset",
   "set:remove dynamicruleset",
};

// The host's rules now, "<ruleset>/<rule>:<first port>", with a trailing
// "(disabled)" for a disabled ruleset.
std::vector<std::string> Rules()
{
   std::vector<std::string> out;
   for (const auto& rs : KexFw::ReadRulesets()) {
      // A ruleset without rules is listed by its bare name, so an empty one left behind shows up
      // as "dynamicruleset" instead of vanishing from the result.
      if (rs.rules.empty())
         out.push_back(rs.name + (rs.enabled ? "" : "(disabled)"));
      // Index 3 is the first port: the values 0, 1, 6, 9001, 9001 give ":9001". With at(), a rule
      // that has too few values throws instead of reading past the end.
      for (const auto& rule : rs.rules)
         out.push_back(rs.name + "/" + rule.name + ":" + std::to_string(rule.values.at(3)) +
                       (rs.enabled ? "" : "(disabled)"));
   }
   return out;
}

// A firewall command run directly, to set up what an earlier run left.
void Command(std::vector<std::string> words, std::vector<int64_t> ints = {})
{
   HSI_ParamList* inst = HSI_ParamListCreate(1, 1);
   HSI_ParamListAddString(inst, "kexfw");
   // Words go in before numbers, the order in which the recorded calls show them: {"add",
   // "dynamicruleset"} with {0, 1, 0, 1, 0, 0} is the command "add dynamicruleset 0 1 0 1 0 0".
   HSI_ParamList* params = HSI_ParamListCreate(0, static_cast<int>(words.size() + ints.size()));
   for (const auto& w : words)
      HSI_ParamListAddString(params, w.c_str());
   for (int64_t v : ints)
      HSI_ParamListAddInt(params, v);
   ASSERT_EQ(HSI_Set(HSI_NODE_firewall_command, inst, params, 0, 0), 0);
   HSI_ParamListDestroy(inst);
   HSI_ParamListDestroy(params);
}

class FirewallCtrlTest : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TavTest::TempHostRootTest::SetUp();
      // The calls are cleared as the last KexFw step, before the controller is made, so the first
      // TakeCalls of a test sees only what its own controller did.
      KexFw::Reset();
      KexFw::ClearFaults();
      KexFw::ClearCalls();
      _fw = Kernix::Ref<FirewallCtrl>(new FirewallCtrl(kPlain, kSecure));
   }
   // A fault armed for 1000 calls outlasts its test and would otherwise fail commands that run
   // later in the process.
   void TearDown() override { KexFw::ClearFaults(); }

   // The calls since the last look.
   static std::vector<std::string> TakeCalls()
   {
      // Copied before the clear, so two looks in a row never report the same call twice.
      std::vector<std::string> calls = KexFw::Calls();
      KexFw::ClearCalls();
      return calls;
   }

   Kernix::Ref<FirewallCtrl> _fw;
};

using Calls = std::vector<std::string>;

TEST_F(FirewallCtrlTest, OneTlsGroupOpensTheTlsRulesetAndItsRemovalClosesIt)
{
   _fw->Unstun();
   EXPECT_EQ(TakeCalls(), Calls{}) << "no references: nothing to open";

   _fw->AddPortRef(true);
   EXPECT_EQ(TakeCalls(), Calls(std::begin(kOpenSecure), std::end(kOpenSecure)));
   EXPECT_EQ(Rules(), Calls{"dynamicruleset/tavd-mdvs:9001"});
   const auto rulesets = KexFw::ReadRulesets();
   ASSERT_EQ(rulesets.size(), 1u);
   EXPECT_EQ(rulesets[0].rules.at(0).values, (std::vector<int64_t>{0, 1, 6, kSecure, kSecure}));

   // The count goes from 1 to 2 and back to 1. Only the steps between 0 and 1 concern the
   // firewall, so neither call reaches it.
   _fw->AddPortRef(true);
   _fw->ReleasePortRef(true);
   EXPECT_EQ(TakeCalls(), Calls{}) << "a second group of the kind does not call the firewall";

   _fw->ReleasePortRef(true);
   EXPECT_EQ(TakeCalls(), Calls(std::begin(kCloseLastSecure), std::end(kCloseLastSecure)));
   EXPECT_EQ(Rules(), Calls{});
}

TEST_F(FirewallCtrlTest, ClosingOneKindKeepsTheRulesetOfTheOther)
{
   _fw->Unstun();
   _fw->AddPortRef(false);
   _fw->AddPortRef(true);
   EXPECT_EQ(Rules(), (Calls{"dynamicruleset/tavd-mdv:9000", "dynamicruleset/tavd-mdvs:9001"}));
   // Drops the calls of the two opens, so that the next look holds the close alone.
   TakeCalls();
   _fw->ReleasePortRef(false);
   // The listing still finds tavd-mdvs, so no "set:remove" follows: taking the ruleset away would
   // close the secure port as well.
   EXPECT_EQ(TakeCalls(), (Calls{"set:removeRule dynamicruleset tavd-mdv", "rules:kexfw dynamicruleset"}));
   EXPECT_EQ(Rules(), Calls{"dynamicruleset/tavd-mdvs:9001"});
}

TEST_F(FirewallCtrlTest, WhileStunnedOnlyTheCountsChangeAndUnstunOpensTheKindsWithReferences)
{
   _fw->Stun();
   EXPECT_TRUE(_fw->IsStunned());
   TakeCalls();
   _fw->AddPortRef(false);
   _fw->AddPortRef(true);
   // The secure count went from 0 to 1 and back while stunned, and the plain count stays at 1.
   // That is why the unstun below opens port 9000 only.
   _fw->ReleasePortRef(true);
   EXPECT_EQ(TakeCalls(), Calls{});
   EXPECT_EQ(Rules(), Calls{});

   _fw->Unstun();
   EXPECT_FALSE(_fw->IsStunned());
   EXPECT_EQ(Rules(), Calls{"dynamicruleset/tavd-mdv:9000"});

   // Stun closes both, whatever the counts; a repeated stun succeeds.
   _fw->Stun();
   _fw->Stun();
   EXPECT_EQ(Rules(), Calls{});
}

// What an earlier run (or another user of the firewall) left, and how the
// open of the TLS port deals with it.
TEST_F(FirewallCtrlTest, OpenTakesTheRulesetAndTheRuleAsItFindsThem)
{
   // The two flags after ruleset matter only when ruleset is true, because the setup below skips
   // both commands otherwise.
   struct Case {
      const char* name;
      bool ruleset;
      bool disabled;
      bool staleRule;
      Calls calls;
   };
   const std::string get = "get:kexfw dynamicruleset";
   const std::string addRule = "set:addRule dynamicruleset tavd-mdvs 0 1 6 9001 9001";
   // In the stale case the first addRule meets a rule of the same name, so it is removed and added
   // again: the existing rule is replaced, not taken as good enough.
   const Case cases[] = {
      {"no ruleset", false, false, false, {get, "set:add dynamicruleset 0 1 0 1 0 0", addRule}},
      {"disabled ruleset", true, true, false, {get, "set:enable dynamicruleset", addRule}},
      {"enabled ruleset", true, false, false, {get, addRule}},
      {"stale rule", true, false, true, {get, addRule, "set:removeRule dynamicruleset tavd-mdvs", addRule}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The controller is shared by all cases; only the firewall starts afresh.
      KexFw::Reset();
      if (c.ruleset) {
         Command({"add", "dynamicruleset"}, {0, c.disabled ? 0 : 1, 0, 1, 0, 0});
         // Port 7777 differs from the wanted 9001, so the check of the rules tells a replaced rule
         // from one left as it was.
         if (c.staleRule)
            Command({"addRule", "dynamicruleset", "tavd-mdvs"}, {0, 1, 6, 7777, 7777});
      }
      // The setup commands are recorded like those of the controller and must not count as its
      // calls.
      KexFw::ClearCalls();
      EXPECT_OK(_fw->OpenPort(FirewallCtrl::kSecureRule, kSecure));
      EXPECT_EQ(TakeCalls(), c.calls);
      // The missing "(disabled)" suffix also proves that the ruleset which began disabled was
      // enabled.
      EXPECT_EQ(Rules(), Calls{"dynamicruleset/tavd-mdvs:9001"});
   }
}

// A rule that is there again after every removal (another agent adding it
// back) is given up on after five additions, so a reference change never
// spins under the controller's lock; the next change tries again.
TEST_F(FirewallCtrlTest, ARuleThatComesBackAfterEveryRemovalIsGivenUpOn)
{
   // With an enabled ruleset in place, the open goes straight to adding the rule, the step under
   // test.
   Command({"add", "dynamicruleset"}, {0, 1, 0, 1, 0, 0});
   const std::string addRule = "set:addRule dynamicruleset tavd-mdvs 0 1 6 9001 9001";
   const std::string removeRule = "set:removeRule dynamicruleset tavd-mdvs";
   // 1000 is far above the limit of five, so the fault cannot run out and end the loop by itself.
   KexFw::FailNext(addRule, HSI_STATUS_EXISTS, 1000);
   // A removal that reports success gives the loop its reason to try the addition again.
   KexFw::FailNext(removeRule, HSI_STATUS_OK, 1000);
   KexFw::ClearCalls();
   TavError err = _fw->OpenPort(FirewallCtrl::kSecureRule, kSecure);
   EXPECT_TAV_CODE(err, TavErrorClass::Hvk, HSI_STATUS_EXISTS);
   const std::string text = TavTest::ErrorText(err);
   EXPECT_NE(text.find("Rule 'tavd-mdvs' came back after each of 4 removals"), std::string::npos) << text;
   EXPECT_NE(text.find("While opening TCP port 9001 for rule 'tavd-mdvs' on the 'dynamicruleset' firewall ruleset."),
             std::string::npos)
      << text;
   const Calls calls = TakeCalls();
   // The sequence begins and ends with an addition: add, then four times remove and add, which
   // makes five additions and four removals.
   EXPECT_EQ(std::count(calls.begin(), calls.end(), addRule), 5);
   EXPECT_EQ(std::count(calls.begin(), calls.end(), removeRule), 4);

   // Through a reference: the call returns, and once the rule stays
   // removed the next change opens the port.
   _fw->Unstun();
   _fw->AddPortRef(true);
   // The bare name means that the ruleset exists but the rule never got in, although the secure
   // count is now 1.
   EXPECT_EQ(Rules(), Calls{"dynamicruleset"});
   KexFw::ClearFaults();
   // The reference is of the plain kind, yet the secure port opens too: a change brings both kinds
   // to the state their counts ask for.
   _fw->AddPortRef(false);
   EXPECT_EQ(Rules(), (Calls{"dynamicruleset/tavd-mdv:9000", "dynamicruleset/tavd-mdvs:9001"}));
}

TEST_F(FirewallCtrlTest, ClosingWhenTheRulesetIsGoneSucceeds)
{
   // Nothing was opened before, so there is neither a rule nor a ruleset to remove. The close
   // still goes through all three calls and counts a missing object as closed.
   EXPECT_OK(_fw->ClosePort(FirewallCtrl::kPlainRule, kPlain));
   EXPECT_EQ(TakeCalls(), (Calls{"set:removeRule dynamicruleset tavd-mdv", "rules:kexfw dynamicruleset",
                                 "set:remove dynamicruleset"}));

   // A failed ruleset removal is logged as ignored: the port is closed.
   _fw->Unstun();
   _fw->AddPortRef(false);
   // Only the ruleset removal fails; the rule is gone by then, which leaves the empty ruleset seen
   // below.
   KexFw::FailNext("set:remove dynamicruleset", 1);
   EXPECT_OK(_fw->ClosePort(FirewallCtrl::kPlainRule, kPlain));
   EXPECT_EQ(Rules(), Calls{"dynamicruleset"});
}

TEST_F(FirewallCtrlTest, FailuresCarryTheCommentsOfTheirStep)
{
   // The comments are listed from the innermost step outwards, the order in which they must appear
   // in the error text.
   struct Case {
      const char* fault;
      bool open;
      std::vector<std::string> comments;
   };
   // A fault matches the calls that begin with its text. The space at the end of "set:add "
   // matters: without it the fault would also match "set:addRule".
   const Case cases[] = {
      {"get:",
       true,
       {"During HSI Get request on 5008", "While getting the 'dynamicruleset' firewall ruleset.",
        "While trying to enable the 'dynamicruleset' firewall ruleset.",
        "While opening TCP port 9001 for rule 'tavd-mdvs' on the 'dynamicruleset'firewall ruleset."}},
      {"set:add ",
       true,
       {"During HSI Set request on 5006", "While adding 'dynamicruleset' firewall ruleset.",
        "While opening TCP port 9001 for rule 'tavd-mdvs' on the 'dynamicruleset'firewall ruleset."}},
      {"set:addRule",
       true,
       {"During HSI Set request on 5006",
        "While opening TCP port 9001 for rule 'tavd-mdvs' on the 'dynamicruleset' firewall ruleset."}},
      {"set:removeRule",
       false,
       {"During HSI Set request on 5006",
        "While closing TCP port 9001 for rule 'tavd-mdvs' on the 'dynamicruleset' firewall ruleset."}},
      {"rules:",
       false,
       {"During HSI GetInstanceList request on 5013",
        "While getting the number of rules in the 'dynamicruleset' firewall ruleset.",
        "While closing TCP port 9001 for rule 'tavd-mdvs' on the 'dynamicruleset' firewall ruleset."}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.fault);
      KexFw::Reset();
      // A close case needs an open port, and it must be opened before the fault is armed, or the
      // fault could hit the setup.
      if (!c.open) {
         ASSERT_OK(_fw->OpenPort(FirewallCtrl::kSecureRule, kSecure));
      }
      KexFw::FailNext(c.fault, 1);
      TavError err = c.open ? _fw->OpenPort(FirewallCtrl::kSecureRule, kSecure)
                            : _fw->ClosePort(FirewallCtrl::kSecureRule, kSecure);
      ASSERT_ERR(err);
      EXPECT_TAV_CLASS(err, TavErrorClass::Hvk);
      const std::string text = TavTest::ErrorText(err);
      // The search for a comment starts where the one before it was found, so a text in the wrong
      // order counts as missing. After a miss the position stays, and the remaining comments are
      // still checked.
      size_t at = 0;
      for (const auto& comment : c.comments) {
         const size_t found = text.find(comment, at);
         EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << comment << "\n" << text;
         at = found == std::string::npos ? at : found;
      }
   }
}

// A firewall failure inside a reference change is not lost: the port is
// brought to the state it should have at the next change.
TEST_F(FirewallCtrlTest, AFailedOpenOrCloseIsAppliedAgainAtTheNextChange)
{
   _fw->Unstun();
   KexFw::FailNext("set:addRule dynamicruleset tavd-mdvs", 1);
   _fw->AddPortRef(true);
   EXPECT_EQ(Rules(), Calls{"dynamicruleset"}) << "the rule was refused";

   _fw->AddPortRef(false); // the next change opens both
   EXPECT_EQ(Rules(), (Calls{"dynamicruleset/tavd-mdv:9000", "dynamicruleset/tavd-mdvs:9001"}));

   // One refused removal leaves port 9001 open with its count already at 0; the plain port stays
   // open because its count is still 1.
   KexFw::FailNext("set:removeRule dynamicruleset tavd-mdvs", 1);
   _fw->ReleasePortRef(true);
   EXPECT_EQ(Rules(), (Calls{"dynamicruleset/tavd-mdv:9000", "dynamicruleset/tavd-mdvs:9001"}));
   _fw->ReleasePortRef(false); // closes the plain port and the secure one left open
   EXPECT_EQ(Rules(), Calls{});

   // A close that failed while stunning is done at the next change, and one
   // that fails again is done at the unstun, for a kind without users.
   _fw->AddPortRef(true);
   // Two failures: the first is used up by the stun, the second by the release below. The third
   // attempt, at the unstun, gets through.
   KexFw::FailNext("set:removeRule dynamicruleset tavd-mdvs", 1, 2);
   _fw->Stun();
   EXPECT_EQ(Rules(), Calls{"dynamicruleset/tavd-mdvs:9001"});
   _fw->ReleasePortRef(true);
   EXPECT_EQ(Rules(), Calls{"dynamicruleset/tavd-mdvs:9001"});
   // An unstun also closes: the secure count is 0, so the rule that was left over is removed
   // rather than kept.
   _fw->Unstun();
   EXPECT_EQ(Rules(), Calls{});
}

TEST_F(FirewallCtrlTest, AReleaseAtZeroIsRefused)
{
   _fw->Unstun();
   _fw->ReleasePortRef(true);
   EXPECT_EQ(TakeCalls(), Calls{});
   // The count did not wrap: one reference opens the port, its release
   // closes it.
   _fw->AddPortRef(true);
   EXPECT_EQ(Rules(), Calls{"dynamicruleset/tavd-mdvs:9001"});
   _fw->ReleasePortRef(true);
   EXPECT_EQ(Rules(), Calls{});
}

TEST_F(FirewallCtrlTest, ASecondInitKeepsTheFirstControllerAndStunsItAgain)
{
   FirewallCtrl::Init({kPlain}, {kSecure});
   FirewallCtrl* first = FirewallCtrl::Get();
   ASSERT_NE(first, nullptr);
   EXPECT_TRUE(first->IsStunned());
   first->Unstun();
   first->AddPortRef(true);
   EXPECT_EQ(Rules(), Calls{"dynamicruleset/tavd-mdvs:9001"});

   // The new ports 1000 and 1001 are not taken over. The second call only stuns the existing
   // controller, which closes port 9001 while its count stays at 1.
   FirewallCtrl::Init({1000}, {1001});
   EXPECT_EQ(FirewallCtrl::Get(), first);
   EXPECT_TRUE(first->IsStunned());
   EXPECT_EQ(Rules(), Calls{});

   FirewallCtrl::Shutdown();
   EXPECT_TRUE(first->IsStunned());
   // Balances the AddPortRef above. The controller is stunned, so this changes the count and
   // leaves the firewall alone.
   first->ReleasePortRef(true);
}

} // namespace
