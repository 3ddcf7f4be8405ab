// CleanupIndexGate: the orderly stop's hold on the cleanup index files.
//
// The stop ends the process without waiting for the threads that may be
// inside an index transaction; ended there, an index keeps its journal
// beside it and loses the change halfway. So every open of a cleanup index
// file (CleanupIndex) holds a Pass of the process-wide gate until its engine
// is closed, and the stop, as its last action, closes the gate and waits a
// bounded time for the passes out to come back.
//
// Once the gate is closed, a thread that holds no pass is refused one with
// an error, so work asked for during the stop never touches an index file. A
// thread that already holds a pass is admitted again: the stretch it began
// (a take-over opening the foreign indexes beside its own, a merge reading
// one index and writing another) finishes instead of breaking off between
// its steps. The passes of one thread count as one stretch however deeply
// they nest.
//
// Threads: safe for concurrent use without external synchronisation. A pass
// may be released on another thread than the one that took it (an index
// opened on one thread and closed on another); it still counts as the
// taking thread's. Closing is for good: a process stops once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

#include "shared/TavError.h"

class CleanupIndexGate {
public:
   // Admission of one stretch of index work; released on destruction.
   // Movable, not copyable.
   class Pass {
   public:
      Pass() = default;
      ~Pass() { Release(); }
      Pass(Pass&& other) noexcept;
      Pass& operator=(Pass&& other) noexcept;
      Pass(const Pass&) = delete;
      Pass& operator=(const Pass&) = delete;

      bool Held() const { return _gate != nullptr; }
      // Gives the pass back (nothing when none is held).
      void Release();

   private:
      friend class CleanupIndexGate;
      CleanupIndexGate* _gate = nullptr;
      std::thread::id _thread;
   };

   CleanupIndexGate() = default;
   CleanupIndexGate(const CleanupIndexGate&) = delete;
   CleanupIndexGate& operator=(const CleanupIndexGate&) = delete;

   // The process-wide gate; never destroyed, since a thread may still hold a
   // pass while the process ends.
   static CleanupIndexGate& Get();

   // Puts a new pass into `out` (giving back the one it held). Fails, with
   // `out` left empty, once the gate is closed and this thread holds no pass.
   TavError Enter(Pass& out);

   // Closes the gate and waits up to `bound` for every pass out to come back.
   // True when they all did; false leaves the stretches still under way to
   // be cut off by the end of the process.
   bool Close(std::chrono::milliseconds bound);

private:
   void Leave(std::thread::id thread);

   mutable std::mutex _mutex;
   std::condition_variable _returned;
   bool _closed = false;
   size_t _out = 0;
   std::map<std::thread::id, size_t> _byThread;
};
