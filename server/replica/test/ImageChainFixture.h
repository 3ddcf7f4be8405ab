// A group's disk chain (DiskChain::DiskChainTest) for the tests of its
// images: the chain's disk is the archival copy of the protected machine's
// disk `source`, its group instances carry the machine's configuration file
// (and NVRAM when asked), and helpers read and write the disks and files an
// image is made of. Image hooks installed by a test are reset at its end.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "server/image/ImageStorageServices.h"
#include "tests/support/DiskChainFixture.h"
#include "server/replica/ReplicaGroupImageImpl.h"

namespace ImageChain {

using namespace TavServer;

class ImageChainTest : public DiskChain::DiskChainTest {
protected:
   void TearDown() override
   {
      ImageStorageServices::Reset();
      DiskChainTest::TearDown();
   }

   // The chain of count instances (those in newBases start a base disk of
   // their own), its disk the archival copy of source.
   void MakeSourceChain(int count, const std::set<int>& newBases = {})
   {
      source = Did(Tag() + "-src-" + seq);
      MakeChain(count, newBases);
      ASSERT_OK(db.SetDiskArchivalIds(source, d));
   }

   // Group instance i with the machine's configuration file, completed and
   // listed in groupKeys.
   DbKey CompleteConfiguredInstance(int i, bool nvram)
   {
      const DbKey key = StartInstanceWithConfig(i, source, nvram);
      CompleteGroupInstance(key, i);
      groupKeys.push_back(key);
      return key;
   }

   static void Put(const Path& p, const std::string& text) { std::ofstream(p.FullPath(), std::ios::binary) << text; }
   static std::string Get(const Path& p)
   {
      std::ifstream in(p.FullPath(), std::ios::binary);
      return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
   }
   static bool Exists(const Path& p) { return std::filesystem::exists(p.FullPath()); }
   // The image's (first) disk.
   static Path DiskOf(const ReplicaGroupImageImpl& image)
   {
      return Path::FromLocation(image.GetVmImage()->disks->items.at(0)->diskIdent->location.get());
   }

   // One transfer of buf's sectors from sector start between it and the
   // disk at path, which a read opens read-only.
   static void Transfer(bool write, const std::string& path, uint64_t start, DiskChain::Aligned& buf)
   {
      ParvLibHandle h = nullptr;
      ASSERT_EQ(ParvLib_Open(path.c_str(), write ? 0 : PARVLIB_OPEN_READ_ONLY, &h), PARVLIB_SUCCESS);
      const ParvLibError io = DiskChain::Io(write, h, start, buf.size / PARVLIB_SECTOR_SIZE, buf.data);
      const ParvLibError closed = ParvLib_Close(h);
      ASSERT_EQ(io, PARVLIB_SUCCESS);
      if (write) {
         ASSERT_EQ(closed, PARVLIB_SUCCESS);
      }
   }

   // The disk at path reads back instance i's point in time, in a chain of
   // count instances.
   static void ExpectContent(const std::string& path, int i, int count)
   {
      SCOPED_TRACE(path);
      DiskChain::Aligned buf(DiskChain::kRun * (count + 2) * PARVLIB_SECTOR_SIZE);
      Transfer(false, path, 0, buf);
      if (HasFatalFailure()) {
         return;
      }
      EXPECT_EQ(buf.data[0], 0x40 + i);
      for (int j = 0; j < count; ++j) {
         const uint8_t* run = buf.data + DiskChain::kRun * (j + 1) * PARVLIB_SECTOR_SIZE;
         ASSERT_EQ(run[0], j <= i ? 0x80 + j : 0) << "run of instance " << j;
      }
   }

   // Writes n sectors of byte from sector start of the disk at p.
   static void Fill(const Path& p, uint64_t start, uint64_t n, uint8_t byte)
   {
      DiskChain::FillSectors(p, start, n, byte);
   }
   // The first n sectors of the disk at p.
   static std::vector<uint8_t> ReadSectors(const Path& p, uint64_t n) { return DiskChain::ReadSectors(p, n); }

   Tav_DiskUUID source = {};
   std::vector<DbKey> groupKeys;
};

} // namespace ImageChain
