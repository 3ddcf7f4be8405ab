#include "server/storage/FileSystemDisk.h"

#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/IoMemoryControl.h"
#include "server/storage/ChecksumRegion.h"
#include "server/storage/DatastoreIoControl.h"
#include "server/storage/FileSystemDiskOptions.h"
#include "server/storage/UpdateBuffer.h"
#include "shared/TavLogger.h"

namespace TavServer {

class FileSystemDisk::DiskHandleRef : public Kernix::ObjectImpl {
public:
   explicit DiskHandleRef(ParvLibHandle h)
      : handle(h)
   {}
   ParvLibHandle handle;
   std::mutex lock;
};

namespace {

using Kernix::Ref;
using Holder = FileSystemDisk::DiskHandleRef;

Kernix::Service::Logger* Log() { return TavLogger::StorageManagerLog(); }

struct IoCompletionRecord {
   FileSystemDisk::Completion fn;
   const char* op;
   const Path* path;
   int owned;
};

void DestroyCarvedRecord(void* block) { static_cast<IoCompletionRecord*>(block)->~IoCompletionRecord(); }

void PostCompletion(FileSystemDisk::Completion fn, TavError err)
{
   Kernix::System::GetThreadPool()->Queue([fn = std::move(fn), err]() { fn(err); });
}

void IoCompletion(void* ctx, ParvLibError status)
{
   auto* rec = static_cast<IoCompletionRecord*>(ctx);
   FileSystemDisk::Completion fn = std::move(rec->fn);
   const char* op = rec->op;
   const Path* path = rec->path;
   if (rec->owned) {
      delete rec;
   }
   if (status == PARVLIB_SUCCESS) {
      fn(TavError::NONE);
      return;
   }
   TavError err = TavError::NewParvLib(status, *path);
   err.Comment("ParvLib operation (%1) failed", std::string(op));
   PostCompletion(std::move(fn), err);
}

// Runs a library call under the holder's lock, keeping the holder alive.
template <class F>
ParvLibError Locked(const Ref<Holder>& holder, F&& f)
{
   Ref<Holder> keep(holder);
   std::lock_guard<std::mutex> g(keep->lock);
   return f(keep->handle);
}

// The shared zero region carries no alignment, and unbuffered IO needs
// sector-aligned buffers: zero writes use an aligned region of their own.
alignas(4096) const uint8_t kAlignedZeros[FileSystemDisk::kZeroChunk] = {};

struct ZeroWriteRecord {
   uint64_t offset;
   uint32_t chunk;
   uint32_t remaining;
   Path path;
   Ref<Holder> holder;
   FileSystemDisk::Completion fn;
};

void ZeroWriteCompletion(void* ctx, ParvLibError status);

void IssueZeroChunk(ZeroWriteRecord* rec)
{
   ParvLibError st = Locked(rec->holder, [&](ParvLibHandle h) {
      return ParvLib_Write(h, rec->offset / PARVLIB_SECTOR_SIZE, rec->chunk / PARVLIB_SECTOR_SIZE, kAlignedZeros,
                           ZeroWriteCompletion, rec);
   });
   if (st != PARVLIB_ASYNC) {
      FileSystemDisk::Completion fn = std::move(rec->fn);
      TavError err = TavError::NewParvLib(st, rec->path);
      delete rec;
      PostCompletion(std::move(fn), err);
   }
}

void ZeroWriteCompletion(void* ctx, ParvLibError status)
{
   auto* rec = static_cast<ZeroWriteRecord*>(ctx);
   if (status != PARVLIB_SUCCESS) {
      FileSystemDisk::Completion fn = std::move(rec->fn);
      TavError err = TavError::NewParvLib(status, rec->path);
      delete rec;
      PostCompletion(std::move(fn), err);
      return;
   }
   rec->offset += rec->chunk;
   rec->remaining -= rec->chunk;
   rec->chunk = std::min(rec->remaining, rec->chunk);
   if (rec->chunk == 0) {
      FileSystemDisk::Completion fn = std::move(rec->fn);
      delete rec;
      fn(TavError::NONE);
      return;
   }
   IssueZeroChunk(rec);
}

} // namespace

bool FileSystemDisk::IsObjectBackedPath(const Path& path)
{
   if (!path.IsValid()) {
      return false;
   }
   const std::string ds = path.Datastore();
   return ds.rfind("qarn:", 0) == 0 || ds.rfind("nbox:", 0) == 0;
}

uint32_t FileSystemDisk::ClassifyDiskKind(uint32_t createType, uint32_t variant, bool nativePossible)
{
   if (nativePossible) {
      return kDiskKindNative;
   }
   switch (createType) {
      case 2:
      case 7:
      case 12:
      case 27: return kDiskKindKvolSparse;
      case 3:
      case 8: return kDiskKindFlatThick;
      case 11:
         return variant == 0 ? kDiskKindFlatPrezeroedThick : variant <= 3 ? kDiskKindFlatThin : kDiskKindFlatThick;
      case 16: return kDiskKindPassThrough;
      case 26: return kDiskKindZeSparse;
      default: return kDiskKindUnknown;
   }
}

TavError FileSystemDisk::Open(const Path& path, uint32_t flags, Ref<FileSystemDisk>& out)
{
   out = nullptr;
   Ref<FileSystemDisk> disk(new FileSystemDisk(path));
   TavError err = disk->Open(flags);
   if (err) {
      return err;
   }
   out = disk;
   return TavError::NONE;
}

FileSystemDisk::FileSystemDisk(const Path& path)
   : _path(path)
{
   if (path.IsValid()) {
      _ioControl = DatastoreIoControl::Create(path);
   }
}

FileSystemDisk::~FileSystemDisk()
{
   TavError err = Close();
   if (err) {
      err.Ignored(Log(), Kernix::Service::Logger::LEVEL_INFO);
   }
}

TavError FileSystemDisk::Open(uint32_t flags)
{
   Log()->Log(Kernix::Service::Logger::LEVEL_INFO, "Opening disk %1",
              _path.IsValid() ? _path.FullPath() : std::string("<unknown>"));
   if (!_path.IsValid()) {
      return _path.GetError().Comment("Failed to open disk");
   }
   if (!_ioControl) {
      return TavError::NewErrno(12).Comment("While creating datastore io control for %1", _path.FullPath());
   }
   const bool hasIo = (flags & (PARVLIB_OPEN_READ_ONLY | PARVLIB_OPEN_DESCRIPTOR_ONLY)) == 0;
   if (hasIo && (flags & PARVLIB_OPEN_DIRECT) != PARVLIB_OPEN_DIRECT) {
      Kernix::Panic("ASSERT %s\n", "TavImplies(hasIo, (openFlags & OPEN_DIRECT) == OPEN_DIRECT)");
   }
   const std::string full = _path.FullPath();
   ParvLibOpenParams params{};
   params.path = full.c_str();
   params.flags = flags;
   params.kwiMgrName = _ioControl->GetManagerName().c_str();
   ParvLibHandle h = nullptr;
   ParvLibInfo* info = nullptr;
   ParvLibError st = ParvLib_OpenExWithInfo(&params, &h, &info);
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, _path).Comment("Failed to open disk");
   }
   ParvLibHandle diskHandle = h;
   ParvLibInfo* diskInfo = info;
   KERNIX_ASSERT(diskHandle != nullptr);
   KERNIX_ASSERT(diskInfo != nullptr);
   if (IsObjectBackedPath(_path)) {
      char* id = nullptr;
      ParvLibError ost = ParvLib_GetObjectId(h, &id);
      if (ost != PARVLIB_SUCCESS) {
         TavError::NewParvLib(ost, _path)
            .Comment("Failed to get backing object id on disk open")
            .Ignored(Log(), Kernix::Service::Logger::LEVEL_INFO);
      } else if (id != nullptr) {
         _backingObjectId = id;
         _hasBackingObjectId = true;
      }
      std::free(id);
   }
   _handle = Ref<DiskHandleRef>(new DiskHandleRef(h));
   _diskLength = info->capacity * PARVLIB_SECTOR_SIZE;
   _openFlags = flags;
   _objectId = info->objectId != nullptr ? info->objectId : "";
   Locked(_handle, [](ParvLibHandle hh) { return ParvLib_NotifyUnstun(hh); });
   ParvLib_FreeInfo(info);
   return TavError::NONE;
}

TavError FileSystemDisk::WaitForIo()
{
   if (!_handle || (_openFlags & PARVLIB_OPEN_READ_ONLY) != 0) {
      return TavError::NONE;
   }
   // Not under the holder's lock: completions may issue further calls on
   // the handle (the next chunk of a zero write), which take that lock.
   ParvLibError st = ParvLib_Wait(_handle->handle);
   if (st != PARVLIB_SUCCESS) {
      TavError err = TavError::NewParvLib(st, _path);
      Log()->Log(Kernix::Service::Logger::LEVEL_ERROR, "Failed to wait for disk IO to complete: %1", err.Summarize());
      return err;
   }
   return TavError::NONE;
}

TavError FileSystemDisk::Close()
{
   if (!_handle) {
      Log()->Log(Kernix::Service::Logger::LEVEL_INFO, "Disk already closed %1",
                 _path.IsValid() ? _path.FullPath() : std::string("<unknown>"));
      return TavError::NONE;
   }
   Log()->Log(Kernix::Service::Logger::LEVEL_INFO, "Closing disk %1", _path.FullPath());
   TavError waitErr = WaitForIo();
   if (waitErr) {
      waitErr.Ignored(Log(), Kernix::Service::Logger::LEVEL_INFO);
   }
   TavError result;
   ParvLibError st = Locked(_handle, [](ParvLibHandle h) { return ParvLib_Close(h); });
   if (st != PARVLIB_SUCCESS) {
      result = TavError::NewParvLib(st, _path).Comment("Failed to close disk");
   }
   _handle = nullptr;
   return result;
}

void FileSystemDisk::AsyncWrite(UpdateBuffer& buffer, Completion done)
{
   CurrentUpdateBufferScope scope(&buffer);
   void* block = buffer.Carve(sizeof(IoCompletionRecord), DestroyCarvedRecord);
   KERNIX_ASSERT(block != nullptr);
   auto* rec = new (block) IoCompletionRecord{std::move(done), "ParvLib_Write async", &_path, 0};
   if (!_handle) {
      Completion fn = std::move(rec->fn);
      rec->~IoCompletionRecord();
      buffer.GiveBack(block);
      PostCompletion(std::move(fn), TavError::NewParvLib(PARVLIB_ERR_FAILED, _path).Comment("Disk is not open"));
      return;
   }
   ParvLibError st = Locked(_handle, [&](ParvLibHandle h) {
      return ParvLib_Write(h, buffer.GetOffset() / PARVLIB_SECTOR_SIZE, buffer.GetLength() / PARVLIB_SECTOR_SIZE,
                           buffer.GetData(), IoCompletion, rec);
   });
   if (st == PARVLIB_ASYNC) {
      return;
   }
   Completion fn = std::move(rec->fn);
   rec->~IoCompletionRecord();
   buffer.GiveBack(block);
   Ref<FileSystemDisk> self(this);
   TavError err = TavError::NewParvLib(st, _path);
   Kernix::System::GetThreadPool()->Queue([self, fn = std::move(fn), err]() { fn(err); });
}

void FileSystemDisk::AsyncRead(uint64_t offset, uint32_t length, void* buffer, Completion done)
{
   auto* rec = new IoCompletionRecord{std::move(done), "ParvLib_Read async", &_path, 1};
   ParvLibError st = PARVLIB_ERR_FAILED;
   if (_handle) {
      st = Locked(_handle, [&](ParvLibHandle h) {
         return ParvLib_Read(h, offset / PARVLIB_SECTOR_SIZE, length / PARVLIB_SECTOR_SIZE, buffer, IoCompletion, rec);
      });
   }
   if (st == PARVLIB_ASYNC) {
      return;
   }
   Completion fn = std::move(rec->fn);
   delete rec;
   Ref<FileSystemDisk> self(this);
   TavError err = TavError::NewParvLib(st, _path);
   Kernix::System::GetThreadPool()->Queue([self, fn = std::move(fn), err]() { fn(err); });
}

void FileSystemDisk::WriteZeros(uint64_t offset, uint32_t length, Completion done)
{
   if (length == 0) {
      PostCompletion(std::move(done), TavError::NONE);
      return;
   }
   if (!_handle) {
      PostCompletion(std::move(done), TavError::NewParvLib(PARVLIB_ERR_FAILED, _path).Comment("Disk is not open"));
      return;
   }
   auto* rec = new ZeroWriteRecord{offset, std::min(length, kZeroChunk), length, _path, _handle, std::move(done)};
   IssueZeroChunk(rec);
}

TavError FileSystemDisk::Unmap(uint64_t offset, uint32_t length)
{
   KERNIX_ASSERT(offset % PARVLIB_SECTOR_SIZE == 0);
   KERNIX_ASSERT(length % PARVLIB_SECTOR_SIZE == 0);
   if (!_handle) {
      return TavError::NewParvLib(PARVLIB_ERR_FAILED, _path).Comment("Disk is not open");
   }
   auto promise = std::make_shared<std::promise<TavError>>();
   std::future<TavError> result = promise->get_future();
   auto* rec =
      new IoCompletionRecord{[promise](const TavError& e) { promise->set_value(e); }, "ParvLib_Unmap async", &_path, 1};
   ParvLibError st = Locked(_handle, [&](ParvLibHandle h) {
      return ParvLib_Unmap(h, offset / PARVLIB_SECTOR_SIZE, length / PARVLIB_SECTOR_SIZE, 0, 0, IoCompletion, rec);
   });
   if (st != PARVLIB_ASYNC) {
      delete rec;
      return TavError::NewParvLib(st, _path);
   }
   return result.get();
}

TavError FileSystemDisk::CheckOffset(uint64_t diskLength, uint64_t offset)
{
   if (offset >= diskLength) {
      return TavError::New().Comment("Offset too large for disk (offset=%1, diskLength=%2)", offset, diskLength);
   }
   return TavError::NONE;
}

TavError FileSystemDisk::CheckLength(uint64_t diskLength, uint64_t offset, uint64_t length, uint64_t extentSize)
{
   // Computed in 64 bits (with the sum saturated), so that no wrapped value
   // passes the check.
   const uint64_t end =
      length > std::numeric_limits<uint64_t>::max() - offset ? std::numeric_limits<uint64_t>::max() : offset + length;
   if (end > diskLength && end - diskLength >= extentSize) {
      return TavError::New().Comment(
         "Operation length over the length of the disk more than an extent. (offset=%1, extentSize=%2, diskLength=%3)",
         offset, extentSize, diskLength);
   }
   return TavError::NONE;
}

TavError FileSystemDisk::Checksum(const Tav_DiskUUID& diskId, uint64_t offset, uint64_t chunkSize, uint32_t chunkCount,
                                  uint8_t* digests, Tav_DigestType type, Completion done)
{
   IoMemoryControl* memory = IoMemoryControl::GetInstance();
   if (memory == nullptr) {
      IoMemoryControl::Init(false);
      memory = IoMemoryControl::GetInstance();
   }
   return Checksum(diskId, memory, offset, chunkSize, chunkCount, digests, type, std::move(done));
}

TavError FileSystemDisk::Checksum(const Tav_DiskUUID& diskId, IoMemoryControl* memory, uint64_t offset,
                                  uint64_t chunkSize, uint32_t chunkCount, uint8_t* digests, Tav_DigestType type,
                                  Completion done)
{
   TavError err = CheckOffset(_diskLength, offset);
   if (!err) {
      err = CheckLength(_diskLength, offset, static_cast<uint64_t>(chunkCount) * chunkSize, chunkSize);
   }
   if (!err) {
      err = ChecksumRegion::CheckChunkSize(chunkSize);
   }
   if (err) {
      err.SetPath(_path);
      return err;
   }
   Ref<ChecksumRegion> region(new ChecksumRegion(this, diskId, memory, offset, chunkSize, chunkCount, digests, type));
   region->Start([region, done = std::move(done)](const TavError& e) mutable {
      done(e);
      region = nullptr;
   });
   return TavError::NONE;
}

TavError FileSystemDisk::GetAllocatedBlocks(uint64_t offset, uint64_t chunkSize, uint32_t chunkCount,
                                            Mirl_Vector* allocated)
{
   TavError err = CheckOffset(_diskLength, offset);
   if (!err) {
      err = CheckLength(_diskLength, offset, static_cast<uint64_t>(chunkCount) * chunkSize, chunkSize);
   }
   if (!err && (chunkSize == 0 || chunkSize % PARVLIB_SECTOR_SIZE != 0)) {
      err = TavError::New().Comment("Invalid chunk size %1", chunkSize);
   }
   if (err) {
      err.SetPath(_path);
      return err;
   }
   if (!_handle) {
      return TavError::NewParvLib(PARVLIB_ERR_FAILED, _path).Comment("Disk is not open");
   }
   uint64_t count = chunkCount;
   Mirl_Vector* bits = nullptr;
   ParvLibError st = Locked(_handle, [&](ParvLibHandle h) {
      return ParvLib_GetAllocatedChunks(h, 0, 0, chunkSize / PARVLIB_SECTOR_SIZE, offset / PARVLIB_SECTOR_SIZE, 0, 0, 0,
                                        &count, &bits);
   });
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, _path).Comment("Getting allocation information");
   }
   if (bits != nullptr) {
      Mirl_Merge(allocated, bits);
   }
   if (count < chunkCount) {
      Log()->Log(Kernix::Service::Logger::LEVEL_WARNING,
                 "Got fewer extents than expected when querying allocated blocks (Expected %1 Got %2)", chunkCount,
                 count);
      Mirl_SetExtent(allocated, count, chunkCount - count, 1);
   }
   Mirl_Free(bits);
   return TavError::NONE;
}

TavError FileSystemDisk::GetDdbKey(const std::string& key, const std::string& defaultValue, std::string& value)
{
   if (!_handle) {
      return TavError::NewParvLib(PARVLIB_ERR_FAILED, _path).Comment("Disk is not open");
   }
   char* text = nullptr;
   ParvLibError st = Locked(_handle, [&](ParvLibHandle h) { return ParvLib_DBGet(h, key.c_str(), &text); });
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, _path).Comment("Error getting '%1' ddb key from disk", key);
   }
   value = text != nullptr ? std::string(text) : defaultValue;
   std::free(text);
   return TavError::NONE;
}

TavError FileSystemDisk::ClearDdbEntry(const std::vector<std::string>& keys)
{
   if (!_handle) {
      return TavError::NewParvLib(PARVLIB_ERR_FAILED, _path).Comment("Disk is not open");
   }
   for (const std::string& key : keys) {
      ParvLibError st = Locked(_handle, [&](ParvLibHandle h) { return ParvLib_DBRemoveDelayed(h, key.c_str()); });
      if (st != PARVLIB_SUCCESS) {
         return TavError::NewParvLib(st, _path).Comment("On clearing DDB entry %1", key);
      }
   }
   return TavError::NONE;
}

TavError FileSystemDisk::SetDdbBatch(const std::map<std::string, std::optional<std::string>>& entries)
{
   if (!_handle) {
      return TavError::NewParvLib(PARVLIB_ERR_FAILED, _path).Comment("Disk is not open");
   }
   for (const auto& entry : entries) {
      const std::string& key = entry.first;
      const std::optional<std::string>& value = entry.second;
      ParvLibError st = Locked(_handle, [&](ParvLibHandle h) {
         return value ? ParvLib_DBSetDelayed(h, key.c_str(), value->c_str()) : ParvLib_DBRemoveDelayed(h, key.c_str());
      });
      if (st != PARVLIB_SUCCESS) {
         return TavError::NewParvLib(st, _path).Comment(
            value ? "On setting DDB batch entry %1" : "On clearing DDB batch entry %1", key);
      }
   }
   return TavError::NONE;
}

TavError FileSystemDisk::UpdateContentId()
{
   if (!_handle) {
      return TavError::NewParvLib(PARVLIB_ERR_FAILED, _path).Comment("Disk is not open");
   }
   ParvLibError st = Locked(_handle, [](ParvLibHandle h) { return ParvLib_UpdateContentID(h); });
   return st == PARVLIB_SUCCESS ? TavError::NONE : TavError::NewParvLib(st, _path);
}

TavError FileSystemDisk::SetObjectId(const std::string& id)
{
   if (!_handle) {
      return TavError::NewParvLib(PARVLIB_ERR_FAILED, _path).Comment("Disk is not open");
   }
   ParvLibError st = Locked(_handle, [&](ParvLibHandle h) { return ParvLib_SetObjectId(h, id.c_str(), 0); });
   return st == PARVLIB_SUCCESS ? TavError::NONE : TavError::NewParvLib(st, _path).Comment("On SetObjectId");
}

TavError FileSystemDisk::GetUnmapInfo(UnmapInfo& out)
{
   if (!_handle) {
      return TavError::NewParvLib(PARVLIB_ERR_FAILED, _path).Comment("Disk is not open");
   }
   ParvLibUnmapInfo info{};
   ParvLibError st = Locked(_handle, [&](ParvLibHandle h) { return ParvLib_GetUnmapInfo(h, &info); });
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, _path).Comment("Cannot determine unmap support");
   }
   out.supported = info.supported != 0;
   out.alignment = info.alignmentSectors;
   out.chunkSize = info.chunkSectors;
   out.maxChunkSize = kMaxUnmapChunk;
   return TavError::NONE;
}

int FileSystemDisk::ProgressUpdate(void* ctx, uint64_t done, uint64_t total)
{
   auto* pc = static_cast<ProgressContext*>(ctx);
   uint64_t percent = 0;
   if (total != 0) {
      percent = done <= std::numeric_limits<uint64_t>::max() / 100 ? done * 100 / total
                                                                   : done / std::max<uint64_t>(1, total / 100);
   }
   Log()->Log(Kernix::Service::Logger::LEVEL_TRIVIA, "ParvLib update: (%1) (%2/%3): %4",
              pc != nullptr ? pc->message : std::string(), done, total, percent);
   if (Kernix::GetRandomStressOptionHit(FileSystemDiskOptions::stressDelayConsolidation)) {
      TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Stress option %1: delaying consolidation",
                                std::string("stress.delayConsolidation"));
      std::this_thread::sleep_for(std::chrono::seconds(5));
   }
   if (pc == nullptr || !pc->fn) {
      return 1;
   }
   return pc->fn(static_cast<int>(percent)) ? 1 : 0;
}

} // namespace TavServer
