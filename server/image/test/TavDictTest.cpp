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
