// TempGroup: a replication group made on a temporary datastore through the
// database and disk layers, the way the group objects make one: a row in the
// datastore's group-mapping database, the group's own database with its
// group and disk rows, and one virtual disk per replicated disk.
//
// The group is left unowned, as a group a management service has yet to
// load: a tavd-bin started on the layout serves it once it is loaded
// (TestManagementService), and as its host's own after a restart. The creating process points the volumes root at the
// layout (Path::SetVolumesRoot) and keeps no database open after the
// constructor, so a server can take the group over at once; the readers
// below open the group's database or disk for the time of one call.
//
// One TempGroup is used by one test thread. Not copyable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/db/DbRecords.h"
#include "server/db/RetentionPolicy.h"
#include "tests/support/TempHostLayout.h"

namespace TavTest {

// Runs sql (one statement or more) on an existing database file, as a test
// puts a database into a state no call makes (a step cut short, a row the
// server would refuse to write): "" on success, otherwise SQLite's message
// and the statement. Waits up to 5 s for a lock another connection holds.
std::string ExecSql(const std::string& dbFile, const std::string& sql);

// Waits until the group work the server runs in the background after a
// change (the instance-list refresh an image, revert or promotion queues)
// has run. A test that loaded a group calls it before and after releasing
// it, so that none of that work is still reading the group's folders when
// the test removes them, or the program when it ends.
void DrainGroupWork();

class TempGroup {
public:
   struct Disk {
      std::string diskId;
      uint64_t sizeBytes = 0;
   };

   // Makes the datastore below volumesDir (the host's /kvol/volumes) when
   // missing. Throws std::runtime_error naming the failed step when the
   // group cannot be made.
   TempGroup(const std::string& volumesDir, const std::string& datastore, const std::string& groupId,
             std::vector<Disk> disks);
   TempGroup(const TempHostLayout& layout, const std::string& datastore, const std::string& groupId,
             std::vector<Disk> disks)
      : TempGroup(layout.Path("/kvol/volumes"), datastore, groupId, std::move(disks))
   {}
   // A group that exists already, its database in groupRel below the
   // datastore (a group a server created), for the readers below.
   struct Existing {
      std::string groupRel;
   };
   TempGroup(const std::string& volumesDir, const std::string& datastore, const std::string& groupId,
             Existing existing);
   TempGroup(const TempGroup&) = delete;
   TempGroup& operator=(const TempGroup&) = delete;

   static constexpr const char* kServiceId = "tavd-test-service";

   const std::string& GroupId() const { return _groupId; }
   const std::string& Datastore() const { return _datastore; }
   // Full path of the group's database file.
   std::string GroupDbPath() const;

   // Gives the group a retention policy that keeps its newest count
   // instances besides the latest. REQUIRES: no server has the group open.
   void KeepInstances(int32_t count) const;
   // Gives the group this retention policy (an independent one, say).
   // REQUIRES: no server has the group open.
   void SetRetentionPolicy(const RetentionPolicyRef& policy) const;
   // The protected machine's BIOS UUID, which names the directories of
   // independent instances. REQUIRES: no server has the group open.
   void SetBiosUuid(const std::string& uuid) const;
   // Makes the group require TLS of its sources, as a group object configured
   // with clientEncryptionRequired records it. REQUIRES: no server has the
   // group open.
   void RequireTls() const;

   // What the group's database holds now. Each throws when it cannot be read.
   DbGroupInfo GroupRow() const;
   // The owner id of the group's mapping row: "" while no host owns it.
   std::string MappingOwner() const;
   std::vector<DbGroupInstance> Instances() const;
   DbDiskInfo DiskRow(const std::string& diskId) const;
   // The configuration files an instance lists.
   std::vector<DbFileInfo> InstanceFiles(const DbKey& instance) const;
   // The disk's instances, from its base up to the current top.
   std::vector<DbDiskInstance> DiskInstances(const std::string& diskId) const;

   // Reads length bytes at offset (whole sectors) of the disk as it stands:
   // through its current top link, so every instance below shows through.
   std::vector<uint8_t> ReadDisk(const std::string& diskId, uint64_t offset, uint32_t length) const;
   // Writes bytes (whole sectors) at offset of the disk's current top link,
   // as a replica that already holds data; the disk row takes the disk's
   // new content id, so the server opens it as its own. REQUIRES: no server
   // has the group open.
   void WriteDisk(const std::string& diskId, uint64_t offset, const std::string& bytes) const;
   // Reads length bytes at offset (whole sectors) of the disk as a group
   // instance holds it: through the disk's link of that instance. Throws
   // when the disk has no link of the instance.
   std::vector<uint8_t> ReadDiskInstance(const std::string& diskId, const DbKey& groupInstance, uint64_t offset,
                                         uint32_t length) const;
   // The disk's capacity in bytes, as its current top link reports it.
   uint64_t DiskSize(const std::string& diskId) const;

   // Runs sql on the group's database (ExecSql). REQUIRES: no server has the
   // group open.
   std::string Exec(const std::string& sql) const { return ExecSql(GroupDbPath(), sql); }

private:
   std::string _groupId;
   std::string _datastore;
   std::string _groupRel;
   std::vector<Disk> _disks;
};

} // namespace TavTest
