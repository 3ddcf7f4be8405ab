#include "server/transport/UqDiskCopier.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <memory>
#include <map>
#include <set>
#include <vector>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Time.h"
#include "platform/liberrors/LibErrors.h"
#include "server/transport/TransportKeys.h"
#include "shared/JoinableItem.h"
#include "shared/TavLogger.h"

using Kernix::Ref;
using Kernix::Service::Logger;
using Kernix::System::GetMonotonicTime;

namespace TavTransport {

namespace {

Logger* L() { return TavLogger::TransportLog(); }

constexpr uint32_t kSendContexts = 16;
constexpr uint64_t kMaxMergedRegion = 131072;

struct Timing {
   const char* name;
   const char* unit;
   int64_t sum = 0;
   int64_t count = 0;
   int64_t min = std::numeric_limits<int64_t>::max();
   int64_t max = std::numeric_limits<int64_t>::min();

   void Add(int64_t v)
   {
      sum += v;
      ++count;
      min = std::min(min, v);
      max = std::max(max, v);
   }
   std::string Line() const
   {
      if (count == 0) {
         return std::string("ReaderStats[") + name + "]: None";
      }
      char avg[64];
      std::snprintf(avg, sizeof(avg), "%.2f", static_cast<double>(sum) / static_cast<double>(count));
      return std::string("ReaderStats[") + name + "(" + std::to_string(count) + ")]: " + std::to_string(min) + ", " +
             avg + ", " + std::to_string(max) + " " + unit;
   }
};

enum TimingIndex { kIo, kExtentsPerIo, kQueryExtents, kMalloc, kNetQueue, kSend, kAck, kTimings };

} // namespace

// ---- the coordinator ----

UqDiskCopyCoordinator::UqDiskCopyCoordinator(Ref<TavServer::IoMemoryControl> memory)
   : _memory(std::move(memory))
{}

void UqDiskCopyCoordinator::Alloc(const std::string& tag, uint32_t size, Callback callback)
{
   Request r{tag, size, std::move(callback)};
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_free == 0) {
         _waiting.push_back(std::move(r));
         return;
      }
      --_free;
   }
   Issue(std::move(r), false);
}

void UqDiskCopyCoordinator::Issue(Request r, bool deferred)
{
   Ref<UqDiskCopyCoordinator> self(this);
   auto cb = std::move(r.callback);
   if (!_memory) {
      GiveBackSlot();
      cb(nullptr, deferred);
      return;
   }
   _memory->AllocAsync(r.tag, r.size, [self, cb, deferred](void* buffer, bool queued) {
      if (buffer == nullptr) {
         // The slot was never used: hand it on before failing the request.
         self->GiveBackSlot();
      }
      cb(buffer, deferred || queued);
   });
}

void UqDiskCopyCoordinator::Release(void* buffer)
{
   if (buffer != nullptr && _memory) {
      _memory->Release(buffer);
   }
   GiveBackSlot();
}

void UqDiskCopyCoordinator::GiveBackSlot()
{
   Request next;
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_waiting.empty()) {
         ++_free;
         return;
      }
      next = std::move(_waiting.front());
      _waiting.pop_front();
   }
   // Handed on from a work item: the releaser may hold the lock of the
   // copier whose request waits.
   Ref<UqDiskCopyCoordinator> self(this);
   auto request = std::make_shared<Request>(std::move(next));
   ScheduleJoinableFunc([self, request] { self->Issue(std::move(*request), true); });
}

uint64_t UqDiskCopyCoordinator::FreeSlots()
{
   std::lock_guard<std::mutex> g(_lock);
   return _free;
}

// ---- the copier ----

namespace {

class UqDiskCopier : public SubWorkflow {
public:
   struct NetIoContext;
   struct DiskIoContext : public Kernix::ObjectImpl {
      UqExtentSetData* set = nullptr;
      NetIoContext* send = nullptr;
      uint64_t count = 0;
      uint64_t first = 0;
      uint64_t last = 0;
      std::atomic<void*> buffer{nullptr};
      uint64_t start = 0;
   };
   struct NetIoContext : public Kernix::ObjectImpl {
      std::atomic<void*> buffer{nullptr};
      UqExtentSetData* set = nullptr;
      uint64_t count = 0;
      uint64_t first = 0;
      uint64_t last = 0;
      uint64_t dataLength = 0;
      uint64_t start = 0;
      std::atomic<int64_t> pendingSends{0};
      std::atomic<int64_t> pendingAcks{0};
      std::atomic<bool> failed{false};
      TavError error;
   };

   explicit UqDiskCopier(const UqDiskCopierParams& p)
      : _p(p)
   {
      std::string text = p.diskId.ToString();
      if (!text.empty() && text.size() < 64) {
         _diskName = text;
      }
      _capacity = std::max<uint32_t>(1, p.transferCapacity);
      for (uint32_t i = 0; i < std::max<uint32_t>(1, p.parallelReads); ++i) {
         _freeReads.push_back(Ref<DiskIoContext>(new DiskIoContext()));
      }
      for (uint32_t i = 0; i < kSendContexts; ++i) {
         _freeSends.push_back(Ref<NetIoContext>(new NetIoContext()));
      }
      _timings[kIo] = {"IO", "us"};
      _timings[kExtentsPerIo] = {"extentsperio", ""};
      _timings[kQueryExtents] = {"queryextents", "us"};
      _timings[kMalloc] = {"malloc", "us"};
      _timings[kNetQueue] = {"netqueue", "us"};
      _timings[kSend] = {"send", "us"};
      _timings[kAck] = {"ack", "us"};
   }

   ~UqDiskCopier() override
   {
      if (_set != nullptr) {
         UqTransportExtentSet_Destroy(_set);
      }
   }

   void Run(Completion completion) override
   {
      std::unique_lock<std::mutex> lk(_lock);
      _completion = std::move(completion);
      _start = GetMonotonicTime();
      DoSetup(lk);
   }

   void Cancel(TavError error) override
   {
      std::unique_lock<std::mutex> lk(_lock);
      RecordErrorLocked(error);
   }

private:
   std::string Text() const
   {
      char handle[32];
      std::snprintf(handle, sizeof(handle), "%p", static_cast<void*>(_snapshot));
      return "DeltaCopy [group: " + _p.groupId.ToString() + ", disk: " + _p.diskId.ToString() + ", handle: " + handle +
             "]";
   }

   TavError UqError(int status, const char* step) const
   {
      TavError err = TavError::NewUq(status);
      err.Comment(step).Comment("For group " + _p.groupId.ToString());
      Tav_DiskUUID uuid{};
      if (TavWireType::ToDiskUUID(_p.diskId, uuid)) {
         err.SetDiskID(uuid);
      }
      return err;
   }

   void RecordErrorLocked(TavError err)
   {
      if (_error || !err) {
         return;
      }
      _error = err;
      _queryComplete = true;
      _transfer.clear();
      if (_set != nullptr) {
         UqTransportExtentSet_Destroy(_set);
         _set = nullptr;
      }
   }

   void Time(int index, int64_t v)
   {
      std::lock_guard<std::mutex> g(_statsLock);
      _timings[index].Add(v);
   }

   void DoSetup(std::unique_lock<std::mutex>& lk)
   {
      Log(L(), Logger::LEVEL_VERBOSE, "Disk copy starting delta sync for %1", _p.diskId.ToString());
      int status = UqTransport_GetSnapshotHandle(_p.sync, &_p.diskKey, &_snapshot);
      if (status != UQ_STATUS_SUCCESS) {
         _snapshot = nullptr;
         Ref<UqDiskCopier> self(this);
         TavError err = UqError(status, "On getting snapshot handle");
         lk.unlock();
         ScheduleJoinableFunc([self, err] {
            std::unique_lock<std::mutex> l(self->_lock);
            self->RecordErrorLocked(err);
            self->_queryComplete = true;
            self->CompleteLocked(l);
         });
         return;
      }
      _extentSize = static_cast<uint32_t>(UqTransport_GetExtentSize(_snapshot));
      _diskExtents = UqTransport_GetDiskSizeInExtents(_snapshot);
      _diskSize = _p.syncInterface->GetDiskSizeBytes();
      // A batch update carries at most 128 regions, and one read is one batch.
      uint64_t perRead = _extentSize == 0 ? 1 : _p.readBufferSize / _extentSize;
      _extentsPerRead = std::clamp<uint64_t>(perRead, 1, TavWireType::kMaxBatchExtents);
      _regionExtents = _extentSize == 0 ? 1 : std::max<uint64_t>(1, _p.regionSize / _extentSize);
      Log(TavLogger::MainLog(), Logger::LEVEL_TRIVIA, "Disk %1 will use %2 extents per io", _p.diskId.ToString(),
          _extentsPerRead);
      Log(L(), Logger::LEVEL_INFO, "Getting snapshot size for disk %1", _p.diskId.ToString());
      Ref<UqDiskCopier>* ref = new Ref<UqDiskCopier>(this);
      status = UqTransport_GetSnapshotSize(_snapshot, &UqDiskCopier::OnSize, ref);
      if (status != UQ_STATUS_SUCCESS) {
         delete ref;
         RecordErrorLocked(UqError(status, "On getting snapshot size"));
         CompleteLocked(lk);
      }
   }

   static void OnSize(void* context, int status, uint64_t size)
   {
      std::unique_ptr<Ref<UqDiskCopier>> ref(static_cast<Ref<UqDiskCopier>*>(context));
      UqDiskCopier* self = ref->get();
      std::unique_lock<std::mutex> lk(self->_lock);
      if (status != UQ_STATUS_SUCCESS) {
         self->RecordErrorLocked(self->UqError(status, "On getting snapshot size"));
         self->CompleteLocked(lk);
         return;
      }
      self->_snapSize = size;
      if (self->_p.reporter) {
         self->_p.reporter->UpdateExpectedBytes(self->_extentSize * size);
      }
      Log(L(), Logger::LEVEL_VERBOSE,
          "Got snapshot size for '%1', disk size in extents: %2, extent size: %3, snap size: %4 (%5 bytes)",
          self->_p.diskId.ToString(), self->_diskExtents, self->_extentSize, size, self->_extentSize * size);
      if (size == 0) {
         Log(L(), Logger::LEVEL_VERBOSE, "No changes detected for disk %1, nothing to copy",
             self->_p.diskId.ToString());
         self->_queryComplete = true;
         self->CompleteLocked(lk);
         return;
      }
      self->Pump(lk);
   }

   bool FinishedLocked() const
   {
      return _queryComplete && !_queryInProgress && _set == nullptr && _busySends.empty() &&
             _freeReads.size() == std::max<uint32_t>(1, _p.parallelReads) && _freeSends.size() == kSendContexts &&
             _transfer.empty();
   }

   // REQUIRES: lk holds the lock; it may be released (completion) on return.
   void Pump(std::unique_lock<std::mutex>& lk)
   {
      if (_error) {
         if (FinishedLocked()) {
            CompleteLocked(lk);
         }
         return;
      }
      if (FinishedLocked()) {
         CompleteLocked(lk);
         return;
      }
      do {
         QueryStepLocked();
      } while (IssueStepLocked());
      // A read may have failed at once (no buffer) and left nothing behind.
      if (FinishedLocked()) {
         CompleteLocked(lk);
      }
   }

   void QueryStepLocked()
   {
      if (_set != nullptr) {
         uint64_t oldCursor = _cursor;
         UqExtentSetIterator* it = UqTransportExtentSet_BeginAt(_set, _cursor);
         while (!UqTransportExtentSet_IsEnd(it) && _transfer.size() < _capacity) {
            uint64_t e = UqTransportExtentSet_GetCurrentExtent(it);
            _transfer.push_back(e);
            _cursor = e + 1;
            UqTransportExtentSet_Next(it);
         }
         UqTransportExtentSet_DestroyIterator(it);
         if (_cursor > oldCursor) {
            UqTransportExtentSet_RemoveClosedRange(_set, oldCursor, _cursor - 1);
         }
         uint64_t remaining = UqTransportExtentSet_GetCardinality(_set);
         if (remaining != 0) {
            if (_transfer.size() >= _capacity) {
               Log(L(), Logger::LEVEL_TRIVIA, "Transfer extents pipeline full, remaining: %1, capacity: %2", remaining,
                   _capacity);
            }
            Log(L(), Logger::LEVEL_TRIVIA, "Still more bits in the dirty extents bitmap: %1, cap: %2", remaining,
                _capacity);
            return;
         }
         Log(L(), Logger::LEVEL_TRIVIA, "Exhausted all dirty extents from bitmap for disk %1", _p.diskId.ToString());
         UqTransportExtentSet_Destroy(_set);
         _set = nullptr;
      }
      if (_queryComplete || _queryInProgress) {
         Log(L(), Logger::LEVEL_TRIVIA,
             "No more query dirty extents or query in progress for disk %1 comp: %2, inp: %3", _p.diskId.ToString(),
             _queryComplete, _queryInProgress);
         return;
      }
      _queryInProgress = true;
      _queryStart = GetMonotonicTime();
      uint64_t last = std::min(_diskExtents - 1, _nextQuery + _regionExtents - 1);
      Log(L(), Logger::LEVEL_TRIVIA, "Query dirty extents for %1 (%2:%3), max: %4", _nextQuery, _regionExtents, last,
          last);
      auto* ref = new Ref<UqDiskCopier>(this);
      int status = UqTransport_GetSnapshotExtents(_snapshot, _nextQuery, last, &UqDiskCopier::OnQuery, ref);
      if (status != UQ_STATUS_SUCCESS) {
         delete ref;
         _queryInProgress = false;
         RecordErrorLocked(UqError(status, "On getting snapshot extents"));
      }
   }

   static void OnQuery(void* context, int status, UqExtentSetData* set, uint64_t nextStart)
   {
      std::unique_ptr<Ref<UqDiskCopier>> ref(static_cast<Ref<UqDiskCopier>*>(context));
      UqDiskCopier* self = ref->get();
      self->Time(kQueryExtents, static_cast<int64_t>(GetMonotonicTime() - self->_queryStart));
      std::unique_lock<std::mutex> lk(self->_lock);
      self->_queryInProgress = false;
      if (status != UQ_STATUS_SUCCESS) {
         if (set != nullptr) {
            UqTransportExtentSet_Destroy(set);
         }
         self->RecordErrorLocked(self->UqError(status, "On getting snapshot extents"));
      } else if (self->_error) {
         // After an error nothing new is copied.
         if (set != nullptr) {
            UqTransportExtentSet_Destroy(set);
         }
      } else {
         uint64_t n = set == nullptr ? 0 : UqTransportExtentSet_GetCardinality(set);
         Log(L(), Logger::LEVEL_TRIVIA, "Query dirty extents for %1 got %2 extents (hint: %3)",
             self->_p.diskId.ToString(), n, nextStart);
         self->_set = set;
         self->_cursor = set == nullptr ? 0 : UqTransportExtentSet_GetRangeMin(set);
         self->_nextQuery = nextStart;
         if (nextStart == 0) {
            self->_queryComplete = true;
            Log(L(), Logger::LEVEL_TRIVIA, "MDV signalled no more dirty extents %1, last bits: %2",
                self->_p.diskId.ToString(), n);
         }
      }
      self->Pump(lk);
   }

   bool IssueStepLocked()
   {
      if (_freeReads.empty() || _freeSends.empty() || _transfer.empty()) {
         Log(L(), Logger::LEVEL_TRIVIA,
             "No contexts or extents, free disk contexts: %1, free net contexts: %2, extents: %3", _freeReads.size(),
             _freeSends.size(), _transfer.size());
         return false;
      }
      Ref<DiskIoContext> io = _freeReads.front();
      _freeReads.pop_front();
      _busyReads.insert(io);
      Ref<NetIoContext> net = _freeSends.front();
      _freeSends.pop_front();
      io->send = net.get();
      _reserved[io.get()] = net;
      uint64_t n = std::min<uint64_t>(_transfer.size(), _extentsPerRead);
      io->first = _transfer.front();
      io->last = _transfer[n - 1];
      io->count = n;
      io->set = UqTransportExtentSet_Create(io->first, io->last);
      for (uint64_t i = 0; i < n; ++i) {
         UqTransportExtentSet_Add(io->set, _transfer[i]);
      }
      _transfer.erase(_transfer.begin(), _transfer.begin() + static_cast<std::ptrdiff_t>(n));
      Time(kExtentsPerIo, static_cast<int64_t>(n));
      Log(L(), Logger::LEVEL_TRIVIA, "Allocating IO memory for %1 for disk %2, num extents: %3", IoText(*io),
          _p.diskId.ToString(), n);
      uint64_t askedAt = GetMonotonicTime();
      Ref<UqDiskCopier> self(this);
      _p.coordinator->Alloc(_diskName, static_cast<uint32_t>(_extentSize * n),
                            [self, io, askedAt](void* buffer, bool deferred) {
                               self->Time(kMalloc, static_cast<int64_t>(GetMonotonicTime() - askedAt));
                               if (deferred) {
                                  std::unique_lock<std::mutex> lk(self->_lock);
                                  if (self->IssueReadLocked(io, buffer)) {
                                     return;
                                  }
                                  self->Pump(lk);
                               } else {
                                  self->IssueReadLocked(io, buffer);
                               }
                            });
      return true;
   }

   std::string IoText(const DiskIoContext& io) const
   {
      return "[IO: (" + std::to_string(io.first) + ":" + std::to_string(io.last) +
             "), offset: " + std::to_string(io.first * _extentSize) +
             ", length: " + std::to_string((io.last - io.first + 1) * _extentSize) + "]";
   }

   static std::string NetText(const NetIoContext& net)
   {
      return "[NetIO (" + std::to_string(net.first) + ":" + std::to_string(net.last) +
             "), pend sack: " + std::to_string(net.pendingSends.load()) +
             ", pend ack: " + std::to_string(net.pendingAcks.load()) + "]";
   }

   // True when the read is outstanding. Otherwise the read failed at once
   // (its contexts are free again and the error recorded); the caller pumps.
   bool IssueReadLocked(const Ref<DiskIoContext>& io, void* buffer)
   {
      if (buffer == nullptr) {
         FailReadLocked(io, UqError(UQ_STATUS_FAILURE, "On allocating IO memory"));
         return false;
      }
      io->buffer.store(buffer);
      Log(L(), Logger::LEVEL_TRIVIA, "IO memory allocated for %1 for disk %2", IoText(*io), _p.diskId.ToString());
      Log(L(), Logger::LEVEL_TRIVIA, "Reading snapshot extents for %1 at %2", IoText(*io), Text());
      io->start = GetMonotonicTime();
      auto* ctx = new ReadCtx{Ref<UqDiskCopier>(this), io};
      int status = UqTransport_ReadSnapshotExtents(_snapshot, io->set, buffer, _extentSize * io->count,
                                                   &UqDiskCopier::OnRead, ctx);
      if (status != UQ_STATUS_SUCCESS) {
         delete ctx;
         // Released off the lock: the freed slot may serve a waiting read of this copier.
         void* b = io->buffer.exchange(nullptr);
         Ref<UqDiskCopyCoordinator> coordinator = _p.coordinator;
         ScheduleJoinableFunc([coordinator, b] { coordinator->Release(b); });
         FailReadLocked(io, UqError(status, "On disk read extents"));
         return false;
      }
      return true;
   }

   void FailReadLocked(const Ref<DiskIoContext>& io, TavError err)
   {
      RecordErrorLocked(err);
      ReturnReservedSendLocked(io.get());
      if (io->set != nullptr) {
         UqTransportExtentSet_Destroy(io->set);
         io->set = nullptr;
      }
      _busyReads.erase(io);
      _freeReads.push_back(io);
   }

   void ReturnReservedSendLocked(DiskIoContext* io)
   {
      auto it = _reserved.find(io);
      if (it != _reserved.end()) {
         _freeSends.push_back(it->second);
         _reserved.erase(it);
      }
      io->send = nullptr;
   }

   struct ReadCtx {
      Ref<UqDiskCopier> copier;
      Ref<DiskIoContext> io;
   };

   static void OnRead(void* context, int status, uint64_t bytesRead)
   {
      std::unique_ptr<ReadCtx> ctx(static_cast<ReadCtx*>(context));
      UqDiskCopier* self = ctx->copier.get();
      Ref<DiskIoContext> io = ctx->io;
      uint64_t elapsed = GetMonotonicTime() - io->start;
      self->Time(kIo, static_cast<int64_t>(elapsed));
      if (self->_p.stats != nullptr) {
         self->_p.stats->RecordReadLatency(elapsed);
      }
      Log(L(), Logger::LEVEL_TRIVIA, "Disk IO complete for %1 at %2 with %3, UQ buf size: %4", self->IoText(*io),
          self->Text(), UqTransport_StatusToString(status), bytesRead);
      Ref<NetIoContext> net;
      std::unique_lock<std::mutex> lk(self->_lock, std::defer_lock);
      // A short read leaves extents of the set unread: the batch would send
      // less than it retires.
      const uint64_t wanted = status == UQ_STATUS_SUCCESS ? self->BytesToSend(io->set) : 0;
      if (status != UQ_STATUS_SUCCESS || bytesRead < wanted) {
         self->_p.coordinator->Release(io->buffer.exchange(nullptr));
         lk.lock();
         self->FailReadLocked(io, status != UQ_STATUS_SUCCESS
                                     ? self->UqError(status, "On disk read extents")
                                     : TavError::New().Comment("The snapshot read of %1 returned %2 of %3 bytes",
                                                               self->IoText(*io), bytesRead, wanted));
      } else {
         lk.lock();
         auto it = self->_reserved.find(io.get());
         net = it->second;
         self->_reserved.erase(it);
         net->buffer.store(io->buffer.exchange(nullptr));
         net->set = io->set;
         io->set = nullptr;
         net->count = io->count;
         net->first = io->first;
         net->last = io->last;
         net->dataLength = bytesRead;
         net->pendingSends.store(static_cast<int64_t>(io->count));
         net->pendingAcks.store(static_cast<int64_t>(io->count));
         net->failed.store(false);
         net->error = TavError::NONE;
         self->_busySends.insert(net);
         io->send = nullptr;
         self->_busyReads.erase(io);
         self->_freeReads.push_back(io);
      }
      Ref<UqDiskCopier> keep(self);
      ctx.reset();
      self->Pump(lk);
      if (lk.owns_lock()) {
         lk.unlock();
      }
      if (net) {
         keep->SendNetworkRequests(net);
      }
   }

   // The bytes of the set's extents that lie on the disk: what a read of
   // the set must deliver for its batch to be sent whole.
   uint64_t BytesToSend(const UqExtentSetData* set) const
   {
      uint64_t bytes = 0;
      UqExtentSetIterator* it = UqTransportExtentSet_Begin(set);
      for (; !UqTransportExtentSet_IsEnd(it); UqTransportExtentSet_Next(it)) {
         uint64_t offset = UqTransportExtentSet_GetCurrentExtent(it) * _extentSize;
         if (offset < _diskSize) {
            bytes += std::min<uint64_t>(_extentSize, _diskSize - offset);
         }
      }
      UqTransportExtentSet_DestroyIterator(it);
      return bytes;
   }

   void SendNetworkRequests(const Ref<NetIoContext>& net)
   {
      Log(L(), Logger::LEVEL_TRIVIA, "Issuing netio %1 for disk %2", NetText(*net), _p.diskId.ToString());
      net->start = GetMonotonicTime();
      TavWireType::DiskBatchUpdate batch;
      uint64_t unassigned = net->dataLength;
      uint64_t total = 0;
      UqExtentSetIterator* it = UqTransportExtentSet_Begin(net->set);
      for (; !UqTransportExtentSet_IsEnd(it); UqTransportExtentSet_Next(it)) {
         uint64_t e = UqTransportExtentSet_GetCurrentExtent(it);
         uint64_t offset = e * _extentSize;
         if (offset >= _diskSize || unassigned == 0) {
            continue;
         }
         uint64_t len = std::min<uint64_t>({_extentSize, unassigned, _diskSize - offset});
         unassigned -= len;
         total += len;
         if (batch.extentCount > 0) {
            auto& prev = batch.extents[batch.extentCount - 1];
            if (prev.offset + prev.length == offset && prev.length + len <= kMaxMergedRegion) {
               prev.length += static_cast<uint32_t>(len);
               continue;
            }
         }
         auto& r = batch.extents[batch.extentCount++];
         r.offset = offset;
         r.length = static_cast<uint32_t>(len);
      }
      UqTransportExtentSet_DestroyIterator(it);
      UqTransportExtentSet_Destroy(net->set);
      net->set = nullptr;
      batch.totalLength = total;
      batch.data = static_cast<const uint8_t*>(net->buffer.load());
      if (_p.stats != nullptr) {
         _p.stats->RecordStartOp(GetMonotonicTime());
      }
      Ref<UqDiskCopier> self(this);
      uint64_t before = GetMonotonicTime();
      _p.syncInterface->SendBatchUpdate(
         batch, [self, net] { self->OnSent(net); }, [self, net](TavError err) { self->OnAck(net, err); });
      Time(kNetQueue, static_cast<int64_t>(GetMonotonicTime() - before));
   }

   void OnSent(const Ref<NetIoContext>& net)
   {
      if (_p.stats != nullptr) {
         _p.stats->RecordNetLatency(GetMonotonicTime() - net->start);
      }
      int64_t count = net->pendingSends.load();
      bool last = net->pendingSends.fetch_sub(count) == count;
      Log(L(), Logger::LEVEL_TRIVIA, "Send complete for netio %1 for disk %2, last: %3", NetText(*net),
          _p.diskId.ToString(), last);
      if (!last) {
         return;
      }
      Log(L(), Logger::LEVEL_TRIVIA, "Found last netio send update %1 for disk %2", NetText(*net),
          _p.diskId.ToString());
      // The buffer is taken now: once the batch is retired its context
      // carries the next batch's buffer, which a late job must not release.
      void* buffer = net->buffer.exchange(nullptr);
      Ref<UqDiskCopier> self(this);
      ScheduleJoinableFunc([self, buffer] {
         if (buffer != nullptr) {
            self->_p.coordinator->Release(buffer);
         }
         std::unique_lock<std::mutex> lk(self->_lock);
         self->Pump(lk);
      });
      Time(kSend, static_cast<int64_t>(GetMonotonicTime() - net->start));
      net->start = GetMonotonicTime();
   }

   void OnAck(const Ref<NetIoContext>& net, TavError err)
   {
      if (_p.stats != nullptr) {
         _p.stats->RecordFinishOp(net->dataLength, !err);
      }
      int64_t count = net->pendingAcks.load();
      _bytesTransferred.fetch_add(static_cast<uint64_t>(count) * _extentSize);
      bool last = net->pendingAcks.fetch_sub(count) == count;
      Log(L(), Logger::LEVEL_TRIVIA, "Complete for netio %1 for disk %2, last: %3", NetText(*net), _p.diskId.ToString(),
          last);
      if (err && !net->failed.exchange(true)) {
         net->error = err;
      }
      if (!last) {
         return;
      }
      Time(kAck, static_cast<int64_t>(GetMonotonicTime() - net->start));
      CompleteNetIo(net);
   }

   void CompleteNetIo(const Ref<NetIoContext>& net)
   {
      Ref<UqDiskCopier> self(this);
      void* buffer = net->buffer.exchange(nullptr);
      if (buffer != nullptr) {
         ScheduleJoinableFunc([self, buffer] { self->_p.coordinator->Release(buffer); });
      }
      if (!net->failed.load()) {
         uint64_t bytes = static_cast<uint64_t>(_extentSize) * net->count;
         Ref<TavProgressReporter> reporter = _p.reporter;
         if (reporter) {
            ScheduleJoinableFunc([reporter, bytes] { reporter->UpdateProcessedBytes(bytes, 0, false); });
         }
         Retire(net);
         return;
      }
      std::unique_lock<std::mutex> lk(_lock);
      RecordErrorLocked(net->error);
      FreeSendLocked(net);
      Pump(lk);
   }

   void FreeSendLocked(const Ref<NetIoContext>& net)
   {
      _busySends.erase(net);
      _freeSends.push_back(net);
   }

   struct RetireCtx {
      Ref<UqDiskCopier> copier;
      Ref<NetIoContext> net;
   };

   void Retire(const Ref<NetIoContext>& net)
   {
      Log(L(), Logger::LEVEL_TRIVIA, "Issue retire extents for %1 for disk %2", NetText(*net), _p.diskId.ToString());
      auto* ctx = new RetireCtx{Ref<UqDiskCopier>(this), net};
      int status = UqTransport_RetireSnapshotExtents(_snapshot, net->first, net->last, &UqDiskCopier::OnRetire, ctx);
      if (status != UQ_STATUS_SUCCESS) {
         delete ctx;
         OnRetired(net, status);
      }
   }

   static void OnRetire(void* context, int status)
   {
      std::unique_ptr<RetireCtx> ctx(static_cast<RetireCtx*>(context));
      ctx->copier->OnRetired(ctx->net, status);
   }

   void OnRetired(const Ref<NetIoContext>& net, int status)
   {
      Log(L(), Logger::LEVEL_TRIVIA, "Retire extents complete for %1 for disk %2 with %3", NetText(*net),
          _p.diskId.ToString(), UqTransport_StatusToString(status));
      Ref<UqDiskCopier> keep(this);
      std::unique_lock<std::mutex> lk(_lock);
      if (status != UQ_STATUS_SUCCESS) {
         TavError err = UqError(status, "On retire extents");
         err.Comment("On retiring extents [" + std::to_string(net->first) + ":" + std::to_string(net->last) + "]");
         RecordErrorLocked(err);
      }
      FreeSendLocked(net);
      Pump(lk);
   }

   // Runs at most once; releases lk before calling the completion.
   void CompleteLocked(std::unique_lock<std::mutex>& lk)
   {
      if (!_completion) {
         return;
      }
      Log(L(), Logger::LEVEL_VERBOSE, "Disk copy complete for %1", Text());
      std::string lines[kTimings];
      {
         std::lock_guard<std::mutex> g(_statsLock);
         for (int i = 0; i < kTimings; ++i) {
            lines[i] = _timings[i].Line();
         }
      }
      for (const auto& line : lines) {
         Log(TavLogger::StatsLog(), Logger::LEVEL_INFO, "Stats (%1): %2", Text(), line);
      }
      uint64_t elapsed = GetMonotonicTime() - _start;
      uint64_t seconds = elapsed / 1000000;
      uint64_t bytes = _bytesTransferred.load();
      uint64_t throughput = seconds >= 1 ? (bytes / 1048576) / seconds : 0;
      Log(TavLogger::StatsLog(), Logger::LEVEL_INFO, "Stats (%1): bytes %2, duration %3 sec, throughput %4 MB/s",
          Text(), bytes, seconds, throughput);
      Ref<KvMap> results(new KvMap());
      std::string disk = _p.diskId.ToString();
      results->Set(disk + "-" + Keys::kBytesTransferred, std::to_string(bytes));
      // Microseconds, as the full-sync disk workflow reports it.
      results->Set(disk + "-" + Keys::kDurationUsecs, std::to_string(elapsed));
      std::string stats;
      for (int i = 0; i < kTimings; ++i) {
         stats += (i == 0 ? "" : "|") + lines[i];
      }
      results->Set(_diskName + "-" + Keys::kReadStats, stats);
      if (_snapshot != nullptr) {
         UqTransport_ReleaseSnapshotHandle(_snapshot);
         _snapshot = nullptr;
      }
      Completion completion = std::move(_completion);
      _completion = nullptr;
      TavError err = _error;
      Ref<UqDiskCopier> keep(this);
      lk.unlock();
      if (_p.reporter) {
         _p.reporter->UpdateProcessedBytes(0, 0, true);
      }
      completion(err, *results);
   }

   const UqDiskCopierParams _p;
   std::mutex _lock;
   std::string _diskName;
   uint32_t _capacity = 1;
   Completion _completion;
   TavError _error;
   UqExtentSetData* _set = nullptr;
   uint64_t _cursor = 0;
   uint64_t _nextQuery = 0;
   bool _queryInProgress = false;
   bool _queryComplete = false;
   uint64_t _queryStart = 0;
   std::deque<uint64_t> _transfer;
   std::deque<Ref<DiskIoContext>> _freeReads;
   std::set<Ref<DiskIoContext>> _busyReads;
   std::map<DiskIoContext*, Ref<NetIoContext>> _reserved;
   std::deque<Ref<NetIoContext>> _freeSends;
   std::set<Ref<NetIoContext>> _busySends;
   uint64_t _extentsPerRead = 1;
   uint64_t _regionExtents = 1;
   UqSnapshotHandle* _snapshot = nullptr;
   uint64_t _snapSize = 0;
   uint32_t _extentSize = 0;
   uint64_t _diskExtents = 0;
   uint64_t _diskSize = 0;
   std::mutex _statsLock;
   Timing _timings[kTimings] = {{"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}};
   uint64_t _start = 0;
   std::atomic<uint64_t> _bytesTransferred{0};
};

} // namespace

Ref<SyncWorkflow> CreateUqDiskCopier(const UqDiskCopierParams& params)
{
   return Ref<SyncWorkflow>(new UqDiskCopier(params));
}

} // namespace TavTransport
