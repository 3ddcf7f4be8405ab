#include "platform/nep/NepIO.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/nep/Nep.h"
#include "tests/support/SysCallCheck.h"

namespace {

class NepIOTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      dir_ = dirTmp_.Path();
      path_ = dir_ + "/f";
   }
   TavTest::TempDir dirTmp_{"nepio"};
   std::string dir_, path_;
};

TEST_F(NepIOTest, OpenActions)
{
   NepIO_FileDescriptor d;
   NepIO_Invalidate(&d);
   EXPECT_EQ(NepIO_Open(&d, path_.c_str(), NEPIO_ACCESS_READ, NEPIO_OPEN), NEPIO_ERROR_FILE_NOT_FOUND);
   EXPECT_FALSE(NepIO_IsValid(&d));
   EXPECT_EQ(NepIO_Open(&d, path_.c_str(), NEPIO_ACCESS_WRITE, NEPIO_OPEN_EMPTY), NEPIO_ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(NepIO_Open(&d, path_.c_str(), NEPIO_ACCESS_WRITE, 5), NEPIO_ERROR_INVALID);
   EXPECT_EQ(NepIO_Open(&d, path_.c_str(), NEPIO_ACCESS_READ, NEPIO_OPEN_CREATE), NEPIO_ERROR_INVALID)
      << "creating needs write access";

   ASSERT_EQ(NepIO_Open(&d, path_.c_str(), NEPIO_ACCESS_WRITE, NEPIO_OPEN_CREATE_SAFE), NEPIO_SUCCESS);
   EXPECT_STREQ(d.fileName, path_.c_str());
   EXPECT_EQ(NepIO_Pwrite(&d, "hello", 5, 0, nullptr), NEPIO_SUCCESS);
   EXPECT_EQ(NepIO_Close(&d), NEPIO_SUCCESS);
   EXPECT_FALSE(NepIO_IsValid(&d));
   EXPECT_EQ(NepIO_Close(&d), NEPIO_SUCCESS) << "closing a closed descriptor succeeds";

   EXPECT_EQ(NepIO_Open(&d, path_.c_str(), NEPIO_ACCESS_WRITE, NEPIO_OPEN_CREATE_SAFE), NEPIO_ERROR_FILE_EXISTS);
   ASSERT_EQ(NepIO_Open(&d, path_.c_str(), NEPIO_ACCESS_WRITE, NEPIO_OPEN_CREATE), NEPIO_SUCCESS);
   EXPECT_EQ(NepIO_GetSize(&d), 5) << "create keeps existing data";
   NepIO_Close(&d);
   ASSERT_EQ(NepIO_Open(&d, path_.c_str(), NEPIO_ACCESS_WRITE, NEPIO_OPEN_CREATE_EMPTY), NEPIO_SUCCESS);
   EXPECT_EQ(NepIO_GetSize(&d), 0);
   NepIO_Close(&d);
}

TEST_F(NepIOTest, ReadWriteEofAndTruncate)
{
   NepIO_FileDescriptor d;
   ASSERT_EQ(NepIO_Open(&d, path_.c_str(), NEPIO_ACCESS_WRITE, NEPIO_OPEN_CREATE), NEPIO_SUCCESS);
   uint64_t n = 0;
   EXPECT_EQ(NepIO_Write(&d, "abcdefgh", 8, &n), NEPIO_SUCCESS);
   EXPECT_EQ(n, 8u);

   char buf[16] = {};
   EXPECT_EQ(NepIO_Pread(&d, buf, 4, 2, &n), NEPIO_SUCCESS);
   EXPECT_EQ(std::string(buf, 4), "cdef");
   EXPECT_EQ(NepIO_Pread(&d, buf, 10, 5, &n), NEPIO_ERROR_EOF) << "short read at the end";
   EXPECT_EQ(n, 3u);
   EXPECT_EQ(NepIO_Pread(&d, buf, 10, 8, &n), NEPIO_ERROR_EOF);
   EXPECT_EQ(n, 0u);

   NepIO_Close(&d);
   ASSERT_EQ(NepIO_Open(&d, path_.c_str(), NEPIO_ACCESS_READ, NEPIO_OPEN), NEPIO_SUCCESS);
   EXPECT_EQ(NepIO_Read(&d, buf, 6, &n), NEPIO_SUCCESS);
   EXPECT_EQ(NepIO_Read(&d, buf, 6, &n), NEPIO_ERROR_EOF);
   EXPECT_EQ(n, 2u);
   EXPECT_EQ(NepIO_Read(&d, buf, 6, &n), NEPIO_ERROR_EOF);
   EXPECT_EQ(n, 0u) << "the next read after the end gives 0 bytes";
   EXPECT_EQ(NepIO_Pwrite(&d, "x", 1, 0, &n), NEPIO_ERROR_INVALID) << "read-only descriptor refuses writes";
   EXPECT_EQ(NepIO_Truncate(&d, 1), NEPIO_ERROR_INVALID);
   NepIO_Close(&d);

   ASSERT_EQ(NepIO_Open(&d, path_.c_str(), NEPIO_ACCESS_WRITE, NEPIO_OPEN), NEPIO_SUCCESS);
   EXPECT_EQ(NepIO_Truncate(&d, 3), NEPIO_SUCCESS);
   EXPECT_EQ(NepIO_GetSize(&d), 3);
   const uint64_t big = 5ull << 40; // 5 TiB, sparse
   EXPECT_EQ(NepIO_Truncate(&d, big), NEPIO_SUCCESS);
   EXPECT_EQ(NepIO_GetSize(&d), static_cast<int64_t>(big));
   uint64_t logical = 0, alloc = 0;
   EXPECT_EQ(NepIO_GetAllocSize(&d, &logical, &alloc), NEPIO_SUCCESS);
   EXPECT_EQ(logical, big);
   EXPECT_LT(alloc, 1u << 20) << "growth allocates nothing";
   EXPECT_EQ(NepIO_Pread(&d, buf, 4, big - 4, &n), NEPIO_SUCCESS);
   EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
   EXPECT_TRUE(NepIO_SupportsFileSize(&d, big));
   EXPECT_EQ(NepIO_Sync(&d), NEPIO_SUCCESS);
   NepIO_Close(&d);

   NepIO_FileDescriptor bad;
   NepIO_Invalidate(&bad);
   EXPECT_EQ(NepIO_Pread(&bad, buf, 1, 0, &n), NEPIO_ERROR_INVALID);
   EXPECT_EQ(NepIO_GetSize(&bad), -1);
}

TEST_F(NepIOTest, ErrorTextsAndErrnoMapping)
{
   EXPECT_EQ(NepIO_FromErrno(ENOSPC), NEPIO_ERROR_DISK_FULL);
   EXPECT_EQ(NepIO_FromErrno(EACCES), NEPIO_ERROR_NO_PERMISSION);
   EXPECT_EQ(NepIO_FromErrno(EIO), NEPIO_ERROR);
   EXPECT_STREQ(NepIO_ErrorEnglish(NEPIO_ERROR_EOF), "End of file reached");
   errno = EIO;
   EXPECT_NE(std::string(NepIO_MsgError(NEPIO_ERROR)).find("errno 5"), std::string::npos);
   for (NepIOResult r = 0; r < 16; ++r)
      EXPECT_NE(NepIO_ErrorEnglish(r), nullptr);
}

TEST_F(NepIOTest, FileFunctions)
{
   EXPECT_FALSE(Nep_Exists(path_.c_str()));
   EXPECT_EQ(Nep_Unlink(path_.c_str()), 0) << "a missing file counts as removed";
   EXPECT_EQ(Nep_UnlinkNoFollow(path_.c_str()), 0);
   EXPECT_EQ(Nep_GetSize(path_.c_str()), -1);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_FALSE(Nep_Copy(path_.c_str(), (dir_ + "/c").c_str(), 1));
   EXPECT_EQ(errno, ENOENT);

   NepIO_FileDescriptor d;
   ASSERT_EQ(NepIO_Open(&d, path_.c_str(), NEPIO_ACCESS_WRITE, NEPIO_OPEN_CREATE), NEPIO_SUCCESS);
   NepIO_Pwrite(&d, "data", 4, 0, nullptr);
   NepIO_Close(&d);
   std::string copy = dir_ + "/c";
   EXPECT_TRUE(Nep_Copy(path_.c_str(), copy.c_str(), 1));
   EXPECT_EQ(Nep_GetSize(copy.c_str()), 4);
   EXPECT_FALSE(Nep_Copy(path_.c_str(), copy.c_str(), 0));
   EXPECT_EQ(errno, EEXIST);
   EXPECT_EQ(Nep_Rename(copy.c_str(), (dir_ + "/r").c_str()), 0);
   EXPECT_FALSE(Nep_Exists(copy.c_str()));
   EXPECT_EQ(Nep_SyncDirectory(dir_.c_str()), 0);
   EXPECT_EQ(Nep_SyncDirectory((dir_ + "/none").c_str()), -1);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(Nep_SyncDirectory(path_.c_str()), -1) << "a file is no directory";
   EXPECT_EQ(errno, ENOTDIR);
   EXPECT_EQ(Nep_Unlink(dir_.c_str()), -1) << "a directory is not unlinked";
   EXPECT_EQ(errno, EISDIR);
   std::string link = dir_ + "/link";
   ASSERT_SYS_OK(symlink(path_.c_str(), link.c_str()), path_ + " -> " + link);
   EXPECT_EQ(Nep_UnlinkNoFollow(link.c_str()), 0);
   EXPECT_TRUE(Nep_Exists(path_.c_str())) << "the link's target stays";

   struct {
      const char *path, *dir, *base, *withSlash;
   } cases[] = {
      {"/kvol/devices/qmr/x-consolidate", "/kvol/devices/qmr", "x-consolidate", "/kvol/devices/qmr/"},
      {"/top", "/", "top", "/"},
      {"name", "", "name", ""},
      {"dir/", "dir", "", "dir/"},
   };
   for (const auto& c : cases) {
      char *dd, *bb;
      ASSERT_EQ(Nep_SplitName(c.path, &dd, &bb), 0);
      EXPECT_STREQ(dd, c.dir) << c.path;
      EXPECT_STREQ(bb, c.base) << c.path;
      std::free(dd);
      std::free(bb);
      ASSERT_EQ(Nep_GetPathName(c.path, &dd, nullptr), 0);
      EXPECT_STREQ(dd, c.withSlash) << c.path;
      std::free(dd);
   }
   EXPECT_TRUE(Nep_IsFullPath("/a"));
   EXPECT_FALSE(Nep_IsFullPath("a"));
}

TEST_F(NepIOTest, KvolAttributesWithOverride)
{
   Nep_KvolAttributes* rec = nullptr;
   ASSERT_EQ(Nep_GetKVOLAttributes(dir_.c_str(), &rec), 0);
   EXPECT_NE(std::string(rec->fsType).substr(0, 3), "NFS");
   std::free(rec);
   Nep_SetFsTypeOverride(dir_.c_str(), "NFS41");
   ASSERT_EQ(Nep_GetKVOLAttributes(path_.c_str(), &rec), -1) << "the path must exist";
   EXPECT_EQ(rec, nullptr);
   ASSERT_EQ(Nep_GetKVOLAttributes((dir_ + "/").c_str(), &rec), 0);
   EXPECT_STREQ(reinterpret_cast<const char*>(rec) + 1, "NFS41") << "type text at byte 1";
   std::free(rec);
   Nep_SetFsTypeOverride(dir_.c_str(), nullptr);
   setenv("TAVD_NEP_FSTYPE", (dir_ + "=NFS").c_str(), 1);
   ASSERT_EQ(Nep_GetKVOLAttributes(dir_.c_str(), &rec), 0);
   EXPECT_STREQ(rec->fsType, "NFS");
   std::free(rec);
   unsetenv("TAVD_NEP_FSTYPE");
}

} // namespace
