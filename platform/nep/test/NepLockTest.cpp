#include "platform/nep/NepLock.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// A child process that takes the lock, reports through a pipe, then waits for
// a byte (release and exit) or for being killed.
class LockHolder {
public:
   LockHolder(const std::string& path, int readOnly)
   {
      int up[2], down[2];
      if (pipe(up) != 0 || pipe(down) != 0)
         std::abort();
      pid_ = fork();
      if (pid_ == 0) {
         close(up[0]);
         close(down[1]);
         int err = 0;
         NepLock_Token* t = NepLock_Lock(path.c_str(), readOnly, 1000, &err, nullptr);
         char c = t ? 'L' : 'F';
         if (write(up[1], &c, 1) != 1)
            _exit(3);
         if (read(down[0], &c, 1) == 1 && t)
            NepLock_Unlock(t, &err, nullptr);
         c = 'U';
         if (write(up[1], &c, 1) != 1)
            _exit(3);
         _exit(0);
      }
      close(up[1]);
      close(down[0]);
      up_ = up[0];
      down_ = down[1];
      char c = 0;
      if (read(up_, &c, 1) != 1)
         c = 0;
      locked_ = c == 'L';
   }
   ~LockHolder()
   {
      if (pid_ > 0)
         Kill();
      close(up_);
      close(down_);
   }
   bool locked() const { return locked_; }
   // Tells the child to unlock and waits until it has.
   void Release()
   {
      char c = 'r';
      ASSERT_EQ(write(down_, &c, 1), 1);
      ASSERT_EQ(read(up_, &c, 1), 1);
      EXPECT_EQ(c, 'U');
   }
   void Kill()
   {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
   }

private:
   pid_t pid_ = -1;
   int up_ = -1, down_ = -1;
   bool locked_ = false;
};

class NepLockTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      dir_ = dirTmp_.Path();
      path_ = dir_ + "/group.db";
   }
   TavTest::TempDir dirTmp_{"neplock"};
   std::string dir_, path_;
};

TEST_F(NepLockTest, OtherProcessHoldsThenReleases)
{
   int err = -1;
   EXPECT_EQ(NepLock_IsLocked(path_.c_str(), &err, nullptr), 0);
   EXPECT_EQ(err, 0);
   LockHolder child(path_, 0);
   ASSERT_TRUE(child.locked());
   EXPECT_EQ(NepLock_IsLocked(path_.c_str(), &err, nullptr), 1);
   EXPECT_EQ(NepLock_Lock(path_.c_str(), 0, 50, &err, nullptr), nullptr);
   EXPECT_EQ(err, EAGAIN);
   EXPECT_EQ(NepLock_Lock(path_.c_str(), 1, 0, &err, nullptr), nullptr) << "shared refused while exclusive held";
   EXPECT_EQ(err, 11);
   child.Release();
   EXPECT_EQ(NepLock_IsLocked(path_.c_str(), &err, nullptr), 0);
   NepLock_Token* t = NepLock_Lock(path_.c_str(), 0, 0, &err, nullptr);
   ASSERT_NE(t, nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_NE(NepLock_Unlock(t, &err, nullptr), 0);
}

TEST_F(NepLockTest, DeadHolderReleasesLock)
{
   LockHolder child(path_, 0);
   ASSERT_TRUE(child.locked());
   int err = 0;
   // Waits while the holder is alive, then the kernel drops its lock on death.
   std::thread killer([&] { child.Kill(); });
   NepLock_Token* t = NepLock_Lock(path_.c_str(), 0, 7000, &err, nullptr);
   killer.join();
   ASSERT_NE(t, nullptr) << "err " << err;
   NepLock_Unlock(t, &err, nullptr);
}

TEST_F(NepLockTest, ExcludesWithinProcessAndAllowsSharedReaders)
{
   int err = 0;
   NepLock_Token* a = NepLock_Lock(path_.c_str(), 0, 0, &err, nullptr);
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(NepLock_Lock(path_.c_str(), 0, 20, &err, nullptr), nullptr) << "a second token of this process waits too";
   EXPECT_EQ(err, EAGAIN);
   EXPECT_EQ(NepLock_IsLocked(path_.c_str(), &err, nullptr), 1);
   NepLock_Unlock(a, &err, nullptr);

   NepLock_Token* r1 = NepLock_Lock(path_.c_str(), 1, 0, &err, nullptr);
   ASSERT_NE(r1, nullptr);
   LockHolder reader(path_, 1);
   EXPECT_TRUE(reader.locked()) << "readers share";
   EXPECT_EQ(NepLock_Lock(path_.c_str(), 0, 0, &err, nullptr), nullptr);
   reader.Release();
   NepLock_Unlock(r1, &err, nullptr);
}

TEST_F(NepLockTest, Errors)
{
   int err = 0;
   EXPECT_EQ(NepLock_Lock((dir_ + "/missing/x.db").c_str(), 0, 0, &err, nullptr), nullptr);
   EXPECT_EQ(err, ENOENT);
   EXPECT_EQ(NepLock_Unlock(nullptr, &err, nullptr), 0);
   EXPECT_EQ(err, EINVAL);
   EXPECT_EQ(NepLock_IsLocked((dir_ + "/missing/x.db").c_str(), &err, nullptr), 0);
   EXPECT_EQ(err, 0) << "nobody can hold a lock whose file does not exist";
}

} // namespace
