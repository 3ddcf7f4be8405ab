// Configuration files of an image: bounded whole-file reads and writes, and
// the rewrite of the main configuration file onto the image's disk files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "server/image/ImageConfigFiles.h"
#include "server/image/ImageMgmt.h"
#include "server/image/ImageMgmtOptions.h"
#include "tests/support/GroupDbTestEnv.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// Gives each test a group of its own and plain stream helpers, so that files are prepared and
// checked without going through the functions under test.
class ImageConfigFilesTest : public StorageTest::GroupDbTest {
protected:
   void SetUp() override
   {
      // The database environment has to be up before a group can be made in it.
      DbTest::SetUp();
      MakeGroup("icf");
   }
   // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
   // so the text is in the file when the call returns.
   void Put(const Path& p, const std::string& text) { std::ofstream(p.FullPath(), std::ios::binary) << text; }
   // Returns every byte unchanged; a file that cannot be opened reads as an empty string.
   std::string Get(const Path& p)
   {
      std::ifstream in(p.FullPath(), std::ios::binary);
      return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
   }
};

TEST_F(ImageConfigFilesTest, ReadsUpToTheSizeLimitAndWritesWhole)
{
   // Pins the limit the sizes below are written for. 262144 bytes must pass and 262145 must not,
   // so a changed limit fails here first.
   ASSERT_EQ(ImageMgmtOptions::maxConfigFileSize, 262144u);
   const Path atLimit = dir.Join("limit.qcf");
   Put(atLimit, std::string(262144, 'a'));
   std::vector<uint8_t> bytes;
   ASSERT_OK(ImageMgmt::ReadConfigFile(atLimit, bytes));
   EXPECT_EQ(bytes.size(), 262144u);

   const Path over = dir.Join("over.qcf");
   Put(over, std::string(262145, 'a'));
   TavError err = ImageMgmt::ReadConfigFile(over, bytes);
   ASSERT_ERR(err);
   EXPECT_NE(TavTest::ErrorText(err).find("Config file over.qcf size is 262145, maximum supported size is 262144"),
             std::string::npos)
      << TavTest::ErrorText(err);

   // A missing file is an error and not an empty configuration.
   EXPECT_ERR(ImageMgmt::ReadConfigFile(dir.Join("missing.qcf"), bytes));

   const Path out = dir.Join("out.nvram");
   // The earlier content has 24 characters and the new one 5, so a write that did not cut the file
   // would leave a visible tail.
   Put(out, "a longer earlier content");
   const std::string text = "short";
   ASSERT_OK(ImageMgmt::WriteConfigFile(out, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
   EXPECT_EQ(Get(out), text);
}

TEST_F(ImageConfigFilesTest, DatasetFilesAreOnlyOtherFilesByTheMachinesName)
{
   // The replica keeps every file under a name of its own; the machine's
   // name for it tells what it is.
   std::vector<DbFileInfo> files(4);
   // The one entry that counts: type 3 with an identifier ending in .dsv. Its basename says
   // nothing of the kind, so the identifier must be what is looked at.
   files[0].fileType = 3;
   files[0].identifier = "vm.dsv";
   files[0].basename = "tavcfg.g.1.opaque.7";
   // The right ending but another file type, so it must not be taken for the dsd file.
   files[1].fileType = 2;
   files[1].identifier = "vm.dsd";
   files[2].fileType = 3;
   // The right type, but .dsd is only in the middle of the name and not its end.
   files[2].identifier = "vm.dsd.bak";
   files[3].fileType = 3;
   files[3].identifier = "vm.nvram";
   // Here the basename would match and the identifier does not, the reverse of the first entry.
   files[3].basename = "vm.dsd";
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
   // Ties the source id to the replica disk. The rewrite depends on this link, since the
   // configuration file carries the source id and the instance lists the disk under the replica's
   // id.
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
   // A later file of the chain, not the replica.kdisk of the disk row, so the rewrite has to take
   // the name from the instance.
   disks[0].basename = "replica-000002.kdisk";
   ImageMgmt::QcfInstance instance;
   // The instance only points to the vector, which therefore has to outlive each rewrite below.
   instance.diskInstances = &disks;
   // The expected full path joins the directory of the disk row with the file name of the disk
   // instance.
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
      // The map returned beside the text gives, for each device that was pointed at a replicated
      // disk, the file name written for it.
      EXPECT_EQ(devices, (std::map<std::string, std::string>{{"scsi0:0", c.fileName}}));
      EXPECT_NE(text.find("\"" + c.fileName + "\""), std::string::npos) << text;
      EXPECT_EQ(text.find("/protected/disk.kdisk"), std::string::npos) << text;
      // Compared with the case's flag, so the two extra keys must be there for a test bubble and
      // must be absent in the other cases. The second one names the path of the group's own
      // database.
      EXPECT_EQ(text.find("snapshot.redoNotWithParent = \"TRUE\"") != std::string::npos, c.testBubble) << text;
      EXPECT_EQ(text.find("sbpolicy.deny = \"" + db.GetPath().FullPath() + "\"") != std::string::npos, c.testBubble)
         << text;
   }

   // The file form writes the same content, replacing what was there.
   const Path dest = dir.Join("image.qcf");
   // Filled with more bytes than the rewritten text has, so that any remains of the old content
   // would break the comparison.
   Put(dest, std::string(4096, 'x'));
   ASSERT_OK(ImageMgmt::RewriteQcfFile(db, instance, qcf, dest, nullptr, {}, nullptr));
   std::vector<uint8_t> out;
   std::map<std::string, std::string> devices;
   // Run again with the same default options to get the content the file must hold byte for byte.
   ASSERT_OK(ImageMgmt::RewriteQcfContent(db, instance, qcf, nullptr, {}, nullptr, out, devices));
   EXPECT_EQ(Get(dest), std::string(out.begin(), out.end()));
}

TEST_F(ImageConfigFilesTest, UnknownDiskEndsTheRewrite)
{
   const Path qcf = dir.Join("vm.qcf");
   Put(qcf, "scsi0:0.fileName = \"a.kdisk\"\n");
   std::vector<DbDiskInstance> disks(1);
   // This id was never added to the database. The file name agrees with the configuration file, so
   // the missing disk row is what ends the rewrite, and no device may be reported.
   disks[0].diskID = Did("no-such-disk");
   disks[0].basename = "a.kdisk";
   ImageMgmt::QcfInstance instance;
   instance.diskInstances = &disks;
   std::vector<uint8_t> out;
   std::map<std::string, std::string> devices;
   EXPECT_ERR(ImageMgmt::RewriteQcfContent(db, instance, qcf, nullptr, {}, nullptr, out, devices));
   EXPECT_TRUE(devices.empty());
}

// The repair of an image: the instance's file names the replicated disk by
// id, the image's own file is what the image's machine made of it.
class ImageRepairRewriteTest : public ImageConfigFilesTest {
protected:
   // The order matters: the source id goes into the text that PutFiles writes, and the image
   // directory has to exist before a file can be put there.
   void SetUp() override
   {
      ImageConfigFilesTest::SetUp();
      source = Did("src-disk-" + seq);
      ASSERT_OK(db.AddDisk(g, d, dir.Join("replica.kdisk"), "", false, 1, false, std::nullopt));
      ASSERT_OK(db.SetDiskArchivalIds(source, d));
      imageDir = dir.Join("image");
      std::filesystem::create_directories(imageDir.FullPath());
      PutFiles();
      disks.resize(1);
      disks[0].diskID = d;
      disks[0].basename = "replica-000002.kdisk";
      files.resize(2);
      files[0].fileType = 0;
      // The identifier is the name the copy gets in the image directory, the basename the name it
      // is kept under beside the replica: inst.qcf becomes vm.qcf there, and inst.nvram becomes
      // vm.nvram.
      files[0].identifier = "vm.qcf";
      files[0].basename = "inst.qcf";
      files[1].fileType = 2;
      files[1].identifier = "vm.nvram";
      files[1].basename = "inst.nvram";
      // The instance points at members of the fixture, so a test can change the lists after the
      // set-up and the instance sees it.
      instance.configFiles = &files;
      instance.diskInstances = &disks;
      diskFile = imageDir.Join("image-disk.zimg");
      Kernix::Ref<Tav::Replica::DiskImage> image(new Tav::Replica::DiskImage());
      // The image's disk is listed under the replica's id. A device is therefore resolved in two
      // steps, from the source id in the configuration file to the replica disk, and from there to
      // the image's file.
      image->diskIdent = ImageMgmt::MakeIdentSpec(ToString(d), diskFile.ToLocation().get());
      diskImages.items.emplace_back(image);
   }
   // Puts both sides back to their starting state, which lets a test with several cases call it
   // again. The two files differ in memsize, 1024 against 4096, so a result shows which one it was
   // made from. Device scsi0:1 has no disk id and so is not a replicated disk.
   void PutFiles()
   {
      Put(dir.Join("inst.qcf"), "displayName = \"vm\"\n"
                                "memsize = \"1024\"\n"
                                "scsi0:0.fileName = \"/protected/disk.zimg\"\n"
                                "scsi0:0.tav_filter.rdid = \"" +
                                   ToString(source) +
                                   "\"\n"
                                   "scsi0:1.fileName = \"/protected/extra.zimg\"\n");
      // The test run grew the memory, added a key and ran on a redo log.
      imageQcf = "displayName = \"vm\"\n"
                 "memsize = \"4096\"\n"
                 "testRun.note = \"added\"\n"
                 "scsi0:0.fileName = \"" +
                 imageDir.Join("disk-000001.zimg").FullPath() +
                 "\"\n"
                 "scsi0:1.fileName = \"extra.zimg\"\n";
      Put(imageDir.Join("vm.qcf"), imageQcf);
      Put(dir.Join("inst.nvram"), "nvram");
   }
   // The keys of a rewritten file, by name.
   static std::map<std::string, std::string> Keys(const std::string& text)
   {
      // Splits lines of the form key = "value"; a line without the separator is skipped, and a
      // repeated key keeps its last value.
      std::map<std::string, std::string> keys;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
         // For memsize = "4096" the separator is at 7 in a line of 16 characters. The value starts
         // at 7 + 4 = 11, behind the opening quote, and is 16 - 7 - 5 = 4 long, which leaves out
         // the closing quote.
         const size_t eq = line.find(" = ");
         if (eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 4, line.size() - eq - 5);
      }
      return keys;
   }
   // Runs a repair copy from the replica's directory into the image's. The outcome is in the two
   // arguments: the files that were copied, and the errors of those that were not.
   void Repair(Zulat::DataArray<Tav::Replica::ConfigFileImage>& listed, TavErrorSet& errors)
   {
      ImageMgmt::ConfigCopyRequest request;
      request.repair = true;
      // Asked of the image, but not applied to a repair.
      request.rewrite.keepOnlyReplicatedDisks = true;
      request.rewrite.disableNICs = true;
      ImageMgmt::CopyConfigFiles(db, g, dir, instance, imageDir, request, diskImages, listed, errors);
   }

   Tav_DiskUUID source = {};
   Path imageDir, diskFile;
   // The text PutFiles last wrote as the image's file, kept for checking that the file was left
   // alone.
   std::string imageQcf;
   std::vector<DbDiskInstance> disks;
   std::vector<DbFileInfo> files;
   ImageMgmt::QcfInstance instance;
   Zulat::DataArray<Tav::Replica::DiskImage> diskImages;
};

// With the image's file as second input its keys stay and only the
// replicated disk is put onto the image's disk; keepOnlyReplicatedDisks
// does not drop the machine's other disk then.
TEST_F(ImageRepairRewriteTest, ASecondInputKeepsTheImagesFileAndPointsItsDisks)
{
   const Path second = imageDir.Join("vm.qcf");
   // A null second input stands for a rewrite from the instance's file alone.
   struct Case {
      const char* what;
      const Path* second;
      std::map<std::string, std::string> expected;
   };
   const Case cases[] = {
      {"instance's file alone",
       nullptr,
       {{".encoding", "UTF-8"}, {"displayName", "vm"}, {"memsize", "1024"}, {"scsi0:0.fileName", diskFile.FullPath()}}},
      {"image's file as second input",
       &second,
       {{".encoding", "UTF-8"},
        {"displayName", "vm"},
        {"memsize", "4096"},
        {"testRun.note", "added"},
        {"scsi0:0.fileName", diskFile.FullPath()},
        {"scsi0:1.fileName", "extra.zimg"}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ImageMgmt::QcfRewrite options;
      options.keepOnlyReplicatedDisks = true;
      std::vector<uint8_t> out;
      std::map<std::string, std::string> devices;
      ASSERT_OK(ImageMgmt::RewriteQcfContent(db, instance, dir.Join("inst.qcf"), &diskImages, options, nullptr, out,
                                             devices, c.second));
      // The whole map is compared, so a key too many fails as well. The source's disk id key is in
      // neither expected result, and .encoding is in both although no input has it.
      EXPECT_EQ(Keys(std::string(out.begin(), out.end())), c.expected);
      // The extra disk is not reported even when its device stays, because it was not pointed
      // anywhere.
      EXPECT_EQ(devices, (std::map<std::string, std::string>{{"scsi0:0", diskFile.FullPath()}}));
   }
   // The second input is only read; the result goes to the output buffer.
   EXPECT_EQ(Get(second), imageQcf);
}

TEST_F(ImageRepairRewriteTest, ARepairRewritesTheImagesFileInPlace)
{
   Zulat::DataArray<Tav::Replica::ConfigFileImage> listed;
   TavErrorSet errors;
   Repair(listed, errors);
   ASSERT_OK(errors.SummaryError());
   // Files are listed in the order of the instance's file list and under the names they have in
   // the image.
   ASSERT_EQ(listed.size(), 2u);
   EXPECT_EQ(listed.items[0]->baseFileName, "vm.qcf");
   EXPECT_EQ(listed.items[1]->baseFileName, "vm.nvram");
   // The note and the memory size can only come from the image's file. The disk path is the
   // image's disk and no longer the redo log that the file named before.
   const std::map<std::string, std::string> keys = Keys(Get(imageDir.Join("vm.qcf")));
   EXPECT_EQ(keys.at("testRun.note"), "added");
   EXPECT_EQ(keys.at("memsize"), "4096");
   EXPECT_EQ(keys.at("scsi0:0.fileName"), diskFile.FullPath());
   EXPECT_EQ(keys.at("scsi0:1.fileName"), "extra.zimg");
   // The image had no such file before the repair, so this one is a plain copy from the instance.
   EXPECT_EQ(Get(imageDir.Join("vm.nvram")), "nvram");
}

// The image's file is emptied only once the repair has what to write in
// it: a read or rewrite that fails leaves it as it was.
TEST_F(ImageRepairRewriteTest, AFailedRepairLeavesTheImagesFileAsItWas)
{
   // For each case: how the files are spoiled, a part of the error, and the exact content the
   // image's file must still have.
   struct Case {
      const char* what;
      std::function<void()> spoil;
      const char* text;
      std::string kept;
   };
   const std::string oversized(ImageMgmtOptions::maxConfigFileSize + 1, 'x');
   const Case cases[] = {
      {"instance's file unreadable", [&] { std::filesystem::remove(dir.Join("inst.qcf").FullPath()); }, "", imageQcf},
      {"image's file over the size limit", [&] { Put(imageDir.Join("vm.qcf"), oversized); }, "maximum supported size",
       oversized},
      {"image's file unreadable", [&] { Put(imageDir.Join("vm.qcf"), "broken\n"); }, "as second input", "broken\n"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Undoes the damage of the case before, so that each repair meets a single fault.
      PutFiles();
      c.spoil();
      Zulat::DataArray<Tav::Replica::ConfigFileImage> listed;
      TavErrorSet errors;
      Repair(listed, errors);
      const std::string text = TavTest::ErrorText(errors.SummaryError());
      EXPECT_NE(text.find("Copying config file from instance"), std::string::npos) << text;
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
      // One file that fails does not stop the others: the nvram file is still copied and listed,
      // and the failed one is left out of the list.
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed.items[0]->baseFileName, "vm.nvram");
      EXPECT_EQ(Get(imageDir.Join("vm.qcf")), c.kept);
   }
}

// An image's file that lost the replicated disk's device (its machine
// dropped the disk) gets the device back as the instance had it, on the
// image's disk; the machine's own changes stay.
TEST_F(ImageRepairRewriteTest, ARepairPutsBackTheDeviceOfAReplicatedDisk)
{
   // Replaces the file from the set-up with one that has no disk device at all.
   Put(imageDir.Join("vm.qcf"), "displayName = \"vm\"\nmemsize = \"4096\"\ntestRun.note = \"added\"\n");
   Zulat::DataArray<Tav::Replica::ConfigFileImage> listed;
   TavErrorSet errors;
   Repair(listed, errors);
   ASSERT_OK(errors.SummaryError());
   ASSERT_EQ(listed.size(), 2u);
   const std::map<std::string, std::string> keys = Keys(Get(imageDir.Join("vm.qcf")));
   EXPECT_EQ(keys.at("memsize"), "4096");
   EXPECT_EQ(keys.at("testRun.note"), "added");
   EXPECT_EQ(keys.at("scsi0:0.fileName"), diskFile.FullPath());
   // The instance's file does name this device, but without a disk id, so the repair has no
   // replicated disk to restore for it.
   EXPECT_EQ(keys.count("scsi0:1.fileName"), 0u) << "only replicated disks come back";
}

} // namespace
