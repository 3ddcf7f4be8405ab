#include "server/image/TavDict.h"

#include <gtest/gtest.h>

#include "tests/support/TavTestSupport.h"

using TavServer::TavDict;

namespace {

bool ErrorMentions(const TavError& err, const std::string& text)
{
   return err.IsError() && TavTest::ErrorText(err).find(text) != std::string::npos;
}

Kernix::Ref<TavDict> Reader(const std::string& text)
{
   Kernix::Ref<TavDict> d;
   EXPECT_OK(TavDict::Create(text.c_str(), d));
   return d;
}

} // namespace

TEST(TavDictTest, WriterTextAndLinePieces)
{
   Kernix::Ref<TavDict> w;
   ASSERT_OK(TavDict::Create(nullptr, w));
   std::string text;
   ASSERT_OK(w->ToString(text));
   EXPECT_EQ(text, "\n");
   int calls = 0;
   ASSERT_OK(w->ForEachLine([&](const char*) {
      ++calls;
      return TavError::NONE;
   }));
   EXPECT_EQ(calls, 0);

   ASSERT_OK(w->SetString("a", "x \"q\"\n"));
   ASSERT_OK(w->SetInt64("b", -7));
   w->AddComment("note");
   ASSERT_OK(w->SetPath("group.configDir", "ds1", "dir/sub"));
   ASSERT_OK(w->ToString(text));
   std::string pieces;
   ASSERT_OK(w->ForEachLine([&](const char* p) {
      pieces += p;
      return TavError::NONE;
   }));
   EXPECT_EQ(pieces, text);
   EXPECT_EQ(text, "a = \"x \\\"q\\\"\\n\"\nb = \"-7\"\n\n# note\ngroup.configDir.ds = \"ds1\"\n"
                   "group.configDir.relpath = \"dir/sub\"\n");
   // A writer never reads back what it set.
   std::string v;
   EXPECT_ERR(w->GetString("a", v));

   Kernix::Ref<TavDict> r = Reader(text);
   ASSERT_OK(r->GetString("a", v));
   EXPECT_EQ(v, "x \"q\"\n");
   EXPECT_TRUE(r->IsDefined("group.configDir"));
   Path p;
   ASSERT_OK(r->GetPath("group.configDir", p));
   EXPECT_EQ(p, Path("ds1", "dir/sub"));
   int64_t i = 5;
   bool b = true;
   ASSERT_OK(r->GetInt64("group.configDir", i));
   ASSERT_OK(r->GetBool("group.configDir", b));
   EXPECT_EQ(i, 0);
   EXPECT_FALSE(b);
}

TEST(TavDictTest, MarshallerRefusalIsAnError)
{
   Kernix::Ref<TavDict> w;
   ASSERT_OK(TavDict::Create(nullptr, w));
   EXPECT_ERR(w->SetString("bad key", "v"));
   EXPECT_TRUE(w->Lines().empty());
}

TEST(TavDictTest, TypedReadsAndTheirRanges)
{
   Kernix::Ref<TavDict> r = Reader("i = \"2147483647\"\nbig = \"2147483648\"\nneg = \"-1\"\numax = \"4294967295\"\n"
                                   "t = \"1\"\nf = \"0\"\nbadpath.ds = \"ds\"\nbadpath.relpath = \"a/../..\"\n");
   struct Case {
      const char* key;
      bool intOk, uintOk;
   } cases[] = {{"i", true, true}, {"big", false, true}, {"neg", true, false}, {"umax", false, true}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      int32_t i = 0;
      uint32_t u = 0;
      TavError ie = r->GetInt(c.key, i);
      TavError ue = r->GetUint(c.key, u);
      EXPECT_EQ(!ie, c.intOk);
      EXPECT_EQ(!ue, c.uintOk);
      if (ie) {
         EXPECT_TRUE(ErrorMentions(ie, "doesn't fit in an integer?!"));
      }
   }
   uint32_t u = 0;
   ASSERT_OK(r->GetUint("umax", u));
   EXPECT_EQ(u, 4294967295u);
   bool t = false, f = true;
   ASSERT_OK(r->GetBool("t", t));
   ASSERT_OK(r->GetBool("f", f));
   EXPECT_TRUE(t);
   EXPECT_FALSE(f);
   int64_t v = 0;
   TavError err = r->GetInt64("missing", v);
   EXPECT_TRUE(ErrorMentions(err, "Expecting key 'missing' to exist"));
   std::string s;
   EXPECT_TRUE(ErrorMentions(r->GetString("missing", s), "Expecting string for key 'missing'."));
   Path p;
   EXPECT_ERR(r->GetPath("badpath", p));
   EXPECT_FALSE(p.IsValid());
   Tav_UUID g;
   EXPECT_TRUE(ErrorMentions(r->GetGroupId("missing", g), "Looking for groupID string"));
}

TEST(TavDictTest, UnparsableTextKeepsWhatLoaded)
{
   Kernix::Ref<TavDict> d;
   TavError err = TavDict::Create("a = \"1\"\nthis is not an entry\n", d);
   EXPECT_TRUE(ErrorMentions(err, "Error parsing recovery file."));
   ASSERT_TRUE(d);
   EXPECT_TRUE(d->IsDefined("a"));
}

// A file the server rebuilds state from is read strictly: what the lenient
// forms would turn into 0, false or the last of two values is an error
// naming its key.
TEST(TavDictTest, StrictReadsRefuseWhatLenientOnesDefault)
{
   const std::string text = "n = \"-42\"\nzeros = \"007\"\nhex = \"0x10\"\nword = \"abc\"\nhuge = \"1e400\"\n"
                            "over = \"9223372036854775808\"\nplus = \"+1\"\nblank = \"\"\nspaced = \" 1\"\n"
                            "t = \"1\"\nyes = \"true\"\ntwo = \"2\"\np.ds = \"ds1\"\np.relpath = \"a\"\n";
   Kernix::Ref<TavDict> lenient = Reader(text), strict;
   ASSERT_OK(TavDict::Create(text.c_str(), strict, TavDict::Reading::kStrict));
   struct Case {
      const char* key;
      bool strictOk;
      int64_t value;
   } ints[] = {{"n", true, -42},   {"zeros", true, 7}, {"hex", false, 0},   {"word", false, 0},   {"huge", false, 0},
               {"over", false, 0}, {"plus", false, 0}, {"blank", false, 0}, {"spaced", false, 0}, {"p", false, 0}};
   for (const Case& c : ints) {
      SCOPED_TRACE(c.key);
      int64_t v = -1;
      TavError err = strict->GetInt64(c.key, v);
      EXPECT_EQ(!err, c.strictOk) << TavTest::ErrorText(err);
      if (c.strictOk) {
         EXPECT_EQ(v, c.value);
      } else {
         EXPECT_TRUE(ErrorMentions(err, std::string("'") + c.key + "'")) << TavTest::ErrorText(err);
         EXPECT_EQ(v, -1);
         // The lenient read takes it, as other files' readers rely on.
         EXPECT_OK(lenient->GetInt64(c.key, v));
      }
   }
   struct Flag {
      const char* key;
      bool strictOk, value;
   } flags[] = {{"t", true, true},     {"yes", true, true},    {"zeros", false, false},
                {"two", false, false}, {"word", false, false}, {"p", false, false}};
   for (const Flag& f : flags) {
      SCOPED_TRACE(f.key);
      bool b = !f.value;
      TavError err = strict->GetBool(f.key, b);
      EXPECT_EQ(!err, f.strictOk) << TavTest::ErrorText(err);
      if (f.strictOk) {
         EXPECT_EQ(b, f.value);
      } else {
         EXPECT_TRUE(ErrorMentions(err, std::string("'") + f.key + "'")) << TavTest::ErrorText(err);
         EXPECT_OK(lenient->GetBool(f.key, b));
      }
   }
}

TEST(TavDictTest, StrictTextRefusesARepeatedKey)
{
   struct Case {
      const char* text;
      const char* refusal;
   } cases[] = {{"a = \"1\"\nb = \"2\"\na = \"3\"\n", "Key 'a' is given twice (lines 1 and 3)."},
                {"a = \"1\"\nA = \"1\"\n", "Key 'a' is given twice (lines 1 and 2)."}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      Kernix::Ref<TavDict> d;
      TavError err = TavDict::Create(c.text, d, TavDict::Reading::kStrict);
      EXPECT_TRUE(ErrorMentions(err, c.refusal)) << TavTest::ErrorText(err);
      // Lenient readers keep the last value.
      EXPECT_OK(TavDict::Create(c.text, d));
   }
}

// The writer's checksum of what it set is the reader's of what it loaded;
// any changed, added or dropped entry changes it, a comment does not.
TEST(TavDictTest, ChecksumOfWrittenAndLoadedEntries)
{
   Kernix::Ref<TavDict> w;
   ASSERT_OK(TavDict::Create(nullptr, w));
   ASSERT_OK(w->SetString("a", "x"));
   w->AddComment("note");
   ASSERT_OK(w->SetPath("p", "ds1", "dir"));
   const uint32_t written = w->WrittenChecksum();
   ASSERT_OK(w->SetString("skipped", "1"));
   std::string text;
   ASSERT_OK(w->ToString(text));
   EXPECT_EQ(Reader(text)->LoadedChecksum({"SKIPPED"}), written);
   EXPECT_NE(Reader(text)->LoadedChecksum({}), written);
   EXPECT_EQ(Reader("# other comment\n" + text)->LoadedChecksum({"skipped"}), written);
   std::string changed = text;
   changed[changed.find("\"x\"") + 1] = 'y';
   EXPECT_NE(Reader(changed)->LoadedChecksum({"skipped"}), written);
   EXPECT_NE(Reader(text + "extra = \"\"\n")->LoadedChecksum({"skipped"}), written);
}
