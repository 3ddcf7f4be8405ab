// LockedObjectPool: blocks of one type for a connection, taken and given
// back under the pool's own lock.
//
// The pool grows as its blocks are taken, doubling what it holds each time
// it runs dry, by at most `chunk` blocks at a time: an idle connection holds
// the one block it waits with, a busy one reaches chunk-sized growth after a
// few steps. It never holds more than `limit` blocks in use: a Take past
// the limit, or one whose chunk cannot be allocated, returns null and leaves
// the pool as it was, so the caller reports ENOMEM instead of the process
// growing without bound.
//
// Threads: every operation is safe on any thread. The pool's lock is a leaf:
// it is taken alone or inside the owner's lock, never the other way round,
// and nothing else runs while it is held.
//
// Blocks are handed out as unique_ptr and keep their previous contents: the
// caller resets what it needs. Not copyable: it owns its blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace TavServer {

template <class T>
class LockedObjectPool {
public:
   static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

   // REQUIRES: chunk > 0.
   explicit LockedObjectPool(size_t chunk, size_t limit = kNoLimit)
      : _chunk(chunk == 0 ? 1 : chunk),
        _limit(limit)
   {}
   LockedObjectPool(const LockedObjectPool&) = delete;
   LockedObjectPool& operator=(const LockedObjectPool&) = delete;

   // A block counted as in use, or null when the limit is reached or memory
   // is short.
   std::unique_ptr<T> Take()
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_inUse >= _limit) {
         return nullptr;
      }
      if (_free.empty()) {
         const size_t grow = std::min({_chunk, std::max<size_t>(1, _inUse), _limit - _inUse});
         try {
            _free.reserve(grow);
            for (size_t i = 0; i < grow; ++i) {
               _free.push_back(std::make_unique<T>());
            }
         } catch (const std::bad_alloc&) {
            if (_free.empty()) {
               return nullptr;
            }
         }
      }
      std::unique_ptr<T> block = std::move(_free.back());
      _free.pop_back();
      ++_inUse;
      return block;
   }

   // Gives back a block of Take. A null block is ignored.
   void Give(std::unique_ptr<T> block)
   {
      if (!block) {
         return;
      }
      std::lock_guard<std::mutex> g(_lock);
      --_inUse;
      try {
         _free.push_back(std::move(block));
      } catch (const std::bad_alloc&) {
         // The block is freed instead of kept.
      }
   }

   // Frees the idle blocks, so that memory grown during a burst goes; the
   // blocks in use come back into the pool as usual, and the next Take
   // past them grows a chunk again.
   void ReleaseIdle()
   {
      std::vector<std::unique_ptr<T>> idle;
      std::lock_guard<std::mutex> g(_lock);
      idle.swap(_free);
   }

   size_t InUse() const
   {
      std::lock_guard<std::mutex> g(_lock);
      return _inUse;
   }
   size_t Idle() const
   {
      std::lock_guard<std::mutex> g(_lock);
      return _free.size();
   }

private:
   const size_t _chunk;
   const size_t _limit;
   mutable std::mutex _lock;
   size_t _inUse = 0;
   std::vector<std::unique_ptr<T>> _free;
};

} // namespace TavServer
