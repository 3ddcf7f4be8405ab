// The snapshot library stand-in: the state file embeds its inputs as the
// contract says, and a failure leaves no destination it made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/dalv/Dalv.h"
#include "tests/support/TempDir.h"

namespace {

// Files are written and read in binary mode, so the comparisons below are byte for byte.
class DalvTest : public TavTest::TempDirTest {
protected:
   void Put(const std::string& name, const std::string& text) { std::ofstream(Join(name), std::ios::binary) << text; }
   std::string Get(const std::string& name)
   {
      std::ifstream in(Join(name), std::ios::binary);
      return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
   }
   std::string Join(const std::string& name) const { return Dir() + "/" + name; }
};

TEST_F(DalvTest, TheStateFileEmbedsTheConfigurationAndNvram)
{
   Put("vm.qcf", "a = \"1\"\n");
   // The length is given because the text starts with a zero byte, which would otherwise end it at
   // once.
   Put("vm.nvram", std::string("\0\1nv", 4));
   ASSERT_EQ(Dalv_CreateZsnpFile(Join("vm.qcf").c_str(), "", "", Join("vm.qcf").c_str(), Join("vm.nvram").c_str(),
                                 Join("s.zsnp").c_str()),
             DALV_OK);
   // The configuration is 8 bytes, its own newline included. That newline and the one closing the
   // section together make the empty line before "nvram 4".
   EXPECT_EQ(Get("s.zsnp"), "#zsnp 1\nconfig 8\na = \"1\"\n\nnvram 4\n" + std::string("\0\1nv", 4) + "\n");
   // Without an NVRAM file there is no such section; the file is replaced.
   ASSERT_EQ(Dalv_CreateZsnpFile(Join("vm.qcf").c_str(), "", "", Join("vm.qcf").c_str(), "", Join("s.zsnp").c_str()),
             DALV_OK);
   // This content is shorter than that of the first call, so bytes left over from the old file
   // would show.
   EXPECT_EQ(Get("s.zsnp"), "#zsnp 1\nconfig 8\na = \"1\"\n\n");
}

TEST_F(DalvTest, FailuresLeaveNoDestinationBehind)
{
   Put("vm.qcf", "a = \"1\"\n");
   std::filesystem::create_directory(Join("dir.zsnp"));
   const std::string qcf = Join("vm.qcf"), missing = Join("none"), dst = Join("s.zsnp");
   // There is no field for the screenshot path, as the loop passes "" for it.
   struct Case {
      const char* what;
      const char *cfg, *memory, *embedded, *nvram, *dst;
      DalvError want;
   };
   const std::string dir = Join("dir.zsnp");
   // Each row departs from a valid call in one argument, so the expected code can be traced to
   // that argument.
   const Case cases[] = {
      {"missing configuration", missing.c_str(), "", qcf.c_str(), "", dst.c_str(), DALV_ERR_NOT_FOUND},
      {"missing NVRAM", qcf.c_str(), "", qcf.c_str(), missing.c_str(), dst.c_str(), DALV_ERR_NOT_FOUND},
      {"a memory file", qcf.c_str(), qcf.c_str(), qcf.c_str(), "", dst.c_str(), DALV_ERR_INVALID_ARG},
      {"no destination", qcf.c_str(), "", qcf.c_str(), "", "", DALV_ERR_INVALID_ARG},
      {"a directory in the way", qcf.c_str(), "", qcf.c_str(), "", dir.c_str(), DALV_ERR_WRITE},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Dalv_CreateZsnpFile(c.cfg, c.memory, "", c.embedded, c.nvram, c.dst), c.want);
      // Checked for the last two rows too, which name another destination: nothing may appear at
      // dst there either.
      EXPECT_FALSE(std::filesystem::exists(dst));
      EXPECT_NE(std::string(Dalv_Err2String(c.want)), "Unknown error");
   }
   // fopen fails on a directory, and the function then returns before it reaches the unlink.
   EXPECT_TRUE(std::filesystem::is_directory(dir));
   // 99 is none of the declared codes, so it takes the default branch.
   EXPECT_STREQ(Dalv_Err2String(99), "Unknown error");
}

} // namespace
