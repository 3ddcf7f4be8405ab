/*
 * Codes update buffers on a fixed set of threads that all take items from one io_context.
 * DecompressorInit publishes the process's pool in gPool, raises its size limit and starts it, and
 * the free functions at the end forward to that pool. A thread-local index ties each worker to its
 * scratch buffer, so Compress and DecompressHere must run inside an item posted to _io. Results
 * replace the input in the caller's buffer. Outcomes of posted decompression go through the
 * dispatcher, while errors found before posting go to the platform's thread pool.
 */
#include "shared/DecompressionPool.h"

#include <atomic>
#include <cstring>
#include <string>

#include <boost/asio/post.hpp>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "shared/FastLz.h"
#include "shared/Ipflzd.h"
#include "shared/TavLogger.h"

namespace {

// Stays -1 on threads that are not pool workers, which is how Compress recognises a call from the
// wrong thread.
thread_local int32_t tWorkerIndex = -1;

// Null until DecompressorInit. The exchange that sets it releases and the loads acquire, so a
// thread that sees the pointer also sees a fully constructed pool.
std::atomic<DecompressionPool*> gPool{nullptr};

// Defers the completion even though the error is already known, so it does not run inside the
// caller's own call.
void QueueOnPlatformPool(TavShared::Completion completion, TavError err)
{
   Kernix::System::GetThreadPool()->Queue([completion = std::move(completion), err]() mutable { completion(err); });
}

} // namespace

// The argument of one thread. Each is held by unique_ptr, so its address stays the same when
// _workers grows while earlier threads already use theirs.
struct DecompressionPool::Worker {
   DecompressionPool* pool;
   int32_t index;
};

uint32_t DecompressionPool::CompressBufferSize(uint32_t maxUpdateSize)
{
   // For 65536 this gives 655 * 5 = 3275; the sum 69835 rounds down to 69632, and the hash table's
   // size is added. Dividing first for larger sizes keeps the product from overflowing. Adding
   // 1024 before rounding down leaves more than the maximum plus five percent, which covers the
   // one control byte per 32 literals of data that does not compress.
   const uint32_t fivePercent = maxUpdateSize <= 100 ? maxUpdateSize * 500 / 10000 : (maxUpdateSize / 100) * 5;
   return (maxUpdateSize + fivePercent + 1024) / 1024 * 1024 + uint32_t(tav_fastlz_scratch_size());
}

// Starts no thread; items posted before Start wait in _io. The work guard keeps run() from
// returning while the queue is empty. _workerScratch gets its final length here, so workers can
// index it without a lock.
DecompressionPool::DecompressionPool(uint32_t threads, uint32_t maxUpdateSize, bool inPlace,
                                     const TavShared::CompletionDispatcher& dispatcher)
   : _lock(new RankLockableObjectImpl(LockRank::LEAF)),
     _io(int(threads)),
     _dispatcher(dispatcher),
     _maxUpdateSize(maxUpdateSize),
     _inPlace(inPlace),
     _compressorScratchSize(uint32_t(tav_fastlz_scratch_size())),
     _work(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(_io.get_executor())),
     _workerScratch(threads)
{}

DecompressionPool::~DecompressionPool()
{
   // stop() makes run() return without draining the queue, so an item still waiting would never
   // run and its completion would never be called.
   _work.reset();
   _io.stop();
   for (Ozel_ThreadId id : _threads) {
      Ozel_DestroyThread(id);
   }
}

void DecompressionPool::WorkerBody(void* ctx)
{
   auto* w = static_cast<Worker*>(ctx);
   // Must be set before run(), because the first item may need its scratch buffer at once.
   tWorkerIndex = w->index;
   Kernix::System::Enlisted enlisted;
   w->pool->_io.run();
}

void DecompressionPool::Start()
{
   // Makes the check and the thread creation one step, so concurrent callers cannot start two sets
   // of workers.
   Kernix::System::ScopedLock g(*_lock);
   if (!_threads.empty()) {
      return;
   }
   for (size_t i = 0; i < _workerScratch.size(); ++i) {
      // Stored before the thread is created, so the pointer handed over already has an owner. A
      // new worker may take items while this loop is still adding others.
      _workers.push_back(std::make_unique<Worker>(Worker{this, int32_t(i)}));
      const std::string name = Kernix::ASPrint("compression-worker-%1", i);
      Ozel_ThreadId id = OZEL_INVALID_ID;
      if (!Ozel_CreateThread(&DecompressionPool::WorkerBody, _workers.back().get(), name.c_str(), &id) ||
          id == OZEL_INVALID_ID) {
         Kernix::PanicExit("Cannot start compression worker thread " + name);
      }
      _threads.push_back(id);
   }
}

// ---- compression ------------------------------------------------------------

void DecompressionPool::RequestCompressor(std::function<void(TavShared::TavCompressor*)> fn)
{
   // The pool passes itself as the compressor, and fn has to call Compress before it returns: on a
   // thread outside the pool the same call is refused.
   boost::asio::post(_io, [this, fn = std::move(fn)] { fn(this); });
}

void DecompressionPool::RaiseMaxUpdateSize(uint32_t maxUpdateSize)
{
   uint32_t now = _maxUpdateSize.load(std::memory_order_acquire);
   // A failed exchange reloads now, so the comparison is repeated against the latest value. If two
   // threads raise 64K to 128K and 256K, the result is 256K in either order.
   while (maxUpdateSize > now && !_maxUpdateSize.compare_exchange_weak(now, maxUpdateSize, std::memory_order_acq_rel)) {
   }
}

// Overwrites buffer only when the result is smaller than the input; on false the buffer is
// unchanged. Callers must go by the return value, since compressedLength can be nonzero on false:
// 1000 bytes coded purely as literals give 1032.
bool DecompressionPool::Compress(uint8_t* buffer, uint32_t length, uint32_t& compressedLength)
{
   compressedLength = 0;
   // Read once, so that the length check and the scratch size agree even if another thread raises
   // the limit in between.
   const uint32_t maxUpdateSize = MaxUpdateSize();
   if (length < kMinCompressLength || length > maxUpdateSize) {
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Cannot compress buffer with len %1 [%2, %3]", length, kMinCompressLength, maxUpdateSize);
      return false;
   }
   if (tWorkerIndex < 0 || size_t(tWorkerIndex) >= _workerScratch.size()) {
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Compress called outside a compression worker");
      return false;
   }
   std::vector<uint8_t>& scratch = _workerScratch[size_t(tWorkerIndex)];
   const uint32_t compressBufferSize = CompressBufferSize(maxUpdateSize);
   if (scratch.size() < compressBufferSize) {
      scratch.resize(compressBufferSize);
   }
   // The front of the scratch is the hash table and the output follows it. CompressBufferSize
   // counts both parts.
   uint8_t* out = scratch.data() + _compressorScratchSize;
   const int n = tav_fastlz_compress_scratch(scratch.data(), buffer, int(length), out);
   compressedLength = uint32_t(n);
   if (n <= 0 || uint32_t(n) >= length) {
      return false;
   }
   std::memcpy(buffer, out, size_t(n));
   return true;
}

// ---- decompression ----------------------------------------------------------

void DecompressionPool::Decompress(uint8_t* buffer, TavWireCompressionType type, uint32_t length,
                                   uint32_t uncompressedLength, TavShared::Completion completion)
{
   // Checked before posting, so an unknown type never reaches a worker and leaves the buffer as it
   // was.
   if (type != kTavWireCompressionFastLZ) {
      QueueOnPlatformPool(std::move(completion),
                          TavError::New().Comment("Unknown compression type %1 on update [len %2 ulen %3]",
                                                  uint32_t(type), length, uncompressedLength));
      return;
   }
   // Only the pointer is captured, so the caller must keep the buffer alive and leave it alone
   // until the completion runs.
   boost::asio::post(_io, [this, buffer, length, uncompressedLength, completion = std::move(completion)]() mutable {
      TavError result = DecompressHere(buffer, length, uncompressedLength);
      _dispatcher(result, std::move(completion));
   });
}

// Returns an empty error on success, with exactly uncompressedLength bytes in buffer. After a
// failure the buffer may be partly overwritten.
TavError DecompressionPool::DecompressHere(uint8_t* buffer, uint32_t length, uint32_t uncompressedLength)
{
   TavError result;
   std::vector<uint8_t>& scratch = _workerScratch[size_t(tWorkerIndex)];
   const uint32_t maxUpdateSize = MaxUpdateSize();
   if (length == 0 || length > maxUpdateSize || uncompressedLength > maxUpdateSize) {
      // The in-place decoder writes up to the stated size into the buffer,
      // which holds at most the largest update.
      result = TavError::NewTav(TavErrorCode::CorruptUpdateData)
                  .Comment("Update sizes out of bounds (largest update %1).", maxUpdateSize);
   } else if (!_inPlace) {
      if (scratch.size() < length) {
         scratch.resize(length);
      }
      // Output goes to the same buffer the input came in and would overrun bytes not yet read, so
      // the compressed data is moved aside first.
      std::memcpy(scratch.data(), buffer, length);
      const int n = tav_fastlz_decompress(scratch.data(), int(length), buffer, int(uncompressedLength));
      // A short result would leave stale bytes at the end of the update.
      if (n <= 0 || uint32_t(n) != uncompressedLength) {
         result = TavError::NewTav(TavErrorCode::CorruptUpdateData).Comment("Corrupt data or buffer too small.");
      }
   } else {
      if (scratch.size() < kInPlaceStartScratch) {
         scratch.resize(kInPlaceStartScratch);
      }
      // The state is carried from one try to the next, and resize keeps the bytes already in the
      // scratch. A false return with missingRoom set asks for more space: 300 missing bytes take
      // the scratch from 512 to 1112. With zero missing, more space would not help and the data is
      // corrupt.
      Ipflzd_State state{};
      uint64_t scratchSize = kInPlaceStartScratch;
      while (!Ipflzd_DecompressStreamInPlace(buffer, length, uncompressedLength, scratch.data(), scratchSize, &state)) {
         if (state.missingRoom == 0) {
            result = TavError::NewTav(TavErrorCode::CorruptUpdateData).Comment("Corrupt data detected.");
            break;
         }
         scratchSize += 2 * state.missingRoom;
         scratch.resize(scratchSize);
      }
   }
   if (result) {
      result.Comment("Couldn't decompress update [len %1 ulen %2]", length, uncompressedLength);
   } else if (scratch.size() > maxUpdateSize) {
      // Swapping with an empty vector gives the memory back, which clear() would not. A scratch
      // sized by Compress can be past the limit too; the next Compress on this worker then
      // allocates it again.
      std::vector<uint8_t>().swap(scratch);
   }
   return result;
}

// ---- the process-wide pool --------------------------------------------------

namespace TavShared {

// May be called repeatedly and from several threads. The first pool published fixes the thread
// count, decoding mode and dispatcher; later calls can only raise the size limit.
void DecompressorInit(uint32_t threads, uint32_t maxUpdateSize, bool inPlace, const CompletionDispatcher& dispatcher)
{
   if (threads == 0) {
      Kernix::PanicExit("The compression pool needs at least one thread (numLocalUncompressInParallel is 0)");
   }
   DecompressionPool* pool = gPool.load(std::memory_order_acquire);
   if (pool == nullptr) {
      auto* fresh = new DecompressionPool(threads, maxUpdateSize, inPlace, dispatcher);
      fresh->IncRef(); // the process keeps it
      DecompressionPool* expected = nullptr;
      // On failure expected receives the winner's pool. The losing pool has no threads yet, so
      // dropping its one reference is enough.
      if (gPool.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
         pool = fresh;
      } else {
         fresh->DecRef();
         pool = expected;
      }
   }
   // The client library and the server may share the process: the pool
   // must take the largest update either of them hands it.
   pool->RaiseMaxUpdateSize(maxUpdateSize);
   // Called by the loser of the race as well, so the workers are running when any caller returns.
   pool->Start();
}

void RequestCompressor(std::function<void(TavCompressor*)> fn)
{
   DecompressionPool* pool = gPool.load(std::memory_order_acquire);
   // fn takes only a compressor and has no way to receive an error, so the process ends here,
   // whereas Decompress reports through its completion.
   if (pool == nullptr) {
      Kernix::PanicExit("RequestCompressor called before DecompressorInit");
   }
   pool->RequestCompressor(std::move(fn));
}

void Decompress(uint8_t* buffer, TavWireCompressionType type, uint32_t length, uint32_t uncompressedLength,
                Completion completion)
{
   DecompressionPool* pool = gPool.load(std::memory_order_acquire);
   if (pool == nullptr) {
      QueueOnPlatformPool(std::move(completion), TavError::New().Comment("Decompress called before DecompressorInit"));
      return;
   }
   pool->Decompress(buffer, type, length, uncompressedLength, std::move(completion));
}

} // namespace TavShared
