#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "server/storage/FileOps.h"
#include "tests/support/StorageTestEnv.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

class FileOpsTest : public StorageTest::Ds1Root {};

TEST_F(FileOpsTest, WriteReadCloneDelete)
{
   Kernix::Ref<FileOps> f = FileOps::Create(Path("ds1", "a.psf"));
   FileOpenMode w;
   w.access = 0x2;
   w.action = 4;
   ASSERT_OK(f->Open(w));
   std::vector<uint8_t> data(300000);
   for (size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<uint8_t>(i * 7);
   }
   ASSERT_OK(f->Write(data.data(), data.size()));
   ASSERT_OK(f->Close());
   EXPECT_OK(f->Close());

   FileOpenMode r;
   ASSERT_OK(f->Open(r));
   ASSERT_OK(f->Clone(Path("ds1", "b.psf"), 4));
   ASSERT_OK(f->Close());
   std::ifstream in(root + "/ds1/b.psf", std::ios::binary);
   std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)), {});
   EXPECT_EQ(back, data);

   FileOpenMode bad;
   bad.action = 5;
   EXPECT_ERR(f->Open(bad));
   ASSERT_OK(f->Delete());
   EXPECT_FALSE(std::filesystem::exists(root + "/ds1/a.psf"));
}

TEST_F(FileOpsTest, AWriteThatDoesNotFitIsAnError)
{
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &lim);
      Kernix::Ref<FileOps> f = FileOps::Create(Path("ds1", "limited"));
      FileOpenMode w;
      w.access = 0x2;
      w.action = 4;
      if (f->Open(w)) {
         _exit(2);
      }
      std::vector<uint8_t> data(8192, 1);
      _exit(f->Write(data.data(), data.size()) ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0) << "a short write was reported as success";
}

} // namespace
