#include "server/storage/ActiveGroup.h"

namespace TavServer {

void DeactivatePlainFiles(ActiveGroup::PlainFiles& plain);

namespace {
TavError NotYet() { return TavError::NewMissingImpl(); }
} // namespace

ActiveGroup::~ActiveGroup() = default;

TavError ActiveGroup::Activate(const Kernix::Ref<GroupState>&, const Kernix::Ref<RequestLock>&,
                               Kernix::Ref<ActiveGroup>& out)
{
   out = nullptr;
   return NotYet();
}
void ActiveGroup::Deactivate()
{
   if (_plain) {
      DeactivatePlainFiles(*_plain);
   }
}
void ActiveGroup::AttachClient() {}
TavError ActiveGroup::DetachClient() { return NotYet(); }
TavError ActiveGroup::FindActiveDisk(const Tav_DiskUUID&, ActiveDisk*& out) const
{
   out = nullptr;
   return NotYet();
}
TavError ActiveGroup::CheckDiskSet(uint32_t, const TavWireReplicaStartDisk*) { return NotYet(); }
TavError ActiveGroup::GetDiskStates(uint32_t, const Tav_DiskUUID*, std::vector<Tav_DiskUUID>&) { return NotYet(); }
TavError ActiveGroup::GetDisksCapacity(std::vector<TavWireInitSessionDisk>&) { return NotYet(); }
ActiveGroup::DiskDatastoreMap ActiveGroup::GetDiskDatastoreMap() const { return {}; }
void ActiveGroup::StopAllDisks() {}
void ActiveGroup::ResumeAllDisks() {}
bool ActiveGroup::AnyDiskInFullSync() const { return false; }
TavError ActiveGroup::StartInstance(const std::string&, uint64_t, uint32_t, uint32_t, const TavWireReplicaStartDisk*)
{
   return NotYet();
}
TavError ActiveGroup::DiskInstanceDone(DbKey&) { return NotYet(); }
TavError ActiveGroup::CompleteInstance(DbKey&) { return NotYet(); }
TavError ActiveGroup::AbortInstance() { return NotYet(); }
bool ActiveGroup::GetInstanceTimestamp(Timestamp&) { return false; }
TavError ActiveGroup::UpdateDiskGenerations(uint64_t) { return NotYet(); }
TavError ActiveGroup::StoreBiosUuid(const Kernix::Ref<ConfigFile>&) { return NotYet(); }
TavError ActiveGroup::UpdateDisk(DiskUpdateBuffer*, TargetDisk::Callback) { return NotYet(); }
TavError ActiveGroup::UnmapDisk(const Tav_DiskUUID&, uint64_t, uint32_t, TargetDisk::Callback) { return NotYet(); }
TavError ActiveGroup::ChecksumDisk(const Tav_DiskUUID&, uint64_t, uint32_t, uint32_t, Tav_DigestType,
                                   TargetDisk::ChecksumCallback)
{
   return NotYet();
}
TavError ActiveGroup::GetAllocatedBlocks(const Tav_DiskUUID&, uint64_t, uint32_t, uint32_t, TargetDisk::BitVector*,
                                         TargetDisk::Callback)
{
   return NotYet();
}
TavError ActiveGroup::StartFullSync(const Tav_DiskUUID&) { return NotYet(); }
TavError ActiveGroup::CompleteFullSync(const Tav_DiskUUID&, uint64_t, uint64_t) { return NotYet(); }
TavError ActiveGroup::SnapshotDisk(const Tav_DiskUUID&, uint32_t, std::optional<uint64_t>, DbKey&) { return NotYet(); }
TavError ActiveGroup::UpdateFile(const FileUpdateBuffer&, TavShared::Digest*, DbKey&) { return NotYet(); }
TavError ActiveGroup::ExtendDisks(uint32_t, const TavWireExtendDiskEntry*) { return NotYet(); }
void ActiveGroup::StopDisk(const Tav_DiskUUID&) {}
void ActiveGroup::ResumeDisk(const Tav_DiskUUID&) {}
void ActiveGroup::ChangeDiskPath(const Tav_DiskUUID&, const Path&) {}
bool ActiveGroup::FindTrackedFile(uint32_t, const std::string&, Kernix::Ref<ConfigFile>&) const { return false; }
TavError ActiveGroup::AddTrackedFile(uint32_t, const std::string&, const Kernix::Ref<ConfigFile>&) { return NotYet(); }
void ActiveGroup::ClearTrackedFiles() {}

} // namespace TavServer
