#include "tests/interop/FileSource.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/helpers/Mirl.h"
#include "platform/kernix/ThreadPool.h"

namespace Interop {

using Kernix::Ref;

TavWireProtocolClient::Completion Waiter::Fn()
{
   return [this](TavError e) {
      std::lock_guard<std::mutex> g(_m);
      if (!_done) {
         _err = e;
         _done = true;
      }
      _cv.notify_all();
   };
}

bool Waiter::Wait(TavError& out, int seconds)
{
   std::unique_lock<std::mutex> g(_m);
   if (!_cv.wait_for(g, std::chrono::seconds(seconds), [&] { return _done; })) {
      return false;
   }
   out = _err;
   return true;
}

std::vector<Region> DataExtents(int fd, uint64_t offset, uint64_t length)
{
   std::vector<Region> out;
   const uint64_t end = offset + length;
   off_t pos = static_cast<off_t>(offset);
   while (static_cast<uint64_t>(pos) < end) {
      off_t data = ::lseek(fd, pos, SEEK_DATA);
      if (data < 0 || static_cast<uint64_t>(data) >= end) {
         break; // ENXIO: no data after pos
      }
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      if (hole < 0) {
         hole = static_cast<off_t>(end);
      }
      const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
      out.push_back({static_cast<uint64_t>(data), stop - static_cast<uint64_t>(data)});
      pos = static_cast<off_t>(stop);
   }
   return out;
}

namespace {

TavError ReadAt(int fd, uint8_t* buf, uint64_t len, uint64_t offset)
{
   uint64_t done = 0;
   while (done < len) {
      ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
      if (n <= 0) {
         return TavError::NewErrno(n < 0 ? errno : EIO).Comment("While reading the source at %1", offset + done);
      }
      done += static_cast<uint64_t>(n);
   }
   return TavError::NONE;
}

} // namespace

FileFullSyncDelegate::FileFullSyncDelegate(int fd, uint64_t size, uint32_t chunkSize)
   : _fd(fd),
     _size(size),
     _chunk(chunkSize)
{}

TavError FileFullSyncDelegate::CreateBitmap(uint32_t bits, TavShared::MirlVectorPtr& out)
{
   out.reset(Mirl_Alloc(bits));
   return out ? TavError::NONE : TavError::New().Comment("Out of memory for a bitmap of %1 bits", bits);
}

void FileFullSyncDelegate::DestroyBitmap(TavShared::MirlVectorPtr& bitmap) { bitmap.reset(); }

void FileFullSyncDelegate::QueryAllocation(Region region, uint32_t chunkSize,
                                           std::function<void(TavError, TavShared::MirlVectorPtr)> completion)
{
   const uint64_t chunks = (region.length + chunkSize - 1) / chunkSize;
   Mirl_Vector* bits = Mirl_Alloc(chunks);
   for (const Region& e : DataExtents(_fd, region.offset, region.length)) {
      const uint64_t first = (e.offset - region.offset) / chunkSize;
      const uint64_t last = (e.offset + e.length - region.offset + chunkSize - 1) / chunkSize;
      Mirl_SetExtent(bits, first, last - first, 1);
   }
   Kernix::System::GetThreadPool()->Queue(
      [completion, bits]() mutable { completion(TavError::NONE, TavShared::MirlVectorPtr(bits)); });
}

void FileFullSyncDelegate::RegionStart(TavWireProtocolClient::SyncInterface* sender,
                                       TavWireProtocolClient::FullSyncRegion* region)
{
   Ref<TavWireProtocolClient::SyncInterface> keep(sender);
   Ref<TavWireProtocolClient::FullSyncRegion> window(region);
   const Region w = region->GetRegion();
   struct Send {
      Region chunk;
      std::unique_ptr<uint8_t[]> data; // null: zeroes
   };
   auto sends = std::make_shared<std::vector<Send>>();
   for (uint64_t i = 0; i * _chunk < w.length; ++i) {
      if (!Mirl_Test(region->GetExtents(), i)) {
         continue;
      }
      Region c{w.offset + i * _chunk, std::min<uint64_t>(_chunk, std::min(w.length, _size - w.offset) - i * _chunk)};
      std::unique_ptr<uint8_t[]> data;
      if (Mirl_Test(region->GetLocalExtents(), i)) {
         data.reset(new uint8_t[c.length]);
         TavError err = ReadAt(_fd, data.get(), c.length, c.offset);
         if (err) {
            sender->Cancel(err);
            return;
         }
      }
      if (region->CompareChecksum(c, data.get())) {
         ++matchedChunks;
         continue;
      }
      sends->push_back({c, std::move(data)});
   }
   if (sends->empty()) {
      sender->EndRegion(region);
      return;
   }
   struct Left {
      std::atomic<size_t> count;
      std::atomic<bool> failed{false};
   };
   auto left = std::make_shared<Left>();
   left->count = sends->size();
   for (Send& s : *sends) {
      auto finish = [keep, window, left, sends](TavError e) {
         if (e) {
            if (!left->failed.exchange(true)) {
               keep->Cancel(e);
            }
         } else if (--left->count == 0 && !left->failed) {
            keep->EndRegion(window.get());
         }
      };
      if (s.data) {
         ++dataChunks;
         sender->SendUpdate(s.chunk, s.data.get(), nullptr, finish);
      } else {
         ++zeroChunks;
         sender->SendZeroes(s.chunk, nullptr, finish);
      }
   }
}

void FileFullSyncDelegate::Complete(TavError err) { done.Fn()(err); }

// One disk's delta run: the sends go out through a window of maxInFlight.
struct FileDeltaDelegate::Run {
   Ref<TavWireProtocolClient::SyncInterface> disk;
   std::function<void(TavError, TavWireType::QuiesceType)> completion;
   const std::vector<std::vector<Region>>* sends = nullptr;
   int fd = -1;
   uint32_t maxInFlight = 0;

   std::mutex m;
   size_t next = 0;
   size_t inFlight = 0;
   bool pumping = false;
   bool reported = false;
   TavError firstError;

   void Finish(std::unique_lock<std::mutex>& g)
   {
      if (reported || inFlight != 0 || (next < sends->size() && !firstError)) {
         return;
      }
      reported = true;
      TavError err = firstError;
      auto done = std::move(completion);
      g.unlock();
      done(err, TavWireType::kQuiesceNone);
      g.lock();
   }

   // Reads the send's extents one after another into one buffer and sends
   // them as one update, or as one batch when there are several.
   static TavError Send(const std::shared_ptr<Run>& self, const std::vector<Region>& send)
   {
      uint64_t total = 0;
      for (const Region& r : send) {
         total += r.length;
      }
      auto buf = std::shared_ptr<uint8_t[]>(new uint8_t[total]);
      uint64_t at = 0;
      for (const Region& r : send) {
         TavError err = ReadAt(self->fd, buf.get() + at, r.length, r.offset);
         if (err) {
            return err;
         }
         at += r.length;
      }
      auto done = [self, buf](TavError e) {
         {
            std::unique_lock<std::mutex> lk(self->m);
            --self->inFlight;
            if (e && !self->firstError) {
               self->firstError = e;
            }
         }
         Pump(self);
      };
      if (send.size() == 1) {
         self->disk->SendUpdate(send[0], buf.get(), nullptr, done);
         return TavError::NONE;
      }
      TavWireType::DiskBatchUpdate batch;
      for (const Region& r : send) {
         batch.extents[batch.extentCount++] = {r.offset, static_cast<uint32_t>(r.length)};
      }
      batch.totalLength = total;
      batch.data = buf.get();
      self->disk->SendBatchUpdate(batch, nullptr, done);
      return TavError::NONE;
   }

   static void Pump(const std::shared_ptr<Run>& self)
   {
      std::unique_lock<std::mutex> g(self->m);
      if (self->pumping) {
         return; // the pumping frame picks up the room this completion made
      }
      self->pumping = true;
      while (!self->firstError && self->next < self->sends->size() && self->inFlight < self->maxInFlight) {
         const std::vector<Region>& send = (*self->sends)[self->next++];
         ++self->inFlight;
         g.unlock();
         TavError err = Send(self, send);
         g.lock();
         if (err) {
            --self->inFlight;
            self->firstError = err;
         }
      }
      self->pumping = false;
      self->Finish(g);
   }
};

FileDeltaDelegate::FileDeltaDelegate(int fd, std::vector<Region> extents, uint32_t maxInFlight)
   : _fd(fd),
     _maxInFlight(maxInFlight == 0 ? 1 : maxInFlight)
{
   // Whole 128 KiB pieces go as single updates; shorter ones are gathered
   // into batches of up to 1 MiB and the library's extent limit.
   std::vector<Region> batch;
   uint64_t batchBytes = 0;
   auto flush = [&] {
      if (!batch.empty()) {
         _sends.push_back(std::move(batch));
         batch.clear();
         batchBytes = 0;
      }
   };
   for (const Region& e : extents) {
      for (uint64_t off = 0; off < e.length; off += kMaxUpdateBytes) {
         const Region piece{e.offset + off, std::min<uint64_t>(kMaxUpdateBytes, e.length - off)};
         if (piece.length == kMaxUpdateBytes) {
            _sends.push_back({piece});
            continue;
         }
         if (batch.size() == TavWireType::kMaxBatchExtents || batchBytes + piece.length > kMaxBatchBytes) {
            flush();
         }
         batch.push_back(piece);
         batchBytes += piece.length;
      }
   }
   flush();
}

void FileDeltaDelegate::FilePhaseBegin(TavWireProtocolClient::FileInterface*, TavWireProtocolClient::Completion done)
{
   Kernix::System::GetThreadPool()->Queue([done] { done(TavError::NONE); });
}

void FileDeltaDelegate::UpdatePhaseBegin(TavWireProtocolClient::SyncInterface* disk,
                                         std::function<void(TavError, TavWireType::QuiesceType)> completion)
{
   auto run = std::make_shared<Run>();
   run->disk = disk;
   run->completion = std::move(completion);
   run->sends = &_sends;
   run->fd = _fd;
   run->maxInFlight = _maxInFlight;
   Run::Pump(run);
}

} // namespace Interop
