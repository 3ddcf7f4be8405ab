#include "platform/helpers/Glosa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using DictPtr = std::unique_ptr<Glosa_Dict, decltype(&Glosa_Free)>;
DictPtr Load(const std::string& text, bool* ok = nullptr)
{
   DictPtr d(Glosa_Create(), &Glosa_Free);
   int r = Glosa_LoadFromBuffer(d.get(), text.c_str(), 1);
   if (ok)
      *ok = r != 0;
   return d;
}

std::string Get(const Glosa_Dict* d, const char* key)
{
   char* s = Glos_GetString(d, nullptr, key);
   if (!s)
      return "<none>";
   std::string r(s);
   std::free(s);
   return r;
}

std::string Marshal(const char* name, const char* value)
{
   RemBuf b;
   RemBuf_Init(&b);
   int ok = GlosLL_MarshalLine(&b, name, value);
   std::string r = ok ? std::string(b.data, b.len) : "<refused>";
   RemBuf_Destroy(&b);
   return r;
}

TEST(Glosa, MarshalledLinesRoundTripHostileValues)
{
   const std::vector<std::string> values = {
      "",
      "plain",
      "with \"quotes\" and \\backslash\\",
      "line\nbreak\r\nand\ttab",
      "# not a comment",
      "trailing spaces   ",
      "   leading",
      "key2 = \"injected\"",
      "\\x41 literal escape text",
      std::string("ctl\x01\x1f\x7f end"),
      "utf8 \xc3\xa9\xe2\x82\xac",
      "\\",
      "\"",
   };
   std::string text = "# header comment\n\n";
   for (size_t i = 0; i < values.size(); ++i) {
      text += Marshal(std::string("k").append(std::to_string(i)).c_str(), values[i].c_str());
      text += "\n# between\n";
   }
   bool ok = false;
   auto d = Load(text, &ok);
   EXPECT_TRUE(ok) << text;
   EXPECT_EQ(Glosa_Count(d.get()), values.size()) << "an injected line must not create an entry";
   for (size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(Get(d.get(), std::string("k").append(std::to_string(i)).c_str()), values[i]);
   EXPECT_FALSE(Glosa_IsDefined(d.get(), "key2"));
}

TEST(Glosa, MarshalLineForm)
{
   EXPECT_EQ(Marshal("group.id", "abc"), "group.id = \"abc\"\n");
   for (const char* bad : {"", "a b", "a=b", "a\"b", "#a", "a\nb"})
      EXPECT_EQ(Marshal(bad, "v"), "<refused>") << bad;
}

TEST(Glosa, ParsingRules)
{
   bool ok = true;
   auto d = Load("a = \"1\"\r\n"
                 "  B=unquoted value  \n"
                 "c = \"x\"   # trailing comment\n"
                 "broken line\n"
                 "d = \"unterminated\n"
                 "e = \"bad \\q escape\"\n"
                 "f = \"x\" junk\n"
                 "a = \"2\"\n"
                 "last = \"no newline\"",
                 &ok);
   EXPECT_FALSE(ok);
   EXPECT_EQ(Get(d.get(), "a"), "2") << "replace mode keeps the later value";
   EXPECT_EQ(Get(d.get(), "b"), "unquoted value") << "names ignore case";
   EXPECT_EQ(Get(d.get(), "c"), "x");
   EXPECT_EQ(Get(d.get(), "last"), "no newline");
   for (const char* k : {"d", "e", "f", "broken"})
      EXPECT_FALSE(Glosa_IsDefined(d.get(), k)) << k;

   DictPtr keep(Glosa_Create(), &Glosa_Free);
   EXPECT_TRUE(Glosa_LoadFromBuffer(keep.get(), "a = \"1\"\na = \"2\"\n", 0));
   EXPECT_EQ(Get(keep.get(), "a"), "1");
}

TEST(Glosa, TypedReadsAndDefaults)
{
   auto d = Load("i = \"-42\"\nbig = \"9223372036854775807\"\nover = \"9223372036854775808\"\n"
                 "hex = \"0x10\"\nlead = \"010\"\nnum = \"12abc\"\nempty = \"\"\n"
                 "t = \"1\"\nf = \"0\"\nyes = \"TRUE\"\nmaybe = \"perhaps\"\n");
   EXPECT_EQ(Glos_GetInt64(d.get(), 7, "i"), -42);
   EXPECT_EQ(Glos_GetInt64(d.get(), 7, "big"), INT64_MAX);
   EXPECT_EQ(Glos_GetInt64(d.get(), 7, "over"), 7);
   EXPECT_EQ(Glos_GetInt64(d.get(), 7, "hex"), 16);
   EXPECT_EQ(Glos_GetInt64(d.get(), 7, "lead"), 10);
   EXPECT_EQ(Glos_GetInt64(d.get(), 7, "num"), 7);
   EXPECT_EQ(Glos_GetInt64(d.get(), 7, "empty"), 7);
   EXPECT_EQ(Glos_GetInt64(d.get(), 7, "missing"), 7);
   EXPECT_EQ(Glos_GetBool(d.get(), 5, "t"), 1);
   EXPECT_EQ(Glos_GetBool(d.get(), 5, "f"), 0);
   EXPECT_EQ(Glos_GetBool(d.get(), 5, "yes"), 1);
   EXPECT_EQ(Glos_GetBool(d.get(), 5, "maybe"), 5);
   EXPECT_EQ(Glos_GetBool(d.get(), 0, "missing"), 0);
   EXPECT_EQ(Get(d.get(), "missing"), "<none>");
   char* dflt = Glos_GetString(d.get(), "dflt", "missing");
   EXPECT_STREQ(dflt, "dflt");
   std::free(dflt);
}

TEST(Glosa, IterateInOrderAndStop)
{
   auto d = Load("z = \"1\"\na = \"2\"\nm = \"3\"\n");
   std::vector<std::string> seen;
   auto collect = [](const char* n, const char* v, uint8_t, int, void* ctx) -> int {
      static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(n) + "=" + v);
      return 0;
   };
   EXPECT_EQ(Glosa_Iterate(d.get(), collect, &seen, 1), 0);
   EXPECT_EQ(seen, (std::vector<std::string>{"z=1", "a=2", "m=3"}));
   seen.clear();
   Glosa_Iterate(d.get(), collect, &seen, 0);
   EXPECT_EQ(seen, (std::vector<std::string>{"a=2", "m=3", "z=1"}));
   int calls = 0;
   auto stop = [](const char*, const char*, uint8_t, int, void* ctx) -> int {
      return ++*static_cast<int*>(ctx) == 2 ? 9 : 0;
   };
   EXPECT_EQ(Glosa_Iterate(d.get(), stop, &calls, 1), 9);
   EXPECT_EQ(calls, 2);
}

} // namespace
