#include "server/storage/ActiveDisk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <random>
#include <system_error>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/RetryHelper.h"
#include "server/db/DistDb.h"
#include "server/storage/ActiveDiskOptions.h"
#include "server/storage/DiskCopyInterface.h"
#include "server/storage/DiskPruneInterface.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/GroupState.h"
#include "shared/StressRegisterer.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

constexpr uint64_t kSector = 512;
constexpr const char* kExtendSuffix = "-extend.zimg";
using Kernix::Service::Log;

// Applies comment, group and disk to an error when a scope ends with it set.
class ErrorContext {
public:
   ErrorContext(TavError& err, std::string text, const Tav_UUID& group, const Tav_DiskUUID& disk)
      : _err(err),
        _text(std::move(text)),
        _group(group),
        _disk(disk)
   {}
   ~ErrorContext()
   {
      if (_err) {
         _err.Comment(_text);
         _err.SetGroupID(_group);
         _err.SetDiskID(_disk);
         if (_flag) {
            _err.SetFlag(*_flag);
         }
      }
   }
   void SetFlag(TavErrorFlag::FlagNum f) { _flag = f; }

private:
   TavError& _err;
   std::string _text;
   Tav_UUID _group;
   Tav_DiskUUID _disk;
   std::optional<TavErrorFlag::FlagNum> _flag;
};

// Stops the replica for the scope when it has no IO in flight.
class StopGuard {
public:
   explicit StopGuard(TargetDisk* disk)
      : _disk(disk),
        _result(disk->TryStop())
   {}
   ~StopGuard()
   {
      if (!_result) {
         _disk->Resume();
      }
   }
   const TavError& Result() const { return _result; }

private:
   TargetDisk* _disk;
   TavError _result;
};

// Runs a disk's seal on a thread of its own, in the caller's log context,
// while the caller goes on; the scope's end waits for it. A thread of its
// own, not one of the pool's: a pool busy with callers waiting for their
// seals would never run them.
class SealInBackground {
public:
   explicit SealInBackground(std::function<TavError()> seal)
      : _context(Kernix::Service::GetLogContextItems()),
        _seal(std::move(seal))
   {
      try {
         // The seal stays the object's: the fallback below still has it
         // when no thread could be made.
         _running = StartThread([this] {
            Kernix::Service::SetLogContextItems(_context);
            return _seal();
         });
      } catch (const std::system_error&) {
         _result = _seal(); // no thread to be had: in series
      }
   }
   ~SealInBackground() { Wait(); }
   // The seal's result, waited for the first time.
   TavError Wait()
   {
      if (_running.valid()) {
         _result = _running.get();
      }
      return _result;
   }

   SealInBackground(const SealInBackground&) = delete;
   SealInBackground& operator=(const SealInBackground&) = delete;

   static inline std::atomic<bool> sRefuseSealThreads{false};

private:
   // std::async, or its failure on a host out of threads.
   template <class F>
   static std::future<TavError> StartThread(F&& fn)
   {
      if (sRefuseSealThreads.load()) {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::async(std::launch::async, std::forward<F>(fn));
   }

   const Kernix::Service::LogContextItems _context;
   const std::function<TavError()> _seal;
   std::future<TavError> _running;
   TavError _result;
};

// The copy of a descriptor the disk library writes aside before it renames
// it over the descriptor.
constexpr const char* kAsideSuffix = ".tmp";

// Removes a disk instance's files: the descriptor first, so that no half
// disk is ever seen, and its aside copy (all a crash in the first write
// leaves), then its data and map files, which also stay behind alone when
// the instance was interrupted before its descriptor was written.
TavError RemoveInstanceFiles(const Path& path)
{
   const std::string file = path.FullPath();
   for (const std::string& f : {file, file + kAsideSuffix}) {
      if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
         return TavError::NewErrno(errno).Comment("While removing %1", f);
      }
   }
   return FileSystemDisk::DeleteStrayDataDisks(path);
}

// A crash between the disk library's aside write of a descriptor and its
// rename leaves the aside copy; the descriptor itself is whole either way.
// Runs while the disk is not open, so no write of its own is in flight.
void RemoveAsideDescriptors(DistDb& db, const DbDiskInfo& row)
{
   std::vector<DbDiskInstance> instances;
   if (db.GetDiskInstancesForDisk(row, instances)) {
      return;
   }
   const Path dir(row.dsPath, row.relPath);
   for (const DbDiskInstance& inst : instances) {
      if (inst.basename.empty()) {
         continue;
      }
      const std::string aside = dir.Join(inst.basename).FullPath() + kAsideSuffix;
      if (::unlink(aside.c_str()) == 0) {
         Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
             "Removed the aside descriptor %1 of an interrupted write", aside);
      }
   }
}

TavError RemoveInstance(const ActiveDisk::Services& services, const Path& path)
{
   return services.removeInstanceDisks ? services.removeInstanceDisks(path) : RemoveInstanceFiles(path);
}

// The files of the instance named basename in directory; nothing when the
// row never got a name.
TavError RemoveNamedInstance(const ActiveDisk::Services& services, const Path& directory, const std::string& basename)
{
   if (basename.empty()) {
      return TavError::NONE;
   }
   Path p = directory.Join(basename);
   if (!p.IsValid()) {
      return p.GetError().Comment("Read from database instance path.");
   }
   return RemoveInstance(services, p);
}

// Binds db to the group's database and reads the disk's row; either failure
// is returned as it is.
TavError ReadRow(const Tav_UUID& group, const Tav_DiskUUID& disk, DistDb& db, DbDiskInfo& row)
{
   TavError err = DistDb::Route(db, group);
   return err ? err : db.GetDiskInfo(disk, row);
}

bool EndsWith(const std::string& s, const std::string& suffix)
{
   return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The deep copy an extension of the link named basename makes, while no row
// names it: the copy itself and the copier's temporary files.
TavError RemoveUnstoredExtendCopy(const ActiveDisk::Services& services, const Path& directory,
                                  const std::string& basename)
{
   std::string stem;
   TavError err = Path::StripExtension(basename, stem);
   if (err) {
      return err;
   }
   const std::string copy = stem + kExtendSuffix;
   const std::string temporary = copy + ".clone-in-progress";
   std::error_code ec;
   bool found = false;
   for (const auto& e : std::filesystem::directory_iterator(directory.FullPath(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.compare(0, temporary.size(), temporary) == 0) {
         if (::unlink(e.path().c_str()) != 0 && errno != ENOENT) {
            return TavError::NewErrno(errno).Comment("While removing %1", e.path().string());
         }
      } else if (name == copy || name == stem + "-extend-sparse.zimg" || name == stem + "-extend-map.zimg") {
         found = true;
      }
   }
   return found ? RemoveInstance(services, directory.Join(copy)) : TavError::NONE;
}

// A crash in an extension leaves its copy unnamed (before the row took the
// copy's name) or the replaced link in place (after): both are finished
// here as the next extension would, so no file is left that no row names.
void FinishInterruptedExtension(DistDb& db, const DbDiskInfo& row, const ActiveDisk::Services& services)
{
   DbDiskInstance current;
   if (!row.currentInstanceKey.Valid() || db.GetDiskInstance(row.currentInstanceKey, current)) {
      return;
   }
   TavError err;
   if (EndsWith(current.basename, kExtendSuffix)) {
      err = DiskPruneInterface::Get().RemoveDiskPrecedingExtend(row, services.independent && services.independent());
   }
   if (!err) {
      err = RemoveUnstoredExtendCopy(services, Path(row.dsPath, row.relPath), current.basename);
   }
   if (err) {
      err.Comment("Finishing an interrupted extension of disk %1", ::ToString(row.diskID))
         .Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_ERROR);
   }
}

uint64_t Elapsed(const Timestamp& from, const Timestamp& to)
{
   const int64_t d = to.Internal() - from.Internal();
   return d > 0 ? static_cast<uint64_t>(d) : 0;
}

uint64_t Throughput(uint64_t bytes, uint64_t seconds)
{
   return seconds == 0 ? 0 : static_cast<uint32_t>(bytes >> 20) / seconds;
}

} // namespace

ActiveDisk::ActiveDisk(const DbDiskInfo& row, const Services& services, Kernix::Ref<TargetDisk> replica,
                       Timestamp start)
   : _groupId(row.groupID),
     _diskId(row.diskID),
     _services(services),
     _directory(row.dsPath, row.relPath),
     _replica(std::move(replica)),
     _startTime(start),
     _fullSync(row.fullSync)
{}

ActiveDisk::Services ActiveDisk::GroupServices(const Kernix::Ref<GroupState>& state)
{
   Services s;
   s.now = [state](Timestamp& t) { return state->GetCurrentTime(t); };
   s.keepsImmutableInstances = [state] {
      Kernix::Ref<GroupInternalInterface> group = state->GetGroupInterface();
      return group && group->IsIndependent() && group->HasImmutableInstances();
   };
   s.immutableCookie = [state] {
      Kernix::Ref<GroupInternalInterface> group = state->GetGroupInterface();
      return group ? group->GetImmutableCookie() : std::string();
   };
   s.independent = [state] {
      Kernix::Ref<GroupInternalInterface> group = state->GetGroupInterface();
      return group && group->IsIndependent();
   };
   return s;
}

ActiveDisk::~ActiveDisk() { StopAndClose(); }

DistDb::KeyedBasename ActiveDisk::RedoLogNameAround(const Tav_DiskUUID& diskId)
{
   static thread_local std::mt19937_64 rng{std::random_device{}()};
   return {"tavdisk." + ::ToString(diskId) + ".", "." + std::to_string(rng()) + ".zimg"};
}

std::string ActiveDisk::MakeRedoLogName(const Tav_DiskUUID& diskId, const DbKey& instanceKey)
{
   const DistDb::KeyedBasename around = RedoLogNameAround(diskId);
   return around.prefix + (instanceKey.Valid() ? std::to_string(instanceKey.value) : "NULL") + around.suffix;
}

size_t ActiveDisk::LongestInstanceFileName(const Tav_DiskUUID& diskId)
{
   const DistDb::KeyedBasename around = RedoLogNameAround(diskId);
   const std::string widestKey = std::to_string(std::numeric_limits<int64_t>::min());
   const std::string widestRandom = std::to_string(std::numeric_limits<uint64_t>::max());
   const std::string zimg = ".zimg";
   // "<prefix><key>.<random>" is the link's stem: the disk library keeps
   // "<stem>-sparse.zimg", "<stem>-map.zimg", a mirror's node
   // "<stem>-cow<16 hex digits>.zimg" and a descriptor written aside as
   // "<stem>.zimg.tmp" beside it.
   const size_t stem = around.prefix.size() + widestKey.size() + 1 + widestRandom.size();
   const size_t companion = std::max({std::strlen("-sparse.zimg"), std::strlen("-map.zimg"),
                                      std::strlen("-cow") + 16 + zimg.size(), zimg.size() + std::strlen(".tmp")});
   return stem + companion;
}

TavError ActiveDisk::Create(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, const Services& services,
                            Kernix::Ref<ActiveDisk>& out)
{
   out = Kernix::Ref<ActiveDisk>();
   DistDb db;
   DbDiskInfo row;
   TavError err = ReadRow(groupId, diskId, db, row);
   if (err) {
      return err;
   }
   if (row.tempInstanceKey.Valid()) {
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_ERROR,
          "In-progress instance detected for disk %1.  Rolling back.", ::ToString(diskId));
      err = RecoverState(db, row, services);
      if (err) {
         return err.Comment("Rollback of tempInstance failed.");
      }
      err = db.GetDiskInfo(diskId, row);
      if (err) {
         return err;
      }
   }
   FinishInterruptedExtension(db, row, services);
   RemoveAsideDescriptors(db, row);
   return CreateFromDb(row, services, out);
}

TavError ActiveDisk::RecoverState(DistDb& db, const DbDiskInfo& row, const Services& services)
{
   DbDiskInstance inst;
   TavError err = db.GetDiskInstance(row.tempInstanceKey, inst);
   if (err) {
      return err;
   }
   Log(TavLogger::SetupLog(), Kernix::Service::Logger::LEVEL_INFO,
       "Recovering state for diskID %1, removing replica %2/%3/%4", ::ToString(row.diskID), row.dsPath, row.relPath,
       inst.basename);
   CrashIfHit(ActiveDiskOptions::crashDuringRollbackImmutableInstance);
   err = RemoveNamedInstance(services, Path(row.dsPath, row.relPath), inst.basename);
   if (err) {
      return err;
   }
   CrashIfHit(ActiveDiskOptions::crashRollbackImmInstanceBeforeStoreDB);
   err = db.AbortDiskInstance(row.diskID);
   if (err) {
      return err.Comment("Undoing database updates for diskID %1", ::ToString(row.diskID));
   }
   return TavError::NONE;
}

TavError ActiveDisk::CreateFromDb(const DbDiskInfo& row, const Services& services, Kernix::Ref<ActiveDisk>& out)
{
   Kernix::Ref<TargetDisk> replica;
   TavError err = services.createReplica(row, replica);
   if (err) {
      return err.Comment("Creating ActiveDisk from db.");
   }
   Timestamp start;
   err = services.now(start);
   if (err) {
      return err.Comment("Creating ActiveDisk from db (getting startTime).");
   }
   out = Kernix::Ref<ActiveDisk>(new ActiveDisk(row, services, std::move(replica), start));
   Log(TavLogger::SetupLog(), Kernix::Service::Logger::LEVEL_INFO, "Created ActiveDisk for DiskID: %1",
       ::ToString(row.diskID));
   return TavError::NONE;
}

TavError ActiveDisk::UpdateDisk(UpdateBuffer* buffer, TargetDisk::Callback cb)
{
   TavError err;
   if (buffer->GetOffset() % kSector != 0) {
      err = TavError::New().Comment("UpdateDisk: Bad offset %1 (not sector sized)", buffer->GetOffset());
   } else if (buffer->GetLength() % kSector != 0) {
      err = TavError::New().Comment("UpdateDisk: Bad buffer length %1 (not sector sized)", buffer->GetLength());
   }
   if (err) {
      return err
         .Comment("On update %1 (offset=%2 length=%3)", ::ToString(_diskId), buffer->GetOffset(), buffer->GetLength())
         .SetDiskID(_diskId);
   }
   err = _replica->AddWrite(buffer, NoteFullSyncFailure(std::move(cb)));
   if (err && _fullSync.load()) {
      _fullSyncWriteFailed->store(true);
   }
   return err;
}

TargetDisk::Callback ActiveDisk::NoteFullSyncFailure(TargetDisk::Callback cb)
{
   if (!_fullSync.load()) {
      return cb;
   }
   return [failed = _fullSyncWriteFailed, cb = std::move(cb)](TavError err) {
      if (err) {
         failed->store(true);
      }
      if (cb) {
         cb(err);
      }
   };
}

TavError ActiveDisk::GetChecksums(uint64_t offset, uint32_t extentSize, uint32_t extentCount, Tav_DigestType type,
                                  TargetDisk::ChecksumCallback cb)
{
   if (extentSize == 0 || extentCount == 0 || offset % extentSize != 0 || extentSize % kSector != 0) {
      return TavError::New()
         .Comment("GetChecksums: invalid arguments (offset=%1 extentSize=%2 numExtents=%3)", offset, extentSize,
                  extentCount)
         .SetDiskID(_diskId);
   }
   return _replica->Checksum(offset, extentSize, extentCount, type, std::move(cb));
}

TavError ActiveDisk::GetAllocatedBlocks(uint64_t offset, uint32_t extentSize, uint32_t extentCount,
                                        TargetDisk::BitVector* bits, TargetDisk::Callback cb)
{
   if (extentSize == 0 || extentCount == 0 || offset % extentSize != 0 || extentSize % kSector != 0) {
      return TavError::New()
         .Comment("GetAllocatedBlocks: invalid arguments (offset=%1 extentSize=%2 numExtents=%3)", offset, extentSize,
                  extentCount)
         .SetDiskID(_diskId);
   }
   if (ActiveDiskOptions::optimizeInitialSync && _replica->IsNewBorn()) {
      // The answer skips the disk's blocks, not its size: a range the disk
      // would refuse is refused here too, rather than reported empty.
      uint64_t capacity = 0;
      TavError err = _replica->QueryDiskCapacity(capacity);
      if (!err) {
         err = FileSystemDisk::CheckOffset(capacity, offset);
      }
      if (!err) {
         err = FileSystemDisk::CheckLength(capacity, offset, uint64_t{extentCount} * extentSize, extentSize);
      }
      if (err) {
         return err.SetPath(_replica->GetPath()).SetDiskID(_diskId);
      }
      bool expected = false;
      if (_initialSyncNoticeLogged.compare_exchange_strong(expected, true)) {
         Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
             "Optimize initial sync for disk %1. GetAllocatedBlocks will consider all blocks unallocated since the "
             "disk is new born.",
             _replica->GetPath().BracketPath());
      }
      std::memset(Mirl_Storage(bits), 0, Mirl_StorageBytes(bits));
      Kernix::System::GetThreadPool()->Queue([cb = std::move(cb)]() { cb(TavError::NONE); });
      return TavError::NONE;
   }
   return _replica->GetAllocatedBlocks(offset, extentSize, extentCount, bits, std::move(cb));
}

TavError ActiveDisk::UnmapDiskRegion(uint64_t offset, uint32_t length, TargetDisk::Callback cb)
{
   if (offset % kSector != 0 || length % kSector != 0) {
      return TavError::New()
         .Comment("UnmapDiskRegion: invalid arguments (offset=%1 length=%2) are not multiples of "
                  "PARVLIB_SECTOR_SIZE",
                  offset, length)
         .SetDiskID(_diskId);
   }
   uint64_t capacity = 0;
   TavError err = _replica->QueryDiskCapacity(capacity);
   if (err) {
      return err;
   }
   if (length > UINT64_MAX - offset) {
      return TavError::New()
         .Comment("Integer overflow while calculating the end of the unmap region")
         .SetDiskID(_diskId);
   }
   if (offset + length > capacity) {
      return TavError::New().Comment("The UNMAP region's end is greater than the disk's capacity").SetDiskID(_diskId);
   }
   err = _replica->AddUnmap(offset, length, NoteFullSyncFailure(std::move(cb)));
   if (err && _fullSync.load()) {
      _fullSyncWriteFailed->store(true);
   }
   return err;
}

TavError ActiveDisk::QueryDiskCapacity(uint64_t& capacity) { return _replica->QueryDiskCapacity(capacity); }

bool ActiveDisk::HasCidMismatch() { return _replica->HasCidMismatch(); }

void ActiveDisk::OnIdle()
{
   if (_replica) {
      _replica->OnIdle();
   }
}

bool ActiveDisk::IsFullSync() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _fullSync.load();
}

void ActiveDisk::ChangePath(const Path& newPath)
{
   // Closed around the change, so that the next IO opens the file at the
   // new path; the stop nests in a hold the caller may have taken.
   _replica->Stop();
   _replica->WaitForIdle();
   Close();
   _directory = newPath.Dirname();
   _replica->SetPath(newPath);
   // A file that took the running point over by a combine has a content id
   // of its own, which the disk row names by now.
   DbDiskInfo row;
   TavError err = DistDb::RouteAnd(_groupId, [&](DistDb& db) { return db.GetDiskInfo(_diskId, row); });
   if (err) {
      err.SetDiskID(_diskId)
         .Comment("While reading the content id of the disk's new file")
         .Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_WARNING);
   } else {
      _replica->SetExpectedLongContentId(row.longContentId);
   }
   _replica->Resume();
}

void ActiveDisk::Stop()
{
   _replica->Stop();
   _replica->WaitForIdle();
   Close();
}

void ActiveDisk::Resume() { _replica->Resume(); }

void ActiveDisk::Close()
{
   TavError err = Seal();
   if (err) {
      err.Ignored(TavLogger::DeltaLog());
   }
}

void ActiveDisk::RefuseSealThreadsForTest(bool refuse) { SealInBackground::sRefuseSealThreads = refuse; }

TavError ActiveDisk::Seal()
{
   TavError err = _replica->Close();
   _initialSyncNoticeLogged = false;
   if (_sealFailed.load()) {
      if (!_sealFailureStored.load()) {
         MarkUnflushed(); // its row could not be written before
      }
      // The close of an already closed disk flushes nothing: it cannot
      // vouch for the data an earlier flush failed to write.
      return TavError::NewErrno(EIO).Comment(
         "An earlier flush of disk %1 failed; its data is not trusted until a new full sync", ::ToString(_diskId));
   }
   if (err) {
      MarkUnflushed();
   }
   return err;
}

void ActiveDisk::MarkUnflushed()
{
   _sealFailed = true;
   _fullSync = true;
   TavError err = DistDb::RouteAnd(_groupId, [&](DistDb& db) { return db.SetDiskFullSync(_diskId, true); });
   _sealFailureStored = !err;
   if (err) {
      // The disk library has recorded the failure with the disk too, so a
      // restart asks for the full sync even without the row; the next seal
      // tries the row again.
      err.SetDiskID(_diskId).Comment("While marking a disk whose flush failed for a full sync");
      err.Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_ERROR);
   }
}

void ActiveDisk::StopAndClose()
{
   if (!_replica) {
      return;
   }
   _replica->Stop();
   _replica->WaitForIdle();
   Close();
   _replica = Kernix::Ref<TargetDisk>();
}

TavError ActiveDisk::OpenDisk()
{
   TavError err = _replica->Open(_fullSync.load(), true, true);
   if (err) {
      err.SetDiskID(_diskId).Comment("Failed to open replica (%1)", _replica->GetPath().BracketPath());
   }
   return err;
}

void ActiveDisk::ResetForInstance()
{
   std::lock_guard<std::mutex> g(_lock);
   _fullSync = false;
   _replica->ResetBytesWritten();
   Timestamp now;
   if (!_services.now(now)) {
      _startTime = now;
   }
}

TavError ActiveDisk::StartFullSync()
{
   DistDb db;
   DbDiskInfo row;
   TavError err = ReadRow(_groupId, _diskId, db, row);
   if (err) {
      return err;
   }
   if (ActiveDiskOptions::optimizeInitialSync && row.fullSync && row.newBorn) {
      // An interrupted full sync may already have written data.
      _replica->ClearNewBorn();
      err = db.SetDiskNewBorn(_diskId, false);
      if (err) {
         return err;
      }
   }
   err = db.SetDiskFullSync(_diskId, true);
   if (err) {
      return err.SetDiskID(_diskId);
   }
   std::lock_guard<std::mutex> g(_lock);
   _fullSync = true;
   // The full sync checks and resends the whole disk, so what an earlier
   // failed flush lost is written again before its end is recorded.
   _sealFailed = false;
   _fullSyncWriteFailed = std::make_shared<std::atomic<bool>>(false);
   Timestamp now;
   err = _services.now(now);
   if (err) {
      return err.SetDiskID(_diskId);
   }
   _startTime = now;
   Close();
   return TavError::NONE;
}

TavError ActiveDisk::CompleteFullSync(uint64_t bytesChecksummed, uint64_t bytesTransferred)
{
   if (_fullSyncWriteFailed->load()) {
      // The row keeps recording the full sync: the disk lacks what the
      // failed write carried until a full sync runs again.
      return TavError::NewTav(TavErrorCode::DiskNeedsFullSync)
         .Comment("A write of the full sync of disk %1 failed; the full sync must run again", ::ToString(_diskId))
         .SetDiskID(_diskId);
   }
   return DistDb::RouteAnd(_groupId, [&](DistDb& db) {
      // The full sync's data is on disk before the row says the disk is in sync.
      TavError err = Seal();
      if (err) {
         return err.SetDiskID(_diskId).Comment("Flushing the disk at the end of its full sync");
      }
      err = db.SetDiskFullSync(_diskId, false);
      if (err) {
         return err.SetDiskID(_diskId);
      }
      uint64_t bytes = 0, seconds = 0;
      {
         std::lock_guard<std::mutex> g(_lock);
         _replica->ClearNewBorn();
         _carriedBytes += bytesTransferred;
         Timestamp now;
         err = _services.now(now);
         if (err) {
            return err.SetDiskID(_diskId);
         }
         _carriedSeconds += Elapsed(_startTime, now);
         _fullSync = false;
         Close();
         bytes = _carriedBytes;
         seconds = _carriedSeconds;
      }
      const uint64_t tput = Throughput(bytes, seconds);
      PostEvent("fullSyncComplete", {{"bytesChecksummed", static_cast<int64_t>(bytesChecksummed)},
                                     {"bytesTransferred", static_cast<int64_t>(bytesTransferred)},
                                     {"duration", static_cast<int64_t>(seconds)},
                                     {"throughput", static_cast<int64_t>(tput)}});
      Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
          "Full sync completed for disk %1. %2 bytes for %3 seconds (%4 MB/s)", ::ToString(_diskId), bytes, seconds,
          tput);
      return TavError::NONE;
   });
}

TavError ActiveDisk::HasDiskInstance(const DbKey& groupInstanceKey, bool& exists)
{
   exists = false;
   return DistDb::RouteAnd(_groupId, [&](DistDb& db) {
      DbDiskInstance inst;
      TavError err = db.GetDiskInstanceForGroupInstance(_diskId, groupInstanceKey, inst);
      if (!err) {
         exists = true;
         return TavError::NONE;
      }
      if (err.IsTavCode(TavErrorCode::DbObjectNotFound)) {
         return TavError::NONE;
      }
      return err;
   });
}

TavError ActiveDisk::CreateNewRedoLog(DistDb& db, const DbDiskInfo& row, const std::string& name, const Path& directory,
                                      TargetDisk* replica, const ChildDiskParams& params,
                                      std::optional<std::string>& parentBackingObjectUri)
{
   Path child = directory.Join(name);
   if (!child.IsValid()) {
      return child.GetError().Comment("Created path for new redo log name");
   }
   CrashIfHit(ActiveDiskOptions::crashDuringNewRedoLog);
   if (replica != nullptr) {
      return replica->CreateChildDisk(child, params, parentBackingObjectUri);
   }
   DbDiskInstance current;
   TavError err = db.GetDiskInstance(row.currentInstanceKey, current);
   if (err) {
      return err.Comment("Failed to find disk instance (%1)", row.currentInstanceKey.ToSql());
   }
   const Path parent = directory.Join(current.basename);
   Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
       "Creating a new redo log: child (%1), parent (%2).", child.BracketPath(), parent.BracketPath());
   return FileSystemDisk::CreateChildDisk(parent, child, params, parentBackingObjectUri);
}

TavError ActiveDisk::CreateDiskInstance(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, bool moveHelper,
                                        const Path& directory, TargetDisk* replica, const Services& services,
                                        std::optional<std::string>& parentBackingObjectUri,
                                        const std::function<TavError()>& beforeFiles)
{
   TavError err;
   ErrorContext ctx(err, "On creating instance", groupId, diskId);
   DistDb db;
   err = DistDb::Route(db, groupId);
   if (err) {
      return err;
   }
   DbDiskInfo row;
   err = db.GetDiskInfo(diskId, row);
   if (err) {
      return err.Comment("On reading disk info for creating new instance.");
   }
   if (row.tempInstanceKey.Valid()) {
      if (beforeFiles && (err = beforeFiles())) {
         return err;
      }
      err = RecoverState(db, row, services);
      if (err) {
         return err.Comment("On rolling back incomplete instance.");
      }
      err = db.GetDiskInfo(diskId, row);
      if (err) {
         return err.Comment("On re-reading disk info for creating new instance.");
      }
   }
   DbDiskInstance current;
   err = db.GetDiskInstance(row.currentInstanceKey, current);
   if (err) {
      return err;
   }
   std::optional<std::string> cookie;
   if (services.keepsImmutableInstances && services.keepsImmutableInstances()) {
      cookie = services.immutableCookie ? services.immutableCookie() : std::string();
      if (cookie->empty()) {
         return err = TavError::NewTav(TavErrorCode::MissingSnapshotCookie)
                         .Comment("No cookie set for independent instances group.");
      }
   }
   // The row is named in the transaction that adds it: one flushed write
   // fewer, and a crash before the redo log is made finds a name no file
   // has yet, which the rollback of a half-made instance already expects.
   const DistDb::KeyedBasename around = RedoLogNameAround(diskId);
   err = db.AddDiskInstance(diskId, moveHelper, current.diskInstanceKey, current.depth + 1, cookie, row, around);
   if (err) {
      return err;
   }
   Log(TavLogger::DiskMoveLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "Added disk instance %1 in DB",
       row.tempInstanceKey.value);
   const std::string name = around.prefix + std::to_string(row.tempInstanceKey.value) + around.suffix;
   if (beforeFiles) {
      err = beforeFiles();
      if (err) {
         // Nothing was made under the name yet.
         TavError abortErr = db.AbortDiskInstance(diskId);
         if (abortErr) {
            abortErr.Comment("Failed to abort database disk instance.");
            abortErr.Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_ERROR);
         }
         return err;
      }
   }
   ChildDiskParams params;
   params.snapshotCookie = cookie;
   CrashIfHit(ActiveDiskOptions::crashBeforeNewRedoLog);
   err = CreateNewRedoLog(db, row, name, directory, replica, params, parentBackingObjectUri);
   if (err) {
      err.Comment("Creating new redo log; aborting disk instance");
      // A child made part of the way leaves files that no row would name.
      DbDiskInstance half;
      if (!db.GetDiskInstance(row.tempInstanceKey, half)) {
         TavError removeErr = RemoveNamedInstance(services, directory, half.basename);
         if (removeErr) {
            removeErr.Comment("Removing the files of the unfinished redo log.");
            removeErr.Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_ERROR);
         }
      }
      TavError abortErr = db.AbortDiskInstance(diskId);
      if (abortErr) {
         abortErr.Comment("Failed to abort database disk instance.");
         abortErr.Ignored(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_ERROR);
      }
      return err;
   }
   CrashIfHit(ActiveDiskOptions::crashAfterNewRedoLog);
   Log(TavLogger::DiskMoveLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "Created new redo log in %1",
       directory.BracketPath());
   return TavError::NONE;
}

TavError ActiveDisk::CreateMoveHelperInstanceInDb(const Tav_UUID& groupId, const Tav_DiskUUID& diskId,
                                                  const Path& directory, TargetDisk* replica, const Services& services)
{
   std::optional<std::string> backingUri;
   TavError err = CreateDiskInstance(groupId, diskId, true, directory, replica, services, backingUri);
   if (err) {
      return err;
   }
   return DistDb::RouteAnd(groupId, [&](DistDb& db) {
      WorkflowClassObj scope(kWorkflowInstance, "");
      return db.CommitDiskInstance(diskId, true, 0, 0, DbKey(), 0, std::nullopt, backingUri);
   });
}

TavError ActiveDisk::CreateMoveHelperInstance()
{
   StopGuard stop(_replica.get());
   if (stop.Result()) {
      TavError err = stop.Result();
      return err.SetDiskID(_diskId).Comment("Create instance with requests in queue!");
   }
   TavError err = Seal();
   if (err) {
      return err.SetDiskID(_diskId).Comment("Sealing the disk before its move helper instance");
   }
   err = CreateMoveHelperInstanceInDb(_groupId, _diskId, _directory, _replica.get(), _services);
   if (!err) {
      // The helper is the disk's new top: reopen on it before the stop ends.
      TavError open = OpenDisk();
      if (open) {
         open.Comment("Unable to open new top-level redo log for instance %1.", ::ToString(_diskId));
         open.Ignored(TavLogger::DeltaLog());
      }
   }
   return err;
}

TavError ActiveDisk::CreateInstance(const DbKey& groupInstanceKey, uint32_t quiesceType,
                                    std::optional<uint64_t> bytesTransferred,
                                    const DistDb::InstanceCompletion* completion)
{
   StopGuard stop(_replica.get());
   if (stop.Result()) {
      TavError err = stop.Result();
      return err.SetDiskID(_diskId).Comment("Creating instance with requests in disk queue!");
   }
   struct Reopen {
      ActiveDisk* self;
      bool armed = false; // the disk was sealed
      ~Reopen()
      {
         if (!armed) {
            return;
         }
         TavError err = self->OpenDisk();
         if (err) {
            err.Comment("Unable to open new top-level redo log for instance %1.", ::ToString(self->_diskId));
            err.Ignored(TavLogger::DeltaLog());
         }
      }
   } reopen{this};
   // The seal's flush takes most of an instance's time, and the new
   // instance's row names none of the sealed data, so the row is added while
   // the flush runs. The redo log made over the top and the commit, which
   // names the top's data, wait for the seal. (Ends before the reopen.)
   SealInBackground sealing([this] { return Seal(); });
   std::optional<std::string> backingUri;
   TavError err = CreateDiskInstance(_groupId, _diskId, false, _directory, _replica.get(), _services, backingUri,
                                     [&] { return sealing.Wait(); });
   TavError sealed = sealing.Wait();
   if (sealed) {
      return sealed.SetDiskID(_diskId).Comment("Sealing the disk's data for its instance");
   }
   reopen.armed = true;
   if (err) {
      return err.Comment("Creating disk instance.");
   }
   ErrorContext ctx(err, "Failed to mark disk instance complete in the DB", _groupId, _diskId);
   ctx.SetFlag(TavErrorFlag::Retriable);
   Timestamp now;
   uint64_t bytes = 0, seconds = 0;
   Timestamp start;
   {
      std::lock_guard<std::mutex> g(_lock);
      err = _services.now(now);
      if (err) {
         return err.Comment("Getting disk instance timestamp.");
      }
      bytes = (bytesTransferred ? *bytesTransferred : _replica->BytesWritten()) + _carriedBytes;
      seconds = _carriedSeconds;
      _carriedBytes = 0;
      _carriedSeconds = 0;
      start = _startTime;
   }
   DistDb db;
   err = DistDb::Route(db, _groupId);
   if (err) {
      return err.Comment("Routing DB for disk instance commit.");
   }
   const uint64_t duration = Elapsed(start, now) + seconds;
   {
      WorkflowClassObj scope(kWorkflowInstance, "");
      err = db.CommitDiskInstance(_diskId, false, static_cast<int64_t>(duration), static_cast<int64_t>(bytes),
                                  groupInstanceKey, static_cast<int32_t>(quiesceType), std::nullopt, backingUri,
                                  completion);
   }
   if (err) {
      return err.Comment("While committing disk instance to the DB");
   }
   PostEvent("deltaSyncComplete", {{"quiesceType", static_cast<int64_t>(quiesceType)},
                                   {"bytesTransferred", static_cast<int64_t>(bytes)},
                                   {"duration", static_cast<int64_t>(duration)},
                                   {"throughput", static_cast<int64_t>(Throughput(bytes, duration))}});
   return TavError::NONE;
}

TavError ActiveDisk::ExtendDisk(uint64_t newSizeBytes, bool shouldCollapse, bool independentInstances, bool flag)
{
   uint64_t current = 0;
   TavError err = _replica->QueryDiskCapacity(current);
   if (err) {
      return err;
   }
   if (current == newSizeBytes) {
      Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_WARNING,
          "Got request for extend with the new size same as current size: %1 B, for disk: %2", current,
          ::ToString(_diskId));
      return TavError::NONE;
   }
   if (current > newSizeBytes) {
      return TavError::NewTav(TavErrorCode::InvalidDiskSize)
         .Comment("Resizing disk to a smaller size is not supported")
         .SetDiskID(_diskId);
   }
   if (!shouldCollapse) {
      Stop();
      struct ResumeAtEnd {
         TargetDisk* d;
         ~ResumeAtEnd() { d->Resume(); }
      } resume{_replica.get()};
      DistDb db;
      DbDiskInfo row;
      err = ReadRow(_groupId, _diskId, db, row);
      if (err) {
         return err;
      }
      DbDiskInstance inst;
      err = db.GetDiskInstance(row.currentInstanceKey, inst);
      if (err) {
         return err;
      }
      if (EndsWith(inst.basename, kExtendSuffix)) {
         err = DiskPruneInterface::Get().RemoveDiskPrecedingExtend(row, independentInstances);
         if (err) {
            return err;
         }
      }
      if (inst.depth != 0) {
         std::string stem;
         err = Path::StripExtension(inst.basename, stem);
         Path dest = _directory.Join(stem + kExtendSuffix);
         if (err || !dest.IsValid()) {
            return (err ? err : dest.GetError()).Comment("Building the dest for the deep copy");
         }
         Path source = _directory.Join(inst.basename);
         Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO, "Starting deep copy of %1",
             source.BracketPath());
         err = _services.deepCopy ? _services.deepCopy(source, dest)
                                  : DiskCopyInterface::Get().CopyDisk(_groupId, _diskId, source, dest);
         if (err) {
            Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_WARNING, "Couldn't make a deep copy of %1",
                source.BracketPath());
            return err.Comment("During disk extend");
         }
         CrashIfHit(ActiveDiskOptions::crashBeforePersistingExtendedDiskName);
         err = db.SetDiskInstanceBasenameResetDepth(inst.diskInstanceKey, dest.Basename());
         if (err) {
            return err.Comment("During disk extend");
         }
         CrashIfHit(ActiveDiskOptions::crashAfterPersistingExtendedDiskName);
         // The chain's top now lives on in the copy; the replica moves to
         // the copy before the old top goes, so nothing reads a removed file.
         _replica->SetPath(dest);
         err = db.GetDiskInfo(_diskId, row);
         if (!err) {
            err = DiskPruneInterface::Get().RemoveDiskPrecedingExtend(row, independentInstances);
         }
         if (err) {
            return err;
         }
      }
   }
   Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Resizing disk %1 from %2 B to %3 B",
       ::ToString(_diskId), current, newSizeBytes);
   return _replica->Extend(newSizeBytes / 1024, flag);
}

TavError ActiveDisk::ClearCidMismatch()
{
   StopGuard stop(_replica.get());
   if (stop.Result()) {
      TavError err = stop.Result();
      return err.Comment("Clear cid mismatch with requests in queue!").SetDiskID(_diskId);
   }
   return _replica->ResetCidMismatch();
}

void ActiveDisk::PostEvent(const char* id, const std::vector<std::pair<std::string, int64_t>>& counts)
{
   if (!_services.logEvent) {
      return;
   }
   StatsEvent ev;
   ev.Add("eventID", std::string(id));
   ev.Add("groupID", ::ToString(_groupId));
   ev.Add("diskID", ::ToString(_diskId));
   for (const auto& [name, value] : counts) {
      ev.Add(name, value);
   }
   _services.logEvent(ev);
}

} // namespace TavServer
