// Configuration-file rewriting: a file pushed in pieces, rewritten and read
// back in pieces.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/storage/QcfProcessor.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

struct Result {
   TavError err;
   std::map<std::string, std::string> keys; // lower-cased names
   std::vector<std::string> order;
};

std::string Lower(std::string s)
{
   for (auto& c : s) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   }
   return s;
}

// Pushes text in pieces of `piece` bytes, flushes in pieces of `out` bytes
// and parses the result back.
Result Rewrite(Kernix::Ref<QcfProcessor> p, const std::string& text, size_t piece = 7, uint32_t out = 13,
               const std::function<void(QcfProcessor&)>& adjust = nullptr)
{
   Result r;
   for (size_t off = 0; off < text.size(); off += piece) {
      const size_t n = std::min(piece, text.size() - off);
      r.err = p->AddData(reinterpret_cast<const uint8_t*>(text.data()) + off, static_cast<uint32_t>(off),
                         static_cast<uint32_t>(n), off + n == text.size());
      if (r.err) {
         return r;
      }
   }
   if (adjust) {
      adjust(*p);
   }
   std::string rendered;
   bool eof = false;
   int pieces = 0;
   while (!eof) {
      uint8_t buf[64];
      uint32_t len = out;
      r.err = p->Flush(buf, len, eof);
      if (r.err) {
         return r;
      }
      rendered.append(reinterpret_cast<char*>(buf), len);
      ++pieces;
   }
   EXPECT_GT(pieces, 1);
   std::istringstream lines(rendered);
   std::string line;
   while (std::getline(lines, line)) {
      const size_t eq = line.find(" = ");
      EXPECT_NE(eq, std::string::npos) << line;
      std::string v = line.substr(eq + 3);
      if (v.size() >= 2 && v.front() == '"') {
         v = v.substr(1, v.size() - 2);
      }
      r.keys[Lower(line.substr(0, eq))] = v;
      r.order.push_back(line.substr(0, eq));
   }
   return r;
}

const char* kVm = "config.version = \"8\"\n"
                  "uuid.bios = \"42 11\"\n"
                  "uuid.location = \"56 4d\"\n"
                  "VM.GENID = \"123\"\n"
                  "vm.genidExtra = \"stays\"\n"
                  "tav_filter.destination = \"10.0.0.1\"\n"
                  "uq_protection_policy = \"p\"\n"
                  "scsi0:0.fileName = \"/vmfs/a/disk.zimg\"\n"
                  "scsi0:0.tav_filter.rdid = \"disk-1\"\n"
                  "SCSI0:0.filters = \"tav_filter,other\"\n"
                  "scsi0:1.fileName = \"/vmfs/b/disk.zimg\"\n"
                  "scsi0:1.filters = \"tav_filter\"\n"
                  "ide0:0.fileName = \"/iso/x.iso\"\n"
                  "ide0:0.deviceType = \"cdrom-image\"\n"
                  "ide0:1.fileName = \"/iso/y.iso\"\n"
                  "ide0:1.deviceType = \"cdrom-image\"\n"
                  "ide0:1.clientDevice = \"TRUE\"\n"
                  "ethernet0.startConnected = \"TRUE\"\n"
                  "ethernet0.virtualDev = \"e1000\"\n";

TEST(QcfProcessorTest, RewritesKeysDevicesAndFilters)
{
   QcfProcessor::Options o;
   o.uniqueDiskFileNames = true;
   o.disconnectNetworkAdapters = true;
   Result r = Rewrite(QcfProcessor::Create("vm1", o, nullptr), kVm);
   ASSERT_OK(r.err);
   ASSERT_FALSE(r.order.empty());
   EXPECT_EQ(r.order[0], ".encoding");
   struct Case {
      const char* key;
      const char* value; // null: absent
   };
   const Case cases[] = {
      {"config.version", "8"},
      {"uuid.bios", "42 11"},
      {"uuid.location", nullptr},
      {"vm.genid", nullptr},
      {"vm.genidextra", "stays"},
      {"tav_filter.destination", nullptr},
      {"uq_protection_policy", nullptr},
      {"scsi0:0.tav_filter.rdid", nullptr},
      {"scsi0:0.filters", "other"},       // one device for both letter cases
      {"scsi0:1.filters", nullptr},       // only the replication filter
      {"scsi0:0.filename", "disk.zimg"},  // first keeps the base name
      {"scsi0:1.filename", "vm1_1.zimg"}, // second made unique
      {"ide0:0.filename", "emptyBackingString"},
      {"ide0:1.filename", "/iso/y.iso"}, // a client device keeps its file
      {"ethernet0.startconnected", "FALSE"},
      {"ethernet0.virtualdev", "e1000"},
   };
   for (const auto& c : cases) {
      auto it = r.keys.find(c.key);
      if (c.value == nullptr) {
         EXPECT_EQ(it, r.keys.end()) << c.key;
      } else {
         ASSERT_NE(it, r.keys.end()) << c.key;
         EXPECT_EQ(it->second, c.value) << c.key;
      }
   }
}

TEST(QcfProcessorTest, AssignedPathsUnassignedDisksAndLateCalls)
{
   QcfProcessor::Options o;
   o.dropUnassignedDisks = true;
   Kernix::Ref<QcfProcessor> p = QcfProcessor::Create("vm2", o, nullptr);
   std::string device;
   EXPECT_ERR(p->SetDevicePath("scsi0:0", "x")); // nothing parsed yet
   Result r = Rewrite(p, kVm, 1000, 13, [&](QcfProcessor& q) {
      ASSERT_OK(q.SetDiskPathById("/img/new.zimg", device, "disk-1"));
      EXPECT_EQ(device, "scsi0:0");
      EXPECT_TAV_CODE(q.SetDiskPathById("/img/x.zimg", device, "disk-9"), TavErrorClass::Tav,
                      TavErrorCode::NoSuchReplicatedDisk);
      EXPECT_TAV_CODE(q.SetDevicePath("scsi9:9", "/x"), TavErrorClass::Tav, TavErrorCode::NoSuchReplicatedDisk);
      ASSERT_OK(q.SetRedoNotWithParent());
   });
   ASSERT_OK(r.err);
   EXPECT_EQ(r.keys["scsi0:0.filename"], "/img/new.zimg");
   EXPECT_EQ(r.keys.count("scsi0:1.filename"), 0u); // unassigned disk dropped
   EXPECT_EQ(r.keys["snapshot.redonotwithparent"], "TRUE");
   EXPECT_ERR(p->SetRedoNotWithParent()); // rendered already
}

TEST(QcfProcessorTest, DormantSpecMapsDisksAndFilterValues)
{
   QcfProcessor::DormantSpec spec;
   spec.groupId = "group-9";
   spec.diskMappings = {{"disk-1", "disk-1r"}, {"src-p", "dst-p"}};
   QcfProcessor::Options o;
   o.keepReplicationFilter = true;
   const std::string text = std::string("tav_filter.gid = \"old\"\n") +
                            "tav_filter.destination = \"10.0.0.1\"\n"
                            "scsi0:0.fileName = \"a.zimg\"\n"
                            "scsi0:0.filters = \"tav_filter,other\"\n"
                            "scsi0:0.tav_filter.rdid = \"disk-1\"\n"
                            "scsi0:0.tav_filter.persistent = \"/d/" +
                            PsfFileName("src-p") + "\"\n";
   Result r = Rewrite(QcfProcessor::Create("vm3", o, &spec), text);
   ASSERT_OK(r.err);
   EXPECT_EQ(r.keys["tav_filter.gid"], "group-9");
   EXPECT_EQ(r.keys["tav_filter.destination"], "127.0.0.2");
   EXPECT_EQ(r.keys["scsi0:0.tav_filter.rdid"], "disk-1r");
   EXPECT_EQ(r.keys["scsi0:0.tav_filter.persistent"], "/d/" + PsfFileName("dst-p"));
}

TEST(QcfProcessorTest, ParseFailureLeavesNothingToAdjust)
{
   Kernix::Ref<QcfProcessor> p = QcfProcessor::Create("bad", QcfProcessor::Options(), nullptr);
   const std::string text = "good = \"1\"\nthis line has no equals sign\n";
   EXPECT_ERR(p->AddData(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<uint32_t>(text.size()), true));
   uint8_t buf[16];
   uint32_t len = sizeof buf;
   bool eof = false;
   EXPECT_ERR(p->Flush(buf, len, eof));
   EXPECT_ERR(p->SetSbPolicyDeny("x"));
}

TEST(QcfProcessorTest, ReadKeysAndPsfName)
{
   const TavTest::TempDir tmp("tavqcf");
   const std::string dir = tmp.Path();
   Path::SetVolumesRoot(dir + "/");
   std::filesystem::create_directories(dir + "/ds1");
   std::ofstream(dir + "/ds1/vm.qcf") << "uuid.bios = \"42 11 aa\"\nother = \"x\"\n";
   std::map<std::string, std::string> out{{"other", "kept"}};
   ASSERT_OK(QcfProcessor::ReadKeys(Path("ds1", "vm.qcf"), {"uuid.bios", "missing", "other"}, out));
   EXPECT_EQ(out["uuid.bios"], "42 11 aa");
   EXPECT_EQ(out.count("missing"), 0u);
   EXPECT_EQ(out["other"], "kept");
   EXPECT_ERR(QcfProcessor::ReadKeys(Path("ds1", "none.qcf"), {"a"}, out));
   EXPECT_EQ(PsfFileName(std::string(70, 'a')), "tav-persistent-state-" + std::string(63, 'a') + ".psf");
}

} // namespace
