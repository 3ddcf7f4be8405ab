/*
 * Feeds the wire-protocol client from a plain file, either chunk by chunk with digest comparison
 * or as a fixed list of extents. For a full sync, DataExtents turns the file's holes into an
 * allocation bitmap, and RegionStart then walks each window, sending what differs while a shared
 * count decides when the window ends. For a delta, the constructor cuts the extents into commands
 * and Run pumps them out, each completion making room for the next. Read buffers are shared
 * pointers held by the commands that use them.
 */
#include "tests/support/FileSource.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/helpers/Mirl.h"
#include "platform/kernix/ThreadPool.h"

namespace Interop {

using Kernix::Ref;

// The callback holds a bare pointer, so the Waiter must outlive it. Only the first result counts.
// Notifying with the mutex held keeps a waiter from returning, and perhaps destroying the Waiter,
// before notify_all is done.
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

// At the deadline out is left untouched. A completion that came before the call is seen at once,
// because _done stays set.
bool Waiter::Wait(TavError& out, int seconds)
{
   std::unique_lock<std::mutex> g(_m);
   if (!_cv.wait_for(g, std::chrono::seconds(seconds), [&] { return _done; })) {
      return false;
   }
   out = _err;
   return true;
}

// Extents are clipped to the range asked for. With data at 0-64 KiB and from 1 MiB to 1 MiB + 64
// KiB, asking for 1 MiB from offset 32 KiB gives {32 KiB, 32 KiB} and {1 MiB, 32 KiB}.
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
         // Without an answer about the next hole, the rest of the range counts as data, so it is
         // read rather than taken for empty.
         hole = static_cast<off_t>(end);
      }
      const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
      out.push_back({static_cast<uint64_t>(data), stop - static_cast<uint64_t>(data)});
      pos = static_cast<off_t>(stop);
   }
   return out;
}

namespace {

// Loops because pread may return less than asked. The end of the file before len bytes is an error
// too, reported as EIO since errno is not set then.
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

namespace {

// Runs of chunks the source holds are read this many chunks at a time at
// most, and each chunk is sent from its run's buffer.
constexpr uint64_t kChunksPerRead = 8;

} // namespace

// Read buffers kept for reuse: a sync reads the whole disk, and a fresh
// buffer for every read would fault in new pages and grow the heap on every
// reading thread at once.
class FileFullSyncDelegate::BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
   explicit BufferPool(size_t size)
      : _size(size)
   {}

   // The buffer returns to the pool when its last holder lets go; the pool
   // lives as long as any of its buffers is out.
   std::shared_ptr<uint8_t[]> Take()
   {
      // Allocation happens outside the lock. A reused buffer still holds its old bytes, so a
      // caller may use only what it has read into it. The deleter's reference to the pool is what
      // keeps the pool alive after the delegate is gone.
      uint8_t* b = nullptr;
      {
         std::lock_guard<std::mutex> g(_m);
         if (!_free.empty()) {
            b = _free.back().release();
            _free.pop_back();
         }
      }
      if (b == nullptr) {
         b = new uint8_t[_size];
      }
      return std::shared_ptr<uint8_t[]>(b, [pool = shared_from_this()](uint8_t* p) { pool->Give(p); });
   }

private:
   void Give(uint8_t* p)
   {
      std::lock_guard<std::mutex> g(_m);
      _free.emplace_back(p);
   }

   const size_t _size;
   std::mutex _m;
   std::vector<std::unique_ptr<uint8_t[]>> _free;
};

FileFullSyncDelegate::FileFullSyncDelegate(int fd, uint64_t size, uint32_t chunkSize)
   : _fd(fd),
     _size(size),
     _chunk(chunkSize),
     _pool(std::make_shared<BufferPool>(kChunksPerRead * chunkSize))
{}

FileFullSyncDelegate::~FileFullSyncDelegate() = default;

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
      // The start rounds down and the end up, so a chunk with any data counts as allocated. With
      // 128 KiB chunks, data at 100-160 KiB gives first 0 and last 2, setting two bits.
      const uint64_t last = (e.offset + e.length - region.offset + chunkSize - 1) / chunkSize;
      Mirl_SetExtent(bits, first, last - first, 1);
   }
   // The completion runs on a pool thread, not inside this call. The bitmap gets its owner only
   // when the task runs, so the task must run exactly once.
   Kernix::System::GetThreadPool()->Queue(
      [completion, bits]() mutable { completion(TavError::NONE, TavShared::MirlVectorPtr(bits)); });
}

void FileFullSyncDelegate::RegionStart(TavWireProtocolClient::SyncInterface* sender,
                                       TavWireProtocolClient::FullSyncRegion* region)
{
   // The window's sends: it ends once every send has been answered, or with
   // the first failure, exactly once either way.
   struct Window {
      Ref<TavWireProtocolClient::SyncInterface> sender;
      Ref<TavWireProtocolClient::FullSyncRegion> region;
      std::atomic<size_t> left{1}; // the sends in flight and the walk below
      std::atomic<bool> failed{false};

      void Fail(TavError e)
      {
         // Several sends may fail at once; the exchange lets only the first one cancel.
         if (!failed.exchange(true)) {
            sender->Cancel(e);
         }
      }
      void Done()
      {
         // The count starts at 1 for the walk, so sends answered while the window is still being
         // read cannot bring it to 0 and end the region early.
         if (--left == 0 && !failed) {
            sender->EndRegion(region.get());
         }
      }
   };
   auto win = std::make_shared<Window>();
   win->sender = sender;
   win->region = region;
   const Region w = region->GetRegion();
   const uint64_t end = std::min(w.offset + w.length, _size);
   // The last chunk may be short: a 300 KiB disk with 128 KiB chunks has 3, the last of 44 KiB. A
   // window past the end has none and is ended by the walk's own Done.
   const uint64_t chunks = end > w.offset ? (end - w.offset + _chunk - 1) / _chunk : 0;
   const Mirl_Vector* either = region->GetExtents();
   const Mirl_Vector* local = region->GetLocalExtents();
   auto send = [&](Region c, const uint8_t* data, const std::shared_ptr<uint8_t[]>& buffer) {
      ++win->left;
      auto done = [win](TavError e) {
         if (e) {
            // Fail comes before Done, so the failure is already visible when the count reaches 0
            // and EndRegion is not called.
            win->Fail(e);
         }
         win->Done();
      };
      if (data != nullptr) {
         ++dataChunks;
         // Each send holds the whole run's buffer, since data may point into its middle; the
         // buffer returns to the pool after the last of them lets go.
         sender->SendUpdate(
            c, data, [hold = buffer]() mutable { hold.reset(); }, done);
      } else {
         ++zeroChunks;
         sender->SendZeroes(c, nullptr, done);
      }
   };
   // Chunks go out as they are read, so the first sends travel while the
   // rest of the window is still being read.
   for (uint64_t i = 0; i < chunks && !win->failed;) {
      if (!Mirl_Test(either, i)) {
         ++i;
         continue;
      }
      const uint64_t off = w.offset + i * _chunk;
      // A chunk that is a hole in the source is compared and sent as zeroes without reading the
      // file.
      if (!Mirl_Test(local, i)) {
         const Region c{off, std::min<uint64_t>(_chunk, end - off)};
         if (region->CompareChecksum(c, nullptr)) {
            ++matchedChunks;
         } else {
            send(c, nullptr, nullptr);
         }
         ++i;
         continue;
      }
      uint64_t n = 1;
      // Neighbouring allocated chunks share one read: local bits 1, 1, 1, 0 give n = 3, and the
      // walk goes on at the fourth.
      while (n < kChunksPerRead && i + n < chunks && Mirl_Test(local, i + n)) {
         ++n;
      }
      const uint64_t len = std::min<uint64_t>(n * _chunk, end - off);
      std::shared_ptr<uint8_t[]> buffer = _pool->Take();
      TavError err = ReadAt(_fd, buffer.get(), len, off);
      if (err) {
         win->Fail(err);
         break;
      }
      for (uint64_t k = 0; k < n; ++k) {
         const Region c{off + k * _chunk, std::min<uint64_t>(_chunk, len - k * _chunk)};
         const uint8_t* data = buffer.get() + k * _chunk;
         if (region->CompareChecksum(c, data)) {
            ++matchedChunks;
         } else {
            send(c, data, buffer);
         }
      }
      i += n;
   }
   // Gives up the walk's share, also after a failed read; if every send has already been answered,
   // the region ends here.
   win->Done();
}

void FileFullSyncDelegate::Complete(TavError err) { done.Fn()(err); }

// One disk's delta run: the sends go out through a window of maxInFlight.
struct FileDeltaDelegate::Run {
   Ref<TavWireProtocolClient::SyncInterface> disk;
   std::function<void(TavError, TavWireType::QuiesceType)> completion;
   // Points into the delegate's own list, so the delegate must outlive the run.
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
      // Reports once nothing is in flight and either every send has gone out or one has failed;
      // after an error the remaining sends are dropped. An empty list reports at once.
      if (reported || inFlight != 0 || (next < sends->size() && !firstError)) {
         return;
      }
      reported = true;
      TavError err = firstError;
      auto done = std::move(completion);
      // The completion is unknown code, so it runs without the mutex; the caller's lock is taken
      // again afterwards.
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
      // Capturing buf keeps the data alive until the command is answered, as no release callback
      // is passed.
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
      // Send runs unlocked, and a completion may call Pump from inside it. The flag turns that
      // call away, so quick completions do not nest ever deeper, and the loop sees the lowered
      // inFlight on its next turn.
      self->pumping = true;
      while (!self->firstError && self->next < self->sends->size() && self->inFlight < self->maxInFlight) {
         const std::vector<Region>& send = (*self->sends)[self->next++];
         ++self->inFlight;
         g.unlock();
         TavError err = Send(self, send);
         g.lock();
         if (err) {
            // A failed read sent no command, so no completion will give this slot back.
            --self->inFlight;
            self->firstError = err;
         }
      }
      self->pumping = false;
      self->Finish(g);
   }
};

// A 300 KiB extent becomes two single updates and a 44 KiB piece for the batch, so sends may leave
// in another order than the extents. A limit of 0 becomes 1, because with 0 Pump would never send
// and the run would never report.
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
   // There are no files to send, so the phase succeeds at once, from a pool thread rather than
   // inside this call.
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
   // The run is kept alive by the completions of its sends, so it may outlast this call; it may
   // also report before this returns.
   Run::Pump(run);
}

} // namespace Interop
