#include "server/storage/LocalDisk.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/core/ProcessSwitches.h"
#include "server/core/StatsEvents.h"
#include "server/core/TavWorkQueue.h"
#include "server/db/DistDb.h"
#include "server/storage/DiskSpaceTracker.h"
#include "server/storage/ChecksumRegion.h"
#include "server/storage/LocalDiskOptions.h"
#include "shared/TavLogger.h"
#include "shared/TavWireFormat.h"

namespace TavServer {

namespace {

using Kernix::Service::Log;

constexpr uint32_t kOpenNormal = 0x8008;
constexpr uint32_t kOpenFullSync = 0x800A;

// The text "%08x" gives for the 32-bit value with every bit set but the
// lowest: content ids ending in it belong to disks never written.
const std::string& NewBornSuffix()
{
   static const std::string s = [] {
      char buf[16];
      snprintf(buf, sizeof buf, "%08x", 0xfffffffeu);
      return std::string(buf);
   }();
   return s;
}

// Written bytes reach the group database once this many are pending.
constexpr uint64_t kSpaceUsedStoreBytes = uint64_t{1} << 30;

void PostDiskEvent(const char* name, const Tav_DiskUUID& diskId)
{
   StatsEvent ev;
   ev.Add("eventID", std::string(name));
   ev.Add("diskID", ::ToString(diskId));
   StatsEvents::Post(ev);
}

bool EndsWith(const std::string& s, const std::string& tail)
{
   return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

const char* LocalDisk::OpName(DiskOpType op)
{
   switch (op) {
      case WRITE: return "WRITE";
      case CHECKSUM: return "CHECKSUM";
      case GETALLOC: return "GETALLOC";
      default: return "UNKNOWN";
   }
}

LocalDisk::LocalDisk(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, const Path& path,
                     std::string expectedLongContentId, bool newBorn)
   : TargetDisk(groupId, diskId, path, std::move(expectedLongContentId), newBorn)
{}

LocalDisk::~LocalDisk() = default;

TavError LocalDisk::Open(bool fullSyncMode, bool checkContentId, bool contentIdUpdatePending)
{
   Lock l(_mutex);
   return OpenLocked(fullSyncMode, checkContentId, contentIdUpdatePending);
}

TavError LocalDisk::OpenLocked(bool fullSyncMode, bool checkContentId, bool contentIdUpdatePending)
{
   if (_disk) {
      return TavError::New().Comment("Disk is already opened");
   }
   Kernix::Ref<FileSystemDisk> disk;
   TavError err = FileSystemDisk::Open(_path, fullSyncMode ? kOpenFullSync : kOpenNormal, disk);
   if (err) {
      return err.SetFlag(TavErrorFlag::OnDiskOpen);
   }
   _disk = disk;
   Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "Open disk done, diskPath %1",
       _path.BracketPath());
   _contentIdUpdatePending = contentIdUpdatePending;
   _capacity = _disk->GetDiskLength();
   if (checkContentId) {
      err = CheckContentIdLocked();
      if (err) {
         return err.SetFlag(TavErrorFlag::OnDiskOpen);
      }
   }
   PostDiskEvent("diskOpen", _diskId);
   FileSystemDisk::UnmapInfo info;
   err = _disk->GetUnmapInfo(info);
   if (err) {
      return err;
   }
   _unmapSupported = info.supported;
   _unmapAlignment = info.alignment;
   _unmapChunkSize = info.chunkSize;
   _unmapMaxChunk = info.maxChunkSize != 0 ? info.maxChunkSize : FileSystemDisk::kMaxUnmapChunk;
   if (_unmapSupported) {
      Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_INFO,
          "UNMAP is supported for disk %1 (alignment:%2, chunkSize:%3, maxChunkSize:%4)", ::ToString(_diskId),
          _unmapAlignment, _unmapChunkSize, _unmapMaxChunk);
   } else {
      Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_INFO, "UNMAP is NOT supported for disk %1",
          ::ToString(_diskId));
   }
   return TavError::NONE;
}

TavError LocalDisk::GetLongContentIdLocked(std::string& id)
{
   TavError err = _disk->GetLongContentId(id);
   if (err) {
      return err.Comment("Failed to get longContentID");
   }
   if (!id.empty()) {
      return TavError::NONE;
   }
   Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_WARNING,
       "Disk has no longContentID, doing a read+write (path='%1').", _path.BracketPath());
   err = _disk->UpdateContentId();
   if (err) {
      return err.Comment("Failed to generate a new content id");
   }
   err = _disk->GetLongContentId(id);
   if (err) {
      return err.Comment("Failed to get longContentID after read+write");
   }
   if (id.empty()) {
      return TavError::New().Comment("Get longContentId failed: no longContentID even after a write!");
   }
   return TavError::NONE;
}

TavError LocalDisk::CheckContentIdLocked()
{
   std::string id;
   TavError err = GetLongContentIdLocked(id);
   if (err) {
      TavError closeErr = _disk->Close();
      if (closeErr) {
         closeErr.Ignored(TavLogger::LocalDiskLog());
      }
      _disk = Kernix::Ref<FileSystemDisk>();
      _capacity = 0;
      return err.Comment("Failed to get longContentId for disk %1", ::ToString(_diskId));
   }
   Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_INFO, "Opened path (%1) (longContentId='%2')",
       _path.BracketPath(), id);
   _cidMismatch = id != _expectedLongContentId;
   if (_cidMismatch) {
      Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_WARNING,
          "longContentId mismatch: Expected '%1' Actual '%2' (path=%3) (disk=%4)", _expectedLongContentId, id,
          _path.BracketPath(), ::ToString(_diskId));
   }
   const bool idNewBorn = EndsWith(id, NewBornSuffix());
   return DistDb::RouteAnd(_groupId, [&](DistDb& db) {
      const std::string disk = ::ToString(_diskId);
      const std::string path = _path.BracketPath();
      if (!_cidMismatch) {
         if (!idNewBorn && IsNewBorn()) {
            Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_INFO,
                "Opening already written disk %1 (%2) and pretending to be empty", disk, path);
         } else if (idNewBorn && !IsNewBorn()) {
            Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_INFO, "Detected new born disk %1 (%2)", disk,
                path);
            SetNewBorn(true);
            (void)db.SetDiskNewBorn(_diskId, true);
         }
      } else if (idNewBorn && _expectedLongContentId.empty()) {
         Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_INFO,
             "Detected new born disk with cid mismatch %1 (%2)", disk, path);
         SetNewBorn(true);
         (void)db.SetDiskNewBorn(_diskId, true);
      } else if (IsNewBorn()) {
         Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_INFO,
             "CID mismatch for %1 (%2), resetting new born flag", disk, path);
         ClearNewBorn();
         (void)db.SetDiskNewBorn(_diskId, false);
      }
      return TavError::NONE;
   });
}

TavError LocalDisk::OpenForOpLocked(DiskOpType op)
{
   if (!_disk) {
      TavError err = OpenLocked(op == CHECKSUM || op == GETALLOC, true, true);
      if (err) {
         return err.Comment("Opening disk for %1 operation", OpName(op));
      }
   }
   if (_cidMismatch) {
      return TavError::NewTav(TavErrorCode::DiskNeedsFullSync)
         .Comment("Cid mismatch on last open; failing disk operation")
         .SetDiskID(_diskId);
   }
   ++_outstandingIo;
   return TavError::NONE;
}

TavError LocalDisk::CheckStoppedLocked() const
{
   if (_stopCount != 0) {
      return TavError::New().Comment("Disk is stopped on check.").SetFlag(TavErrorFlag::DoNotReport).SetDiskID(_diskId);
   }
   return TavError::NONE;
}

TavError LocalDisk::AddWrite(UpdateBuffer* buffer, Callback cb)
{
   Kernix::Ref<IoStatsCollector> stats;
   {
      Lock l(_mutex);
      stats = _ioStats;
   }
   buffer->AttachOwner(stats);
   if (ProcessSwitches::FakeDiskOps()) {
      buffer->OwnerWriteStart();
      TavWorkQueue::Queue(TavWorkQueue::CompletionWorkQueue, true, [buffer, cb = std::move(cb)]() mutable {
         buffer->OwnerWriteDone();
         buffer->ResetArea();
         cb(TavError::NONE);
      });
      return TavError::NONE;
   }
   Kernix::Ref<FileSystemDisk> disk;
   {
      Lock l(_mutex);
      TavError err = CheckStoppedLocked();
      if (!err && Kernix::GetRandomStressOptionHit(LocalDiskOptions::delayOltWrites)) {
         Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "STRESS: sleeping 10 seconds before performing disk write(s).");
         ::sleep(10);
      }
      if (!err) {
         err = OpenForOpLocked(WRITE);
      }
      if (err) {
         return err;
      }
      disk = _disk;
   }
   Kernix::Ref<LocalDisk> self(this);
   const uint64_t bytes = buffer->GetLength();
   buffer->OwnerWriteStart();
   disk->AsyncWrite(*buffer, [self, buffer, bytes, cb = std::move(cb)](const TavError& result) mutable {
      buffer->OwnerWriteDone();
      buffer->ResetArea();
      self->PostOpWork(WRITE, bytes, result, std::move(cb));
   });
   return TavError::NONE;
}

TavError LocalDisk::Checksum(uint64_t offset, uint32_t chunkSize, uint32_t chunkCount, Tav_DigestType digestType,
                             ChecksumCallback cb)
{
   Kernix::Ref<FileSystemDisk> disk;
   {
      Lock l(_mutex);
      TavError err = CheckStoppedLocked();
      if (!err) {
         err = OpenForOpLocked(CHECKSUM);
      }
      if (err) {
         return err;
      }
      disk = _disk;
   }
   const uint64_t digestSize = ChecksumRegion::DigestSize(digestType);
   const uint64_t bufferSize = digestSize * chunkCount;
   // The range and the count come from the peer: they are checked against
   // the disk before the buffer is allocated, and no buffer larger than any
   // answer may be is ever asked for.
   TavError err = FileSystemDisk::CheckOffset(disk->GetDiskLength(), offset);
   if (!err) {
      err = FileSystemDisk::CheckLength(disk->GetDiskLength(), offset, uint64_t{chunkCount} * chunkSize, chunkSize);
   }
   if (err) {
      err.SetPath(disk->GetPath());
   }
   auto digests = std::make_shared<std::vector<uint8_t>>();
   if (!err && bufferSize > TavWire::kMaxReplyLength) {
      err = TavError::NewErrno(ENOMEM).Comment("Unable to allocate checksum buffer (%1 bytes, %2)", bufferSize,
                                               TavWireDigestTypeName(static_cast<uint32_t>(digestType)));
   }
   if (!err) {
      try {
         digests->assign(bufferSize, 0);
      } catch (const std::bad_alloc&) {
         err = TavError::NewErrno(ENOMEM).Comment("Unable to allocate checksum buffer (%1 bytes, %2)", bufferSize,
                                                  TavWireDigestTypeName(static_cast<uint32_t>(digestType)));
      }
   }
   if (err) {
      Lock l(_mutex);
      OpDoneLocked(CHECKSUM, 0, false);
      return err;
   }
   Kernix::Ref<LocalDisk> self(this);
   if (ProcessSwitches::FakeDiskOps()) {
      TavWorkQueue::Queue(TavWorkQueue::CompletionWorkQueue, true, [self, digests, cb]() {
         {
            Lock l(self->_mutex);
            self->OpDoneLocked(CHECKSUM, 0, true);
         }
         cb(TavError::NONE, std::move(*digests));
      });
      return TavError::NONE;
   }
   err = disk->Checksum(_diskId, offset, chunkSize, chunkCount, digests->data(), digestType,
                        [self, digests, cb](const TavError& result) {
                           {
                              Lock l(self->_mutex);
                              self->OpDoneLocked(CHECKSUM, 0, !result);
                           }
                           cb(result, std::move(*digests));
                        });
   if (err) {
      PostOpWork(CHECKSUM, 0, TavError::NONE, Callback());
      return err;
   }
   return TavError::NONE;
}

TavError LocalDisk::QueryDiskCapacity(uint64_t& capacity)
{
   Lock l(_mutex);
   if (!_disk) {
      TavError err = OpenLocked(false, true, true);
      if (err) {
         return err.Comment("Opening disk for QueryDiskCapacity");
      }
   }
   capacity = _capacity;
   return TavError::NONE;
}

TavError LocalDisk::GetAllocatedBlocks(uint64_t offset, uint32_t chunkSize, uint32_t chunkCount, BitVector* bits,
                                       Callback cb)
{
   if (ProcessSwitches::FakeDiskOps()) {
      Mirl_ClearAll(bits);
      TavWorkQueue::Queue(TavWorkQueue::CompletionWorkQueue, true, [cb = std::move(cb)]() { cb(TavError::NONE); });
      return TavError::NONE;
   }
   Kernix::Ref<FileSystemDisk> disk;
   {
      Lock l(_mutex);
      TavError err = CheckStoppedLocked();
      if (!err) {
         err = OpenForOpLocked(GETALLOC);
      }
      if (err) {
         return err;
      }
      disk = _disk;
   }
   Kernix::Ref<LocalDisk> self(this);
   TavWorkQueue::Queue(TavWorkQueue::AllocatedBlocksWorkQueue, true,
                       [self, disk, offset, chunkSize, chunkCount, bits, cb = std::move(cb)]() mutable {
                          TavError result = disk->GetAllocatedBlocks(offset, chunkSize, chunkCount, bits);
                          self->PostOpWork(GETALLOC, 0, result, std::move(cb));
                       });
   return TavError::NONE;
}

TavError LocalDisk::AddUnmap(uint64_t offset, uint32_t length, Callback cb)
{
   if (ProcessSwitches::FakeDiskOps()) {
      TavWorkQueue::Queue(TavWorkQueue::CompletionWorkQueue, true, [cb = std::move(cb)]() { cb(TavError::NONE); });
      return TavError::NONE;
   }
   {
      Lock l(_mutex);
      TavError err = CheckStoppedLocked();
      if (!err) {
         err = OpenForOpLocked(UNMAP);
      }
      if (err) {
         return err;
      }
   }
   StartUnmap(offset, length, std::move(cb));
   return TavError::NONE;
}

void LocalDisk::StartUnmap(uint64_t offset, uint32_t length, Callback cb)
{
   bool supported = false;
   Kernix::Ref<FileSystemDisk> disk;
   {
      Lock l(_mutex);
      supported = _unmapSupported;
      disk = _disk;
   }
   Kernix::Ref<LocalDisk> self(this);
   if (supported) {
      TavWorkQueue::Queue(TavWorkQueue::UnmapWorkQueue, true, [self, disk, offset, length, cb = std::move(cb)]() {
         TavError result = self->ProcessUnmap(disk, offset, length);
         self->UnmapCompleted(result, offset, length, cb, true);
      });
   } else {
      disk->WriteZeros(offset, length, [self, offset, length, cb = std::move(cb)](const TavError& result) {
         self->UnmapCompleted(result, offset, length, cb, false);
      });
   }
}

TavError LocalDisk::ProcessUnmap(Kernix::Ref<FileSystemDisk> disk, uint64_t offset, uint32_t length)
{
   Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "ProcessUnmap(%1, offset: %2, length: %3)",
       _path.BracketPath(), offset, length);
   uint64_t pos = offset;
   const uint64_t end = offset + length;
   while (pos < end) {
      uint64_t piece = _unmapMaxChunk;
      if (_unmapAlignment != 0 && pos % _unmapAlignment != 0) {
         piece = _unmapAlignment - pos % _unmapAlignment;
      }
      piece = std::min(piece, end - pos);
      Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
          "ProcessUnmapChunk(%1, offset: %2, length: %3)", _path.BracketPath(), pos, piece);
      TavError err = disk->Unmap(pos, static_cast<uint32_t>(piece));
      if (err) {
         return err;
      }
      pos += piece;
   }
   return TavError::NONE;
}

void LocalDisk::UnmapCompleted(TavError result, uint64_t offset, uint32_t length, Callback cb, bool wasUnmap)
{
   PostOpWork(wasUnmap ? UNMAP : WRITE, length, result, Callback());
   if (wasUnmap && result.IsTavCode(TavErrorCode::StorageOpNotSupported)) {
      TavError err;
      {
         Lock l(_mutex);
         _unmapSupported = false;
         err = CheckStoppedLocked();
         if (!err && !_disk) {
            err = TavError::New().Comment("Disk closed during unmap").SetDiskID(_diskId);
         }
         if (!err) {
            ++_outstandingIo;
         }
      }
      if (err) {
         cb(err);
         return;
      }
      StartUnmap(offset, length, std::move(cb));
      return;
   }
   cb(result);
}

void LocalDisk::PostOpWork(DiskOpType op, uint64_t bytes, TavError result, Callback cb)
{
   Kernix::Ref<LocalDisk> self(this);
   auto finish = [self, op, bytes, result, cb = std::move(cb)](bool pending) {
      if (pending && op == WRITE) {
         self->StoreCidAfterWrite(!result);
      }
      {
         Lock l(self->_mutex);
         self->OpDoneLocked(op, bytes, !result);
      }
      if (cb) {
         cb(result);
      }
   };
   bool pending = false;
   {
      Lock l(_mutex);
      pending = _contentIdUpdatePending;
   }
   if (pending) {
      // Storing the content id touches the database: not on an IO thread.
      TavWorkQueue::Queue(TavWorkQueue::CompletionWorkQueue, true,
                          [finish = std::move(finish)]() mutable { finish(true); });
   } else {
      finish(false);
   }
}

void LocalDisk::StoreCidAfterWrite(bool succeeded)
{
   std::string id;
   {
      Lock l(_mutex);
      if (!_contentIdUpdatePending || !_disk || _cidStoreRunning) {
         return;
      }
      TavError err = GetLongContentIdLocked(id);
      if (err) {
         err.SetDiskID(_diskId).Comment("Getting cid to update database.");
         err.Comment("Updating cid in database after a write");
         err.Ignored(TavLogger::LocalDiskLog());
         return;
      }
      _cidStoreRunning = true;
   }
   // This write is still counted in flight, so the disk cannot close (or
   // open again with another content id) before the store is recorded.
   TavError err = StoreCid(id);
   Lock l(_mutex);
   _cidStoreRunning = false;
   if (!err) {
      CidStoredLocked(id);
      // An unmap may have renewed the id, and stored it under the lock,
      // while this store ran: the row must end with the disk's id.
      std::string now;
      if (!GetLongContentIdLocked(now) && now != id) {
         err = UpdateCidInDbLocked();
      }
   }
   if (err) {
      err.Comment("Updating cid in database after a write");
      err.Ignored(TavLogger::LocalDiskLog());
      return;
   }
   if (succeeded) {
      _contentIdUpdatePending = false;
   }
}

void LocalDisk::OpDoneLocked(DiskOpType op, uint64_t bytes, bool succeeded)
{
   if (op == WRITE) {
      if (succeeded) {
         AddBytesWritten(bytes);
         if (_tracker) {
            const uint64_t pending = _tracker->AddPendingBytes(bytes);
            if (pending >= kSpaceUsedStoreBytes && pending - bytes < kSpaceUsedStoreBytes) {
               _tracker->ScheduleDbUpdate();
            }
         }
      }
   } else if (op == UNMAP) {
      if (_contentIdUpdatePending && _unmapCidRenewalDue && _disk) {
         _unmapCidRenewalDue = false;
         (void)_disk->UpdateContentId();
         TavError err = UpdateCidInDbLocked();
         if (err) {
            err.Comment("Updating cid in database after an unmap");
            err.Ignored(TavLogger::LocalDiskLog());
         }
      }
   }
   if (--_outstandingIo == 0) {
      _idle.notify_all();
   }
}

TavError LocalDisk::UpdateCidInDbLocked()
{
   std::string id;
   TavError err = GetLongContentIdLocked(id);
   if (err) {
      return err.SetDiskID(_diskId).Comment("Getting cid to update database.");
   }
   err = StoreCid(id);
   if (err) {
      return err;
   }
   CidStoredLocked(id);
   return TavError::NONE;
}

TavError LocalDisk::StoreCid(const std::string& id) const
{
   return DistDb::RouteAnd(_groupId, [&](DistDb& db) {
      TavError err = db.SetDiskLongContentId(_diskId, id);
      if (err) {
         return err.SetDiskID(_diskId).Comment("Updating cid in database.");
      }
      return TavError::NONE;
   });
}

void LocalDisk::CidStoredLocked(const std::string& id)
{
   Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
       "CID changed for disk (%1) (prev='%2') (current=%3)", _path.BracketPath(), _expectedLongContentId, id);
   _expectedLongContentId = id;
}

TavError LocalDisk::CreateChildDisk(const Path& child, const ChildDiskParams& params,
                                    std::optional<std::string>& parentBackingObjectUri)
{
   Lock l(_mutex);
   if (_disk) {
      return TavError::New().Comment("Can't create child disk (%1) parent %2 is currently open", child.BracketPath(),
                                     _path.BracketPath());
   }
   TavError err = FileSystemDisk::CreateChildDisk(_path, child, params, parentBackingObjectUri);
   if (err) {
      return err.Comment("Disk (%1) failed to create child (%2)", _path.BracketPath(), child.BracketPath())
         .SetDiskID(_diskId);
   }
   _path = child;
   return TavError::NONE;
}

void LocalDisk::SetPath(const Path& newPath)
{
   Lock l(_mutex);
   if (_stopCount == 0 || _outstandingIo != 0) {
      Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_ERROR,
          "Assert Failed: _stopCount > 0 && _outstandingIo == 0 values are %1 and %2", _stopCount, _outstandingIo);
      std::abort();
   }
   _path = newPath;
}

TavError LocalDisk::Extend(uint64_t newCapacityKiB, bool)
{
   Stop();
   WaitForIdle();
   TavError err = Close();
   if (err) {
      err.Ignored(TavLogger::LocalDiskLog());
   }
   Path path;
   {
      Lock l(_mutex);
      path = _path;
   }
   err = FileSystemDisk::Extend(path, newCapacityKiB);
   Resume();
   return err;
}

bool LocalDisk::HasCidMismatch()
{
   Lock l(_mutex);
   return _cidMismatch;
}

TavError LocalDisk::ResetCidMismatch()
{
   Lock l(_mutex);
   if (!_disk) {
      TavError err = OpenLocked(false, true, true);
      if (err) {
         return err.Comment("Opening disk for ResetCidMismatch");
      }
   }
   if (!_cidMismatch) {
      return TavError::NONE;
   }
   TavError err = UpdateCidInDbLocked();
   if (!err) {
      _cidMismatch = false;
   }
   return err;
}

void LocalDisk::Stop()
{
   Lock l(_mutex);
   ++_stopCount;
}

void LocalDisk::Resume()
{
   Lock l(_mutex);
   if (_stopCount == 0) {
      Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_ERROR, "Assert Failed: _stopCount > 0");
      std::abort();
   }
   --_stopCount;
}

TavError LocalDisk::TryStop()
{
   Lock l(_mutex);
   if (_outstandingIo != 0) {
      return TavError::New().Comment("Cannot stop disk, has %1 outstanding IO operations", _outstandingIo);
   }
   ++_stopCount;
   return TavError::NONE;
}

void LocalDisk::WaitForIdle()
{
   Lock l(_mutex);
   if (_stopCount == 0) {
      Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_ERROR, "Assert Failed: _stopCount > 0");
      std::abort();
   }
   WaitIdleLocked(l);
}

void LocalDisk::WaitIdleLocked(Lock& lock)
{
   _idle.wait(lock, [this] { return _outstandingIo == 0; });
   if (_disk) {
      TavError err = _disk->WaitForIo();
      if (err) {
         err.Ignored(TavLogger::LocalDiskLog());
      }
   }
}

TavError LocalDisk::Close()
{
   Lock l(_mutex);
   return CloseLocked(l);
}

TavError LocalDisk::CloseLocked(Lock& lock)
{
   if (!_disk) {
      return TavError::NONE;
   }
   PostDiskEvent("diskClose", _diskId);
   WaitIdleLocked(lock);
   if (!_disk) {
      return TavError::NONE;
   }
   TavError err = _disk->Close();
   _disk = Kernix::Ref<FileSystemDisk>();
   _capacity = 0;
   _contentIdUpdatePending = true;
   _cidMismatch = false;
   _unmapSupported = false;
   _unmapCidRenewalDue = true;
   // What the disk's writes took since it opened is told, and the next open
   // counts afresh.
   _ioStats->PostStats();
   _ioStats = IoStatsCollector::Create("diskID", ::ToString(_diskId));
   return err;
}

} // namespace TavServer
