// The bounded memory of the data path's IO buffers.
//
// Every payload buffer comes from one fixed arena (an anonymous mapping of
// maxMemIo MiB made once) through an asynchronous allocation: a request the
// arena cannot serve at once waits, grouped by a tag (the disk it is for),
// and is served in rotation over the tags so that one busy disk cannot
// starve the others. Released buffers stay in a cache by size class (8 KiB,
// then powers of two) and are handed out again before the arena is touched;
// cached blocks go back to the arena only when a request cannot be served
// otherwise.
//
// Guarantees:
//  - The callback runs exactly once: (buffer, false) on the caller's thread
//    when served at once; (null, false) when the size is 0 or over maxMemIo
//    MiB; (buffer, true) later, on a thread that released memory.
//  - A new request never overtakes queued ones; queued requests are served
//    as long as memory can be found for them (a release that frees enough
//    for several waiters serves them all, in rotation).
//  - Nothing beyond the arena's usable size is ever handed out.
//
// Thread safety: AllocAsync and Release may be called from any thread;
// callbacks never run under the instance's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/kernix/Object.h"

namespace TavServer {

class IoMemoryControl : public virtual Kernix::Object {
public:
   using Callback = std::function<void(void* buffer, bool queued)>;

   // REQUIRES: size <= 4 GiB - 1. tag: the disk's id (any text).
   virtual void AllocAsync(const std::string& tag, uint32_t size, Callback callback) = 0;
   // REQUIRES: buffer came from AllocAsync of this instance and is released
   // once.
   virtual void Release(void* buffer) = 0;

   struct Counters {
      uint64_t allocsFromCache = 0;
      uint64_t allocsFromMem = 0;
      uint64_t allocsScavenged = 0;
      uint64_t cachedFree = 0;
      uint64_t uncachedFree = 0;
      uint64_t waiting = 0;
   };
   virtual Counters GetCounters() = 0;
   // Posts the statistics event of this instance ("eventID" its name; for
   // each series with samples "<series>.min", ".max" and ".avg", the byte
   // series CachedFree, UncachedFree and QueueAlloced in KiB; then
   // "AllocsFromCache", "AllocsFromMem" and "AllocsScavenged" as percentages
   // of all allocations). Posts nothing when no series has a sample. reset:
   // start new statistics.
   virtual void LogStats(bool reset) = 0;
   virtual std::string GetName() const = 0;

   // Builds "ioMemoryControl" and, with the source side, the transport
   // instance "ioTransportMemoryControl". A second call keeps the first.
   // Ends the process when maxMemIo is 0 or the arena cannot be mapped.
   static void Init(bool sourceSide);
   static IoMemoryControl* GetInstance();
   // LogStats of every process-wide instance.
   static void LogAllStats(bool reset);
   // index 0 or 1; null when not created.
   static IoMemoryControl* GetTransportInstance(int index);
   // An instance over an arena of arenaBytes (rounded down to 8 KiB); null
   // when the arena cannot be made.
   static Kernix::Ref<IoMemoryControl> Make(const std::string& name, size_t arenaBytes);
   // The size class of a request: 8192 up to 8192 bytes, else the next power
   // of two.
   static uint32_t SizeClass(uint32_t size);

protected:
   ~IoMemoryControl() override = default;
};

} // namespace TavServer
