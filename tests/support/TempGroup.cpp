/*
 * Builds a replication group on disk for a test, with its database, sparse virtual disks and
 * mapping row, then reads or changes it through the server's own database and disk classes. The
 * constructors first prepare the process-wide libraries and the volumes root. After that the
 * methods open what they need and hold no handle in the group object, so a test sees what is
 * stored at the time of the call. Disk reads and writes start from the disk's row and follow its
 * instance chain to a file. Failures surface as std::runtime_error, except in ExecSql, which
 * returns the error text.
 */
#include "tests/support/TempGroup.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>

#include <sqlite3.h>

#include "platform/parvlib/ParvLib.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/DbEngine.h"
#include "server/db/DbEngineCache.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "server/db/MappingDb.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/UpdateBuffer.h"
#include "shared/Path.h"

namespace TavTest {

namespace {

// Turns a set TavError into an exception, so that a helper stops at the first failed step and the
// message says which step it was.
void Check(const TavError& err, const std::string& what)
{
   if (err) {
      throw std::runtime_error(what + ": " + err.Summarize());
   }
}

Tav_UUID GroupIdOf(const std::string& text)
{
   Tav_UUID g{};
   Check(StringToGroupID(text, g), "group id " + text);
   return g;
}

Tav_DiskUUID DiskIdOf(const std::string& text)
{
   Tav_DiskUUID d{};
   Check(StringToDiskID(text, d), "disk id " + text);
   return d;
}

// The database and disk libraries of this process, once; the volumes root
// follows the layout of the latest group made.
void SetUpProcess(const std::string& volumesDir)
{
   // The static's initialiser runs once per process, however many groups are made. If Check
   // throws, the static stays uninitialised and the next group runs the whole block again.
   static bool once = [] {
      TavWorkQueue::CreateAll();
      ParvLib_Init();
      Check(DbEngine::Initialize(), "database engine");
      return true;
   }();
   (void)once;
   Path::SetVolumesRoot(volumesDir + "/");
   // A cache that is already installed is kept, so making a second group does not replace the
   // first one's.
   if (!GroupMapCache::Get()) {
      GroupMapCache::SetProcessCache(Kernix::Ref<GroupMapCache>(new GroupMapCache()));
   }
}

// A handle onto the group's file for one reader, bound directly: the test
// process never routes through the mapping cache.
class Reader {
public:
   // Opening in the constructor means a Reader that exists has an open database; a failure throws
   // before any query can run.
   explicit Reader(const std::string& file) { Check(DistDb::OpenAtPath(file, _db), "opening " + file); }
   DistDb* operator->() { return &_db; }

private:
   DistDb _db;
};

} // namespace

// Blocks until the consolidation queue has drained, so that a test can look at settled results.
// Returns at once when there is no such queue.
void DrainGroupWork()
{
   // Group operations and the refreshes they leave behind run on the
   // consolidation queue; a refresh queues nothing after itself.
   if (Kernix::System::WorkQueue* q = TavWorkQueue::GetPlatformQueue(TavWorkQueue::ConsolidationWorkQueue))
      q->Drain();
}

// Makes the group in the order its parts depend on each other: folder, database, group row, then
// the disk files and their rows, and the mapping last. A failing step throws at once, so a group
// that is only partly built gets no mapping row.
TempGroup::TempGroup(const std::string& volumesDir, const std::string& datastore, const std::string& groupId,
                     std::vector<Disk> disks)
   : _groupId(groupId),
     _datastore(datastore),
     _groupRel("tav-groups/" + groupId),
     _disks(std::move(disks))
{
   SetUpProcess(volumesDir);
   std::filesystem::create_directories(volumesDir + "/" + datastore);
   const Tav_UUID g = GroupIdOf(groupId);
   const Path groupDir(datastore, _groupRel);
   std::filesystem::create_directories(groupDir.FullPath());

   DistDb db;
   Check(DistDb::NewAtPath(g, groupDir.FullPath(), "", db), "creating the group database");
   Check(db.AddGroup(g, groupDir, 15, RetentionPolicyRef(), false, "", false, 30), "adding the group row");
   // The disks of a group share one folder, named after the group, and their files are named by
   // disk id, so the ids must differ within a group. Creating the folder again for the second disk
   // changes nothing.
   for (const Disk& d : _disks) {
      const Path diskDir(datastore, "vm-" + groupId);
      std::filesystem::create_directories(diskDir.FullPath());
      const Path file = diskDir.Join(d.diskId + ".zimg");
      // The size is passed in whole sectors and the division rounds down: were a sector 512 bytes,
      // 1,049,000 bytes would give 2048 sectors, a disk of 1,048,576 bytes.
      if (ParvLib_CreateDisk(file.FullPath().c_str(), d.sizeBytes / PARVLIB_SECTOR_SIZE, PARVLIB_DISKTYPE_SPARSE, 0,
                             0) != PARVLIB_SUCCESS) {
         throw std::runtime_error("creating the virtual disk " + file.FullPath());
      }
      // The content id is read from the file just created, so that the disk row agrees with it.
      // The inner block closes the disk and drops the handle before the row is added.
      std::string contentId;
      {
         Kernix::Ref<TavServer::FileSystemDisk> disk;
         Check(TavServer::FileSystemDisk::Open(file, 0x1, disk), "opening " + file.FullPath());
         Check(disk->GetLongContentId(contentId), "reading the content id of " + file.FullPath());
         Check(disk->Close(), "closing " + file.FullPath());
      }
      Check(db.AddDisk(g, DiskIdOf(d.diskId), file, contentId, false, 0, false, std::nullopt),
            "adding disk " + d.diskId);
   }
   // A made group no longer records its creation as in progress.
   Check(db.ClearOpInProgress(g, DistDb::OpAdd), "finishing the group's creation");
   // The local handle goes first, then the group's entry in the process-wide engine cache; the
   // methods below open the file again for themselves.
   db.Release();
   DbEngineCache::Get().RemoveGroup(g);

   MappingDb mapping(datastore, kServiceId, true);
   Check(mapping.AddMapping(g, groupDir, "", DistDb::NewestVersion(), false), "adding the group mapping");
   Check(mapping.Close(), "closing the mapping database");
}

// Takes on a group that already exists under the datastore: it sets up the process and remembers
// the names, but creates no folder, database or mapping and does not fill _disks.
TempGroup::TempGroup(const std::string& volumesDir, const std::string& datastore, const std::string& groupId,
                     Existing existing)
   : _groupId(groupId),
     _datastore(datastore),
     _groupRel(std::move(existing.groupRel))
{
   SetUpProcess(volumesDir);
}

std::string TempGroup::GroupDbPath() const
{
   return Path(_datastore, _groupRel).Join(DistDb::GroupDbFileName).FullPath();
}

// Replaces the group's retention policy with one of a single tier that has count slots; the tier's
// other fields keep the values they are constructed with.
void TempGroup::KeepInstances(int32_t count) const
{
   RetentionPolicyRef policy(new Tav::Replica::RetentionPolicy());
   policy->tiers = new Zulat::DataArray<Tav::Replica::RetentionPolicy::Tier>();
   Kernix::Ref<Tav::Replica::RetentionPolicy::Tier> tier(new Tav::Replica::RetentionPolicy::Tier());
   tier->numSlots = count;
   policy->tiers->push_back(tier);
   Reader db(GroupDbPath());
   Check(db->SetGroupRetentionPolicy(GroupIdOf(_groupId), policy), "setting the retention policy");
}

void TempGroup::SetRetentionPolicy(const RetentionPolicyRef& policy) const
{
   Reader db(GroupDbPath());
   Check(db->SetGroupRetentionPolicy(GroupIdOf(_groupId), policy), "setting the retention policy");
}

void TempGroup::SetBiosUuid(const std::string& uuid) const
{
   Reader db(GroupDbPath());
   Check(db->SetGroupBiosUuid(GroupIdOf(_groupId), uuid), "setting the BIOS UUID");
}

void TempGroup::RequireTls() const
{
   // The statement has no WHERE clause and so covers all rows of the table. Exec reports failure
   // as text, empty for success, which is turned into an exception here as in the other methods.
   const std::string err = Exec("UPDATE ReplicationGroup SET clientEncryptionReq = 1");
   if (!err.empty()) {
      throw std::runtime_error("While making group " + _groupId + " require TLS: " + err);
   }
}

// Reads the datastore's mapping database, not the group's own file, so it shows the owner as
// recorded there.
std::string TempGroup::MappingOwner() const
{
   MappingDb mapping(_datastore, kServiceId, false);
   MappingDb::GroupMapping row;
   Check(mapping.GetMapping(GroupIdOf(_groupId), row), "reading the group mapping");
   return row.ownerId;
}

DbGroupInfo TempGroup::GroupRow() const
{
   Reader db(GroupDbPath());
   DbGroupInfo row;
   Check(db->GetGroupInfo(GroupIdOf(_groupId), row), "reading the group row");
   return row;
}

std::vector<DbGroupInstance> TempGroup::Instances() const
{
   Reader db(GroupDbPath());
   std::vector<DbGroupInstance> out;
   Check(db->GetGroupInstances(GroupIdOf(_groupId), DbInstanceFilter(), out), "reading the instances");
   return out;
}

std::vector<DbFileInfo> TempGroup::InstanceFiles(const DbKey& instance) const
{
   Reader db(GroupDbPath());
   std::vector<DbFileInfo> out;
   Check(db->GetInstanceFiles(instance, out), "reading the files of an instance");
   return out;
}

DbDiskInfo TempGroup::DiskRow(const std::string& diskId) const
{
   Reader db(GroupDbPath());
   DbDiskInfo row;
   Check(db->GetDiskInfo(DiskIdOf(diskId), row), "reading disk " + diskId);
   return row;
}

// Returns the disk's chain with the oldest link first. The walk goes from the current instance to
// its parents and inserts each link at the front: with current 7, whose parent is 4, whose parent
// is 2, the result is 2, 4, 7. OpenTop relies on the last element being the current one. A disk
// without a valid current key gives an empty chain.
std::vector<DbDiskInstance> TempGroup::DiskInstances(const std::string& diskId) const
{
   Reader db(GroupDbPath());
   DbDiskInfo row;
   Check(db->GetDiskInfo(DiskIdOf(diskId), row), "reading disk " + diskId);
   std::vector<DbDiskInstance> chain;
   for (DbKey key = row.currentInstanceKey; key.Valid();) {
      DbDiskInstance inst;
      Check(db->GetDiskInstance(key, inst), "reading a disk instance of " + diskId);
      chain.insert(chain.begin(), inst);
      key = inst.parentInstanceKey;
      // Ends the walk if parent keys form a circle. The limit is on length alone, so a chain of
      // 10,001 links throws even without a loop.
      if (chain.size() > 10000) {
         throw std::runtime_error("the instance chain of " + diskId + " loops");
      }
   }
   return chain;
}

namespace {

// Opens the file of the disk's current instance. The callers close it themselves, so that they can
// check the result of Close.
Kernix::Ref<TavServer::FileSystemDisk> OpenTop(const TempGroup& group, const std::string& diskId, uint32_t flags = 0x1)
{
   const std::vector<DbDiskInstance> chain = group.DiskInstances(diskId);
   if (chain.empty()) {
      throw std::runtime_error("disk " + diskId + " has no instance");
   }
   const DbDiskInfo row = group.DiskRow(diskId);
   // The folder comes from the disk's row and the file name from the last link of the chain, since
   // the current file changes as instances are added.
   const Path top = Path(row.dsPath, row.relPath).Join(chain.back().basename);
   Kernix::Ref<TavServer::FileSystemDisk> disk;
   Check(TavServer::FileSystemDisk::Open(top, flags, disk), "opening " + top.FullPath());
   return disk;
}

} // namespace

// Writes to the current file and waits for the result, then brings the content id in the group
// database up to date. Without that second part the row would still hold the id from before the
// write.
void TempGroup::WriteDisk(const std::string& diskId, uint64_t offset, const std::string& bytes) const
{
   // Unbuffered IO wants a sector-aligned buffer.
   void* raw = nullptr;
   // An empty write still asks for 512 bytes, because posix_memalign may return a null pointer for
   // size zero.
   if (posix_memalign(&raw, 4096, bytes.size() == 0 ? 512 : bytes.size()) != 0) {
      throw std::runtime_error("no memory for a disk write");
   }
   // Declared before the disk and the piece, so it is destroyed after them and the buffer outlives
   // both, also when a Check below throws.
   std::unique_ptr<void, void (*)(void*)> data(raw, std::free);
   std::memcpy(raw, bytes.data(), bytes.size());
   Kernix::Ref<TavServer::FileSystemDisk> disk = OpenTop(*this, diskId, 0x8000);
   TavServer::UpdateBuffer piece;
   piece.Set(offset, static_cast<uint32_t>(bytes.size()), static_cast<const uint8_t*>(raw));
   // The promise turns the asynchronous write into a blocking one. The callback holds it by
   // reference, so the wait below must finish before this function can leave.
   std::promise<TavError> done;
   disk->AsyncWrite(piece, [&done](const TavError& err) { done.set_value(err); });
   TavError err = done.get_future().get();
   piece.ResetArea();
   // Closed before either error is checked, so a failed write does not leave the disk open; the
   // write's error is then reported first.
   TavError closed = disk->Close();
   Check(err, "writing disk " + diskId);
   Check(closed, "closing disk " + diskId);
   // The write gave the disk a new content id; read it as stored.
   std::string contentId;
   disk = OpenTop(*this, diskId);
   err = disk->GetLongContentId(contentId);
   closed = disk->Close();
   Check(err, "reading the content id of " + diskId);
   Check(closed, "closing disk " + diskId);
   DistDb db;
   Check(DistDb::OpenAtPath(GroupDbPath(), db), "opening the group database");
   Check(db.SetDiskLongContentId(DiskIdOf(diskId), contentId), "storing the content id of " + diskId);
}

// Asks the opened disk for its length and not the list given at construction, so it works for a
// group that was taken on as well.
uint64_t TempGroup::DiskSize(const std::string& diskId) const
{
   Kernix::Ref<TavServer::FileSystemDisk> disk = OpenTop(*this, diskId);
   const uint64_t size = disk->GetDiskLength();
   Check(disk->Close(), "closing disk " + diskId);
   return size;
}

std::vector<uint8_t> TempGroup::ReadDisk(const std::string& diskId, uint64_t offset, uint32_t length) const
{
   Kernix::Ref<TavServer::FileSystemDisk> disk = OpenTop(*this, diskId);
   const std::string top = disk->GetPath().FullPath();
   // Sized before the read starts, because the read fills this memory directly; the vector must
   // not be resized until the callback has run.
   std::vector<uint8_t> out(length);
   std::promise<TavError> done;
   disk->AsyncRead(offset, length, out.data(), [&done](const TavError& err) { done.set_value(err); });
   TavError err = done.get_future().get();
   TavError closed = disk->Close();
   Check(err, "reading " + top);
   Check(closed, "closing " + top);
   return out;
}

// Like ReadDisk, but reads the disk as of one group instance: it picks the link whose group
// instance key equals the given one. The chain runs oldest first, so the oldest match would win if
// there were several. No match throws, so a test cannot mistake it for empty data.
std::vector<uint8_t> TempGroup::ReadDiskInstance(const std::string& diskId, const DbKey& groupInstance, uint64_t offset,
                                                 uint32_t length) const
{
   const DbDiskInfo row = DiskRow(diskId);
   for (const DbDiskInstance& link : DiskInstances(diskId)) {
      if (DbKey::Compare(link.groupInstanceKey, groupInstance) != 0) {
         continue;
      }
      const Path path = Path(row.dsPath, row.relPath).Join(link.basename);
      Kernix::Ref<TavServer::FileSystemDisk> disk;
      Check(TavServer::FileSystemDisk::Open(path, 0x1, disk), "opening " + path.FullPath());
      std::vector<uint8_t> out(length);
      std::promise<TavError> done;
      disk->AsyncRead(offset, length, out.data(), [&done](const TavError& err) { done.set_value(err); });
      TavError err = done.get_future().get();
      TavError closed = disk->Close();
      Check(err, "reading " + path.FullPath());
      Check(closed, "closing " + path.FullPath());
      return out;
   }
   throw std::runtime_error("disk " + diskId + " has no link of instance " + groupInstance.ToSql());
}

std::string ExecSql(const std::string& dbFile, const std::string& sql)
{
   sqlite3* db = nullptr;
   // Without SQLITE_OPEN_CREATE a missing file is an error and no empty database appears in its
   // place. SQLite usually hands back a handle even when opening fails, which is why it is closed
   // on that path too; closing null does nothing.
   if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      const std::string err = "cannot open " + dbFile + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no memory");
      sqlite3_close(db);
      return err;
   }
   // Lets the statement wait up to 5 seconds for another connection's lock before it fails as
   // busy.
   sqlite3_busy_timeout(db, 5000);
   char* msg = nullptr;
   std::string err;
   // The sql may hold several statements; they run in order and stop at the first error. The
   // message is copied into err before sqlite3_free releases it.
   if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      err = std::string(msg != nullptr ? msg : "failed") + " in " + sql;
   }
   sqlite3_free(msg);
   sqlite3_close(db);
   return err;
}

} // namespace TavTest
