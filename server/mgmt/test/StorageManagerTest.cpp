#include "server/mgmt/StorageManagerImpl.h"

#include <gtest/gtest.h>

#include "shared/Path.h"

namespace {

using FS = TavServer::FileSystemDisk;
using TavServer::StorageManagerImpl;

TEST(StorageManagerTest, DiskHostRequirement)
{
   FS::HierarchySummary flat;
   flat.diskKind = FS::kDiskKindFlatThin;
   FS::HierarchySummary nativeBase = flat;
   nativeBase.baseKind = FS::kDiskKindNative;
   FS::HierarchySummary nativeDelta = flat;
   nativeDelta.deltaKind = FS::kDiskKindNative;
   const Path plain("ds1", "vm/disk.zimg");
   const Path nbox("nbox:store", "vm/disk.zimg");
   const struct {
      const char* name;
      FS::HierarchySummary kinds;
      Path disk;
      uint64_t capacity;
      uint32_t want;
   } cases[] = {
      {"basic", flat, plain, 1 << 20, TavServer::kDiskReqBasic},
      {"exactly 62 TiB is not large", flat, plain, TavServer::kLargeDiskBytes, TavServer::kDiskReqBasic},
      {"one byte more is", flat, plain, TavServer::kLargeDiskBytes + 1,
       TavServer::kDiskReqBasic | TavServer::kDiskReqLarge},
      {"native base", nativeBase, plain, 1, TavServer::kDiskReqCopyOnWrite},
      {"native delta, large", nativeDelta, plain, TavServer::kLargeDiskBytes + 1,
       TavServer::kDiskReqCopyOnWrite | TavServer::kDiskReqLarge},
      {"object store datastore", flat, nbox, 1, TavServer::kDiskReqCopyOnWrite},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(StorageManagerImpl::RequirementOf(c.kinds, c.disk, c.capacity), c.want);
   }
}

} // namespace
