// DecompressionPool: the worker threads behind shared/TavCompressor.h.
//
// Each worker has its own scratch buffer (the compressor's hash table and
// output, or the decoder's side buffer), chosen by the worker's index, so
// coding takes no lock. Scratch buffers grow on demand and stay allocated
// between items up to the largest update; one that grew past it is released
// after a success. The largest update only grows: when two users of one
// process start the pool with different limits, the larger one holds.
//
// Threads: Post, Decompress and RequestCompressor may be called from any
// thread; items run on the workers in no particular order. Completions never
// run on a worker's stack directly: the dispatcher decides where they run.
// The process-wide pool is never destroyed. A pool made by its owner (tests)
// stops its workers when the last reference goes; the owner keeps it until
// every item it posted has run.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/helpers/Ozel.h"
#include "platform/kernix/Object.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/TavCompressor.h"

class DecompressionPool : public Kernix::ObjectImpl, public TavShared::TavCompressor {
public:
   // Smallest payload worth compressing.
   static constexpr uint32_t kMinCompressLength = 16;
   // The in-place decoder's first scratch size.
   static constexpr uint32_t kInPlaceStartScratch = 512;

   // REQUIRES: threads >= 1.
   DecompressionPool(uint32_t threads, uint32_t maxUpdateSize, bool inPlace,
                     const TavShared::CompletionDispatcher& dispatcher);
   ~DecompressionPool() override;
   DecompressionPool(const DecompressionPool&) = delete;
   DecompressionPool& operator=(const DecompressionPool&) = delete;

   // Starts the workers unless they run already. Ends the process when the
   // platform cannot start a thread.
   void Start();

   void RequestCompressor(std::function<void(TavShared::TavCompressor*)> fn);
   void Decompress(uint8_t* buffer, TavWireCompressionType type, uint32_t length, uint32_t uncompressedLength,
                   TavShared::Completion completion);

   bool Compress(uint8_t* buffer, uint32_t length, uint32_t& compressedLength) override;
   TavWireCompressionType GetType() override { return kTavWireCompressionFastLZ; }

   uint32_t GetCompressBufferSize() const { return CompressBufferSize(MaxUpdateSize()); }
   uint32_t MaxUpdateSize() const { return _maxUpdateSize.load(std::memory_order_acquire); }
   // Raises the largest update to maxUpdateSize when that is larger; a
   // smaller value changes nothing.
   void RaiseMaxUpdateSize(uint32_t maxUpdateSize);
   uint32_t GetThreadCount() const { return uint32_t(_workerScratch.size()); }
   // The scratch size of worker i (for tests: memory is given back).
   size_t GetScratchCapacity(uint32_t i) const { return _workerScratch[i].capacity(); }

   // ((max + 5 % + 1024) rounded down to a multiple of 1024) + the hash table.
   static uint32_t CompressBufferSize(uint32_t maxUpdateSize);

private:
   struct Worker;
   static void WorkerBody(void* ctx);
   TavError DecompressHere(uint8_t* buffer, uint32_t length, uint32_t uncompressedLength);

   Kernix::Ref<RankLockableObjectImpl> _lock;
   boost::asio::io_context _io;
   std::vector<Ozel_ThreadId> _threads;
   std::vector<std::unique_ptr<Worker>> _workers;
   TavShared::CompletionDispatcher _dispatcher;
   std::atomic<uint32_t> _maxUpdateSize;
   const bool _inPlace;
   const uint32_t _compressorScratchSize;
   std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
   std::vector<std::vector<uint8_t>> _workerScratch;
};
