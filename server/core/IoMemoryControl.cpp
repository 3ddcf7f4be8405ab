/*
 * Hands out blocks of one mapped arena and queues the requests it cannot serve. TryAllocateLocked
 * first looks for a cached block of the request's size class, then splits the arena through the
 * buddy allocator, and last gives cached blocks back to the arena, oldest first, until a block
 * fits. Release passes a buffer straight to the current waiter when the classes match, otherwise
 * caches it, and then goes on serving the tags in turn. One mutex per instance guards the cache,
 * queue and statistics: methods ending in Locked need it held, while callbacks run without it.
 * Held, cached and uncached bytes add up to the buddy allocator's total.
 */
#include "server/core/IoMemoryControl.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/helpers/BrimCtx.h"
#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "server/core/IoMemoryControlOptions.h"
#include "server/core/StatsEvents.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

// SizeClass and the buddy allocator both start here and double, so a size class is exactly the
// size of one buddy block. The byte counters rely on that match.
constexpr size_t kMinBlock = 8192;

// A buddy allocator over [base, base + total): node n (root 1, children 2n
// and 2n + 1) keeps the size of the largest free block in its subtree (0
// when none). The root spans the next power of two of total; the part
// beyond total is marked in use once, so it is never handed out.
class BuddyAllocator {
public:
   BuddyAllocator(char* base, size_t total)
      : _base(base),
        _total(total / kMinBlock * kMinBlock)
   {
      _span = kMinBlock;
      while (_span < _total)
         _span *= 2;
      // Nodes are numbered from 1, so slot 0 stays unused and the leaves start at _span /
      // kMinBlock. A span of 32 KiB has leaves 4 to 7 and needs 8 slots.
      _longest.assign(2 * (_span / kMinBlock), 0);
      Init(1, 0, _span);
   }

   size_t Total() const { return _total; }

   void* Allocate(size_t size)
   {
      size_t need = kMinBlock;
      while (need < size)
         need *= 2;
      // The root already holds the largest free block, so a request that cannot fit fails without
      // a descent.
      if (size > _total || _longest[1] < need)
         return nullptr;
      // Walks down to a node of exactly the needed size, adding half a node to start on each right
      // turn. In an empty 32 KiB arena two 8 KiB requests take nodes 4 and 5 (offsets 0 and 8
      // KiB); a 16 KiB request then finds node 2 full and takes node 3 at offset 16 KiB.
      size_t n = 1, nodeSize = _span, start = 0;
      while (nodeSize > need) {
         size_t l = 2 * n, r = l + 1, half = nodeSize / 2;
         bool leftFits = _longest[l] >= need, rightFits = _longest[r] >= need;
         // Of two children that fit, the fuller one keeps bigger holes intact.
         bool goRight = !leftFits || (rightFits && _longest[r] != half && _longest[r] < _longest[l]);
         n = goRight ? r : l;
         if (goRight)
            start += half;
         nodeSize = half;
      }
      // Only the block's own node drops to 0. The nodes below keep their full sizes, which is how
      // Release later tells where the block begins and how large it is.
      _longest[n] = 0;
      Update(n);
      return _base + start;
   }

   // Ignores addresses that do not name an allocated block.
   bool Release(void* p)
   {
      char* c = static_cast<char*>(p);
      if (c < _base || c >= _base + _total || (c - _base) % kMinBlock != 0)
         return false;
      size_t offset = static_cast<size_t>(c - _base);
      // The size is not passed in, so the climb starts at the leaf and stops at the first node
      // holding 0. For a 16 KiB block at offset 16 KiB in a 32 KiB span, leaf 6 still holds 8 KiB
      // and node 3 holds 0, so 16 KiB is freed.
      size_t n = _span / kMinBlock + offset / kMinBlock, nodeSize = kMinBlock;
      while (n >= 1 && _longest[n] != 0) {
         n /= 2;
         nodeSize *= 2;
      }
      // Reaching n == 0 means that no block covers the address. A nonzero remainder means it
      // points inside a block, such as offset 24 KiB in a 16 KiB block that starts at 16 KiB.
      if (n == 0 || offset % nodeSize != 0)
         return false;
      _longest[n] = nodeSize;
      Update(n);
      return true;
   }

private:
   // Splits only the nodes that straddle the end of the usable part. With 24 KiB in a 32 KiB span,
   // node 2 is free whole, node 6 holds 8 KiB, node 7 holds 0, and the root therefore offers 16
   // KiB.
   size_t Init(size_t n, size_t start, size_t nodeSize)
   {
      if (start >= _total)
         return _longest[n] = 0;
      if (start + nodeSize <= _total)
         return FillFree(n, nodeSize);
      size_t l = Init(2 * n, start, nodeSize / 2);
      size_t r = Init(2 * n + 1, start + nodeSize / 2, nodeSize / 2);
      return _longest[n] = std::max(l, r);
   }
   size_t FillFree(size_t n, size_t nodeSize)
   {
      _longest[n] = nodeSize;
      if (nodeSize > kMinBlock) {
         FillFree(2 * n, nodeSize / 2);
         FillFree(2 * n + 1, nodeSize / 2);
      }
      return nodeSize;
   }
   // Recomputes the ancestors after a node changed. Two halves merge only when both are entirely
   // free; otherwise the parent offers the larger of the two.
   void Update(size_t n)
   {
      size_t nodeSize = NodeSize(n);
      while (n > 1) {
         n /= 2;
         nodeSize *= 2;
         size_t l = _longest[2 * n], r = _longest[2 * n + 1];
         size_t v = (l == nodeSize / 2 && r == nodeSize / 2) ? nodeSize : std::max(l, r);
         // An ancestor that keeps its value leaves all those above it unchanged too.
         if (_longest[n] == v)
            break;
         _longest[n] = v;
      }
   }
   // The depth is the number of halvings that bring n to 1: node 5 is at level 2, so it covers a
   // quarter of the span.
   size_t NodeSize(size_t n) const
   {
      size_t level = 0;
      while ((n >> level) > 1)
         ++level;
      return _span >> level;
   }

   char* _base;
   size_t _total;
   size_t _span;
   std::vector<size_t> _longest;
};

// One sample series of the statistics: min, max, count and sum.
struct Series {
   // Starts at the largest value so that the first sample replaces it. LogStats skips a series
   // without samples, so this start value is never posted.
   uint64_t min = UINT64_MAX;
   uint64_t max = 0;
   uint64_t count = 0;
   uint64_t sum = 0;
   void Add(uint64_t v)
   {
      min = std::min(min, v);
      max = std::max(max, v);
      ++count;
      sum += v;
   }
};

// The values index Stats::series, so kSeriesCount has to stay last.
enum SeriesId {
   kCachedFree,
   kUncachedFree,
   kFragmentation,
   kSizeClasses,
   kActiveAllocs,
   kScavengedBlocks, // kept, not reported
   kQueueSize,
   kQueueNumTags,
   kQueueAlloced,
   kQueueTime,
   kSeriesCount
};

struct SeriesReport {
   SeriesId id;
   const char* name;
   uint64_t divisor;
};
// The divisor turns byte series into KiB when they are posted; the samples themselves stay in
// bytes.
constexpr SeriesReport kReported[] = {
   {kCachedFree, "CachedFree", 1024},  {kUncachedFree, "UncachedFree", 1024}, {kFragmentation, "Fragmentation", 1},
   {kSizeClasses, "SizeClasses", 1},   {kActiveAllocs, "ActiveAllocs", 1},    {kQueueSize, "QueueSize", 1},
   {kQueueNumTags, "QueueNumTags", 1}, {kQueueAlloced, "QueueAlloced", 1024}, {kQueueTime, "QueueTime", 1},
};

struct Stats {
   Series series[kSeriesCount];
   uint64_t allocsFromCache = 0;
   uint64_t allocsFromMem = 0;
   uint64_t allocsScavenged = 0;
};

class IoMemoryControlImpl : public IoMemoryControl, public Kernix::ObjectImpl {
public:
   IoMemoryControlImpl(std::string name, char* arena, size_t bytes)
      : _name(std::move(name)),
        _arena(arena),
        _arenaBytes(bytes),
        _buddy(arena, bytes),
        _waiterPool(BrimCtx_Init(sizeof(Waiter)))
   {
      _uncachedFree = _buddy.Total();
      if (!_waiterPool)
         Kernix::Panic("Cannot make the waiter pool of %s", _name.c_str());
   }
   ~IoMemoryControlImpl() override
   {
      for (auto& [tag, list] : _waiters) {
         for (Waiter* w : list)
            FreeWaiter(w);
      }
      BrimCtx_FreeAll(_waiterPool);
      BrimCtx_Destroy(_waiterPool);
      munmap(_arena, _arenaBytes);
   }

   std::string GetName() const override { return _name; }

   void AllocAsync(const std::string& tag, uint32_t size, Callback callback) override
   {
      // Widened before the shift because a 32-bit product would wrap: 4096 MiB would become 0.
      uint64_t max = static_cast<uint64_t>(IoMemoryControlOptions::maxMemIo) << 20;
      if (size == 0 || size > max || size > _buddy.Total()) {
         Kernix::Service::Log(TavLogger::MemoryLog(), Kernix::Service::Logger::LEVEL_ERROR,
                              "Bad request for IoMemory of %1 bytes for tag %2 (Min: 1 Max: %3)", size, tag,
                              IoMemoryControlOptions::maxMemIo);
         callback(nullptr, false);
         return;
      }
      std::unique_lock<std::mutex> g(_lock);
      if (_waiting == 0) {
         if (void* p = TryAllocateLocked(size)) {
            // The callback may call AllocAsync or Release again, and both take this non-recursive
            // mutex.
            g.unlock();
            callback(p, false);
            return;
         }
      }
      // A tag enters _tagOrder together with its queue in _waiters, and PopCurrentLocked removes
      // both together, so the two hold the same tags.
      auto it = _waiters.find(tag);
      if (it == _waiters.end()) {
         it = _waiters.emplace(tag, std::deque<Waiter*>()).first;
         _tagOrder.push_back(tag);
      }
      void* record = BrimCtx_Get(_waiterPool);
      if (!record)
         Kernix::Panic("Out of memory for an IoMemory waiter of %s", _name.c_str());
      it->second.push_back(new (record) Waiter{size, std::chrono::steady_clock::now(), std::move(callback)});
      // The rotation restarts at this tag, since _currentTag is stale once the queue has run
      // empty.
      if (_waiting == 0)
         _currentTag = tag;
      ++_waiting;
      _queuedBytes += size;
      SampleQueueLocked();
   }

   void Release(void* buffer) override
   {
      // Callbacks are collected here with their buffers and run after the lock is dropped.
      std::vector<std::pair<Callback, void*>> served;
      {
         std::lock_guard<std::mutex> g(_lock);
         auto a = _active.find(buffer);
         if (a == _active.end()) {
            Kernix::Service::Log(TavLogger::MemoryLog(), Kernix::Service::Logger::LEVEL_FATAL,
                                 "Release of a buffer not handed out: %1", reinterpret_cast<uintptr_t>(buffer));
            return;
         }
         uint32_t cls = a->second;
         if (_waiting == 0) {
            CacheLocked(a);
            return;
         }
         Waiter* w = _waiters[_currentTag].front();
         void* p = nullptr;
         // With equal classes the buffer changes hands without touching the cache, and its _active
         // entry stays valid as it is. A released 16 KiB block suits a waiter for 10000 bytes,
         // whose class is 16384.
         if (cls == SizeClass(w->size)) {
            p = buffer;
            _stats.series[kFragmentation].Add(cls - w->size);
         } else {
            // Caching first lets the allocation below reuse this block, or return it to the arena
            // where it may merge with its neighbours.
            CacheLocked(a);
            p = TryAllocateLocked(w->size);
         }
         // Serve the rotation as long as memory is found: a waiter left
         // queued while memory is free may never be served if every holder
         // waits for one more buffer.
         while (p) {
            served.emplace_back(PopCurrentLocked(), p);
            if (_waiting == 0)
               break;
            p = TryAllocateLocked(_waiters[_currentTag].front()->size);
         }
      }
      for (auto& [cb, p] : served)
         cb(p, true);
   }

   Counters GetCounters() override
   {
      std::lock_guard<std::mutex> g(_lock);
      Counters c;
      c.allocsFromCache = _fromCache;
      c.allocsFromMem = _fromMem;
      c.allocsScavenged = _scavenged;
      c.cachedFree = _cachedFree;
      c.uncachedFree = _uncachedFree;
      c.waiting = _waiting;
      return c;
   }

   void LogStats(bool reset) override
   {
      StatsEvent event;
      {
         std::lock_guard<std::mutex> g(_lock);
         event.Add("eventID", _name);
         bool any = false;
         for (const SeriesReport& r : kReported) {
            const Series& s = _stats.series[r.id];
            if (s.count == 0)
               continue;
            any = true;
            event.Add(std::string(r.name) + ".min", static_cast<int64_t>(s.min / r.divisor));
            event.Add(std::string(r.name) + ".max", static_cast<int64_t>(s.max / r.divisor));
            event.Add(std::string(r.name) + ".avg", static_cast<int64_t>(s.sum / s.count / r.divisor));
         }
         if (!any)
            return;
         uint64_t total = _stats.allocsFromCache + _stats.allocsFromMem + _stats.allocsScavenged;
         // Whole percentages are cut off, so three equal shares post 33 each and do not add up to
         // 100. A total of 0, possible when only other series have samples, gives 0.
         auto percent = [total](uint64_t n) { return static_cast<int64_t>(total ? n * 100 / total : 0); };
         event.Add("AllocsFromCache", percent(_stats.allocsFromCache));
         event.Add("AllocsFromMem", percent(_stats.allocsFromMem));
         event.Add("AllocsScavenged", percent(_stats.allocsScavenged));
         if (reset)
            _stats = Stats();
      }
      // Posted after the lock is released, so allocations do not wait for the event's delivery.
      StatsEvents::Post(event);
   }

private:
   struct Waiter {
      uint32_t size;
      std::chrono::steady_clock::time_point queuedAt;
      Callback callback;
   };
   struct CachedBlock {
      void* p;
      uint32_t cls;
   };

   // The record was built by placement new in pool memory, so its destructor has to run by hand to
   // free the callback before the memory goes back.
   void FreeWaiter(Waiter* w)
   {
      w->~Waiter();
      BrimCtx_Release(_waiterPool, w);
   }

   void SampleQueueLocked()
   {
      _stats.series[kQueueSize].Add(_waiting);
      _stats.series[kQueueNumTags].Add(_waiters.size());
      _stats.series[kQueueAlloced].Add(_queuedBytes);
   }

   // Returns null when no block can be found, and records a successful block in _active under its
   // class, which Release needs to know its size.
   void* TryAllocateLocked(uint32_t size)
   {
      uint32_t cls = SizeClass(size);
      auto byClass = _cacheByClass.find(cls);
      if (byClass != _cacheByClass.end() && !byClass->second.empty()) {
         auto it = byClass->second.front();
         byClass->second.pop_front();
         void* p = it->p;
         _cacheAll.erase(it);
         _cachedFree -= cls;
         _active[p] = cls;
         ++_fromCache;
         ++_stats.allocsFromCache;
         _stats.series[kCachedFree].Add(_cachedFree);
         _stats.series[kActiveAllocs].Add(_active.size());
         _stats.series[kFragmentation].Add(cls - size);
         return p;
      }
      bool scavenged = false;
      if (_uncachedFree < cls) {
         // Even an empty cache could not free enough bytes here, so the cached blocks are left
         // alone.
         if (_uncachedFree + _cachedFree < cls)
            return nullptr;
      }
      void* p = _uncachedFree >= cls ? _buddy.Allocate(cls) : nullptr;
      uint64_t blocks = 0;
      // Enough free bytes need not be contiguous, so blocks go back one at a time until neighbours
      // merge into a block of the class. If that never happens, the cache ends up empty and the
      // result is null.
      while (!p && !_cacheAll.empty()) {
         CachedBlock b = _cacheAll.front();
         _cacheByClass[b.cls].pop_front(); // the oldest of a class is the oldest overall of it
         _cacheAll.pop_front();
         _cachedFree -= b.cls;
         _uncachedFree += b.cls;
         _buddy.Release(b.p);
         scavenged = true;
         ++blocks;
         if (_uncachedFree >= cls)
            p = _buddy.Allocate(cls);
      }
      if (scavenged) {
         _stats.series[kCachedFree].Add(_cachedFree);
         _stats.series[kScavengedBlocks].Add(blocks);
      }
      if (!p)
         return nullptr;
      _uncachedFree -= cls;
      _active[p] = cls;
      ++(scavenged ? _scavenged : _fromMem);
      ++(scavenged ? _stats.allocsScavenged : _stats.allocsFromMem);
      _stats.series[kUncachedFree].Add(_uncachedFree);
      _stats.series[kActiveAllocs].Add(_active.size());
      _stats.series[kFragmentation].Add(cls - size);
      return p;
   }

   void CacheLocked(std::map<void*, uint32_t>::iterator a)
   {
      // Copied first, because erasing the entry invalidates the iterator.
      CachedBlock b{a->first, a->second};
      _active.erase(a);
      _cacheAll.push_back(b);
      // List iterators survive changes to other elements, so a block can later be erased from
      // _cacheAll directly. Appending to both containers keeps each class in the same age order as
      // the whole list.
      _cacheByClass[b.cls].push_back(std::prev(_cacheAll.end()));
      _cachedFree += b.cls;
      _stats.series[kCachedFree].Add(_cachedFree);
      _stats.series[kSizeClasses].Add(_cacheByClass.size());
      _stats.series[kActiveAllocs].Add(_active.size());
   }

   // Takes the current waiter out of the queue, moves the rotation on and
   // returns the waiter's callback.
   Callback PopCurrentLocked()
   {
      auto& list = _waiters[_currentTag];
      Waiter* w = list.front();
      list.pop_front();
      --_waiting;
      _queuedBytes -= w->size;
      _stats.series[kQueueTime].Add(static_cast<uint64_t>(
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - w->queuedAt)
            .count()));
      Callback cb = std::move(w->callback);
      FreeWaiter(w);
      auto pos = std::find(_tagOrder.begin(), _tagOrder.end(), _currentTag);
      // The successor is taken before the tag may go. With tags A, B and C, serving B moves on to
      // C whether or not B still has waiters, and serving C wraps round to A.
      auto next = std::next(pos);
      if (list.empty()) {
         _waiters.erase(_currentTag);
         next = _tagOrder.erase(pos);
      }
      SampleQueueLocked();
      if (_waiting == 0)
         return cb;
      if (next == _tagOrder.end())
         next = _tagOrder.begin();
      _currentTag = *next;
      return cb;
   }

   const std::string _name;
   char* _arena;
   size_t _arenaBytes;
   std::mutex _lock;
   BuddyAllocator _buddy;
   BrimCtx* _waiterPool;
   uint64_t _uncachedFree = 0;
   uint64_t _cachedFree = 0;
   std::map<void*, uint32_t> _active;
   std::list<CachedBlock> _cacheAll;
   std::unordered_map<uint32_t, std::deque<std::list<CachedBlock>::iterator>> _cacheByClass;
   std::unordered_map<std::string, std::deque<Waiter*>> _waiters;
   std::list<std::string> _tagOrder; // tags with waiters, in the order they first queued
   std::string _currentTag;
   uint64_t _waiting = 0;
   uint64_t _queuedBytes = 0;
   // Totals over the instance's life for GetCounters; a reset in LogStats clears only _stats.
   uint64_t _fromCache = 0, _fromMem = 0, _scavenged = 0;
   Stats _stats;
};

std::atomic<IoMemoryControl*> g_instances[2] = {nullptr, nullptr};

} // namespace

// Doubles from the smallest block until the request fits: 8193 gives 16384 and 20000 gives 32768.
uint32_t IoMemoryControl::SizeClass(uint32_t size)
{
   if (size <= kMinBlock)
      return kMinBlock;
   uint32_t c = kMinBlock;
   while (c < size)
      c *= 2;
   return c;
}

Kernix::Ref<IoMemoryControl> IoMemoryControl::Make(const std::string& name, size_t arenaBytes)
{
   arenaBytes = arenaBytes / kMinBlock * kMinBlock;
   if (arenaBytes <= kMinBlock)
      return nullptr;
   void* arena = mmap(nullptr, arenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   if (arena == MAP_FAILED)
      return nullptr;
   // The instance takes over the mapping and unmaps it in its destructor.
   return Kernix::Ref<IoMemoryControl>(new IoMemoryControlImpl(name, static_cast<char*>(arena), arenaBytes));
}

void IoMemoryControl::Init(bool sourceSide)
{
   const char* names[2] = {"ioMemoryControl", "ioTransportMemoryControl"};
   for (int i = 0; i < (sourceSide ? 2 : 1); ++i) {
      Kernix::Ref<IoMemoryControl> made = Make(names[i], static_cast<size_t>(IoMemoryControlOptions::maxMemIo) << 20);
      if (!made)
         Kernix::Panic("Cannot set up %s with maxMemIo %u MB", names[i], IoMemoryControlOptions::maxMemIo);
      IoMemoryControl* expected = nullptr;
      IoMemoryControl* raw = made.get();
      // Losing the exchange means an instance is already installed; the new one is then dropped
      // with its arena when made goes out of scope.
      if (g_instances[i].compare_exchange_strong(expected, raw))
         raw->IncRef(); // kept for the process
   }
}

void IoMemoryControl::LogAllStats(bool reset)
{
   for (auto& instance : g_instances) {
      if (IoMemoryControl* m = instance.load())
         m->LogStats(reset);
   }
}

IoMemoryControl* IoMemoryControl::GetInstance() { return g_instances[0].load(); }

IoMemoryControl* IoMemoryControl::GetTransportInstance(int index)
{
   return index == 0 || index == 1 ? g_instances[index].load() : nullptr;
}

} // namespace TavServer
