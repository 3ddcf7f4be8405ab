#include "server/storage/GroupStorageHandler.h"

namespace TavServer {

void StorageManagerHooks::Install(const StorageManagerHooks&) {}
TavError StorageManagerHooks::GetDiskHostRequirement(const Path&, bool, uint32_t& requirement)
{
   requirement = 0;
   return TavError::NewMissingImpl();
}
TavError StorageManagerHooks::QueryDatastoreCapacity(const std::string&, uint64_t&, uint64_t&)
{
   return TavError::NewMissingImpl();
}

GroupStorageHandler::GroupStorageHandler(const Tav_UUID& groupId)
   : _state(ObjectRegistry<GroupState>::Get(groupId, false))
{
}
TavError GroupStorageHandler::CreateDisk(const DbDiskInfo&, Kernix::Ref<TargetDisk>& out)
{
   out = nullptr;
   return TavError::NewMissingImpl();
}
TavError GroupStorageHandler::CreateDiskMoveHelper(const DbDiskInfo&) { return TavError::NewMissingImpl(); }
TavError GroupStorageHandler::RecoverDiskState(const DbDiskInfo&) { return TavError::NewMissingImpl(); }
std::string GroupStorageHandler::HostRequirementText(uint32_t) { return "(UNKNOWN)"; }

} // namespace TavServer
