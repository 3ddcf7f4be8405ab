// Fuzz target: a group recovery file read for the group it names.
//
// Input: the file's bytes. They are loaded into a reader dictionary and run
// through every step a recovery runs before it writes anything: the header
// checks, the group check against a fixed group row, and the parse of the
// group, its instances and its disks. Whatever the bytes, each step either
// fails with an error or yields records within the file's limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "server/image/RecoveryReader.h"

using namespace TavServer::GroupRecovery;

namespace {

void Check(bool ok)
{
   if (!ok) {
      std::abort();
   }
}

bool PlainName(const std::string& name)
{
   return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

const DbGroupInfo& Row()
{
   static DbGroupInfo row = [] {
      DbGroupInfo r;
      std::string("grp-1").copy(r.groupID.id, sizeof(r.groupID.id) - 1);
      r.configDirDsPath = "ds1";
      r.configDirRelPath = "grp-1/conf";
      return r;
   }();
   return row;
}

} // namespace

// The volumes root's patterns live until the process ends on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:Path::SetVolumesRoot\n"; }

namespace {

std::string& ScratchFolder()
{
   static std::string folder;
   return folder;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   // A move destination named by the file is looked for under a volumes
   // root that does not exist, inside a folder of the run's own, so the
   // target never reads (or makes) the machine's files.
   const char* tmp = std::getenv("TMPDIR");
   std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tav-recovery-fuzz-XXXXXX";
   if (::mkdtemp(pattern.data()) == nullptr) {
      return 1;
   }
   ScratchFolder() = pattern;
   std::atexit([] { ::rmdir(ScratchFolder().c_str()); });
   ::setenv("TAVD_HOST_ROOT", pattern.c_str(), 1);
   Path::SetVolumesRoot(pattern + "/kvol/volumes/");
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   std::string text(reinterpret_cast<const char*>(data), size);
   Kernix::Ref<TavServer::TavDict> dict;
   if (TavServer::TavDict::Create(text.c_str(), dict)) {
      return 0;
   }
   RecoveryReader reader(dict);
   if (InitReader(reader) || CheckReaderGroupInfo(reader, Row())) {
      return 0;
   }
   SavedGroup group;
   group.groupID = Row().groupID;
   OpInProgressInfo op;
   std::vector<SavedGroupInstance> instances;
   std::vector<SavedDisk> disks;
   if (ReadGroup(reader, group, op) || ReadInstances(reader, group.groupID, op, instances)) {
      return 0;
   }
   Check(instances.size() <= kMaxGroupInstances);
   for (const SavedGroupInstance& gi : instances) {
      Check(gi.files.size() <= kMaxInstanceFiles);
      Check(static_cast<uint32_t>(gi.diskCount) <= kMaxInstanceDisks);
   }
   if (ReadDisks(reader, instances, disks)) {
      return 0;
   }
   Check(disks.size() <= kMaxDisks);
   for (const SavedDisk& d : disks) {
      Check(d.diskInstances.size() <= kMaxDiskInstances + 1);
      for (const SavedDiskInstance& di : d.diskInstances) {
         Check(!di.isNonHierarchy || PlainName(di.basename));
      }
   }
   return 0;
}
