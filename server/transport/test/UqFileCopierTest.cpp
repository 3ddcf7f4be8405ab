// The copy of one of the machine's files from the library to the target's
// file interface: blocks padded to 8 bytes, the configuration file's
// injected disk ids, the target's identical-file answer, and the device
// lines' rules.
#include "server/transport/UqFileCopier.h"

#include <gtest/gtest.h>

#include "platform/kernix/Stress.h"
#include "server/transport/TavProgressManager.h"
#include "server/transport/UqFileCopierOptions.h"
#include "server/transport/test/SnapshotSyncSupport.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavTransport;
using namespace TavTransportTest;
using Kernix::Ref;

// Keeps a copy of the arguments of each block it is sent and answers them all with the same error,
// so a test can look at the blocks once the copy has ended. The digest is ignored.
class RecordingFiles : public TavWireProtocolClient::FileInterface {
public:
   struct Block {
      TavWireType::FileType type;
      std::string name;
      TavWireType::Region piece;
      bool last;
      std::string data;
   };
   void SendFileUpdate(TavWireType::FileType type, const std::string& name, TavWireType::TavDigest*,
                       TavWireType::Region piece, bool last, const uint8_t* data,
                       TavWireProtocolClient::Completion done) override
   {
      blocks.push_back({type, name, piece, last, std::string(reinterpret_cast<const char*>(data), piece.length)});
      // The answer is captured by value, so the completion needs nothing from this object. A
      // default TavError counts as success, and tests that expect plain success leave it unset.
      TavError err = answer;
      ScheduleJoinableFunc([done, err] { done(err); });
   }
   std::vector<Block> blocks;
   TavError answer;
};

class UqFileCopierTest : public SnapshotSyncTest {
protected:
   // Runs one copy to its end and returns its error and result values. One driver file holds the
   // path text under pathKey, the other the content under contentKey; both entries point into the
   // arguments, which outlive the call.
   std::pair<TavError, std::map<std::string, std::string>> CopyFile(UqTransportPeMetadataKey pathKey,
                                                                    UqTransportPeMetadataKey contentKey,
                                                                    const std::string& path, const std::string& content)
   {
      std::vector<UqTransportDriverFile> files = {{pathKey, 0, path.data(), path.size()},
                                                  {contentKey, 0, content.data(), content.size()}};
      UqSyncData* sync = Start({}, files);
      UqFileCopyParams p;
      p.sync = sync;
      p.groupId = TavWireType::GroupId::FromString("group-1");
      p.pe = Key(0x11);
      p.files = _files;
      // A single disk is mapped, so a configuration file that names a second .zimg shows what
      // becomes of a disk without an id.
      p.diskMap = {{"disk-a.zimg", "rdid-a"}};
      p.reporter = _progress->GetProgressReporter("config", 0);
      p.digest = Ref<TavWireType::TavDigest>(new TavWireProtoDigestImpl());
      p.pathKey = pathKey;
      p.contentKey = contentKey;
      Outcome out;
      CreateUqFileCopier(p)->Run(out.Fn());
      return out.Get();
   }

   Ref<RecordingFiles> _files{new RecordingFiles()};
   Ref<TavProgressManager> _progress{new TavProgressManager()};
};

TEST_F(UqFileCopierTest, ALongFileIsSentInBlocksAndItsLastBlockPaddedToEightBytes)
{
   // One byte more than a full block of 131072: the second block holds a single 'x', which six '#'
   // and a newline bring to 8 bytes.
   std::string content(131073, 'x');
   auto [err, results] = CopyFile(1, 0, "/vmfs/volumes/ds/vm/vm.nvram", content);
   ASSERT_OK(err);
   ASSERT_EQ(_files->blocks.size(), 2u);
   EXPECT_EQ(_files->blocks[0].type, TavWireType::kFileNvram);
   EXPECT_EQ(_files->blocks[0].name, "vm.nvram");
   EXPECT_EQ(_files->blocks[0].piece.length, 131072u);
   EXPECT_FALSE(_files->blocks[0].last);
   EXPECT_EQ(_files->blocks[1].piece.offset, 131072u);
   EXPECT_EQ(_files->blocks[1].data, "x######\n");
   EXPECT_TRUE(_files->blocks[1].last);
   // The padding is counted as transferred: 131072 + 8 = 131080.
   EXPECT_EQ(results["tav.configBytesTransferred"], "131080");
}

TEST_F(UqFileCopierTest, TheConfigurationFileGainsTheTargetsDiskIds)
{
   // The text is 79 characters long with no final newline, so its pad to 80 is the newline alone
   // and no '#'.
   std::string qcf = "scsi0:0.fileName = \"disk-a.zimg\"\nscsi0:1.fileName = \"other.zimg\"\nmemSize = \"64\"";
   auto [err, results] = CopyFile(3, 2, "/vmfs/volumes/ds/vm/vm.qcf", qcf);
   ASSERT_OK(err);
   std::string sent;
   for (const auto& b : _files->blocks) {
      EXPECT_EQ(b.type, TavWireType::kFileQcf);
      sent += b.data;
   }
   // The pad ends the last line before the injected one.
   std::string padded = qcf + std::string((8 - qcf.size() % 8) % 8 - 1, '#') + "\n";
   // disk-a.zimg is in the disk map and gains a line; other.zimg is not and is passed over without
   // an error.
   EXPECT_EQ(sent, padded + "scsi0:0.tav_filter.rdid = \"rdid-a\"\n");
   EXPECT_EQ(results["tav.configBytesTransferred"], std::to_string(sent.size()));
}

TEST_F(UqFileCopierTest, AnIdenticalFileAtTheTargetEndsTheCopyAfterTheFirstBlock)
{
   _files->answer = TavError::NewTav(TavErrorCode::FileExistsIdentical);
   // 200000 bytes would take two blocks, so the single recorded block shows that the copy ended
   // early, and with success.
   auto [err, results] = CopyFile(5, 4, "/vmfs/volumes/ds/vm/vm.qcfx", std::string(200000, 'y'));
   ASSERT_OK(err);
   EXPECT_EQ(_files->blocks.size(), 1u);
   EXPECT_EQ(_files->blocks[0].type, TavWireType::kFileOpaque);
   EXPECT_EQ(results["tav.configBytesTransferred"], "0");
}

TEST_F(UqFileCopierTest, AFailedSecondBlockAtItsFaultPointFailsTheCopy)
{
   // The option is a static shared by the whole process, so its level goes back to 0 before the
   // checks; left at 1 it could reach later tests.
   UqFileCopierOptions::errorsFailOnceUqMetadataSendUpdate2->level = 1;
   auto [err, results] = CopyFile(1, 0, "vm.nvram", std::string(300000, 'z'));
   UqFileCopierOptions::errorsFailOnceUqMetadataSendUpdate2->level = 0;
   EXPECT_NE(TavTest::ErrorText(err).find("Synthesized error on the file update completion"), std::string::npos);
   EXPECT_EQ(_files->blocks.size(), 2u);
   // 300000 bytes would take three blocks. The second reaches the interface but its completion
   // fails, so the third is not sent and the first block's bytes alone are counted.
   EXPECT_EQ(results["tav.configBytesTransferred"], "131072");
}

TEST_F(UqFileCopierTest, AnEmptyFileIsOneEmptyLastBlock)
{
   auto [err, results] = CopyFile(1, 0, "vm.nvram", "");
   ASSERT_OK(err);
   ASSERT_EQ(_files->blocks.size(), 1u);
   EXPECT_EQ(_files->blocks[0].piece.length, 0u);
   EXPECT_TRUE(_files->blocks[0].last);
}

TEST(QcfDevicesTest, OnlyZimgValuesWithAMappingAndAFileNameKeyGiveLines)
{
   std::unordered_map<std::string, std::string> devices;
   ASSERT_OK(ReadQcfPathDevices("a.fileName = \"x.zimg\"\n# a comment\nb.fileName = \"y.iso\"\nc.other = \"z.zimg\"\n",
                                devices));
   // Three key lines and a comment give two entries, so part of the filtering is done while
   // reading and the rest in InjectRDID.
   EXPECT_EQ(devices.size(), 2u);
   std::string lines;
   EXPECT_OK(InjectRDID({{"a.fileName", "x.zimg"}}, {{"x.zimg", "id-x"}}, lines));
   EXPECT_EQ(lines, "a.tav_filter.rdid = \"id-x\"\n");
   // The disk has a mapping here, but its key does not end in fileName, which is an error and not
   // a skipped line.
   TavError err = InjectRDID({{"c.other", "z.zimg"}}, {{"z.zimg", "id-z"}}, lines);
   EXPECT_NE(TavTest::ErrorText(err).find("Unexpected device key 'c.other' => 'z.zimg'"), std::string::npos);
   // One device is passed in, yet without a mapping for it the answer is the same as for no
   // device.
   err = InjectRDID({{"a.fileName", "x.zimg"}}, {}, lines);
   EXPECT_NE(TavTest::ErrorText(err).find("No devices found in qcf!"), std::string::npos);
   EXPECT_ERR(ReadQcfPathDevices("no equals sign here\n", devices));
}

} // namespace
