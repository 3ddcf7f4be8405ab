// Fuzz target: a group recovery file loaded for its group as a recovery
// runs it, rebuild included.
//
// A scratch datastore holds the group's database and the disk files of a
// group with two instances (a base disk and two redo logs). For each input
// the group is set up as the creation's "recover" does (its row with "ADD"
// in progress, its configured disk), the input is written as the group's
// recovery file, and the recovery runs on it: load, header checks, parse,
// checksum, disk files, rebuild. Whatever the bytes:
//  - a refusal before the rebuild changes nothing in the database;
//  - a rebuild that succeeds yields a group whose own recovery file, in
//    both forms it can be written in, reads back (the server can always read
//    what it wrote), and whose records stay within the file's limits.
// A failed rebuild leaves rows that the caller scrubs, as the creation does.
//
// Seeds: at start the target writes the files this group's writer makes,
// in both forms, and the same without their checksum as a 1.18.0 writer
// wrote them (where a changed value still reaches the rebuild), into the
// first corpus folder named on the command line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/parvlib/ParvLib.h"
#include "server/db/DbEngine.h"
#include "server/db/DbServices.h"
#include "server/db/DbSettings.h"
#include "server/db/GroupBackupState.h"
#include "server/db/GroupMapCache.h"
#include "server/image/BackupRecoveryUtil.h"
#include "server/image/GroupRecovery.h"
#include "server/image/RecoveryFileFormat.h"

using namespace TavServer;
using namespace TavServer::GroupRecovery;
namespace Rf = TavServer::RecoveryFileFormat;

namespace {

constexpr const char* kHost = "11111111-2222-3333-4444-555555555555";

void Check(bool ok)
{
   if (!ok) {
      std::abort();
   }
}

void CheckOk(const TavError& err)
{
   if (err) {
      std::fprintf(stderr, "%s\n", err.Summarize().c_str());
      std::abort();
   }
}

struct Scratch {
   std::string folder;
   Tav_UUID group{};
   Tav_DiskUUID disk{};
   Path dir;
   DistDb db;
   std::string finalFile;
};

Scratch& S()
{
   static Scratch s;
   return s;
}

// The group as the creation's "recover" leaves it before the file is read.
void AddGroupAndDisk()
{
   Scratch& s = S();
   CheckOk(s.db.AddGroup(s.group, s.dir, 15, RetentionPolicyRef(), false, "site-a", false, 30));
   CheckOk(s.db.AddDisk(s.group, s.disk, s.dir.Join("disk.zimg"), "cid-0", false, 0, false, std::nullopt));
}

void MakeChild(const Path& parent, const Path& child)
{
   ParvLibHandle h = nullptr;
   Check(ParvLib_Open(parent.FullPath().c_str(), 0, &h) == PARVLIB_SUCCESS);
   ParvLibCreateParam* param = nullptr;
   Check(ParvLib_CreateChildCreateParam(h, child.FullPath().c_str(), &param) == PARVLIB_SUCCESS);
   Check(ParvLib_CreateChild(h, param, nullptr, nullptr) == PARVLIB_SUCCESS);
   ParvLib_FreeCreateParam(param);
   Check(ParvLib_Close(h) == PARVLIB_SUCCESS);
}

// Two finished instances, the first with its configuration file and the
// second without any, each with its disk instance and redo log.
void AddInstances()
{
   Scratch& s = S();
   Check(ParvLib_CreateDisk(s.dir.Join("disk.zimg").FullPath().c_str(), 2048, PARVLIB_DISKTYPE_SPARSE, 0, 0) ==
         PARVLIB_SUCCESS);
   for (int n = 0; n < 2; ++n) {
      const Timestamp start(1700000000 + n * 100, 0), done(1700000050 + n * 100, 0);
      DbKey key;
      CheckOk(s.db.StartNewInstance(s.group, "pit" + std::to_string(n), n + 1, 1 - n, 1, start, "snap", key));
      if (n == 0) {
         CheckOk(s.db.AddFileWithInstance(s.group, key, 0, "vm.qcf", "vm-0.qcf", start, 1, "digest", true, done, 9));
      }
      DbDiskInfo row;
      CheckOk(s.db.GetDiskInfo(s.disk, row));
      DbDiskInstance current;
      CheckOk(s.db.GetDiskInstance(row.currentInstanceKey, current));
      CheckOk(s.db.AddDiskInstance(s.disk, false, current.diskInstanceKey, current.depth + 1, std::nullopt, row));
      const std::string name = "disk-" + std::to_string(n + 1) + ".zimg";
      CheckOk(s.db.SetDiskInstanceBasename(row.tempInstanceKey, name));
      MakeChild(s.dir.Join(current.basename), s.dir.Join(name));
      CheckOk(s.db.CommitDiskInstance(s.disk, false, 5, 4096, key, 1, std::nullopt, std::nullopt));
      CheckOk(s.db.CompleteInstance(s.group, key, 4096, start, done, 5, 15, n == 0, false));
   }
}

// The recovery file of the group as it is now, in one form; empty when the
// reduced form refuses the group (an unfinished or partly pruned instance).
std::string Written(bool full)
{
   Scratch& s = S();
   Kernix::Ref<GroupBackupState> state;
   CheckOk(s.db.SelectGroupState(s.group, state));
   Kernix::Ref<TimestampState> clock = TavTimeUtil::CreateDefaultTimestampState();
   Kernix::Ref<TavDict> w;
   CheckOk(TavDict::Create(nullptr, w));
   if (TavError err = BackupRecoveryUtil::BuildRecoveryDict(*state, *clock, full, *w, false)) {
      Check(!full);
      return "";
   }
   std::string text;
   CheckOk(w->ToString(text));
   return text;
}

// The same file as a writer before checksums wrote it.
std::string WithoutChecksum(std::string text)
{
   const std::string patch = std::string(Rf::kStateVersionPatch) + " = \"" + std::to_string(Rf::kVersionPatch) + "\"";
   text.replace(text.find(patch), patch.size(), std::string(Rf::kStateVersionPatch) + " = \"0\"");
   const size_t at = text.find(std::string("\n") + Rf::kStateChecksum + " = ");
   text.erase(at + 1, text.find('\n', at + 1) - at);
   return text;
}

// Everything a recovery reads before it writes, on a text the server wrote.
void ReadsBack(const std::string& text)
{
   Scratch& s = S();
   Kernix::Ref<TavDict> dict;
   CheckOk(TavDict::Create(text.c_str(), dict, TavDict::Reading::kStrict));
   RecoveryReader reader(dict);
   DbGroupInfo row;
   CheckOk(s.db.GetGroupInfo(s.group, row));
   CheckOk(InitReader(reader));
   CheckOk(CheckReaderGroupInfo(reader, row));
   SavedGroup group;
   group.groupID = s.group;
   OpInProgressInfo op;
   std::vector<SavedGroupInstance> instances;
   std::vector<SavedDisk> disks;
   CheckOk(ReadGroup(reader, group, op));
   CheckOk(ReadInstances(reader, s.group, op, instances));
   CheckOk(ReadDisks(reader, instances, disks));
   CheckOk(CheckRecoveryChecksum(reader));
}

// Whether the recovery failed in one of its writing steps, after every
// check of the file had passed.
bool FailedWhileWriting(const TavError& err)
{
   static const char* const kSteps[] = {
      "Error recovering unconfigured disks", "On dist db routing",           "Validating recovery disk state",
      "Updating disks during recovery",      "Error recovering group",       "Error recovering disks for group",
      "Error clearing add in progress",      "Error recovering an operation"};
   for (const std::string& m : err.GetBody()->messages) {
      for (const char* step : kSteps) {
         if (m.rfind(step, 0) == 0) {
            return true;
         }
      }
   }
   return false;
}

std::string& FirstCorpus()
{
   static std::string dir;
   return dir;
}

void WriteSeeds()
{
   if (FirstCorpus().empty()) {
      return;
   }
   for (bool full : {false, true}) {
      const std::string text = Written(full), name = full ? "full" : "reduced";
      std::ofstream(FirstCorpus() + "/written-" + name, std::ios::binary) << text;
      std::ofstream(FirstCorpus() + "/written-" + name + "-1.18.0", std::ios::binary) << WithoutChecksum(text);
   }
}

} // namespace

// The volumes root's patterns live until the process ends on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:Path::SetVolumesRoot\n"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
   for (int i = 1; i < *argc; ++i) {
      if ((*argv)[i][0] != '-' && std::filesystem::is_directory((*argv)[i])) {
         FirstCorpus() = (*argv)[i];
         break;
      }
   }
   // Everything lives in a folder of the run's own, so the target never
   // reads (or makes) the machine's files.
   const char* tmp = std::getenv("TMPDIR");
   std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tav-recovery-fuzz-XXXXXX";
   if (::mkdtemp(pattern.data()) == nullptr) {
      return 1;
   }
   Scratch& s = S();
   s.folder = pattern;
   std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(S().folder, ec);
   });
   ::setenv("TAVD_HOST_ROOT", pattern.c_str(), 1);
   Path::SetVolumesRoot(pattern + "/kvol/volumes/");
   std::filesystem::create_directories(pattern + "/kvol/volumes/ds1/grp-1");
   DbEngine::Initialize();
   DbSettings::OverrideForTest("dbRetrySleepUs", 1000);
   DbSettings::OverrideForTest("dbOpenRetryCount", 2);
   DbSettings::OverrideForTest("dbExecRetryCount", 3);
   DbServices::SetDurableHostId(kHost);
   GroupMapCache::SetProcessCache(Kernix::Ref<GroupMapCache>(new GroupMapCache()));
   TavDict::InitLock();
   GroupRecovery::Init();
   std::string("grp-1").copy(s.group.id, sizeof(s.group.id) - 1);
   std::string("disk-1").copy(s.disk.id, sizeof(s.disk.id) - 1);
   s.dir = Path("ds1", "grp-1");
   CheckOk(DistDb::NewAtPath(s.group, s.dir.FullPath(), kHost, s.db));
   AddGroupAndDisk();
   CheckOk(s.db.ClearOpInProgress(s.group, "ADD"));
   AddInstances();
   DbGroupInfo row;
   CheckOk(s.db.GetGroupInfo(s.group, row));
   s.finalFile = RecoveryFilePath(row).FullPath();
   WriteSeeds();
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   Scratch& s = S();
   CheckOk(s.db.ScrubGroup(s.group));
   AddGroupAndDisk();
   {
      std::ofstream out(s.finalFile, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
   }
   Kernix::Ref<GroupBackupState> before;
   CheckOk(s.db.SelectGroupState(s.group, before));
   const size_t disksBefore = before->disks.size();
   bool full = false;
   TavError err = CheckBackupMode(s.db, s.group, &full);
   Kernix::Ref<GroupBackupState> after;
   CheckOk(s.db.SelectGroupState(s.group, after));
   if (err) {
      // Refusals before the rebuild write nothing; the rebuild's own
      // failures may have, and the caller scrubs them.
      if (!FailedWhileWriting(err)) {
         Check(after->instances.empty() && after->disks.size() == disksBefore);
      }
      return 0;
   }
   Check(after->instances.size() <= kMaxGroupInstances);
   Check(after->disks.size() <= kMaxDisks);
   ReadsBack(Written(true));
   if (std::string reduced = Written(false); !reduced.empty()) {
      ReadsBack(reduced);
   }
   return 0;
}
