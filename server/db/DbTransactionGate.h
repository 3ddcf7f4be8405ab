// DbTransactionGate: the orderly stop's hold on the database files.
//
// The stop ends the process from its own thread while the thread pool may be
// inside a transaction of a group, mapping or cleanup index database; cut
// there, the file keeps a hot journal that its next open must roll back. So
// every statement sequence an engine runs holds a Pass of the process-wide
// gate, and the stop, as its last action, closes the gate and waits a bounded
// time for the sequences under way to finish.
//
// A sequence asked for once the gate is closed waits until the process ends,
// never fails: several callers end the process on a database error, and an
// error from a stopping server is not the database's. Three kinds of thread
// are let through a closed gate: one that already holds a pass (its nested
// work belongs to the sequence under way), the thread that closed it (the
// stop must never wait on itself), and none other.
//
// Threads: safe for concurrent use without external synchronisation. A
// parked thread holds no engine lock: engines enter the gate before taking
// their connection's lock, so the wait of the close cannot deadlock on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

class DbTransactionGate {
public:
   // Admission of one statement sequence; given back on destruction.
   class Pass {
   public:
      explicit Pass(DbTransactionGate& gate);
      ~Pass();
      Pass(const Pass&) = delete;
      Pass& operator=(const Pass&) = delete;

   private:
      DbTransactionGate& _gate;
      bool _counted;
   };

   DbTransactionGate() = default;
   DbTransactionGate(const DbTransactionGate&) = delete;
   DbTransactionGate& operator=(const DbTransactionGate&) = delete;

   // The process-wide gate; never destroyed, since parked threads still wait
   // on it while the process ends.
   static DbTransactionGate& Get();

   // Closes the gate for good and waits up to `bound` for every pass out to
   // come back. True when they all did; false leaves the sequences still
   // under way to be cut off by the end of the process.
   bool Close(std::chrono::milliseconds bound);

private:
   // Counts a pass for this thread; parks for good when the gate is closed
   // to it. False when the pass is not counted (the closing thread).
   bool Enter();
   void Leave();

   std::mutex _mutex;
   std::condition_variable _returned;
   std::condition_variable _neverOpens;
   bool _closed = false;
   std::optional<std::thread::id> _closer;
   size_t _out = 0;
   std::map<std::thread::id, size_t> _byThread;
};
