// A group on a real group database in a temporary datastore, with real
// disk files, for the recovery tests: the group is recorded, its rows are
// scrubbed, the group row and its configured disks are added again as the
// group creation does, and the recovery must bring back the rest.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/parvlib/ParvLib.h"
#include "server/db/GroupBackupState.h"
#include "server/image/BackupRecoveryUtil.h"
#include "server/image/GroupRecovery.h"
#include "server/image/TavDict.h"
#include "server/image/test/RecoveryFixture.h"
#include "tests/support/DbTestEnv.h"
#include "tests/support/ParvLibSync.h"
#include "tests/support/TavTestSupport.h"

namespace RecoveryFixture {

using namespace TavServer;
using namespace TavServer::GroupRecovery;

inline std::string ReadAll(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

inline void WriteAll(const std::string& path, const std::string& text)
{
   std::ofstream(path, std::ios::binary) << text;
}

inline bool Mentions(const TavError& err, const std::string& text)
{
   return err.IsError() && TavTest::ErrorText(err).find(text) != std::string::npos;
}

// A base disk of the disk library at p.
inline void MakeDiskFile(const Path& p)
{
   ASSERT_EQ(ParvLib_CreateDisk(p.FullPath().c_str(), 2048, PARVLIB_DISKTYPE_SPARSE, 0, 0), PARVLIB_SUCCESS)
      << p.FullPath();
}

// A redo log at child over the disk at parent, as a new instance makes one.
inline void MakeChildFile(const Path& parent, const Path& child)
{
   ParvLibHandle h = nullptr;
   ASSERT_EQ(ParvLib_Open(parent.FullPath().c_str(), 0, &h), PARVLIB_SUCCESS) << parent.FullPath();
   ParvLibCreateParam* param = nullptr;
   ASSERT_EQ(ParvLib_CreateChildCreateParam(h, child.FullPath().c_str(), &param), PARVLIB_SUCCESS);
   EXPECT_EQ(ParvLib_CreateChild(h, param, nullptr, nullptr), PARVLIB_SUCCESS);
   ParvLib_FreeCreateParam(param);
   ASSERT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
}

// Replaces the value of key in a recovery text.
inline std::string WithValue(std::string text, const std::string& key, const std::string& value)
{
   const std::string head = key + " = \"";
   size_t at = text.find("\n" + head);
   EXPECT_NE(at, std::string::npos) << key;
   if (at == std::string::npos)
      return text;
   at += 1 + head.size();
   size_t end = text.find('"', at);
   return text.replace(at, end - at, value);
}

// Marks the disk's last record (the running point of the reduced form)
// complete, with the values a complete record carries.
inline std::string WithCompleteRunningPoint(const std::string& text)
{
   return WithValue(text, "disk.0.instance.1.isComplete", "1") +
          "disk.0.instance.1.groupInstance = \"0\"\ndisk.0.instance.1.transferBytes = \"0\"\n"
          "disk.0.instance.1.transferSeconds = \"0\"\ndisk.0.instance.1.quiescedType = \"0\"\n";
}

// The entry lines of a recovery text, without its comments (which may list
// an instance's disks in another order once the group is rebuilt).
inline std::string Entries(const std::string& text)
{
   std::string out;
   size_t at = 0;
   while (at < text.size()) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string line = text.substr(at, end - at);
      if (line != "\n" && line.rfind("# ", 0) != 0) {
         out += line;
      }
      at = end;
   }
   return out;
}

class GroupRecoveryFixture : public DbTest {
protected:
   void SetUp() override
   {
      DbTest::SetUp();
      static bool once = [] {
         TavDict::InitLock();
         return true;
      }();
      (void)once;
      NewIds();
      GroupRecovery::Init();
   }
   void TearDown() override
   {
      Forget();
      DbTest::TearDown();
   }

public: // the case tables reach the group through the fixture
   // A group of new ids in a folder of its own, as another test's.
   void NewIds()
   {
      static int counter = 0;
      ++counter;
      g = Gid("rgroup-" + std::to_string(counter));
      d1 = Did("rdisk-" + std::to_string(counter));
      dir = Path("ds1", "rgrp" + std::to_string(counter));
      configured = {{d1, "disk.zimg"}};
      std::filesystem::create_directories(dir.FullPath());
   }
   void Forget()
   {
      db.Release();
      DbEngineCache::Get().RemoveGroup(g);
   }

   // The group as the creation leaves it: its row (with "ADD" in progress
   // until cleared) and its configured disks.
   void AddGroupAndDisk(bool clearAdd)
   {
      ASSERT_OK(db.AddGroup(g, dir, 15, RetentionPolicyRef(), false, "site-a", false, 30));
      for (const auto& [disk, file] : configured) {
         ASSERT_OK(db.AddDisk(g, disk, dir.Join(file), "cid-0", false, 0, false, std::nullopt));
      }
      if (clearAdd) {
         ASSERT_OK(db.ClearOpInProgress(g, "ADD"));
      }
   }

   // One more disk of the group's description, with its disk file.
   void AddConfiguredDisk(const Tav_DiskUUID& disk)
   {
      const std::string file = ::ToString(disk) + ".zimg";
      ASSERT_OK(db.AddDisk(g, disk, dir.Join(file), "cid-0", false, 0, false, std::nullopt));
      MakeDiskFile(dir.Join(file));
      configured.push_back({disk, file});
   }

   void MakeGroup()
   {
      ASSERT_OK(DistDb::NewAtPath(g, dir.FullPath(), kHostA, db));
      AddGroupAndDisk(true);
      MakeDiskFile(dir.Join("disk.zimg"));
   }

   // A group with one finished instance, recorded in the reduced form; the
   // file's text in text.
   void RecordOneInstance(std::string& text)
   {
      MakeGroup();
      AddInstance(0);
      ASSERT_OK(RecordState(g, false));
      text = ReadAll(FinalFile());
   }

   // What one instance holds, as a session records it.
   struct Instance {
      // Configuration files: type and base name.
      std::vector<std::pair<int32_t, std::string>> files;
      bool pinned = false;
      // The disks that take part; none: the first disk.
      std::vector<Tav_DiskUUID> disks;
      int64_t sequence = 0;
      int32_t quiescedType = 0;
   };
   // Instance n: its configuration file, the first disk, pinned when the
   // first.
   Instance Default(int n) const
   {
      Instance i;
      i.files = {{0, "vm-" + std::to_string(n) + ".qcf"}};
      i.pinned = n == 0;
      i.sequence = n;
      return i;
   }
   void AddInstance(int n) { AddInstance(n, Default(n)); }

   // Finished instance n: its files, and for each disk its disk instance,
   // whose link holds sectors of the instance's own (8n to 8n + 7, bytes
   // n + 1) before the redo log of the next one is made over it.
   DbKey AddInstance(int n, const Instance& spec)
   {
      const Timestamp start(RecoveryFixture::kNow - 600 + n * 100, 0), done(RecoveryFixture::kNow - 550 + n * 100, 0);
      const std::vector<Tav_DiskUUID> disks = spec.disks.empty() ? std::vector<Tav_DiskUUID>{d1} : spec.disks;
      DbKey key;
      EXPECT_OK(db.StartNewInstance(g, "label-" + std::to_string(n), spec.sequence,
                                    static_cast<int32_t>(spec.files.size()), static_cast<int32_t>(disks.size()), start,
                                    "snap", key));
      for (const auto& [type, name] : spec.files) {
         EXPECT_OK(db.AddFileWithInstance(g, key, type, "vm." + std::to_string(type), name, start, 1,
                                          "digest" + std::to_string(n), true, done, 321));
      }
      for (const Tav_DiskUUID& d : disks) {
         DbDiskInfo row;
         EXPECT_OK(db.GetDiskInfo(d, row));
         DbDiskInstance current;
         EXPECT_OK(db.GetDiskInstance(row.currentInstanceKey, current));
         const Path top = dir.Join(current.basename);
         std::vector<uint8_t> data(8 * PARVLIB_SECTOR_SIZE, static_cast<uint8_t>(n + 1));
         ParvLibHandle h = nullptr;
         EXPECT_EQ(ParvLib_Open(top.FullPath().c_str(), 0, &h), PARVLIB_SUCCESS) << top.FullPath();
         EXPECT_EQ(TavTest::ParvLibSyncIo(true, h, 8 * static_cast<uint64_t>(n), 8, data.data()), PARVLIB_SUCCESS);
         EXPECT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
         EXPECT_OK(db.AddDiskInstance(d, false, current.diskInstanceKey, current.depth + 1, std::nullopt, row));
         const std::string name = ::ToString(d) + "-" + std::to_string(n + 1) + ".zimg";
         EXPECT_OK(db.SetDiskInstanceBasename(row.tempInstanceKey, name));
         MakeChildFile(top, dir.Join(name));
         EXPECT_OK(
            db.CommitDiskInstance(d, false, 5, 4096 * (n + 1), key, spec.quiescedType, std::nullopt, std::nullopt));
      }
      EXPECT_OK(db.CompleteInstance(g, key, 4096 * (n + 1), start, done, 5, 15, spec.pinned, false));
      return key;
   }

   // The first 64 sectors of the disk, read through the top of its chain as
   // the database names it.
   std::vector<uint8_t> DiskBytes(const Tav_DiskUUID& d)
   {
      DbDiskInfo row;
      EXPECT_OK(db.GetDiskInfo(d, row));
      DbDiskInstance top;
      EXPECT_OK(db.GetDiskInstance(row.currentInstanceKey, top));
      std::vector<uint8_t> data(64 * PARVLIB_SECTOR_SIZE);
      ParvLibHandle h = nullptr;
      const Path path = Path(row.dsPath, row.relPath).Join(top.basename);
      EXPECT_EQ(ParvLib_Open(path.FullPath().c_str(), PARVLIB_OPEN_READ_ONLY, &h), PARVLIB_SUCCESS) << path.FullPath();
      if (h != nullptr) {
         EXPECT_EQ(TavTest::ParvLibSyncIo(false, h, 0, 64, data.data()), PARVLIB_SUCCESS);
         ParvLib_Close(h);
      }
      return data;
   }

   // What the rows say, as the full form writes them (keys of rows left
   // out), for comparing a group before and after its rebuild.
   std::string Snapshot() { return Text(true); }
   // The same in one form: what that form keeps of the group.
   std::string Text(bool full)
   {
      Kernix::Ref<GroupBackupState> state;
      EXPECT_OK(db.SelectGroupState(g, state));
      if (!state)
         return "";
      Kernix::Ref<TimestampState> clock = TavTimeUtil::CreateDefaultTimestampState();
      Kernix::Ref<TavDict> w;
      EXPECT_OK(TavDict::Create(nullptr, w));
      EXPECT_OK(BackupRecoveryUtil::BuildRecoveryDict(*state, *clock, full, *w, false));
      std::string text;
      EXPECT_OK(w->ToString(text));
      return text;
   }

   // The rebuild the group creation's "recover" runs: every row of the group
   // goes, the creation adds the group and its configured disk again, then
   // the file brings back the rest.
   TavError ScrubAndRecover(bool* fullForm = nullptr)
   {
      EXPECT_OK(db.ScrubGroup(g));
      AddGroupAndDisk(false);
      bool full = false;
      TavError err = CheckBackupMode(db, g, &full);
      if (fullForm)
         *fullForm = full;
      return err;
   }

   std::string FinalFile() const
   {
      DbGroupInfo row;
      row.groupID = g;
      row.configDirDsPath = dir.Datastore();
      row.configDirRelPath = dir.RelPath();
      return RecoveryFilePath(row).FullPath();
   }
   std::string TempFile() const { return dir.Join(RecoveryFileName(g, "temp")).FullPath(); }

   RecoveryFixture::FixedClock clock;
   Tav_UUID g;
   Tav_DiskUUID d1;
   Path dir;
   DistDb db;
   // The disks the group's description names, and their files.
   std::vector<std::pair<Tav_DiskUUID, std::string>> configured;
};

} // namespace RecoveryFixture
