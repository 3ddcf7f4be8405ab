// DatastoreIoControl: the kernel asynchronous-IO engine of one datastore.
//
// All asynchronous file IO of the replica disks of a datastore reaches the
// kernel through its engine: the virtual-disk library queues IO through the
// engine's named manager ("DSControl-<datastore>", see TavAioManager.h), the
// engine keeps the requests in per-file queues, and its one IO thread
// ("tavd-DSControl-<datastore>") hands them to the kernel one file at a
// time in turn and reaps their completions.
//
// Guarantees:
//  - Submit never fails synchronously: the completion function of every
//    request runs exactly once, on the engine's IO thread (or, for a request
//    that could not be prepared, on a platform pool thread), never inside
//    Submit.
//  - Each engine owns its own kernel context, sized to its in-flight limit
//    (datastoreMaxIo), so a full context never fails a request: requests
//    the kernel does not take at once (EAGAIN) wait in the queue for free
//    slots, or, with none of the engine's requests in the kernel, for a
//    short pause before the engine tries again.
//  - A wait for completions that fails is tried again after growing pauses;
//    when it keeps failing (under a second), the requests in the kernel
//    complete with EIO once their context is destroyed (which cancels them
//    or waits for them), and the engine goes on with a new context.
//  - Exit (through the library's exit callback) returns after the IO thread
//    has handed every queued request to the kernel, reaped every request in
//    the kernel and called their completions.
//  - Requests queued when CancelDeferredIos runs complete with ECANCELED;
//    requests already in the kernel complete normally.
//
// Thread safety: Submit, CancelDeferredIos, Create and the statistics calls
// may be called from any thread at any time. Completion functions must not
// block for long: they hold up the IO thread.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/helpers/BrimCtx.h"
#include "platform/kernix/Object.h"
#include "shared/Path.h"
#include "shared/Semaphore.h"
#include "server/storage/TavAioManager.h"

struct iocb;

namespace TavServer {

class DatastoreIoControlFile;

class DatastoreIoControl : public Kernix::WeakLinkableImpl<Kernix::ObjectImpl>, public TavAioManager {
public:
   struct QueueEntry;
   struct Stats;

   // The engine of the path's datastore: the live one, or a new registered
   // one; null when registering a new engine fails.
   static Kernix::Ref<DatastoreIoControl> Create(const Path& path);
   // The engine of a datastore by name (tests, benchmarks).
   static Kernix::Ref<DatastoreIoControl> CreateForDatastore(const std::string& datastore);

   TavError Init() override;
   void Exit() override;
   KwiMgr_Result OpenFile(const char* path, uint32_t access, uint32_t action,
                          Kernix::Ref<TavAioManagerFile>& out) override;

   // Queues one request of `file`; the outcome always arrives through fn.
   // REQUIRES: op is read or write; the buffers stay valid until fn runs.
   void Submit(DatastoreIoControlFile* file, const struct iovec* iov, uint32_t iovCount, KwiMgrOpType op,
               uint64_t offset, uint64_t length, uint32_t cookie, KwiMgr_CompletionFn fn, void* clientData);

   void CancelDeferredIos();
   static void ScheduleInaccessibleIoCancellation(const std::set<std::string>& datastores);
   static void LogAllStats();
   // REQUIRES: called before any engine exists. Engines also fake their IO
   // when the process was started with --fake-diskio.
   static void SetFakeIo(bool on);

   // The exercise mode behind --testmode-dscontrol: for each disk of the
   // comma-separated list (datastore paths), on a thread of its own, writes
   // 8 KiB of every 16 KiB from offset 8192 to the disk's end through a
   // replica disk, up to 2048 writes in flight; then asks every engine for its
   // statistics and stops and unregisters the engines, which posts them (the
   // mode ends the process; a later request of the process gets a new
   // engine). Returns the process exit code: 0 when every disk was written,
   // 33 (with the failures logged) otherwise.
   static int UNIT_TESTS(const std::string& disks);
   // Appends every maximal run of text without any of the delimiter
   // characters to out, in order; returns how many were appended.
   static size_t SplitString(const std::string& text, const std::string& delimiters, std::vector<std::string>& out);

   const std::string& GetName() const { return _name; }
   size_t GetCapacity() const { return _capacity; }
   // Requests the IO thread has in the kernel now (tests).
   uint64_t GetInKernel();
   // Highest number of requests in the kernel at once so far (tests).
   uint64_t GetMaxInKernel();

   // Internal, for DatastoreIoControlFile.
   void AddOpenFile(const Kernix::Ref<DatastoreIoControlFile>& f);
   void RemoveOpenFile(DatastoreIoControlFile* f);
   bool WaitUntilNotQueued(DatastoreIoControlFile* f);

   ~DatastoreIoControl() override;

private:
   explicit DatastoreIoControl(const std::string& name);
   static Kernix::Ref<DatastoreIoControl> NewRegistered(const std::string& name);
   static TavError RunDiskTest(const std::string& disk);
   // Stops the engine, removes its manager from the library and forgets it
   // in the directory. REQUIRES: no file is open through it.
   void Retire();

   void DatastoreIoThread();
   bool PrepareEntry(QueueEntry* e, const struct iovec* iov, uint32_t iovCount, KwiMgrOpType op, uint64_t offset,
                     uint64_t length);
   enum SubmitResult {
      kAllTaken,   // by the kernel, or failed
      kKernelBusy, // the rest waits at the head of its files' queues for completions to free slots
      kRetryLater, // the same, with none of the engine's requests in the kernel: after a pause
   };
   SubmitResult SubmitBatch(std::vector<QueueEntry*>& batch, Stats& stats);
   // The IO thread's list of its requests in the kernel.
   void LinkInKernel(QueueEntry* e);
   void UnlinkInKernel(QueueEntry* e);
   // After waits for completions kept failing: completes every request in
   // the kernel with EIO, once the kernel no longer holds it, and starts
   // over with a new context.
   void FailRequestsInKernel(int reapError, Stats& stats);
   void CompleteEntry(QueueEntry* e, int64_t res, Stats& stats, std::chrono::steady_clock::time_point now);
   void Enqueue(QueueEntry* e);
   void EnqueueFront(QueueEntry* e);
   QueueEntry* TakeNextLocked();
   // Adds f, which has no queued request, to the ring as the last turn.
   void AddTurnLocked(DatastoreIoControlFile* f);
   void LogStats(const Stats& stats);
   static void ReleaseEntry(void* block);

   std::string _name;
   uint64_t _ctx = 0; // aio_context_t
   uint64_t _inKernel = 0;
   uint64_t _maxInKernel = 0;
   bool _stop = false;
   bool _threadRunning = false;
   Kernix::Ref<::Semaphore> _threadToken;
   size_t _capacity;
   bool _fakeIo;

   std::mutex _fileLock;
   std::set<Kernix::Ref<DatastoreIoControlFile>> _openFiles;

   std::mutex _queueLock;
   std::condition_variable _wake;
   std::condition_variable _progress;
   // Files with queued requests, in a ring in the order of their turns; the
   // cursor is the file whose turn is next. Each file keeps its own list.
   DatastoreIoControlFile* _cursor = nullptr;
   size_t _queueTotal = 0;
   size_t _queueFiles = 0;
   // The IO thread's: the iocbs of the pass being submitted.
   std::vector<struct iocb*> _submitArray;
   QueueEntry* _kernelHead = nullptr;
   bool _logStatsRequest = false;
   BrimCtx* _pool;
};

} // namespace TavServer
