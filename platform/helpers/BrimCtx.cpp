/*
 * Recycles fixed-size heap blocks through a stack of released items, guarded by the pool's mutex.
 * BrimCtx_Get takes the most recently released block or allocates a new one, and BrimCtx_Release
 * puts it back. Clearing and allocating happen outside the lock to keep it short.
 */
#include "platform/helpers/BrimCtx.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

struct BrimCtx {
   size_t itemSize;
   std::mutex mutex;
   std::vector<void*> cached;
   size_t inUse = 0;
};

extern "C" {

BrimCtx* BrimCtx_Init(size_t itemSize)
{
   if (itemSize == 0)
      return nullptr;
   auto* p = new (std::nothrow) BrimCtx();
   if (p)
      p->itemSize = itemSize;
   return p;
}

void* BrimCtx_Get(BrimCtx* pool)
{
   void* item = nullptr;
   {
      std::lock_guard<std::mutex> g(pool->mutex);
      if (!pool->cached.empty()) {
         item = pool->cached.back();
         pool->cached.pop_back();
      }
      // Counted before the allocation below, which takes the count back if it fails.
      ++pool->inUse;
   }
   if (item) {
      // A reused block still holds its last user's bytes; calloc clears the new ones.
      std::memset(item, 0, pool->itemSize);
      return item;
   }
   item = std::calloc(1, pool->itemSize);
   if (!item) {
      std::lock_guard<std::mutex> g(pool->mutex);
      --pool->inUse;
   }
   return item;
}

void BrimCtx_Release(BrimCtx* pool, void* item)
{
   if (!item)
      return;
   std::lock_guard<std::mutex> g(pool->mutex);
   --pool->inUse;
   try {
      pool->cached.push_back(item);
   } catch (const std::bad_alloc&) {
      // When the cache cannot grow, the block is freed, so the release still succeeds.
      std::free(item);
   }
}

void BrimCtx_FreeAll(BrimCtx* pool)
{
   std::vector<void*> drop;
   {
      std::lock_guard<std::mutex> g(pool->mutex);
      // Swapping empties the cache under the lock, and the blocks are then freed without holding
      // up other threads.
      drop.swap(pool->cached);
   }
   for (void* p : drop)
      std::free(p);
}

size_t BrimCtx_InUse(BrimCtx* pool)
{
   std::lock_guard<std::mutex> g(pool->mutex);
   return pool->inUse;
}

void BrimCtx_Destroy(BrimCtx* pool)
{
   if (!pool)
      return;
   BrimCtx_FreeAll(pool);
   delete pool;
}

} // extern "C"
