/*
 * Covers the small utilities: stress options, Base64 and number parsing, files with search and
 * rotation, and shared string values. Most checks pair a normal result with its edge or failure
 * case, and some depend on state left by the lines before them, such as an output variable, errno
 * or a file on disk. Files are created below a temporary directory.
 */
#include "platform/kernix/Exception.h"
#include "platform/kernix/File.h"
#include "platform/kernix/Stress.h"
#include "platform/kernix/StringUtil.h"
#include "platform/kernix/SystemFactory.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

using namespace Kernix;
using namespace Kernix::StringUtil;

TEST(KernixStress, NeverFiresAtLevelZeroAndLevelOneAlwaysFires)
{
   Ref<StressOption> opt(new StressOption("kernix.test.point", 0, 1000000, 0, 0, 0, 0, "test point"));
   AddNewStressOption(opt);
   EXPECT_EQ(GetStressOptionByName("kernix.test.point"), opt.get());
   EXPECT_EQ(GetStressOptionByName("kernix.no.such"), nullptr);
   // An index equal to the count is one past the last entry and must give null.
   EXPECT_EQ(GetStressOptionByIndex(GetStressOptionCount()), nullptr);
   // Hits are random, so a single miss would prove little; the many draws make a stray hit likely
   // to show.
   for (int i = 0; i < 10000; ++i)
      ASSERT_FALSE(GetRandomStressOptionHit(opt));
   opt->level = -3;
   for (int i = 0; i < 1000; ++i)
      ASSERT_FALSE(GetRandomStressOptionHit(opt));
   EXPECT_FALSE(GetRandomStressOptionHit(static_cast<StressOption*>(nullptr)));
   // Misses, and the call with a null option, must leave the hit count alone.
   EXPECT_EQ(opt->hitCount.load(), 0);
   opt->level = 1;
   for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(GetRandomStressOptionHit(opt));
   EXPECT_EQ(opt->hitCount.load(), 100);
   opt->level = 2;
   int hits = 0;
   for (int i = 0; i < 10000; ++i)
      hits += GetRandomStressOptionHit(opt);
   // The bounds say just that level 2 hits sometimes and misses sometimes. An exact count would
   // make the test fail by chance.
   EXPECT_GT(hits, 0);
   EXPECT_LT(hits, 10000);

   // Same name again: replaces in place.
   size_t count = GetStressOptionCount();
   Ref<StressOption> again(new StressOption("kernix.test.point", 0, 5, 0, 10, 0, 0, "again"));
   AddNewStressOption(again);
   EXPECT_EQ(GetStressOptionCount(), count);
   EXPECT_EQ(GetStressOptionByName("kernix.test.point"), again.get());
}

TEST(KernixStringUtil, Base64StandardAlphabetAndErrors)
{
   struct Case {
      std::string plain, coded;
   };
   // The lengths cover two, one and no padding characters. The last case reaches the two symbols
   // that differ in the URL-safe alphabet: bytes fb ff bf split into the six-bit values 62, 63,
   // 62, 63, which is "+/+/".
   const Case cases[] = {{"", ""},
                         {"f", "Zg=="},
                         {"fo", "Zm8="},
                         {"foo", "Zm9v"},
                         {"foob", "Zm9vYg=="},
                         {"fooba", "Zm9vYmE="},
                         {"foobar", "Zm9vYmFy"},
                         {std::string("\xfb\xff\xbf", 3), "+/+/"}};
   for (const auto& c : cases) {
      EXPECT_EQ(Base64Encode(c.plain), c.coded);
      EXPECT_EQ(Base64Decode(c.coded), c.plain);
   }
   // A line break inside the text is skipped, not rejected.
   EXPECT_EQ(Base64Decode("Zm9v\nYmFy"), "foobar");
   // In order: missing padding, too little padding, too much padding, a character outside the
   // alphabet, data after the padding, and padding inside a group.
   for (const char* bad : {"Zm9", "Zg=", "Z===", "Zm-v", "Zg==Zm9v", "Zm=v"}) {
      EXPECT_THROW(Base64Decode(bad), InvalidArgumentException) << bad;
   }
   std::string all;
   for (int i = 0; i < 256; ++i)
      all += static_cast<char>(i);
   EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

TEST(KernixStringUtil, CaseAndNumbers)
{
   EXPECT_TRUE(CompareIgnoringCase("TRUE", "true"));
   EXPECT_FALSE(CompareIgnoringCase("true", "truex"));
   // Case has to be folded first: by raw bytes, lower-case a sorts after upper-case A and the
   // result would be positive.
   EXPECT_LT(CompareIgnoringCaseOrder("abc", "ABD"), 0);
   int32_t i = 9;
   EXPECT_TRUE(ParseInt(" -12", i));
   EXPECT_EQ(i, -12);
   EXPECT_FALSE(ParseInt("12x", i));
   // One more than the largest int32_t, so it must be refused, not wrapped.
   EXPECT_FALSE(ParseInt("2147483648", i));
   // Neither failed parse may touch the output, which still holds the earlier result.
   EXPECT_EQ(i, -12);
   std::string u = GenerateUuid();
   EXPECT_EQ(u.size(), 36u);
   // Index 14 is the version digit, after 8 + 1 + 4 + 1 characters; 4 marks a random UUID.
   EXPECT_EQ(u[14], '4');
   EXPECT_NE(GenerateUuid(), u);
}

TEST(KernixFile, ObjectsStreamsFindAndRotation)
{
   const TavTest::TempDir tmp("kernix-file");
   std::string dir = tmp.Path();
   auto* f = System::GetSystemFactory();
   Ref<System::File> root = f->CreateFile(dir);
   EXPECT_TRUE(root->IsDirectory());
   Ref<System::File> sub = root->GetChild("Sub");
   EXPECT_TRUE(sub->CreateDirectory());
   // Cleared so that EEXIST must have been set by the second CreateDirectory.
   errno = 0;
   EXPECT_FALSE(sub->CreateDirectory());
   EXPECT_EQ(errno, EEXIST);
   Ref<System::File> file = sub->GetChild("a-1.zimg");
   file->Open(System::File::OPEN_CLEAR);
   file->Write("hello");
   file->Close();
   file->Open(System::File::OPEN_CLEAR); // clear mode empties
   file->Write("hi");
   file->Close();
   EXPECT_EQ(file->GetSize(), 2);
   EXPECT_EQ(file->GetName(), "a-1.zimg");
   sub->GetChild("A-2.ZIMG")->Open(System::File::OPEN_CLEAR);

   // Only the lower-case name matches here, while the recursive Find below ignores case by default
   // and returns both files.
   EXPECT_EQ(sub->FindCaseSensitive("a-*.zimg").size(), 1u);
   std::vector<Ref<System::File>> found;
   root->Find({"*.zimg"}, System::File::FIND_RECURSIVE, found);
   EXPECT_EQ(found.size(), 2u);
   found.clear();
   root->Find({"s*"}, System::File::FIND_FOLDERS_ONLY, found);
   ASSERT_EQ(found.size(), 1u);
   EXPECT_EQ(found[0]->GetPath(), sub->GetPath());
   EXPECT_THROW(root->GetChild("none")->FindCaseSensitive("*"), SystemException);
   EXPECT_THROW(root->GetChild("none")->GetChild("x")->Open(System::File::OPEN_CLEAR), SystemException);

   Ref<System::RotatingFile> rot = f->CreateRotatingFile(dir, "tavd", "-", "-int.stats", "", 2, -1, 1);
   // Three rounds with a limit of two files: tavd-1 is dropped, and 2 and 3 remain.
   for (int i = 0; i < 3; ++i) {
      Ref<Writer> w = rot->GetNextWriter();
      w->Write("x");
      w->Close();
   }
   found.clear();
   root->Find({"tavd-*-int.stats"}, System::File::FIND_CASE_SENSITIVE, found);
   ASSERT_EQ(found.size(), 2u);
   EXPECT_EQ(found[0]->GetName(), "tavd-2-int.stats");
   EXPECT_EQ(found[1]->GetName(), "tavd-3-int.stats");

   errno = 0;
   EXPECT_FALSE(root->GetChild("none")->Delete());
   EXPECT_EQ(errno, ENOENT);
   // The directory still holds files, so this succeeds only if the argument makes the removal take
   // the contents too.
   EXPECT_TRUE(sub->RemoveDirectory(true));
   EXPECT_FALSE(sub->Exists());
   EXPECT_TRUE(root->RemoveDirectory(true));
}

#include "platform/kernix/Deduplicated.h"

TEST(KernixDeduplicated, EqualValuesShareOneCopy)
{
   std::string a = "datastore-kernix-test";
   // y is put together at run time from its own string, so the equal addresses below must come
   // from sharing, not from a common source buffer.
   Deduplicated x(a), y(std::string("datastore-kernix-") + "test"), z("other-kernix-test");
   EXPECT_EQ(&x.Get(), &y.Get());
   EXPECT_EQ(x, y);
   EXPECT_NE(x, z);
   EXPECT_EQ(x.Get(), a);
   Deduplicated copy = z;
   EXPECT_EQ(copy, z);
}
