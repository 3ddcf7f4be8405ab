// GroupStorageHandler: the per-group helper through which the active disks
// and the disk move create the storage objects of a group: the replica disk
// of a disk row, a disk-move helper instance, and the recovery of a disk's
// state after an interrupted move.
//
// The storage manager's answers it needs (a disk's host requirement, a
// datastore's capacity and free space) come through StorageManagerHooks,
// which the storage manager installs; without them the host requirement is
// unknown (0) and the capacity is read from the datastore's file system.
// The replica files report their failed datastore operations there too.
//
// Threads: no lock of its own; every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/kernix/Object.h"
#include "server/db/DbRecords.h"
#include "server/storage/GroupState.h"
#include "server/storage/TargetDisk.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

class ActiveDisk;

struct StorageManagerHooks {
   // Host-requirement bits of a disk: bit 0 "basic", bit 1 "over-64TB",
   // bit 2 "copyonwrite-snapshots".
   std::function<TavError(const Path& disk, bool useNativeSnapshots, uint32_t& requirement)> getDiskHostRequirement;
   std::function<TavError(const std::string& dsPath, uint64_t& capacity, uint64_t& freeBytes)> queryDatastoreCapacity;
   // Whether the local host reaches the datastore, as the storage map has
   // it; without the hook, whether the datastore's folder exists under the
   // volumes root.
   std::function<bool(const std::string& datastore)> localHostReaches;
   // After a failed datastore operation on path: an error that asks for a
   // new host frees the path's folder from the host it was bound to.
   // Without the hook nothing happens.
   std::function<void(const TavError& error, const Path& path)> forgetHostAffinityOnError;

   // Installs hooks (empty members fall back to the defaults above).
   static void Install(const StorageManagerHooks& hooks);
   static void ForgetHostAffinityOnError(const TavError& error, const Path& path);
   static TavError GetDiskHostRequirement(const Path& disk, bool useNativeSnapshots, uint32_t& requirement);
   static TavError QueryDatastoreCapacity(const std::string& dsPath, uint64_t& capacity, uint64_t& freeBytes);
   static bool LocalHostReaches(const std::string& datastore);
};

class GroupStorageHandler : public Kernix::ObjectImpl {
public:
   // Finds (or makes) the group's state by id.
   explicit GroupStorageHandler(const Tav_UUID& groupId);
   GroupStorageHandler(const GroupStorageHandler&) = delete;
   GroupStorageHandler& operator=(const GroupStorageHandler&) = delete;

   const Tav_UUID& GetGroupId() const { return _state->GetGroupId(); }
   const Kernix::Ref<GroupState>& GetGroupState() const { return _state; }

   // The replica disk of a disk row. A row with disk type 0 takes the
   // storage manager's host requirement and stores it in the row. On
   // failure `out` is empty and nothing but a host requirement is stored.
   TavError CreateDisk(const DbDiskInfo& row, Kernix::Ref<TargetDisk>& out);
   // The disk's move-helper instance, made by the disk's active disk when
   // the group is active, else from the row alone.
   TavError CreateDiskMoveHelper(const DbDiskInfo& row);
   // Undoes the disk instance a move left half made.
   TavError RecoverDiskState(const DbDiskInfo& row);

   // "(UNKNOWN)" for 0, else the names of the set bits, e.g. "(basic,copyonwrite-snapshots)".
   static std::string HostRequirementText(uint32_t requirement);

protected:
   ~GroupStorageHandler() override = default;

private:
   Kernix::Ref<GroupState> _state;
};

} // namespace TavServer
