// Configuration files of an image: bounded whole-file reads and writes, and
// the rewrite of the main configuration file onto the image's disk files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "server/image/ImageConfigFiles.h"
#include "server/image/ImageMgmtOptions.h"
#include "server/storage/test/GroupDbTestEnv.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

class ImageConfigFilesTest : public StorageTest::GroupDbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      MakeGroup("icf");
   }
   void Put(const Path& p, const std::string& text) { std::ofstream(p.FullPath(), std::ios::binary) << text; }
   std::string Get(const Path& p)
   {
      std::ifstream in(p.FullPath(), std::ios::binary);
      return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
   }
};

TEST_F(ImageConfigFilesTest, ReadsUpToTheSizeLimitAndWritesWhole)
{
   ASSERT_EQ(ImageMgmtOptions::maxConfigFileSize, 262144u);
   const Path atLimit = dir.Join("limit.qcf");
   Put(atLimit, std::string(262144, 'a'));
   std::vector<uint8_t> bytes;
   ASSERT_OK(ImageMgmt::ReadConfigFile(atLimit, bytes));
   EXPECT_EQ(bytes.size(), 262144u);

   const Path over = dir.Join("over.qcf");
   Put(over, std::string(262145, 'a'));
   TavError err = ImageMgmt::ReadConfigFile(over, bytes);
   ASSERT_TRUE(err.IsError());
   EXPECT_NE(TavTest::ErrorText(err).find("Config file over.qcf size is 262145, maximum supported size is 262144"),
             std::string::npos)
      << TavTest::ErrorText(err);

   EXPECT_TRUE(ImageMgmt::ReadConfigFile(dir.Join("missing.qcf"), bytes).IsError());

   const Path out = dir.Join("out.nvram");
   Put(out, "a longer earlier content");
   const std::string text = "short";
   ASSERT_OK(ImageMgmt::WriteConfigFile(out, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
   EXPECT_EQ(Get(out), text);
}

TEST_F(ImageConfigFilesTest, DatasetFilesAreOnlyOtherFiles)
{
   std::vector<DbFileInfo> files(3);
   files[0].fileType = 3;
   files[0].basename = "vm.dsv";
   files[1].fileType = 2;
   files[1].basename = "vm.dsd";
   files[2].fileType = 3;
   files[2].basename = "vm.dsd.bak";
   ImageMgmt::DatasetFiles f = ImageMgmt::FindDatasetFiles(files);
   EXPECT_TRUE(f.dsv);
   EXPECT_FALSE(f.dsd);
}

TEST_F(ImageConfigFilesTest, DisksArePointedAtTheImageFilesBySourceId)
{
   // The replica disk stands for the protected machine's disk "src-disk",
   // which is the id its configuration file carries.
   const Tav_DiskUUID source = Did("src-disk-" + seq);
   ASSERT_OK(db.AddDisk(g, d, dir.Join("replica.kdisk"), "", false, 1, false, std::nullopt));
   ASSERT_OK(db.SetDiskArchivalIds(source, d));
   const DbDiskInfo row = Row();
   ASSERT_EQ(row.sourceDiskID, source);

   const Path qcf = dir.Join("vm.qcf");
   Put(qcf, "displayName = \"vm\"\n"
            "scsi0:0.fileName = \"/protected/disk.kdisk\"\n"
            "scsi0:0.tav_filter.rdid = \"" +
               ToString(source) + "\"\n");
   std::vector<DbDiskInstance> disks(1);
   disks[0].diskID = d;
   disks[0].basename = "replica-000002.kdisk";
   ImageMgmt::QcfInstance instance;
   instance.diskInstances = &disks;
   const std::string file = Path(row.dsPath, row.relPath).Join("replica-000002.kdisk").FullPath();

   struct Case {
      const char* what;
      bool baseNames, testBubble;
      std::string fileName;
   };
   const Case cases[] = {
      {"full paths", false, false, file},
      {"base names", true, false, "replica-000002.kdisk"},
      {"test bubble", false, true, file},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ImageMgmt::QcfRewrite options;
      options.useBaseNames = c.baseNames;
      options.isTestBubble = c.testBubble;
      std::vector<uint8_t> out;
      std::map<std::string, std::string> devices;
      ASSERT_OK(ImageMgmt::RewriteQcfContent(db, instance, qcf, nullptr, options, nullptr, out, devices));
      const std::string text(out.begin(), out.end());
      EXPECT_EQ(devices, (std::map<std::string, std::string>{{"scsi0:0", c.fileName}}));
      EXPECT_NE(text.find("\"" + c.fileName + "\""), std::string::npos) << text;
      EXPECT_EQ(text.find("/protected/disk.kdisk"), std::string::npos) << text;
      EXPECT_EQ(text.find("snapshot.redoNotWithParent = \"TRUE\"") != std::string::npos, c.testBubble) << text;
      EXPECT_EQ(text.find("sbpolicy.deny = \"" + db.GetPath().FullPath() + "\"") != std::string::npos, c.testBubble)
         << text;
   }

   // The file form writes the same content, replacing what was there.
   const Path dest = dir.Join("image.qcf");
   Put(dest, std::string(4096, 'x'));
   ASSERT_OK(ImageMgmt::RewriteQcfFile(db, instance, qcf, dest, nullptr, {}, nullptr));
   std::vector<uint8_t> out;
   std::map<std::string, std::string> devices;
   ASSERT_OK(ImageMgmt::RewriteQcfContent(db, instance, qcf, nullptr, {}, nullptr, out, devices));
   EXPECT_EQ(Get(dest), std::string(out.begin(), out.end()));
}

TEST_F(ImageConfigFilesTest, UnknownDiskEndsTheRewrite)
{
   const Path qcf = dir.Join("vm.qcf");
   Put(qcf, "scsi0:0.fileName = \"a.kdisk\"\n");
   std::vector<DbDiskInstance> disks(1);
   disks[0].diskID = Did("no-such-disk");
   disks[0].basename = "a.kdisk";
   ImageMgmt::QcfInstance instance;
   instance.diskInstances = &disks;
   std::vector<uint8_t> out;
   std::map<std::string, std::string> devices;
   EXPECT_TRUE(ImageMgmt::RewriteQcfContent(db, instance, qcf, nullptr, {}, nullptr, out, devices).IsError());
   EXPECT_TRUE(devices.empty());
}

} // namespace
