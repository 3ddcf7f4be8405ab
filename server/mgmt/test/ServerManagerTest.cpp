/*
 * Calls the server manager the way a client does, as SOAP text through MgmtTest::Call, and checks
 * options, stress options and the methods that are not provided; the last test runs the service
 * directory cleanup directly. The fixture creates and destroys the manager around each test. The
 * options and stress options registered here belong to the process instead, so a value set by one
 * test is still there in the next.
 */
#include "server/mgmt/ServerManagerImpl.h"

#include <gtest/gtest.h>

#include "platform/kernix/Stress.h"
#include "server/config/TavConfigManager.h"
#include "server/mgmt/SessionManagerImpl.h"
#include "server/mgmt/ServerManagerLros.h"
#include "server/mgmt/test/MgmtSoap.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TextSearch.h"

namespace {

using MgmtTest::Call;
using MgmtTest::Strings;
using TavTest::Occurrences;

// An out-of-range stress level is answered with this fault, a refused option call with the one
// below.
constexpr const char* kTavFault = "tav.replica.fault.TavRuntimeFault";
constexpr const char* kInvalidArgument = "sirex.fault.InvalidArgument";

// Options of this test only, registered like every module's.
int gBootOption = 7;
int gRuntimeOption = 3;
// Together with the int above, one variable for each kind whose limits
// OptionValuesPastTheirKindAreRefused tries.
unsigned int gRuntimeUint = 5;
long gRuntimeLong = 6;
// Runs while the program loads, so the options are known before the first test. The registry gets
// the variables' addresses, which lets a test see a runtime change in the variable itself. The
// flag before the type name is true for a runtime option and false for a boot option.
const bool sRegistered = [] {
   TavConfigManager* c = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(c, &gBootOption, "zzTestBootOption", "Test", "", false, "int");
   TavConfigManager::RegisterOption(c, &gRuntimeOption, "zzTestRuntimeOption", "Test", "", true, "int");
   TavConfigManager::RegisterOption(c, &gRuntimeUint, "zzTestRuntimeUint", "Test", "", true, "unsigned");
   TavConfigManager::RegisterOption(c, &gRuntimeLong, "zzTestRuntimeLong", "Test", "", true, "long");
   return true;
}();

class ServerManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TavServer::CreateServerManager();
      // No call validator is installed here: a session that has not logged
      // in reaches every method.
      _session = Zulat::GetAdapterServer()->NewSession();
   }
   void TearDown() override { TavServer::DestroyServerManager(); }

   // Call looks the object up by this id and fits args to the method's parameter count, so a
   // method can be called without listing its arguments.
   MgmtTest::Answer Server(const char* method, const Zulat::ArgVector& args = {})
   {
      return Call(_session.get(), Zulat::GetMoType<Tav::Replica::ServerManager>(), "TavServerManager", method, args);
   }
   // A missing result and one that is not a string both give the marker, because dynamic_cast
   // yields null for either; the comparison then fails with a readable text instead of a crash.
   static std::string Text(const MgmtTest::Answer& a)
   {
      auto* p = dynamic_cast<Zulat::Primitive<std::string>*>(a.result.get());
      return p != nullptr ? p->value : std::string("(no text)");
   }

   Kernix::Ref<Zulat::Session> _session;
};

TEST_F(ServerManagerTest, OptionsGetAndSetThroughSoap)
{
   EXPECT_EQ(Text(Server("getBootOption", Strings({"zzTestBootOption"}))), "7");
   // 3 is the value the variable starts with, so a test that sets this option has to run after
   // this one.
   EXPECT_EQ(Text(Server("getRuntimeOption", Strings({"zzTestRuntimeOption"}))), "3");

   EXPECT_EQ(Server("setRuntimeOption", Strings({"zzTestRuntimeOption", "11"})).fault, "");
   EXPECT_EQ(gRuntimeOption, 11);
   EXPECT_EQ(Text(Server("getRuntimeOption", Strings({"zzTestRuntimeOption"}))), "11");

   // A boot value waits for the next start; the live variable stays.
   EXPECT_EQ(Server("setBootOption", Strings({"zzTestBootOption", "9"})).fault, "");
   EXPECT_EQ(gBootOption, 7);
}

TEST_F(ServerManagerTest, OptionErrorsAreInvalidArgument)
{
   const struct {
      const char* name;
      const char* method;
      std::vector<std::string> args;
   } cases[] = {
      {"runtime get of a boot option", "getRuntimeOption", {"zzTestBootOption"}},
      {"boot get of a runtime option", "getBootOption", {"zzTestRuntimeOption"}},
      {"unknown key", "getBootOption", {"zzNoSuchOption"}},
      {"set unknown key", "setBootOption", {"zzNoSuchOption", "1"}},
      {"runtime set of a boot option", "setRuntimeOption", {"zzTestBootOption", "1"}},
      {"not a number", "setRuntimeOption", {"zzTestRuntimeOption", "eleven"}},
      {"no number at all", "setRuntimeOption", {"zzTestRuntimeOption", ""}},
      {"129 characters", "setRuntimeOption", {"zzTestRuntimeOption", std::string(129, '1')}},
      // Tries of 0 or fewer would fail every storage operation after the next start.
      {"no tries", "setBootOption", {"hostOpTries", "0"}},
      {"negative tries", "setBootOption", {"hostOpTries", "-5"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Zulat::ArgVector args;
      for (const auto& a : c.args)
         args.push_back(Zulat::Box::Of(a));
      MgmtTest::Answer a = Server(c.method, args);
      EXPECT_EQ(a.fault, kInvalidArgument);
      EXPECT_NE(a.reason.find("Invalid argument"), std::string::npos) << a.reason;
      // None is accepted as well; the range refusals in the next test must have exactly one.
      EXPECT_LE(Occurrences(a.reason, "Code set to: Invalid argument"), 1u) << a.reason;
   }
   // 128 characters reach the registry, which refuses the number as out of
   // the option's range.
   MgmtTest::Answer a = Server("setRuntimeOption", Strings({"zzTestRuntimeOption", std::string(128, '1')}));
   EXPECT_EQ(a.fault, kInvalidArgument);
   // The length is checked before the number: one digit more and the answer is "value too large"
   // instead of the range.
   EXPECT_EQ(a.reason.find("value too large"), std::string::npos) << a.reason;
   EXPECT_NE(a.reason.find("lies outside -2147483648 to 2147483647"), std::string::npos) << a.reason;
   a = Server("setRuntimeOption", Strings({"zzTestRuntimeOption", std::string(129, '1')}));
   EXPECT_NE(a.reason.find("value too large for zzTestRuntimeOption"), std::string::npos) << a.reason;
   // An empty text is no 0: the value stays and the caller learns which key.
   const int before = gRuntimeOption;
   a = Server("setRuntimeOption", Strings({"zzTestRuntimeOption", ""}));
   EXPECT_NE(a.reason.find("refused for option zzTestRuntimeOption"), std::string::npos) << a.reason;
   EXPECT_EQ(gRuntimeOption, before);
   a = Server("setBootOption", Strings({"hostOpTries", "0"}));
   EXPECT_NE(a.reason.find("must be greater than 0"), std::string::npos) << a.reason;
}

// A number its option's kind cannot hold is refused, and the value stays:
// kept in part it read back as something nobody set (4294967296 as 0).
TEST_F(ServerManagerTest, OptionValuesPastTheirKindAreRefused)
{
   const struct {
      const char* key;
      const char* text;
      const char* readBack; // null: refused, the value stays
   } cases[] = {
      {"zzTestRuntimeOption", "2147483647", "2147483647"},
      {"zzTestRuntimeOption", "-2147483648", "-2147483648"},
      {"zzTestRuntimeOption", "2147483648", nullptr},
      {"zzTestRuntimeOption", "-2147483649", nullptr},
      {"zzTestRuntimeOption", "4294967296", nullptr},
      {"zzTestRuntimeUint", "4294967295", "4294967295"},
      {"zzTestRuntimeUint", "0", "0"},
      {"zzTestRuntimeUint", "4294967296", nullptr},
      {"zzTestRuntimeUint", "4294967297", nullptr},
      {"zzTestRuntimeUint", "-1", nullptr},
      {"zzTestRuntimeLong", "9223372036854775807", "9223372036854775807"},
      {"zzTestRuntimeLong", "-9223372036854775808", "-9223372036854775808"},
      {"zzTestRuntimeLong", "9223372036854775808", nullptr},
      {"zzTestRuntimeLong", "-9223372036854775809", nullptr},
   };
   // Accepted cases change the option, so the value to keep is read again for each case. The pairs
   // of refused numbers matter: with the unsigned option at 0, 4294967296 cut to 32 bits would
   // read back as 0 and look unchanged, but 4294967297 would read back as 1.
   for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.key) + " " + c.text);
      const std::string before = Text(Server("getRuntimeOption", Strings({c.key})));
      MgmtTest::Answer a = Server("setRuntimeOption", Strings({c.key, c.text}));
      const std::string after = Text(Server("getRuntimeOption", Strings({c.key})));
      if (c.readBack != nullptr) {
         EXPECT_EQ(a.fault, "") << a.reason;
         EXPECT_EQ(after, c.readBack);
         // The checks below are for refusals.
         continue;
      }
      EXPECT_EQ(a.fault, kInvalidArgument);
      EXPECT_NE(a.reason.find(std::string("Value \"") + c.text + "\" refused for option " + c.key), std::string::npos)
         << a.reason;
      EXPECT_NE(a.reason.find("lies outside"), std::string::npos) << a.reason;
      EXPECT_EQ(Occurrences(a.reason, "Code set to: Invalid argument"), 1u) << a.reason;
      EXPECT_EQ(after, before);
   }
}

TEST_F(ServerManagerTest, StressOptionLinesArePadded)
{
   // 45 characters of "name = level": one space before the description.
   const std::string longName = "errors.zzTestStress" + std::string(45 - 19 - 4, 'x');
   Kernix::Ref<Kernix::StressOption> o(new Kernix::StressOption(longName, 0, 5, 0, 0, 0, 0, "long one"));
   Kernix::AddNewStressOption(o);
   // Minimum, default, level and hits are all different, so a mix-up in the printed line would
   // show.
   Kernix::Ref<Kernix::StressOption> s(new Kernix::StressOption("errors.zzTestShort", 0, 5, 1, 0, 2, 3, "short one"));
   Kernix::AddNewStressOption(s);
   bool sawLong = false, sawShort = false;
   // The list may hold other options too, so the test picks out its own lines by name.
   for (const std::string& line : TavServer::ServerManagerImpl::StressOptionLines()) {
      if (line.rfind(longName, 0) == 0) {
         EXPECT_EQ(line, longName + " = 0 long one  [min=0 max=5 default=0]  [hit 0 times]");
         sawLong = true;
      }
      if (line.rfind("errors.zzTestShort ", 0) == 0) {
         // "errors.zzTestShort = 2" has 22 characters; 18 spaces bring the description to column
         // 40. The long name is already past that and gets a single space.
         EXPECT_EQ(line, "errors.zzTestShort = 2" + std::string(18, ' ') +
                            "short one  [min=0 max=5 default=1]  [hit 3 times]");
         sawShort = true;
      }
   }
   // Without the flags a line missing from the list would pass, as its comparison would never run.
   EXPECT_TRUE(sawLong);
   EXPECT_TRUE(sawShort);

   // An empty value is the level 0 checked, nothing set.
   EXPECT_EQ(Text(Server("changeStressOption", Strings({"errors.zzTestShort", ""}))), "2");
   // The answer of changeStressOption is the level before the change: "2" here, and "2" again
   // below when the level goes to 4. Level 6 lies above the maximum of 5 and leaves it alone.
   EXPECT_EQ(s->level.load(), 2);
   EXPECT_EQ(Server("changeStressOption", Strings({"errors.zzTestShort", "6"})).fault, kTavFault);
   EXPECT_EQ(s->level.load(), 2);
   EXPECT_EQ(Text(Server("changeStressOption", Strings({"errors.zzTestShort", "4"}))), "2");
   EXPECT_EQ(s->level.load(), 4);
}

TEST_F(ServerManagerTest, NotProvidedMethods)
{
   for (const char* m :
        {"sslCertificate", "sslThumbprint", "generateSupportBundle", "shutdown", "disableSyslog", "disableLocalLog"}) {
      SCOPED_TRACE(m);
      EXPECT_EQ(Server(m).fault, "sirex.fault.NotImplemented");
   }
   // The counterpart to the list above: this method is provided and answers without a fault.
   EXPECT_EQ(Server("verifyServer").fault, "");
}

} // namespace

namespace {

class CleanupServiceDirTest : public TavTest::TempHostRootTest {};

TEST_F(CleanupServiceDirTest, EveryDatastoreIsTriedAndFailuresAreSummed)
{
   // A null list counts as an empty one: the operation succeeds at 100 percent with nothing to do.
   Kernix::Ref<Zulat::Array<std::string>> none;
   Kernix::Ref<TavServer::CleanupServiceDirLro> empty(new TavServer::CleanupServiceDirLro(none, "svc", false));
   EXPECT_OK(empty->Run());
   uint32_t percent = 0;
   EXPECT_EQ(empty->GetState(nullptr, &percent), TavServer::TavLro::Succeeded);
   EXPECT_EQ(percent, 100u);

   // A name that would leave the volumes root is refused; the others (which
   // hold no service folder) are still cleaned.
   Kernix::Ref<Zulat::Array<std::string>> three(new Zulat::Array<std::string>());
   // The refused name stands between two good ones, so the run meets the failure with work still
   // left. The summed error must quote that name, and one failure is enough to end in Failed.
   three->values = {"ds-a", "../etc", "ds-b"};
   Kernix::Ref<TavServer::CleanupServiceDirLro> lro(new TavServer::CleanupServiceDirLro(three, "svc", true));
   TavError err = lro->Run();
   EXPECT_ERR(err);
   EXPECT_NE(err.Summarize().find("'../etc'"), std::string::npos) << err.Summarize();
   EXPECT_EQ(lro->GetState(nullptr, &percent), TavServer::TavLro::Failed);
}

} // namespace
