#include "platform/uqtransport/UqTransport.h"
#include "platform/uqtransport/UqTransportBridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct UqTransportMetadata {
   std::vector<std::pair<std::string, std::string>> items;
};

struct UqExtentSetData {
   uint64_t first = 0;
   uint64_t last = 0;
   std::set<uint64_t> extents;
};

struct UqExtentSetIterator {
   const std::set<uint64_t>* extents = nullptr;
   std::set<uint64_t>::const_iterator at;
};

struct UqTransport {
   std::string name;
   UqTransportCallbacks callbacks{};
   void* context = nullptr;
   UqTransportWorkerTable workers{};
   void* group = nullptr;
};

struct UqTransportSyncSpec {
   UqTransportMetadata options;
   uint32_t syncType = 0;
   UqUuid pe{};
};

namespace {

struct SnapshotDisk {
   UqUuid key{};
   std::string diskId;
   std::string imagePath;
   uint64_t extentSize = 0;
   uint32_t readDelayMs = 0;
   uint64_t shortReadBytes = 0;
   uint64_t sizeBytes = 0;
   bool allChanged = true;
   std::set<uint64_t> changed;
   std::set<uint64_t> retired;
   bool handleOpen = false;
};

struct PeFile {
   UqTransportPeMetadataKey key = 0;
   uint32_t index = 0;
   std::string data;
};

std::mutex gProvidersLock;

std::map<std::string, UqTransport*>& Providers()
{
   static auto* providers = new std::map<std::string, UqTransport*>();
   return *providers;
}

struct Work {
   std::function<void()> fn;
};

void RunWork(void* arg)
{
   std::unique_ptr<Work> work(static_cast<Work*>(arg));
   work->fn();
}

bool Post(UqTransport* transport, std::function<void()> fn)
{
   auto* work = new Work{std::move(fn)};
   if (transport == nullptr || transport->workers.queueWork(transport->group, RunWork, work) == 0) {
      delete work;
      return false;
   }
   return true;
}

bool SameUuid(const UqUuid& a, const UqUuid& b) { return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0; }

} // namespace

struct UqSyncData {
   UqTransport* transport = nullptr;
   std::string providerName;
   UqTransportSyncSpec spec;
   std::vector<SnapshotDisk> disks;
   std::vector<UqTransportDiskId> diskIds;
   std::vector<PeFile> files;

   std::mutex lock;
   std::condition_variable done;
   void* consumer = nullptr;
   bool completed = false;
   int status = 0;
   std::unique_ptr<UqTransportMetadata> results;
   uint32_t progress = 0;
   uint32_t completeCount = 0;
};

struct UqSnapshotHandle {
   UqSyncData* sync = nullptr;
   size_t disk = 0;
   int fd = -1;
};

extern "C" {

int UqTransport_Create(const UqTransportCallbacks* callbacks, const char* providerName, void* context,
                       const UqTransportWorkerTable* workers, int reserved0, int version, UqTransport** out)
{
   if (out == nullptr) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   *out = nullptr;
   if (callbacks == nullptr || providerName == nullptr || workers == nullptr || workers->allocGroup == nullptr ||
       workers->queueWork == nullptr || workers->freeGroup == nullptr || reserved0 != 0 || version != 1) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   std::lock_guard<std::mutex> g(gProvidersLock);
   if (Providers().count(providerName) != 0) {
      return UQ_STATUS_ALREADY_REGISTERED;
   }
   auto transport = std::make_unique<UqTransport>();
   transport->name = providerName;
   transport->callbacks = *callbacks;
   transport->context = context;
   transport->workers = *workers;
   if (workers->allocGroup(2, &transport->group) == 0) {
      return UQ_STATUS_FAILURE;
   }
   Providers()[providerName] = transport.get();
   *out = transport.release();
   UqTransportBridge::StartServing(providerName);
   return UQ_STATUS_SUCCESS;
}

int UqTransport_Destroy(UqTransport* transport)
{
   if (transport == nullptr) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   UqTransportBridge::StopServing(transport->name);
   {
      std::lock_guard<std::mutex> g(gProvidersLock);
      Providers().erase(transport->name);
   }
   transport->workers.freeGroup(transport->group);
   delete transport;
   return UQ_STATUS_SUCCESS;
}

const UqTransportMetadata* UqTransportSyncSpec_GetOptions(const UqTransportSyncSpec* spec) { return &spec->options; }

uint32_t UqTransportSyncSpec_GetSyncType(const UqTransportSyncSpec* spec) { return spec->syncType; }

void UqTransportSyncSpec_GetPeId(const UqTransportSyncSpec* spec, UqUuid* out) { *out = spec->pe; }

void UqTransport_SetSyncConsumerData(UqSyncData* sync, void* data)
{
   std::lock_guard<std::mutex> g(sync->lock);
   sync->consumer = data;
}

void* UqTransport_GetSyncConsumerData(UqSyncData* sync)
{
   std::lock_guard<std::mutex> g(sync->lock);
   return sync->consumer;
}

int UqTransport_GetDiskIds(UqSyncData* sync, uint32_t* count, const UqTransportDiskId** disks)
{
   if (sync == nullptr || count == nullptr || disks == nullptr) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   *count = static_cast<uint32_t>(sync->diskIds.size());
   *disks = sync->diskIds.data();
   return UQ_STATUS_SUCCESS;
}

int UqTransport_SyncSetProgress(UqSyncData* sync, uint32_t percent)
{
   if (sync == nullptr) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   std::lock_guard<std::mutex> g(sync->lock);
   sync->progress = percent;
   return UQ_STATUS_SUCCESS;
}

int UqTransport_SyncComplete(UqSyncData* sync, int status, UqTransportMetadata* results)
{
   std::unique_ptr<UqTransportMetadata> list(results);
   if (sync == nullptr) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   std::lock_guard<std::mutex> g(sync->lock);
   ++sync->completeCount;
   if (sync->completed) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   sync->completed = true;
   sync->status = status;
   sync->results = std::move(list);
   sync->done.notify_all();
   return UQ_STATUS_SUCCESS;
}

UqTransportMetadata* UqTransport_CreateMetadata(void) { return new UqTransportMetadata(); }

int UqTransport_AddMetadataItem(UqTransportMetadata* list, const char* key, const char* value)
{
   if (list == nullptr || key == nullptr || value == nullptr) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   list->items.emplace_back(key, value);
   return UQ_STATUS_SUCCESS;
}

void UqTransport_DestroyMetadata(UqTransportMetadata* list) { delete list; }

UqTransportMetadataIterator UqTransportMetadata_Begin(const UqTransportMetadata* list)
{
   return UqTransportMetadataIterator{list, 0};
}

int UqTransportMetadata_IsEnd(const UqTransportMetadataIterator* it)
{
   return it->list == nullptr || it->index >= it->list->items.size() ? 1 : 0;
}

const char* UqTransportMetadata_GetKey(const UqTransportMetadataIterator* it)
{
   return it->list->items[it->index].first.c_str();
}

const char* UqTransportMetadata_GetValue(const UqTransportMetadataIterator* it)
{
   return it->list->items[it->index].second.c_str();
}

void UqTransportMetadata_Next(UqTransportMetadataIterator* it) { ++it->index; }

int UqTransport_GetSnapshotHandle(UqSyncData* sync, const UqUuid* diskKey, UqSnapshotHandle** out)
{
   if (sync == nullptr || diskKey == nullptr || out == nullptr) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   *out = nullptr;
   std::lock_guard<std::mutex> g(sync->lock);
   for (size_t i = 0; i < sync->disks.size(); ++i) {
      SnapshotDisk& d = sync->disks[i];
      if (!SameUuid(d.key, *diskKey)) {
         continue;
      }
      if (d.handleOpen) {
         return UQ_STATUS_BUSY;
      }
      int fd = ::open(d.imagePath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
         return UQ_STATUS_FAILURE;
      }
      d.handleOpen = true;
      *out = new UqSnapshotHandle{sync, i, fd};
      return UQ_STATUS_SUCCESS;
   }
   return UQ_STATUS_NOT_FOUND;
}

void UqTransport_ReleaseSnapshotHandle(UqSnapshotHandle* handle)
{
   if (handle == nullptr) {
      return;
   }
   {
      std::lock_guard<std::mutex> g(handle->sync->lock);
      handle->sync->disks[handle->disk].handleOpen = false;
   }
   ::close(handle->fd);
   delete handle;
}

uint64_t UqTransport_GetExtentSize(const UqSnapshotHandle* handle)
{
   return handle->sync->disks[handle->disk].extentSize;
}

uint64_t UqTransport_GetDiskSizeInExtents(const UqSnapshotHandle* handle)
{
   const SnapshotDisk& d = handle->sync->disks[handle->disk];
   return (d.sizeBytes + d.extentSize - 1) / d.extentSize;
}

int UqTransport_GetSnapshotSize(UqSnapshotHandle* handle, UqSnapshotSizeCallback cb, void* context)
{
   if (handle == nullptr || cb == nullptr) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   uint64_t size = 0;
   {
      std::lock_guard<std::mutex> g(handle->sync->lock);
      const SnapshotDisk& d = handle->sync->disks[handle->disk];
      size = d.allChanged ? UqTransport_GetDiskSizeInExtents(handle) : d.changed.size();
   }
   return Post(handle->sync->transport, [cb, context, size] { cb(context, UQ_STATUS_SUCCESS, size); })
             ? UQ_STATUS_SUCCESS
             : UQ_STATUS_FAILURE;
}

int UqTransport_GetSnapshotExtents(UqSnapshotHandle* handle, uint64_t first, uint64_t last,
                                   UqSnapshotExtentsCallback cb, void* context)
{
   if (handle == nullptr || cb == nullptr) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   uint64_t diskExtents = UqTransport_GetDiskSizeInExtents(handle);
   if (first > last || last >= diskExtents) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   auto* set = UqTransportExtentSet_Create(first, last);
   {
      std::lock_guard<std::mutex> g(handle->sync->lock);
      const SnapshotDisk& d = handle->sync->disks[handle->disk];
      for (uint64_t e = first; d.allChanged && e <= last; ++e) {
         if (d.retired.count(e) == 0) {
            set->extents.insert(e);
         }
      }
      if (!d.allChanged) {
         for (auto it = d.changed.lower_bound(first); it != d.changed.end() && *it <= last; ++it) {
            if (d.retired.count(*it) == 0) {
               set->extents.insert(*it);
            }
         }
      }
   }
   uint64_t nextStart = last + 1 < diskExtents ? last + 1 : 0;
   if (!Post(handle->sync->transport,
             [cb, context, set, nextStart] { cb(context, UQ_STATUS_SUCCESS, set, nextStart); })) {
      UqTransportExtentSet_Destroy(set);
      return UQ_STATUS_FAILURE;
   }
   return UQ_STATUS_SUCCESS;
}

int UqTransport_ReadSnapshotExtents(UqSnapshotHandle* handle, const UqExtentSetData* extents, void* buffer,
                                    uint64_t bufferBytes, UqSnapshotReadCallback cb, void* context)
{
   if (handle == nullptr || extents == nullptr || buffer == nullptr || cb == nullptr) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   const SnapshotDisk& d = handle->sync->disks[handle->disk];
   if (extents->extents.size() > bufferBytes / d.extentSize) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   std::vector<uint64_t> list(extents->extents.begin(), extents->extents.end());
   int fd = handle->fd;
   uint64_t extentSize = d.extentSize;
   uint64_t sizeBytes = d.sizeBytes;
   const std::chrono::milliseconds delay(d.readDelayMs);
   const uint64_t shortBy = d.shortReadBytes;
   auto* out = static_cast<uint8_t*>(buffer);
   bool posted = Post(handle->sync->transport, [=] {
      int status = UQ_STATUS_SUCCESS;
      uint64_t total = 0;
      for (size_t j = 0; j < list.size() && status == UQ_STATUS_SUCCESS; ++j) {
         std::this_thread::sleep_for(delay);
         uint8_t* dst = out + j * extentSize;
         std::memset(dst, 0, extentSize);
         uint64_t offset = list[j] * extentSize;
         uint64_t want = offset >= sizeBytes ? 0 : std::min(extentSize, sizeBytes - offset);
         uint64_t got = 0;
         while (got < want) {
            ssize_t n = ::pread(fd, dst + got, want - got, static_cast<off_t>(offset + got));
            if (n <= 0) {
               break; // past the file's end the disk reads as zeroes
            }
            got += static_cast<uint64_t>(n);
         }
         total += extentSize;
      }
      cb(context, status, total > shortBy ? total - shortBy : 0);
   });
   return posted ? UQ_STATUS_SUCCESS : UQ_STATUS_FAILURE;
}

int UqTransport_RetireSnapshotExtents(UqSnapshotHandle* handle, uint64_t first, uint64_t last,
                                      UqSnapshotRetireCallback cb, void* context)
{
   if (handle == nullptr || cb == nullptr || first > last) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   UqSyncData* sync = handle->sync;
   size_t disk = handle->disk;
   bool posted = Post(sync->transport, [sync, disk, first, last, cb, context] {
      {
         std::lock_guard<std::mutex> g(sync->lock);
         for (uint64_t e = first; e <= last; ++e) {
            sync->disks[disk].retired.insert(e);
         }
      }
      cb(context, UQ_STATUS_SUCCESS);
   });
   return posted ? UQ_STATUS_SUCCESS : UQ_STATUS_FAILURE;
}

UqExtentSetData* UqTransportExtentSet_Create(uint64_t first, uint64_t last)
{
   auto* set = new UqExtentSetData();
   set->first = first;
   set->last = last;
   return set;
}

void UqTransportExtentSet_Destroy(UqExtentSetData* set) { delete set; }

int UqTransportExtentSet_Add(UqExtentSetData* set, uint64_t extent)
{
   return UqTransportExtentSet_AddClosedRange(set, extent, extent);
}

int UqTransportExtentSet_AddClosedRange(UqExtentSetData* set, uint64_t first, uint64_t last)
{
   if (set == nullptr || first > last || first < set->first || last > set->last) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   for (uint64_t e = first;; ++e) {
      set->extents.insert(e);
      if (e == last) {
         break;
      }
   }
   return UQ_STATUS_SUCCESS;
}

int UqTransportExtentSet_RemoveClosedRange(UqExtentSetData* set, uint64_t first, uint64_t last)
{
   if (set == nullptr || first > last) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   set->extents.erase(set->extents.lower_bound(first), set->extents.upper_bound(last));
   return UQ_STATUS_SUCCESS;
}

uint64_t UqTransportExtentSet_GetCardinality(const UqExtentSetData* set) { return set->extents.size(); }

uint64_t UqTransportExtentSet_GetRangeMin(const UqExtentSetData* set) { return set->first; }

uint64_t UqTransportExtentSet_GetRangeMax(const UqExtentSetData* set) { return set->last; }

UqExtentSetIterator* UqTransportExtentSet_Begin(const UqExtentSetData* set)
{
   return new UqExtentSetIterator{&set->extents, set->extents.begin()};
}

UqExtentSetIterator* UqTransportExtentSet_BeginAt(const UqExtentSetData* set, uint64_t extent)
{
   return new UqExtentSetIterator{&set->extents, set->extents.lower_bound(extent)};
}

int UqTransportExtentSet_IsEnd(const UqExtentSetIterator* it) { return it->at == it->extents->end() ? 1 : 0; }

void UqTransportExtentSet_Next(UqExtentSetIterator* it) { ++it->at; }

uint64_t UqTransportExtentSet_GetCurrentExtent(const UqExtentSetIterator* it) { return *it->at; }

void UqTransportExtentSet_DestroyIterator(UqExtentSetIterator* it) { delete it; }

namespace {

const PeFile* FindFile(UqSyncData* sync, const UqUuid* pe, UqTransportPeMetadataKey key, uint32_t index)
{
   if (!SameUuid(sync->spec.pe, *pe)) {
      return nullptr;
   }
   for (const PeFile& f : sync->files) {
      if (f.key == key && f.index == index) {
         return &f;
      }
   }
   return nullptr;
}

} // namespace

uint32_t UqTransport_GetPeFileMetadataCount(UqSyncData* sync, const UqUuid* pe, UqTransportPeMetadataKey key)
{
   if (sync == nullptr || pe == nullptr || !SameUuid(sync->spec.pe, *pe)) {
      return 0;
   }
   return static_cast<uint32_t>(
      std::count_if(sync->files.begin(), sync->files.end(), [key](const PeFile& f) { return f.key == key; }));
}

int UqTransport_GetPeFileMetadataSize(UqSyncData* sync, const UqUuid* pe, UqTransportPeMetadataKey key, uint32_t index,
                                      UqPeFileSizeCallback cb, void* context)
{
   if (sync == nullptr || pe == nullptr || cb == nullptr) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   const PeFile* f = FindFile(sync, pe, key, index);
   if (f == nullptr) {
      return UQ_STATUS_NOT_FOUND;
   }
   uint64_t size = f->data.size();
   UqUuid peCopy = *pe;
   return Post(sync->transport, [=] { cb(context, UQ_STATUS_SUCCESS, &peCopy, key, index, size); }) ? UQ_STATUS_SUCCESS
                                                                                                    : UQ_STATUS_FAILURE;
}

int UqTransport_ReadPeFileMetadata(UqSyncData* sync, const UqUuid* pe, UqTransportPeMetadataKey key, uint32_t index,
                                   uint64_t offset, void* buffer, uint64_t bufferBytes, UqPeFileReadCallback cb,
                                   void* context)
{
   if (sync == nullptr || pe == nullptr || buffer == nullptr || cb == nullptr) {
      return UQ_STATUS_INVALID_ARGUMENT;
   }
   const PeFile* f = FindFile(sync, pe, key, index);
   if (f == nullptr) {
      return UQ_STATUS_NOT_FOUND;
   }
   UqUuid peCopy = *pe;
   return Post(sync->transport,
               [=] {
                  uint64_t n = offset >= f->data.size() ? 0 : std::min<uint64_t>(bufferBytes, f->data.size() - offset);
                  std::memcpy(buffer, f->data.data() + offset, n);
                  cb(context, UQ_STATUS_SUCCESS, &peCopy, key, index, offset, buffer, n);
               })
             ? UQ_STATUS_SUCCESS
             : UQ_STATUS_FAILURE;
}

void UqUuid_ToString(const UqUuid* uuid, char buffer[37])
{
   const uint8_t* b = uuid->bytes;
   std::snprintf(buffer, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                 b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

int UqUuid_FromString(const char* text, UqUuid* out)
{
   if (text == nullptr || out == nullptr || std::strlen(text) != 36) {
      return 0;
   }
   UqUuid parsed{};
   size_t byte = 0;
   for (size_t i = 0; i < 36;) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
         if (text[i] != '-') {
            return 0;
         }
         ++i;
         continue;
      }
      auto nibble = [](char c) -> int {
         if (c >= '0' && c <= '9') {
            return c - '0';
         }
         if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
         }
         if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
         }
         return -1;
      };
      int hi = nibble(text[i]);
      int lo = nibble(text[i + 1]);
      if (hi < 0 || lo < 0) {
         return 0;
      }
      parsed.bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
      i += 2;
   }
   *out = parsed;
   return 1;
}

UqSyncData* UqTransportDriver_StartSync(const UqTransportDriverSync* request)
{
   if (request == nullptr || request->providerName == nullptr) {
      return nullptr;
   }
   auto sync = std::make_unique<UqSyncData>();
   sync->providerName = request->providerName;
   sync->spec.syncType = request->syncType;
   sync->spec.pe = request->pe;
   if (request->options != nullptr) {
      sync->spec.options = *request->options;
   }
   for (size_t i = 0; i < request->diskCount; ++i) {
      const UqTransportDriverDisk& in = request->disks[i];
      SnapshotDisk d;
      d.key = in.diskKey;
      d.diskId = in.diskId != nullptr ? in.diskId : "";
      d.imagePath = in.imagePath != nullptr ? in.imagePath : "";
      d.extentSize = in.extentSize != 0 ? in.extentSize : 1024 * 1024;
      d.readDelayMs = in.readDelayMs;
      d.shortReadBytes = in.shortReadBytes;
      struct stat st {};
      d.sizeBytes = ::stat(d.imagePath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      d.allChanged = in.changed == nullptr;
      for (size_t j = 0; in.changed != nullptr && j < in.changedCount; ++j) {
         d.changed.insert(in.changed[j]);
      }
      sync->disks.push_back(std::move(d));
   }
   for (const SnapshotDisk& d : sync->disks) {
      sync->diskIds.push_back(UqTransportDiskId{d.key, d.diskId.c_str()});
   }
   for (size_t i = 0; i < request->fileCount; ++i) {
      const UqTransportDriverFile& f = request->files[i];
      sync->files.push_back(
         PeFile{f.key, f.index, std::string(static_cast<const char*>(f.data), static_cast<size_t>(f.size))});
   }
   std::lock_guard<std::mutex> g(gProvidersLock);
   auto it = Providers().find(sync->providerName);
   if (it == Providers().end()) {
      return nullptr;
   }
   UqTransport* transport = it->second;
   sync->transport = transport;
   UqSyncData* raw = sync.get();
   if (!Post(transport, [transport, raw] { transport->callbacks.syncStart(transport->context, raw, &raw->spec); })) {
      return nullptr;
   }
   return sync.release();
}

int UqTransportDriver_CancelSync(UqSyncData* sync, int cancelType)
{
   UqTransport* transport = nullptr;
   {
      std::lock_guard<std::mutex> g(gProvidersLock);
      auto it = Providers().find(sync->providerName);
      if (it == Providers().end() || it->second != sync->transport) {
         return UQ_STATUS_INVALID_ARGUMENT;
      }
      transport = it->second;
   }
   return transport->callbacks.syncCancel(transport->context, sync, cancelType);
}

int UqTransportDriver_WaitComplete(UqSyncData* sync, int timeoutMs, int* status)
{
   std::unique_lock<std::mutex> g(sync->lock);
   if (!sync->done.wait_for(g, std::chrono::milliseconds(timeoutMs), [sync] { return sync->completed; })) {
      return 0;
   }
   if (status != nullptr) {
      *status = sync->status;
   }
   return 1;
}

const UqTransportMetadata* UqTransportDriver_GetResults(UqSyncData* sync)
{
   std::lock_guard<std::mutex> g(sync->lock);
   return sync->results.get();
}

uint32_t UqTransportDriver_GetProgress(UqSyncData* sync)
{
   std::lock_guard<std::mutex> g(sync->lock);
   return sync->progress;
}

uint32_t UqTransportDriver_CompleteCount(UqSyncData* sync)
{
   std::lock_guard<std::mutex> g(sync->lock);
   return sync->completeCount;
}

int UqTransportDriver_IsRetired(UqSyncData* sync, const UqUuid* diskKey, uint64_t first, uint64_t last)
{
   std::lock_guard<std::mutex> g(sync->lock);
   for (const SnapshotDisk& d : sync->disks) {
      if (SameUuid(d.key, *diskKey)) {
         for (uint64_t e = first; e <= last; ++e) {
            if (d.retired.count(e) == 0) {
               return 0;
            }
         }
         return 1;
      }
   }
   return 0;
}

void UqTransportDriver_Release(UqSyncData* sync) { delete sync; }

} // extern "C"
