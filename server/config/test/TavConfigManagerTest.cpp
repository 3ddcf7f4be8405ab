// The option registry against real configuration trees. All tests share the
// one process-wide registry, so each registers keys of its own.
#include <gtest/gtest.h>

#include <climits>
#include <utility>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/kernix/Config.h"
#include "platform/zulat/Array.h"
#include "platform/zulat/Type.h"
#include "server/config/TavConfigManager.h"
#include "types/TavReplica.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TavTestSupport.h"

namespace {

using Kernix::Ref;
using Kernix::Service::Config;

TavConfigManager* Registry() { return TavConfigManager::GetInstance(); }

std::string Summary(const TavError& err) { return err.Summarize(); }

// Reads key's text from node for comparison. The marker stays in place when GetString finds no
// key, which tells a key that was never written from one stored as the empty text.
std::string NodeText(Config* node, const std::string& key)
{
   std::string text = "<absent>";
   node->GetString(key, text);
   return text;
}

// One runtime option of every kind, loaded from an empty node that the tests
// then inspect.
struct Kinds {
   bool b = true;
   int i = 5;
   unsigned int u = 7;
   long l = 9;
   double d = 0.5;
   std::string s = "text";
   Ref<Config> node;

   // Registers the six members and makes a fresh empty node the registry's current one. SetOption
   // writes into the node given to the latest Load, so checks on this node's text hold only until
   // another test loads its own.
   Kinds()
   {
      TavConfigManager::RegisterOption(Registry(), &b, "kindBool", "Test", "", true, "bool");
      TavConfigManager::RegisterOption(Registry(), &i, "kindInt", "Test", "", true, "int");
      TavConfigManager::RegisterOption(Registry(), &u, "kindUint", "Test", "", true, "uint32");
      TavConfigManager::RegisterOption(Registry(), &l, "kindLong", "Test", "", true, "Long");
      TavConfigManager::RegisterOption(Registry(), &d, "kindDouble", "Test", "", true, "double");
      TavConfigManager::RegisterOption(Registry(), &s, "kindString", "Test", "", true, "std::string");
      node = Kernix::Service::CreateMemoryConfig();
      Registry()->Load(node.get());
   }
};

Kinds& TheKinds()
{
   // Static, because the registry keeps the members' addresses for the rest of the process and
   // later loads write through them. The first caller triggers registration and loading; later
   // callers get the same object with whatever values earlier tests left in it.
   static Kinds kinds;
   return kinds;
}

// One text given to SetOption and its expected outcome. A refused case leaves stored unused: the
// test compares with what the node held before the case instead.
struct KindCase {
   const char* key;
   const char* text;
   const char* value;  // the value text afterwards; null: refused
   const char* stored; // the node's text afterwards
};

// Each integer kind takes every number it can hold, and refuses one past either
// end of its range as it refuses a text with no number in it (the empty one
// included): nothing is kept in part.
const KindCase kKindCases[] = {
   {"kindBool", "TRUE", "true", "true"},
   {"kindBool", "False", "false", "false"},
   {"kindBool", "1", nullptr, nullptr},
   {"kindBool", "yes", nullptr, nullptr},
   {"kindBool", "", nullptr, nullptr},
   {"kindInt", " 12", "12", "12"},
   {"kindInt", "+12", "12", "12"},
   {"kindInt", "-2147483648", "-2147483648", "-2147483648"},
   {"kindInt", "2147483647", "2147483647", "2147483647"},
   {"kindInt", "2147483648", nullptr, nullptr},
   {"kindInt", "-2147483649", nullptr, nullptr},
   {"kindInt", "4294967296", nullptr, nullptr},
   {"kindInt", "4294967297", nullptr, nullptr},
   {"kindInt", "99999999999999999999", nullptr, nullptr},
   {"kindInt", "12 ", nullptr, nullptr},
   {"kindInt", "0x10", nullptr, nullptr},
   {"kindInt", "", nullptr, nullptr},
   {"kindInt", " ", nullptr, nullptr},
   {"kindInt", "+", nullptr, nullptr},
   {"kindUint", "4294967295", "4294967295", "4294967295"},
   {"kindUint", "0", "0", "0"},
   {"kindUint", "-0", "0", "0"},
   {"kindUint", "-1", nullptr, nullptr},
   {"kindUint", "4294967296", nullptr, nullptr},
   {"kindUint", "4294967297", nullptr, nullptr},
   {"kindUint", "-9223372036854775809", nullptr, nullptr},
   {"kindUint", "12 ", nullptr, nullptr},
   {"kindUint", "", nullptr, nullptr},
   {"kindLong", "9223372036854775807", "9223372036854775807", "9223372036854775807"},
   {"kindLong", "-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
   {"kindLong", "9223372036854775808", nullptr, nullptr},
   {"kindLong", "-9223372036854775809", nullptr, nullptr},
   {"kindLong", "0x10", nullptr, nullptr},
   {"kindLong", "", nullptr, nullptr},
   {"kindDouble", "0.25", "0.25", "0.25"},
   {"kindDouble", "1e3", "1000", "1000"},
   {"kindDouble", "0x1p-2", "0.25", "0.25"},
   {"kindDouble", "abc", nullptr, nullptr},
   {"kindDouble", "", nullptr, nullptr},
   {"kindDouble", "0.5x", nullptr, nullptr},
   {"kindString", "", "", ""},
   {"kindString", "a b", "a b", "a b"},
};

// Runs the cases in table order on shared options, so each starts from what the last accepted case
// of its key left. After "2147483647" is accepted for kindInt, the refused "2147483648" must leave
// both the variable and the node at 2147483647.
TEST(OptionKinds, ParseRefuseAndWrite)
{
   Kinds& k = TheKinds();
   // Pairs with keys by index and repeats the type names given at registration, because the error
   // text names the type: "-1" for kindUint must give "Can't parse -1 to uint32". kindString has
   // no entry, since none of its cases is refused; a refused one would need a word here.
   const char* parseWord[] = {"bool", "int", "uint32", "Long", "double"};
   const char* keys[] = {"kindBool", "kindInt", "kindUint", "kindLong", "kindDouble"};
   for (const KindCase& c : kKindCases) {
      SCOPED_TRACE(std::string(c.key) + " '" + c.text + "'");
      std::string before, after;
      bool runtime = false;
      ASSERT_OK(Registry()->GetOption(c.key, before, runtime));
      std::string storedBefore = NodeText(k.node.get(), c.key);

      TavError err = Registry()->SetOption(c.key, c.text, true);
      ASSERT_OK(Registry()->GetOption(c.key, after, runtime));
      EXPECT_TRUE(runtime);
      if (c.value) {
         EXPECT_OK(err);
         EXPECT_EQ(after, c.value);
         // The node receives the rendered value and not the caller's text: " 12" is stored as
         // "12", and "1e3" as "1000".
         EXPECT_EQ(NodeText(k.node.get(), c.key), c.stored);
      } else {
         ASSERT_ERR(err);
         std::string word;
         for (size_t n = 0; n < 5; ++n) {
            if (std::string(c.key) == keys[n])
               word = parseWord[n];
         }
         // The refused text is quoted as given, so for the empty text the message has two spaces
         // in a row between "parse" and "to".
         EXPECT_NE(Summary(err).find("Can't parse " + std::string(c.text) + " to " + word), std::string::npos)
            << Summary(err);
         EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
         EXPECT_NE(Summary(err).find(c.key), std::string::npos) << Summary(err);
         EXPECT_EQ(after, before);
         EXPECT_EQ(NodeText(k.node.get(), c.key), storedBefore);
      }
   }
   // The variables themselves follow.
   ASSERT_OK(Registry()->SetOption("kindUint", "42", true));
   // GetOption only shows rendered text, so this looks at the bound member itself to prove that a
   // runtime change reaches the module's variable at once.
   EXPECT_EQ(k.u, 42u);
   ASSERT_OK(Registry()->SetOption("kindLong", "-3", true));
   EXPECT_EQ(k.l, -3);
   EXPECT_EQ(Registry()->GetRuntimeValue(k.l), -3);
   // The accessor stores just the address and goes through GetInstance and GetRuntimeValue on each
   // call, so it must return the same -3 as the locked read before it.
   const TavConfigManager::RuntimeAccessor<long> accessor{&k.l};
   EXPECT_EQ(accessor(), -3);
}

TEST(OptionKinds, ValueTextReadsBack)
{
   // Every rendered value parses back to itself, so listing and setting
   // agree.
   TheKinds();
   // Works with the values it finds. Run after the test above, kindLong is -3 and kindDouble 0.25;
   // run alone, they are the registered 9 and 0.5. The round trip has to hold in both cases.
   for (const char* key : {"kindBool", "kindInt", "kindUint", "kindLong", "kindDouble", "kindString"}) {
      std::string value, again;
      bool runtime = false;
      ASSERT_OK(Registry()->GetOption(key, value, runtime));
      EXPECT_OK(Registry()->SetOption(key, value, true)) << key << "=" << value;
      ASSERT_OK(Registry()->GetOption(key, again, runtime));
      EXPECT_EQ(again, value);
   }
}

TEST(OptionRegistry, UnknownKeysAndScopes)
{
   // Static for the same reason as in TheKinds: the registration outlives the test, and a later
   // Load or listing would otherwise use the address of a dead local.
   static int bootVar = 1;
   static int runVar = 2;
   TavConfigManager::RegisterOption(Registry(), &bootVar, "scopeBoot", "Test", "", false, "int");
   TavConfigManager::RegisterOption(Registry(), &runVar, "scopeRuntime", "Test", "", true, "int");

   // A marker that GetOption must not overwrite when it does not know the key.
   std::string value = "left";
   bool runtime = false;
   TavError err = Registry()->GetOption("noSuchKey", value, runtime);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
   EXPECT_NE(Summary(err).find("Cannot find option noSuchKey to get"), std::string::npos);
   EXPECT_EQ(value, "left");

   err = Registry()->SetOption("noSuchKey", "1", true);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
   EXPECT_NE(Summary(err).find("Cannot find option noSuchKey to set"), std::string::npos);

   // The text "3" is a valid int, so the scope mismatch is the only ground for refusal here and in
   // the reverse case below. The two variables are compared at the end to show that neither
   // attempt got through.
   err = Registry()->SetOption("scopeBoot", "3", true);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
   EXPECT_NE(Summary(err).find("Option scopeBoot cannot be set for runtime"), std::string::npos);

   err = Registry()->SetOption("scopeRuntime", "3", false);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
   EXPECT_NE(Summary(err).find("Option scopeRuntime cannot be set for boot"), std::string::npos);
   EXPECT_EQ(bootVar, 1);
   EXPECT_EQ(runVar, 2);
}

TEST(OptionRegistry, BootChangeWaitsForTheNextStart)
{
   static long var = 20;
   TavConfigManager::RegisterOption(Registry(), &var, "bootChange", "Test", "", false, "Long");
   Ref<Config> node = Kernix::Service::CreateMemoryConfig();
   // Load has to come before SetOption, since it is what makes this node the target of the write.
   Registry()->Load(node.get());

   ASSERT_OK(Registry()->SetOption("bootChange", "30", false));
   std::string value;
   // Starts as the opposite of the expected answer, so that the check below proves GetOption
   // filled it in.
   bool runtime = true;
   ASSERT_OK(Registry()->GetOption("bootChange", value, runtime));
   // GetOption reports the variable and not the pending text: after the accepted change to 30 it
   // still says 20, while the node already holds 30.
   EXPECT_EQ(value, "20");
   EXPECT_FALSE(runtime);
   EXPECT_EQ(var, 20);
   EXPECT_EQ(NodeText(node.get(), "bootChange"), "30");

   // What the next start would see.
   Ref<Config> reread = Kernix::Service::CreateXmlStringConfig(node->ToXml());
   // Plays the restart: the tree goes out as XML, is parsed into a new node and loaded. Load
   // writes to boot variables directly, which SetOption does not, so only now does var become 30.
   Registry()->Load(reread.get());
   EXPECT_EQ(var, 30);
}

TEST(OptionRegistry, EnumerationRefusesForeignValues)
{
   static std::string mode = "off";
   TavConfigManager::RegisterEnumOption(Registry(), &mode, "enumMode", "Test", "Mode.", {"on", "off"});
   // The outer element of the text is the node itself, so it goes to Load directly. The file
   // configuration in PersistSavesTheTree needs GetChild("tavd") instead.
   Ref<Config> node = Kernix::Service::CreateXmlStringConfig("<tavd><enumMode>sideways</enumMode></tavd>");
   Registry()->Load(node.get());
   EXPECT_EQ(mode, "off"); // a configured foreign value keeps the default

   Registry()->ForEachOption([](const TavConfigManager::Option& o) {
      if (o.GetKey() != "enumMode")
         return;
      // The list is appended on a line of its own, in the order given at registration and not
      // sorted or led by the default, which is "off".
      EXPECT_EQ(o.GetDescription(), "Mode.\nValid case-sensitive values: (on|off)");
      EXPECT_STREQ(o.GetTypeName(), "enum");
      EXPECT_FALSE(o.IsRuntime());
   });

   // "On" differs from a valid value only in case, which is enough to be refused, and the error
   // must list the accepted words.
   TavError err = Registry()->SetOption("enumMode", "On", false);
   ASSERT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
   EXPECT_NE(Summary(err).find("(on|off)"), std::string::npos);
   // Neither Load nor a refused change repairs the stored text, so the foreign word stays in the
   // node until a valid value replaces it.
   EXPECT_EQ(NodeText(node.get(), "enumMode"), "sideways"); // nothing written

   ASSERT_OK(Registry()->SetOption("enumMode", "on", false));
   EXPECT_EQ(NodeText(node.get(), "enumMode"), "on");
   EXPECT_EQ(mode, "off"); // boot scope
}

TEST(OptionRegistry, LoadSkipsUnknownAndMalformedKeys)
{
   static int a = 1;
   static unsigned int b = 2;
   static bool c = false;
   static double d = 0.5;
   static std::string e = "dflt";
   TavConfigManager::RegisterOption(Registry(), &a, "loadA", "Test", "", false, "int");
   TavConfigManager::RegisterOption(Registry(), &b, "loadB", "Test", "", false, "uint32");
   TavConfigManager::RegisterOption(Registry(), &c, "loadC", "Test", "", false, "bool");
   TavConfigManager::RegisterOption(Registry(), &d, "loadD", "Test", "", false, "double");
   TavConfigManager::RegisterOption(Registry(), &e, "loadE", "Test", "", false, "std::string");
   // One node mixes good and bad texts to show that a refused key does not stop the loading of the
   // others. loadB is the largest value of a 32-bit unsigned, and loadUnknown has no option behind
   // it.
   Ref<Config> node = Kernix::Service::CreateXmlStringConfig(
      "<tavd><loadA>notANumber</loadA><loadB>4294967295</loadB><loadC>true</loadC>"
      "<loadD>0.5x</loadD><loadE>set</loadE><loadUnknown>7</loadUnknown></tavd>");
   Registry()->Load(node.get());
   EXPECT_EQ(a, 1);
   EXPECT_EQ(b, 4294967295u);
   // A stored number past its kind's range is refused too: logged, and the
   // value read before stays.
   TavTest::LogCapture log;
   node = Kernix::Service::CreateXmlStringConfig("<tavd><loadA>4294967297</loadA><loadB>-1</loadB></tavd>");
   Registry()->Load(node.get());
   EXPECT_EQ(a, 1);
   // The value alone cannot show the refusal, because -1 cut to 32 bits is also 4294967295. The
   // log count for loadB below is what tells the two apart.
   EXPECT_EQ(b, 4294967295u);
   EXPECT_EQ(log.Count("Configured value \"4294967297\" of loadA refused"), 1u);
   EXPECT_EQ(log.Count("Configured value \"-1\" of loadB refused"), 1u);
   // A stored long past 64 bits takes the nearest limit, as files written by
   // earlier servers were always read; a caller's such text is refused.
   static long f = 10;
   TavConfigManager::RegisterOption(Registry(), &f, "loadF", "Test", "", false, "Long");
   // The row with 42 has to stay last: the check after the loop expects the refused "0x10" to
   // leave exactly that value in place.
   for (const auto& [text, want] : {std::pair<const char*, long>{"99999999999999999999", LONG_MAX},
                                    {"-99999999999999999999", LONG_MIN},
                                    {"42", 42}}) {
      SCOPED_TRACE(text);
      node = Kernix::Service::CreateXmlStringConfig(std::string("<tavd><loadF>") + text + "</loadF></tavd>");
      Registry()->Load(node.get());
      EXPECT_EQ(f, want);
   }
   // A base-10 reading stops at the x, which leaves a 0 with text after it. The whole text is
   // refused, so f becomes neither 0 nor 16.
   node = Kernix::Service::CreateXmlStringConfig("<tavd><loadF>0x10</loadF></tavd>");
   Registry()->Load(node.get());
   EXPECT_EQ(f, 42);
   EXPECT_ERR(Registry()->SetOption("loadF", "99999999999999999999", false));
   // These three values come from the first node. The nodes loaded since do not hold their keys,
   // and an absent key leaves the variable as it was. For loadD the value is still the default, as
   // "0.5x" was refused.
   EXPECT_TRUE(c);
   EXPECT_EQ(d, 0.5);
   EXPECT_EQ(e, "set");
   std::string value;
   bool runtime = false;
   // Loading a key that nobody registered does not create an option for it, so it stays unknown to
   // GetOption.
   EXPECT_ERR(Registry()->GetOption("loadUnknown", value, runtime));
}

TEST(OptionRegistry, ChecksRefuseValuesThatBreakArithmetic)
{
   // A pair that must keep head > 0: total >= tail + 3.
   static unsigned int total = 128;
   static unsigned int tail = 16;
   // The check reads tail directly: it runs with the registry's lock held, and taking that
   // non-recursive lock again through GetRuntimeValue would be undefined behaviour. Both variables
   // are static, so the lambda needs no capture and can outlive the test.
   TavConfigManager::RegisterOption(
      Registry(), &total, "checkTotal", "Test", "", true, "uint32",
      [](const unsigned int& v) { return uint64_t(v) >= uint64_t(tail) + 3 ? std::string() : "too small"; });
   // The same rule seen from the other side, so that neither option can be moved past the other.
   // The sum is done in 64 bits because in 32 bits 4294967295 + 3 wraps to 2, which would pass
   // against a total of 128.
   TavConfigManager::RegisterOption(
      Registry(), &tail, "checkTail", "Test", "", true, "uint32",
      [](const unsigned int& v) { return uint64_t(v) + 3 <= uint64_t(total) ? std::string() : "too large"; });
   Ref<Config> node = Kernix::Service::CreateMemoryConfig();
   Registry()->Load(node.get());

   // With tail at 16 the smallest total allowed is 16 + 3 = 19, so 18 is the nearest value refused
   // and 19, set below, the nearest accepted.
   TavError err = Registry()->SetOption("checkTotal", "18", true);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
   EXPECT_NE(Summary(err).find("too small"), std::string::npos);
   EXPECT_EQ(total, 128u);
   // The key was never written to this node, and a refused value must not create it.
   EXPECT_EQ(NodeText(node.get(), "checkTotal"), "<absent>");
   EXPECT_OK(Registry()->SetOption("checkTotal", "19", true));
   // The total is 19 by now, so a tail of 17 would need 20 and is refused, although it would have
   // passed against the initial 128.
   EXPECT_ERR(Registry()->SetOption("checkTail", "17", true));
   EXPECT_EQ(tail, 16u);

   // Configured values are checked once both are loaded; a refused one goes
   // back to its default.
   total = 128;
   // The new pair fits together, since 5 + 3 = 8 is at most 10. Against the registered tail of 16
   // a total of 10 would be too small, so the outcome depends on the check seeing the loaded tail.
   Ref<Config> both = Kernix::Service::CreateXmlStringConfig("<tavd><checkTotal>10</checkTotal>"
                                                             "<checkTail>5</checkTail></tavd>");
   Registry()->Load(both.get());
   EXPECT_EQ(total, 10u);
   EXPECT_EQ(tail, 5u);
   Ref<Config> bad = Kernix::Service::CreateXmlStringConfig("<tavd><checkTail>4000</checkTail></tavd>");
   Registry()->Load(bad.get());
   // 4000 + 3 exceeds both the loaded total of 10 and the default of 128, so it is refused. The
   // option returns to the 16 it held at registration, not to the 5 loaded just before.
   EXPECT_EQ(tail, 16u);
}

TEST(OptionRegistry, LaterRegistrationOfAKeyWins)
{
   static int first = 1;
   static int second = 2;
   TavConfigManager::RegisterOption(Registry(), &first, "twiceRegistered", "Test", "first", false, "int");
   TavConfigManager::RegisterOption(Registry(), &second, "twiceRegistered", "Test", "second", false, "int");
   // The registry holds one option per key, so the stored 9 is written through the second
   // registration. The first variable is no longer bound to anything and keeps its 1.
   Ref<Config> node = Kernix::Service::CreateXmlStringConfig("<tavd><twiceRegistered>9</twiceRegistered></tavd>");
   Registry()->Load(node.get());
   EXPECT_EQ(first, 1);
   EXPECT_EQ(second, 9);
   // Counts the visits, because the description check inside the callback would silently not run
   // if the key were missing, and would run twice if both registrations were kept.
   int seen = 0;
   Registry()->ForEachOption([&](const TavConfigManager::Option& o) {
      if (o.GetKey() == "twiceRegistered") {
         ++seen;
         EXPECT_EQ(o.GetDescription(), "second");
      }
   });
   EXPECT_EQ(seen, 1);
}

TEST(OptionRegistry, ListingAndDump)
{
   static int upper = 1;
   static long listedRuntime = 77;
   // The leading capital sorts before lower-case letters in byte order, and the listing is
   // expected to begin with this key. Registering a key that sorts earlier, such as one starting
   // with a digit, would break that expectation.
   TavConfigManager::RegisterOption(Registry(), &upper, "AUpperKey", "Test", "", false, "int");
   TavConfigManager::RegisterOption(Registry(), &listedRuntime, "listedRuntime", "Test", "", true, "long");

   // The caller's array keeps what it held; the options follow it.
   using ConfigOption = Tav::Replica::ServerManager::ConfigOption;
   Ref<Zulat::DataArray<ConfigOption>> array(new Zulat::DataArray<ConfigOption>());
   Ref<ConfigOption> earlier(new ConfigOption());
   earlier->name = "callerEntry";
   array->push_back(earlier);
   Registry()->GetConfigOptions(*array);
   // The caller's entry plus the two options registered above are the least there can be. The
   // exact number depends on which other tests have already registered keys in this process.
   ASSERT_GE(array->size(), 3u);
   // Compares addresses: the caller's entry must be the same object in the same place, not a copy
   // of it.
   EXPECT_EQ((*array)[0], earlier.get());
   std::vector<std::string> listed;
   for (size_t i = 1; i < array->size(); ++i)
      listed.push_back((*array)[i]->name);
   EXPECT_EQ(listed.front(), "AUpperKey");
   // Strictly less, so this rules out duplicate keys as well as a wrong order.
   for (size_t i = 1; i < listed.size(); ++i)
      EXPECT_LT(listed[i - 1], listed[i]);
   // Makes sure that both keys were met, since the checks in the loop are skipped for a name that
   // never appears.
   int found = 0;
   for (size_t i = 1; i < array->size(); ++i) {
      const ConfigOption* o = (*array)[i];
      EXPECT_EQ(o->_GetType(), Zulat::FindTypeByName("tav.replica.ServerManager.ConfigOption"));
      if (o->name == "AUpperKey") {
         ++found;
         EXPECT_EQ(o->value, "1");
         EXPECT_FALSE(o->runtime);
      } else if (o->name == "listedRuntime") {
         ++found;
         EXPECT_EQ(o->value, "77");
         EXPECT_TRUE(o->runtime);
      }
   }
   EXPECT_EQ(found, 2);

   char path[] = "/tmp/tav-config-dump-XXXXXX";
   int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   // Fills the file with 27 bytes first, so that a dump which appended to the old content would
   // fail the exact comparison below.
   ASSERT_EQ(write(fd, "stale content that must go\n", 27), 27);
   close(fd);
   ASSERT_OK(Registry()->Dump(path));
   std::ifstream in(path);
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   std::remove(path);
   std::string expected;
   // The expected text is built from the listing, which ties Dump to the same keys in the same
   // order, each ended by a newline. No option may be registered between the two calls.
   for (const auto& name : listed)
      expected += name + "\n";
   EXPECT_EQ(text, expected);

   const TavTest::TempDir dir("tav-config-dump");
   // The folder is never created inside the temporary directory, so opening the file fails and the
   // error path with its comment is reached.
   TavError err = Registry()->Dump(dir.Join("missing-folder/dump.txt").c_str());
   ASSERT_ERR(err);
   EXPECT_NE(Summary(err).find("While dumping config options."), std::string::npos);
}

TEST(OptionRegistry, PersistSavesTheTree)
{
   const TavTest::TempDir dir("tav-config-persist");
   std::string file = dir.Join("tav.xml");
   static int persisted = 1;
   TavConfigManager::RegisterOption(Registry(), &persisted, "persisted", "Test", "", true, "int");

   Ref<Config> root = Kernix::Service::CreateXmlFileConfig(file, -1, Kernix::Service::kCreateIfMissing);
   // SetOption writes into this child, while Persist saves the whole tree that contains it, which
   // is how the change reaches the file.
   Ref<Config> node = root->GetChild("tavd");
   Registry()->Load(node.get());
   ASSERT_OK(Registry()->SetOption("persisted", "77", true));
   ASSERT_OK(Registry()->Persist());
   // Opens the file anew instead of asking root, whose tree in memory would hold the 77 even if
   // nothing had been saved.
   Ref<Config> reread = Kernix::Service::CreateXmlFileConfig(file);
   int stored = 0;
   EXPECT_TRUE(reread->GetChild("tavd")->GetInt32("persisted", stored));
   EXPECT_EQ(stored, 77);

   // A tree without a backing store cannot be saved.
   Ref<Config> memory = Kernix::Service::CreateMemoryConfig();
   // Persist works from the node of the latest Load, so loading this one takes the registry away
   // from the file used above.
   Registry()->Load(memory.get());
   EXPECT_ERR(Registry()->Persist());
}

} // namespace
