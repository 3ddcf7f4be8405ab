/*
 * Tests configuration trees held in XML text, in files and in a store directory. Most tests build
 * or parse a tree, read it through child views and check both the returned flag and the output
 * variable. The file tests open the path again after saving, so they see what was stored and not
 * what the first object remembers. Lenient Get calls are expected to leave defaults alone, while
 * the Require calls throw.
 */
#include "platform/kernix/Config.h"
#include "platform/kernix/Exception.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

using namespace Kernix;
using namespace Kernix::Service;

namespace {
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
} // namespace

TEST(KernixConfig, XmlRoundTripOfEveryType)
{
   const TavTest::TempDir tmp("kernix-config");
   std::string dir = tmp.Path();
   std::string path = dir + "/tavd.xml";
   {
      // The writing objects live only in this block, so the reads after it depend on the saved
      // file.
      Ref<Config> cfg = CreateXmlFileConfig(path, -1, kCreateIfMissing);
      Ref<Config> tavd = cfg->GetChild("tavd");
      tavd->SetBool("flag", true);
      tavd->SetInt32("neg", -7);
      tavd->SetInt32("minInt", std::numeric_limits<int32_t>::min());
      tavd->SetInt64("big", std::numeric_limits<int64_t>::max());
      // Unsigned options are written widened as 64-bit signed.
      tavd->SetInt64("unsignedMax", static_cast<int64_t>(uint64_t{std::numeric_limits<uint32_t>::max()}));
      tavd->SetDouble("ratio", 0.1);
      tavd->SetDouble("huge", 1e300);
      // These characters have a meaning in XML and must be escaped on writing and restored on
      // reading.
      tavd->SetString("text", "a <b> & \"c\"");
      tavd->SetString("empty", "");
      // One path names two levels that do not exist yet; the read below walks them one GetChild at
      // a time.
      cfg->GetChild("kernix/threadPool")->SetInt32("ThreadStackSizeKb", 512);
      // Two siblings share the element name "level", and the name in brackets tells them apart.
      cfg->GetRootView()->SetString("level[IO]/logLevel", "trivia");
      cfg->GetRootView()->SetString("level[Main]/logLevel", "info");
      cfg->Save();
   }
   Ref<Config> back = CreateXmlFileConfig(path);
   Ref<Config> tavd = back->GetChild("tavd");
   bool b = false;
   EXPECT_TRUE(tavd->GetBool("flag", b));
   EXPECT_TRUE(b);
   EXPECT_EQ(tavd->Get<int32_t>("neg", 0), -7);
   EXPECT_EQ(tavd->Get<int32_t>("minInt", 0), std::numeric_limits<int32_t>::min());
   EXPECT_EQ(tavd->Get<int64_t>("big", 0), std::numeric_limits<int64_t>::max());
   EXPECT_EQ(tavd->Get<uint32_t>("unsignedMax", 0), std::numeric_limits<uint32_t>::max());
   // The comparison is exact. Since 0.1 has no finite binary form, the file must hold enough
   // digits to give back the same double.
   EXPECT_EQ(tavd->Get<double>("ratio", 0), 0.1);
   EXPECT_EQ(tavd->Get<double>("huge", 0), 1e300);
   EXPECT_EQ(tavd->Get("text", ""), "a <b> & \"c\"");
   // Starts non-empty, so that a stored empty string can be told from a read that left the
   // variable untouched.
   std::string e = "x";
   EXPECT_TRUE(tavd->GetString("empty", e));
   EXPECT_EQ(e, "");
   EXPECT_EQ(back->GetChild("kernix")->GetChild("threadPool")->Get<int32_t>("ThreadStackSizeKb", 0), 512);
   EXPECT_EQ(back->GetRootView()->Get("level[IO]/logLevel", ""), "trivia");
   EXPECT_EQ(back->GetRootView()->Get("level[Main]/logLevel", ""), "info");
   auto names = back->GetRootView()->GetChildNames();
   // Stops the test here if the list is too short, because names[0] is read next. The first child
   // created is expected first.
   ASSERT_GE(names.size(), 2u);
   EXPECT_EQ(names[0], "tavd");
}

TEST(KernixConfig, AbsentOrUnreadableKeysKeepTheDefault)
{
   Ref<Config> cfg = CreateXmlStringConfig(
      "<config><tavd><notNum>12x</notNum><tooBig>4294967296</tooBig><neg>-1</neg><word>maybe</word>"
      "<i32over>2147483648</i32over></tavd></config>");
   Ref<Config> t = cfg->GetChild("tavd");
   // Each key fails for its own reason: 4294967296 is one more than a uint32_t holds, and
   // 2147483648 is one more than an int32_t holds.
   for (const char* key : {"missing", "notNum", "tooBig", "neg", "word", "i32over"}) {
      const std::string k = key;
      uint32_t u = 77;
      int32_t i = 55;
      bool b = true;
      // 2147483648 is a valid unsigned value and is read as one at the end; -1 gets its own
      // unsigned check below.
      if (k != "neg" && k != "i32over") {
         EXPECT_FALSE(t->GetUInt32(key, u)) << key;
         EXPECT_EQ(u, 77u) << key;
      }
      // -1 is a valid int32_t, so it is left out of the signed check.
      if (k != "neg") {
         EXPECT_FALSE(t->GetInt32(key, i)) << key;
         EXPECT_EQ(i, 55) << key;
      }
      EXPECT_FALSE(t->GetBool(key, b)) << key;
      EXPECT_TRUE(b) << key;
   }
   uint32_t u = 5;
   EXPECT_FALSE(t->GetUInt32("neg", u)); // a negative number is not unsigned
   EXPECT_EQ(u, 5u);
   double d = 2.5;
   // GetChild on an absent path still returns an object that can be asked, and its reads fail like
   // those of a missing key.
   EXPECT_FALSE(cfg->GetChild("no/such/node")->GetDouble("x", d));
   EXPECT_EQ(d, 2.5);
   EXPECT_FALSE(cfg->GetChild("no")->Exists(""));
   // Reading never creates nodes.
   EXPECT_EQ(cfg->ToXml().find("<no>"), std::string::npos);
   // An empty node could be written in either form, so both are searched for.
   EXPECT_EQ(cfg->ToXml().find("<no/>"), std::string::npos);
   uint32_t big = 0;
   EXPECT_TRUE(t->GetUInt32("i32over", big));
   EXPECT_EQ(big, 2147483648u);
}

TEST(KernixConfig, SaveFailureThrowsAndKeepsTheStoredCopy)
{
   const TavTest::TempDir tmp("kernix-config");
   std::string dir = tmp.Path();
   std::string path = dir + "/c.xml";
   WriteFile(path, "<config><a>1</a></config>");
   Ref<Config> cfg = CreateXmlFileConfig(path);
   cfg->SetInt32("a", 2);
   // Takes write permission from the directory and not from the file. Save is expected to fail
   // because it cannot add or replace an entry there, which leaves the old file whole.
   std::system(("chmod 500 " + dir).c_str());
   if (geteuid() != 0) { // root ignores directory permissions
      EXPECT_THROW(cfg->Save(), Exception);
      EXPECT_EQ(CreateXmlFileConfig(path)->Get<int32_t>("a", 0), 1);
   }
   std::system(("chmod 700 " + dir).c_str());
   // The same object still holds the unsaved 2, so a failed Save can be repeated once its cause is
   // gone.
   cfg->Save();
   EXPECT_EQ(CreateXmlFileConfig(path)->Get<int32_t>("a", 0), 2);

   // The directory is missing too, yet with kCreateIfMissing the failure only shows at Save.
   Ref<Config> nowhere = CreateXmlFileConfig(dir + "/gone/x.xml", -1, kCreateIfMissing);
   EXPECT_THROW(nowhere->Save(), SystemException);
   EXPECT_THROW(CreateMemoryConfig()->Save(), Exception);
}

TEST(KernixConfig, MissingOrMalformedFilesThrow)
{
   const TavTest::TempDir tmp("kernix-config");
   std::string dir = tmp.Path();
   EXPECT_THROW(CreateXmlFileConfig(dir + "/absent.xml"), SystemException);
   WriteFile(dir + "/bad.xml", "<config><a>1</config>");
   try {
      CreateXmlFileConfig(dir + "/bad.xml");
      ADD_FAILURE() << "no exception";
   } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("bad.xml"), std::string::npos);
   }
   WriteFile(dir + "/big.xml", "<config><a>123456789</a></config>");
   // The text is 33 bytes long, over the limit of 10 passed here.
   EXPECT_THROW(CreateXmlFileConfig(dir + "/big.xml", 10), Exception);

   SetConfigStoreDir(dir);
   Ref<Config> store = CreateConfigStoreConfig("tavd/services/tav");
   // A store entry that was never saved opens as an empty tree and does not throw.
   EXPECT_FALSE(store->Exists("tavd"));
   store->GetChild("tavd")->SetBool("x", true);
   store->Save();
   EXPECT_TRUE(CreateConfigStoreConfig("tavd/services/tav")->GetChild("tavd")->Get<bool>("x", false));
   EXPECT_THROW(CreateConfigStoreConfig("../etc"), InvalidArgumentException);
   SetConfigStoreDir("");
}

TEST(KernixConfig, StrictReadsNameTheMissingOrBadElement)
{
   Ref<Config> cfg = CreateXmlStringConfig(
      "<statsProvider><connection><identifier>/var/run/p</identifier></connection>"
      "<statDefs><cpu><statId>12</statId><hidden>yes</hidden><bad>1x</bad></cpu><mem/></statDefs></statsProvider>");
   // Paths start below the root element, whatever its name. That is why the message checked
   // further down begins with statDefs and not with statsProvider.
   EXPECT_EQ(cfg->RequireChild("connection")->RequireString("identifier"), "/var/run/p");
   Ref<Config> defs = cfg->RequireChild("statDefs");
   // The empty element mem counts as a child, and names come in document order.
   EXPECT_EQ(defs->GetChildNames(), (std::vector<std::string>{"cpu", "mem"}));
   Ref<Config> cpu = defs->GetChild("cpu");
   EXPECT_EQ(cpu->RequireUInt32("statId"), 12u);
   EXPECT_TRUE(cpu->RequireBool("hidden"));
   try {
      cpu->RequireUInt32("name");
      ADD_FAILURE();
   } catch (const InvalidArgumentException& e) {
      EXPECT_STREQ(e.what(), "Missing element 'statDefs/cpu/name'");
   }
   EXPECT_THROW(cpu->RequireUInt64("bad"), InvalidArgumentException);
   EXPECT_THROW(cfg->RequireChild("sources"), InvalidArgumentException);
}
