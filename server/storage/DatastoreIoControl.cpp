/*
 * Runs the asynchronous disk IO of one datastore through a single IO thread and a Linux AIO
 * context. Submit wraps a request in a QueueEntry and Enqueue appends it to its file's queue; the
 * thread takes entries in turn across the files, submits them in batches, reaps the events and
 * calls the completions. The queues, the turn ring, the stop flag and the in-kernel count are
 * shared under _queueLock, while the list of requests in the kernel belongs to the thread alone. A
 * directory of weak references yields one live engine per datastore name.
 */
#include "server/storage/DatastoreIoControl.h"

#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include "platform/helpers/Skat.h"
#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "platform/kernix/StringUtil.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/nep/NepIO.h"
#include "server/core/CommandLine.h"
#include "server/core/MaintenanceModes.h"
#include "server/core/ProcessSwitches.h"
#include "server/core/StatsEvents.h"
#include "server/core/TavWorkQueue.h"
#include "server/storage/DatastoreIoControlFile.h"
#include "server/storage/DatastoreIoControlOptions.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/LocalDisk.h"
#include "server/storage/UpdateBuffer.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Clock = std::chrono::steady_clock;

// One request from Submit to its completion. The kernel gets the address of cb and, in aio_data,
// that of the entry itself, so an entry must not move or be released while its request is in the
// kernel. An entry is carved from an update buffer's area, or comes from _pool when area is null,
// and just the pooled ones are returned by this class.
struct DatastoreIoControl::QueueEntry {
   QueueEntry* next; // the next queued request of the same file
   QueueEntry* self;
   Clock::time_point queuedAt;
   Clock::time_point submittedAt;
   DatastoreIoControlFile* tag;
   struct iocb cb;
   uint8_t* bounce;
   // Where a vectored read's data goes at completion; points to inlineIov for up to 16 elements,
   // else to a heap array that ReleaseEntry frees.
   struct iovec* savedIov;
   struct iovec inlineIov[16];
   uint32_t iovCount;
   uint32_t cookie;
   KwiMgr_CompletionFn fn;
   void* clientData;
   bool cancelled;
   UpdateBuffer* area;
   // Links in the IO thread's list of the requests in the kernel.
   QueueEntry* kernelPrev;
   QueueEntry* kernelNext;
};

// Filled by the IO thread without a lock. When statistics are asked for, the thread gives the
// whole object away and starts a new one, so a reader never sees it change.
struct DatastoreIoControl::Stats {
   struct Rec {
      // min starts at the largest value so that the first Add replaces it; it means nothing while
      // count is 0, and LogStats skips such records.
      uint64_t min = std::numeric_limits<uint64_t>::max(), max = 0, count = 0, sum = 0;
      void Add(uint64_t v)
      {
         min = std::min(min, v);
         max = std::max(max, v);
         ++count;
         sum += v;
      }
   };
   Rec queueSize, oio, queueTags, queueTime, storageRead, storageWrite, completionRead, completionWrite;
   uint64_t bytesRead = 0, bytesWritten = 0, reads = 0, writes = 0;
   Clock::time_point created = Clock::now();
};

namespace {

long SysIoSetup(unsigned nr, aio_context_t* ctx) { return syscall(__NR_io_setup, nr, ctx); }
long SysIoDestroy(aio_context_t ctx) { return syscall(__NR_io_destroy, ctx); }
long SysIoSubmit(aio_context_t ctx, long n, struct iocb** cbs) { return syscall(__NR_io_submit, ctx, n, cbs); }

// Requests per io_submit call. The kernel holds back every request of a
// larger call until it has prepared the last one (it plugs the device
// queue), and preparing a direct write takes microseconds: a batch of 30
// small writes would reach the device a whole batch late. A call of two
// requests or fewer goes on to the device at once.
constexpr long kRequestsPerSubmitCall = 2;

long SysIoGetEvents(aio_context_t ctx, long minNr, long nr, struct io_event* ev)
{
   return syscall(__NR_io_getevents, ctx, minNr, nr, ev, nullptr);
}

// The kernel short of resources with none of the engine's requests in it
// (no completion will come to say when to try again): the first pause, and
// the longest, doubling between them.
constexpr std::chrono::milliseconds kSubmitPauseFirst{1}, kSubmitPauseMost{64};
// A wait for completions that fails: tried again after a pause that
// doubles from the first, this many times; then the requests in the kernel
// are failed (their context is destroyed first, which cancels them or
// waits for them, so that the kernel no longer touches their buffers).
constexpr std::chrono::milliseconds kReapPauseFirst{10};
constexpr int kReapAttempts = 6;

// Imitates the failing system call by setting errno and returning -1, so that SubmitBatch takes
// its ordinary EAGAIN path.
long FaultyIoSubmit(aio_context_t ctx, long n, struct iocb** cbs)
{
   if (Kernix::GetRandomStressOptionHit(DatastoreIoControlOptions::errorsIoSubmitAgain)) {
      errno = EAGAIN;
      return -1;
   }
   return SysIoSubmit(ctx, n, cbs);
}

long FaultyIoGetEvents(aio_context_t ctx, long minNr, long nr, struct io_event* ev)
{
   if (Kernix::GetRandomStressOptionHit(DatastoreIoControlOptions::errorsIoGetEvents)) {
      errno = EIO;
      return -1;
   }
   return SysIoGetEvents(ctx, minNr, nr, ev);
}

bool gFakeIo = false;
std::mutex gDirectoryLock;
std::map<std::string, Kernix::WeakRef<DatastoreIoControl>>& Directory()
{
   // Allocated once and not deleted, so threads that still run during process exit do not find a
   // destroyed map. The weak references let an engine die while its name is still listed.
   static auto* d = new std::map<std::string, Kernix::WeakRef<DatastoreIoControl>>();
   return *d;
}

// Collects strong references under the directory lock and calls fn after releasing it. fn may need
// that lock itself, as Retire does, and calling it with the lock held would deadlock.
void ForEach(const std::function<void(DatastoreIoControl&)>& fn)
{
   std::vector<Kernix::Ref<DatastoreIoControl>> live;
   {
      std::lock_guard<std::mutex> g(gDirectoryLock);
      for (auto& [name, weak] : Directory()) {
         if (auto r = weak.Lock()) {
            live.push_back(std::move(r));
         }
      }
   }
   for (auto& r : live) {
      fn(*r);
   }
}

uint64_t Us(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }
uint64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

} // namespace

// The capacity is at least 1 because with 0 the thread would never find a free slot and queued
// requests would wait forever. Fake mode is copied from the switches here, so it stays fixed for
// the engine's lifetime.
DatastoreIoControl::DatastoreIoControl(const std::string& name)
   : TavAioManager(name),
     _name(name),
     _threadToken(new Semaphore(1)),
     _capacity(gFakeIo || ProcessSwitches::FakeDiskIo() ? 65536
                                                        : std::max(1u, DatastoreIoControlOptions::datastoreMaxIo)),
     _fakeIo(gFakeIo || ProcessSwitches::FakeDiskIo()),
     _pool(BrimCtx_Init(sizeof(QueueEntry)))
{
   _submitArray.reserve(std::min<size_t>(_capacity, 4096));
}

// The running IO thread holds a reference to the engine, so this runs after the thread has let go
// of it. Unregistering comes first, so that the pool and the context are torn down last.
DatastoreIoControl::~DatastoreIoControl()
{
   Unregister();
   BrimCtx_Destroy(_pool);
   if (_ctx != 0) {
      SysIoDestroy(_ctx);
   }
}

// Affects the engines made afterwards; existing ones keep the mode they copied in their
// constructor.
void DatastoreIoControl::SetFakeIo(bool on) { gFakeIo = on; }

Kernix::Ref<DatastoreIoControl> DatastoreIoControl::NewRegistered(const std::string& name)
{
   Kernix::Ref<DatastoreIoControl> e(new DatastoreIoControl(name));
   TavError err = e->Register();
   if (err) {
      err.PrintMessages();
      return nullptr;
   }
   return e;
}

Kernix::Ref<DatastoreIoControl> DatastoreIoControl::Create(const Path& path)
{
   return CreateForDatastore(path.Datastore());
}

// The directory lock is held from the lookup to the insertion, so two callers cannot both make an
// engine for the same name. A dead entry is overwritten, and a failed registration returns null
// and leaves the directory as it was.
Kernix::Ref<DatastoreIoControl> DatastoreIoControl::CreateForDatastore(const std::string& name)
{
   std::lock_guard<std::mutex> g(gDirectoryLock);
   auto& dir = Directory();
   auto it = dir.find(name);
   if (it != dir.end()) {
      if (auto live = it->second.Lock()) {
         return live;
      }
   }
   Kernix::Ref<DatastoreIoControl> e = NewRegistered(name);
   if (e) {
      dir[name] = e;
   }
   return e;
}

TavError DatastoreIoControl::Init()
{
   if (!_fakeIo) {
      // A context of the engine's own, as large as its in-flight limit: every
      // request the engine hands over fits, and only this engine's thread
      // reaps it, so its in-kernel count is exact.
      aio_context_t ctx = 0;
      if (SysIoSetup(static_cast<unsigned>(_capacity), &ctx) != 0) {
         int err = errno;
         return TavError::NewErrno(err).Comment("Cannot create AIO context: %1", std::string(strerror(err)));
      }
      _ctx = ctx;
   }
   // The single permit stands for the running thread: it is taken before the thread starts and
   // posted as the thread's last step, so an Acquire in Exit blocks until the thread has ended.
   _threadToken->Acquire();
   Kernix::Ref<DatastoreIoControl> self(this);
   try {
      Kernix::System::GetThreadPool()->CreateThread("tavd-DSControl-" + _name, [self]() { self->DatastoreIoThread(); });
   } catch (const Kernix::Exception& e) {
      // No thread exists to post the permit, so it is given back here; otherwise a later Acquire
      // would never return. The context, if one was made, is left to the destructor.
      _threadToken->Post();
      return TavError::New(e).Comment("While starting the IO thread of datastore %1", _name);
   }
   {
      std::lock_guard<std::mutex> g(_queueLock);
      _threadRunning = true;
   }
   return TavError::NONE;
}

void DatastoreIoControl::Retire()
{
   // A stopped engine refuses every request, and its manager's name stays
   // taken until the engine's last reference goes (the IO thread and queued
   // statistics jobs hold one for a while): the registration and the
   // directory entry go now, so that Create makes a new engine at once.
   Unregister(); // the library calls Exit
   std::lock_guard<std::mutex> g(gDirectoryLock);
   auto& dir = Directory();
   auto it = dir.find(_name);
   if (it != dir.end()) {
      auto live = it->second.Lock();
      // Another engine may have taken over the name in the meantime, and its entry must stay.
      if (!live || live.get() == this) {
         dir.erase(it);
      }
   }
}

// Asks the thread to stop and waits for it. The thread first finishes whatever is queued or in the
// kernel, so this can take as long as the slowest request, and it must not be called from a
// completion, which runs on that same thread.
void DatastoreIoControl::Exit()
{
   {
      std::lock_guard<std::mutex> g(_queueLock);
      if (!_threadRunning) {
         return;
      }
      _stop = true;
      _wake.notify_one();
   }
   _threadToken->Acquire();
   // Passes the permit on, so that a second caller waiting in Exit at the same time gets through
   // as well.
   _threadToken->Post();
   std::lock_guard<std::mutex> g(_queueLock);
   _threadRunning = false;
}

KwiMgr_Result DatastoreIoControl::OpenFile(const char* path, uint32_t access, uint32_t action,
                                           Kernix::Ref<TavAioManagerFile>& out)
{
   NepIO_FileDescriptor fd;
   NepIO_Invalidate(&fd);
   NepIOResult r = NepIO_Open(&fd, path, access, action);
   if (r != NEPIO_SUCCESS) {
      return ConvertNepIoResult(r);
   }
   Kernix::Ref<DatastoreIoControlFile> f(new DatastoreIoControlFile(this, fd));
   AddOpenFile(f);
   out = f;
   return 0;
}

void DatastoreIoControl::AddOpenFile(const Kernix::Ref<DatastoreIoControlFile>& f)
{
   std::lock_guard<std::mutex> g(_fileLock);
   _openFiles.insert(f);
}

// keep serves as the search key and also holds the file past the erase, so that if this was the
// last reference the file is destroyed after _fileLock is released.
void DatastoreIoControl::RemoveOpenFile(DatastoreIoControlFile* f)
{
   Kernix::Ref<DatastoreIoControlFile> keep(f);
   {
      std::lock_guard<std::mutex> g(_fileLock);
      _openFiles.erase(keep);
   }
}

// Returns whether the file had queued requests at the time of the call. It waits until the queue
// is empty, not until the IO is done: requests already taken by the thread may still be on their
// way to the kernel or in it.
bool DatastoreIoControl::WaitUntilNotQueued(DatastoreIoControlFile* f)
{
   std::unique_lock<std::mutex> g(_queueLock);
   bool had = f->_queued.head != nullptr;
   _progress.wait(g, [&] { return f->_queued.head == nullptr; });
   return had;
}

uint64_t DatastoreIoControl::GetInKernel()
{
   std::lock_guard<std::mutex> g(_queueLock);
   return _inKernel;
}

uint64_t DatastoreIoControl::GetMaxInKernel()
{
   std::lock_guard<std::mutex> g(_queueLock);
   return _maxInKernel;
}

// Frees what the entry owns, not the entry itself, so callers may still read its fields
// afterwards. The pointers are cleared, so a second call frees nothing. It takes a void pointer
// because Submit also passes it to Carve as the release function.
void DatastoreIoControl::ReleaseEntry(void* block)
{
   auto* e = static_cast<QueueEntry*>(block);
   std::free(e->bounce);
   e->bounce = nullptr;
   if (e->savedIov != nullptr && e->savedIov != e->inlineIov) {
      std::free(e->savedIov);
   }
   e->savedIov = nullptr;
}

// Fills in the kernel's control block. One buffer is used directly; several are joined in a bounce
// buffer, gathered now for a write and scattered in CompleteEntry for a read. On false the entry
// may already own memory, so the caller has to run ReleaseEntry.
bool DatastoreIoControl::PrepareEntry(QueueEntry* e, const struct iovec* iov, uint32_t iovCount, KwiMgrOpType op,
                                      uint64_t offset, uint64_t length)
{
   void* buf = iovCount > 0 ? iov[0].iov_base : nullptr;
   if (iovCount > 1) {
      // Aligned, since files opened for unbuffered IO take no other buffers.
      void* p = nullptr;
      // A length of 0 still asks for 512 bytes, so that the entry gets a real buffer address.
      if (posix_memalign(&p, 4096, length != 0 ? length : 512) != 0) {
         return false;
      }
      std::memset(p, 0, length);
      e->bounce = static_cast<uint8_t*>(p);
      if (op == KWIMGR_OP_WRITE) {
         Skat_WriteIovToBuf(iov, static_cast<int>(iovCount), e->bounce, length);
      } else {
         // The vector is copied because it is needed again at completion, when the caller's array
         // may be gone. A write needs no copy, as its data is already in the bounce buffer.
         if (iovCount <= 16) {
            e->savedIov = e->inlineIov;
         } else {
            e->savedIov = static_cast<struct iovec*>(std::malloc(sizeof(struct iovec) * iovCount));
            if (e->savedIov == nullptr) {
               return false;
            }
         }
         std::memcpy(e->savedIov, iov, sizeof(struct iovec) * iovCount);
      }
      buf = e->bounce;
   }
   if (op == KWIMGR_OP_READ) {
      e->cb.aio_lio_opcode = IOCB_CMD_PREAD;
   } else if (op == KWIMGR_OP_WRITE) {
      e->cb.aio_lio_opcode = IOCB_CMD_PWRITE;
   } else {
      Kernix::Panic("NOT_IMPLEMENTED %s:%d \n", __FILE__, __LINE__);
   }
   e->cb.aio_fildes = static_cast<uint32_t>(e->tag->GetFd());
   e->cb.aio_buf = reinterpret_cast<uint64_t>(buf);
   e->cb.aio_nbytes = length;
   e->cb.aio_offset = static_cast<int64_t>(offset);
   // The kernel returns this value in the event, which is how the IO thread finds the entry again.
   e->cb.aio_data = reinterpret_cast<uint64_t>(e);
   return true;
}

// Failure is reported through fn from the thread pool, not as a return value, so the caller is not
// called back from inside its own call and handles errors in one place. Once the entry is queued
// the IO thread may complete and release it at any moment, so nothing here touches it after
// Enqueue.
void DatastoreIoControl::Submit(DatastoreIoControlFile* file, const struct iovec* iov, uint32_t iovCount,
                                KwiMgrOpType op, uint64_t offset, uint64_t length, uint32_t cookie,
                                KwiMgr_CompletionFn fn, void* clientData)
{
   QueueEntry* e = nullptr;
   UpdateBuffer* area = UpdateBuffer::Current();
   if (area != nullptr) {
      e = static_cast<QueueEntry*>(area->Carve(sizeof(QueueEntry), &DatastoreIoControl::ReleaseEntry));
   }
   if (e == nullptr) {
      // No update buffer, or its area is full: a pooled entry serves as well.
      area = nullptr;
      e = static_cast<QueueEntry*>(BrimCtx_Get(_pool));
   }
   // Clears the pointers too, so that ReleaseEntry works on an entry that PrepareEntry filled only
   // in part.
   std::memset(static_cast<void*>(e), 0, sizeof(QueueEntry));
   e->self = e;
   e->queuedAt = Clock::now();
   e->tag = file;
   e->iovCount = iovCount;
   e->cookie = cookie;
   e->fn = fn;
   e->clientData = clientData;
   e->area = area;
   if (!PrepareEntry(e, iov, iovCount, op, offset, length)) {
      ReleaseEntry(e);
      if (area == nullptr) {
         BrimCtx_Release(_pool, e);
      }
      Kernix::System::GetThreadPool()->Queue([fn, clientData, cookie]() { fn(clientData, cookie, 0, kOutOfMemory); });
      return;
   }
   Enqueue(e);
}

void DatastoreIoControl::Enqueue(QueueEntry* e)
{
   std::unique_lock<std::mutex> g(_queueLock);
   if (_stop) {
      // The IO thread is ending (or gone): nothing would complete the
      // request, so it is refused at once.
      g.unlock();
      KwiMgr_CompletionFn fn = e->fn;
      void* cd = e->clientData;
      uint32_t cookie = e->cookie;
      ReleaseEntry(e);
      if (e->area == nullptr) {
         BrimCtx_Release(_pool, e);
      }
      Kernix::System::GetThreadPool()->Queue(
         [fn, cd, cookie]() { fn(cd, cookie, 0, KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, ECANCELED)); });
      return;
   }
   DatastoreIoControlFile::QueuedIo& q = e->tag->_queued;
   e->next = nullptr;
   // An empty queue means the file is not in the turn ring. A file is in the ring exactly while it
   // has queued requests, and TakeNextLocked keeps the other half of this rule.
   if (q.head == nullptr) {
      AddTurnLocked(e->tag);
      q.head = e;
   } else {
      q.tail->next = e;
   }
   q.tail = e;
   ++_queueTotal;
   _wake.notify_one();
}

// Puts back a request the kernel refused, ahead of newer ones of the same file. Needs _queueLock
// held. It wakes nobody, because its caller is the IO thread itself.
void DatastoreIoControl::EnqueueFront(QueueEntry* e)
{
   DatastoreIoControlFile::QueuedIo& q = e->tag->_queued;
   if (q.head == nullptr) {
      AddTurnLocked(e->tag);
      q.tail = e;
   }
   e->next = q.head;
   q.head = e;
   ++_queueTotal;
}

// Links the file into a circular list in which _cursor names the file to serve next. With files A
// and B and the cursor on A, adding C gives A, B, C, so a newcomer waits for one full round.
void DatastoreIoControl::AddTurnLocked(DatastoreIoControlFile* f)
{
   if (_cursor == nullptr) {
      f->_queued.nextTurn = f->_queued.prevTurn = f;
      _cursor = f;
   } else {
      // Last in the turn: just before the file whose turn is next.
      DatastoreIoControlFile* last = _cursor->_queued.prevTurn;
      f->_queued.prevTurn = last;
      f->_queued.nextTurn = _cursor;
      last->_queued.nextTurn = f;
      _cursor->_queued.prevTurn = f;
   }
   ++_queueFiles;
}

// Needs a non-empty queue, since _cursor is null otherwise. If file A holds a1 and a2 and file B
// holds b1, the order is a1, b1, a2: B leaves the ring once it is empty and the cursor comes back
// to A.
DatastoreIoControl::QueueEntry* DatastoreIoControl::TakeNextLocked()
{
   // Every file with queued requests gives one request per turn.
   DatastoreIoControlFile* f = _cursor;
   DatastoreIoControlFile::QueuedIo& q = f->_queued;
   QueueEntry* e = q.head;
   q.head = e->next;
   e->next = nullptr;
   --_queueTotal;
   DatastoreIoControlFile* next = q.nextTurn;
   if (q.head == nullptr) {
      q.tail = nullptr;
      --_queueFiles;
      if (next == f) {
         next = nullptr;
      } else {
         q.prevTurn->_queued.nextTurn = next;
         next->_queued.prevTurn = q.prevTurn;
      }
      q.nextTurn = q.prevTurn = nullptr;
   }
   _cursor = next;
   return e;
}

// Only marks the entries; the IO thread takes them out and completes them with ECANCELED. Requests
// already in the kernel are not touched.
void DatastoreIoControl::CancelDeferredIos()
{
   std::lock_guard<std::mutex> g(_queueLock);
   DatastoreIoControlFile* f = _cursor;
   // The list is circular, so the loop counts files instead of looking for an end. With no files
   // _cursor is null and the body does not run.
   for (size_t i = 0; i < _queueFiles; ++i, f = f->_queued.nextTurn) {
      for (QueueEntry* e = f->_queued.head; e != nullptr; e = e->next) {
         e->cancelled = true;
      }
   }
   _wake.notify_one();
}

void DatastoreIoControl::ScheduleInaccessibleIoCancellation(const std::set<std::string>& datastores)
{
   // The job runs later, when the caller's set may be gone.
   std::set<std::string> copy = datastores;
   TavWorkQueue::Queue(TavWorkQueue::CompletionWorkQueue, false, [copy]() {
      ForEach([&](DatastoreIoControl& e) {
         if (copy.count(e.GetName()) != 0) {
            e.CancelDeferredIos();
         }
      });
   });
}

// Sets a flag that the IO thread reads after it has reaped completions, so an idle engine does not
// answer until its next request completes.
void DatastoreIoControl::LogAllStats()
{
   ForEach([](DatastoreIoControl& e) {
      std::lock_guard<std::mutex> g(e._queueLock);
      e._logStatsRequest = true;
   });
}

// Reports one result to the request's owner; a negative res is a negated errno. It runs on the IO
// thread, so a slow callback delays every other request of the datastore. _queueLock must not be
// held, because a callback may submit again and Enqueue takes that lock.
void DatastoreIoControl::CompleteEntry(QueueEntry* e, int64_t res, Stats& stats, Clock::time_point now)
{
   uint64_t bytes = 0;
   KwiMgr_Result result = 0;
   if (res < 0) {
      result = KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, static_cast<uint64_t>(-res));
   } else {
      bytes = static_cast<uint32_t>(res);
   }
   const bool isRead = e->cb.aio_lio_opcode == IOCB_CMD_PREAD;
   if (isRead && e->bounce != nullptr && result == 0) {
      // Copies just the bytes that arrived, so after a short read the rest of the caller's buffers
      // stays as it was.
      Skat_WriteBufToIov(e->bounce, bytes, e->savedIov, static_cast<int>(e->iovCount));
   }
   if (isRead) {
      stats.bytesRead += bytes;
      ++stats.reads;
      stats.storageRead.Add(Ms(now - e->submittedAt));
   } else {
      stats.bytesWritten += bytes;
      ++stats.writes;
      stats.storageWrite.Add(Ms(now - e->submittedAt));
   }
   // The completion latency is measured inside FinishEntry, before a pooled
   // entry could be reused.
   const uint16_t opcode = e->cb.aio_lio_opcode;
   // These are copied out because a pooled entry is released before the callback runs. An entry in
   // an update buffer's area is left to that area, and it may be reused once the callback has run.
   KwiMgr_CompletionFn fn = e->fn;
   void* cd = e->clientData;
   uint32_t cookie = e->cookie;
   if (e->area == nullptr) {
      ReleaseEntry(e);
      BrimCtx_Release(_pool, e);
   }
   Clock::time_point t0 = Clock::now();
   fn(cd, cookie, bytes, result);
   (opcode == IOCB_CMD_PREAD ? stats.completionRead : stats.completionWrite).Add(Us(Clock::now() - t0));
}

// Sends the batch in order and counts in done how many the kernel took; five requests go as calls
// of 2, 2 and 1. The result tells the thread whether to carry on, to wait for completions, or to
// pause because nothing is in the kernel that could free resources.
DatastoreIoControl::SubmitResult DatastoreIoControl::SubmitBatch(std::vector<QueueEntry*>& batch, Stats& stats)
{
   std::vector<struct iocb*>& cbs = _submitArray;
   cbs.clear();
   for (QueueEntry* e : batch) {
      cbs.push_back(&e->cb);
   }
   size_t done = 0;
   int err = 0;
   while (done < cbs.size()) {
      long r = FaultyIoSubmit(_ctx, std::min(kRequestsPerSubmitCall, static_cast<long>(cbs.size() - done)),
                              cbs.data() + done);
      if (r < 0) {
         err = errno;
         if (err == EINTR) {
            continue;
         }
         break;
      }
      // Nothing was taken and no error was given; treating it as EAGAIN keeps the loop from
      // spinning.
      if (r == 0) {
         err = EAGAIN;
         break;
      }
      done += static_cast<size_t>(r);
   }
   // Linking after the submission is early enough, because this same thread is the one that reaps
   // the events.
   for (size_t i = 0; i < done; ++i) {
      LinkInKernel(batch[i]);
   }
   uint64_t inKernel = 0;
   {
      std::lock_guard<std::mutex> g(_queueLock);
      _inKernel += done;
      _maxInKernel = std::max(_maxInKernel, _inKernel);
      inKernel = _inKernel;
   }
   if (done == cbs.size()) {
      return kAllTaken;
   }
   if (err == EAGAIN) {
      // The kernel is short of resources for now: the rest waits, in order,
      // at the head of its files' queues, for the next free slots when some
      // of the engine's requests are in the kernel, else for a pause.
      std::lock_guard<std::mutex> g(_queueLock);
      // Goes backwards because each entry is put at the front. For a1, b1, a2 the order of
      // insertion is a2, b1, a1, which leaves a1 ahead of a2 in their file's queue.
      for (size_t i = cbs.size(); i > done; --i) {
         EnqueueFront(batch[i - 1]);
      }
      return inKernel > 0 ? kKernelBusy : kRetryLater;
   }
   TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_ERROR, "Failed to submit %1 IOs to datastore %2: %3",
                             cbs.size() - done, _name, std::string(strerror(err)));
   // With another error every request not taken is completed with it, so nothing is left over and
   // the result is kAllTaken.
   for (size_t i = done; i < batch.size(); ++i) {
      CompleteEntry(batch[i], -err, stats, Clock::now());
   }
   std::lock_guard<std::mutex> g(_queueLock);
   _progress.notify_all();
   return kAllTaken;
}

void DatastoreIoControl::LinkInKernel(QueueEntry* e)
{
   e->kernelPrev = nullptr;
   e->kernelNext = _kernelHead;
   if (_kernelHead != nullptr) {
      _kernelHead->kernelPrev = e;
   }
   _kernelHead = e;
}

// Has to run before CompleteEntry, which may release the entry while its neighbours still point to
// it.
void DatastoreIoControl::UnlinkInKernel(QueueEntry* e)
{
   if (e->kernelPrev != nullptr) {
      e->kernelPrev->kernelNext = e->kernelNext;
   } else if (_kernelHead == e) {
      _kernelHead = e->kernelNext;
   }
   if (e->kernelNext != nullptr) {
      e->kernelNext->kernelPrev = e->kernelPrev;
   }
   e->kernelPrev = e->kernelNext = nullptr;
}

void DatastoreIoControl::FailRequestsInKernel(int reapError, Stats& stats)
{
   // Destroying the context cancels what it can and waits for the rest, so
   // that no buffer is touched by the kernel once its request completes.
   if (_ctx != 0) {
      SysIoDestroy(_ctx);
      _ctx = 0;
   }
   aio_context_t ctx = 0;
   const bool renewed = SysIoSetup(static_cast<unsigned>(_capacity), &ctx) == 0;
   // Saved at once, since the calls below may change errno; it is used just when no new context
   // could be made.
   const int setupError = errno;
   _ctx = renewed ? ctx : 0;
   {
      std::lock_guard<std::mutex> g(_queueLock);
      _inKernel = 0;
   }
   size_t failed = 0;
   while (_kernelHead != nullptr) {
      // Takes the head afresh in each round, because the entry is gone after CompleteEntry.
      QueueEntry* e = _kernelHead;
      UnlinkInKernel(e);
      CompleteEntry(e, -EIO, stats, Clock::now());
      ++failed;
   }
   TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_ERROR,
                             "Waiting for IO completions of datastore '%1' keeps failing (%2): failed the %3 IOs in "
                             "the kernel%4",
                             _name, std::string(strerror(reapError)), failed,
                             renewed ? std::string()
                                     : ", and no new AIO context: " + std::string(strerror(setupError)));
}

void DatastoreIoControl::LogStats(const Stats& s)
{
   StatsEvent ev;
   ev.Add("eventID", std::string("datastoreIoControl"));
   ev.Add("datastoreId", _name);
   // Remembers how many fields merely identify the engine, so that an event without any
   // measurement is not posted.
   const size_t base = ev.fields.size();
   auto rec = [&](const std::string& name, const Stats::Rec& r) {
      if (r.count == 0) {
         return;
      }
      ev.Add(name + ".min", static_cast<int64_t>(r.min));
      ev.Add(name + ".max", static_cast<int64_t>(r.max));
      ev.Add(name + ".avg", static_cast<int64_t>(static_cast<double>(r.sum) / static_cast<double>(r.count)));
   };
   rec("QueueSize", s.queueSize);
   rec("oio", s.oio);
   rec("QueueNumTags", s.queueTags);
   rec("QueueTime", s.queueTime);
   rec("StorageLatency.READ", s.storageRead);
   rec("StorageLatency.WRITE", s.storageWrite);
   rec("CompletionLatency.READ", s.completionRead);
   rec("CompletionLatency.WRITE", s.completionWrite);
   const uint64_t secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s.created).count();
   // Rates need at least one whole second, which also avoids a division by zero. The division
   // drops fractions: 500 reads in 60 seconds are reported as 8.
   if (secs != 0) {
      if (s.reads != 0)
         ev.Add("IOPS.read", static_cast<int64_t>(s.reads / secs));
      if (s.writes != 0)
         ev.Add("IOPS.write", static_cast<int64_t>(s.writes / secs));
      // Counted in whole MiB per second: 3 GiB in 60 seconds is 3072 / 60, reported as 51.
      if (s.bytesRead != 0)
         ev.Add("readThroughput", static_cast<int64_t>(static_cast<uint32_t>(s.bytesRead >> 20) / secs));
      if (s.bytesWritten != 0)
         ev.Add("writeThroughput", static_cast<int64_t>(static_cast<uint32_t>(s.bytesWritten >> 20) / secs));
   }
   if (ev.fields.size() > base) {
      StatsEvents::Post(ev);
   }
}

// Each pass takes entries under the lock, submits them and completes the cancelled ones without
// it, then either goes round again or blocks until the kernel finishes something. Callbacks and
// system calls run unlocked so that Submit is not held up. Wherever the lock is taken again,
// _progress is signalled before the next pass for those waiting on a file's queue.
void DatastoreIoControl::DatastoreIoThread()
{
   TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_INFO, "Starting IO thread for datastore '%1'", _name);
   auto stats = std::make_unique<Stats>();
   std::vector<QueueEntry*> batch;
   std::vector<QueueEntry*> cancelled;
   // One wait asks for at most the number of requests in the kernel, which does not exceed the
   // capacity, so the events fit.
   std::vector<struct io_event> events(_fakeIo ? 1 : _capacity);
   batch.reserve(std::min<size_t>(_capacity, 4096));
   std::chrono::milliseconds submitPause{0};
   int reapFailures = 0;
   std::unique_lock<std::mutex> lk(_queueLock);
   for (;;) {
      // Stop only once nothing is queued or in the kernel: every request
      // handed to the engine gets its completion before the thread ends.
      while (_queueTotal == 0 && _inKernel == 0) {
         if (_stop) {
            TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_INFO,
                                      "Stop requested for IO thread for datastore '%1' (krn: %2, q: %3, cancel: %4)",
                                      _name, _inKernel, _queueTotal, cancelled.size());
            goto stopped;
         }
         BrimCtx_FreeAll(_pool);
         _wake.wait(lk);
      }
      {
         const size_t freeSlots = _capacity - _inKernel;
         const Clock::time_point now = Clock::now();
         // With a capacity of 128 and 120 requests in the kernel, 8 more are taken. Cancelled
         // entries do not use a slot, so they do not count against this limit.
         while (batch.size() < freeSlots && _queueTotal > 0) {
            QueueEntry* e = TakeNextLocked();
            // Set for cancelled entries too, because CompleteEntry subtracts it to get the storage
            // latency.
            e->submittedAt = now;
            if (e->cancelled) {
               cancelled.push_back(e);
            } else {
               stats->queueTime.Add(Us(now - e->queuedAt));
               batch.push_back(e);
            }
         }
         stats->queueSize.Add(_queueTotal);
         stats->queueTags.Add(_queueFiles);
      }
      lk.unlock();
      SubmitResult submitted = kAllTaken;
      if (!batch.empty()) {
         if (_fakeIo) {
            for (QueueEntry* e : batch) {
               // Fake mode reports the full length as transferred without asking the kernel, so
               // _inKernel stays 0.
               CompleteEntry(e, static_cast<int64_t>(e->cb.aio_nbytes), *stats, Clock::now());
            }
         } else {
            submitted = SubmitBatch(batch, *stats);
         }
         batch.clear();
      }
      if (submitted == kRetryLater) {
         // The pause runs 1, 2, 4 and so on up to 64 ms, and the warning appears once per run of
         // refusals. A batch that was fully taken resets it.
         if (submitPause == std::chrono::milliseconds::zero()) {
            TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_WARNING,
                                      "The kernel takes no IO of datastore '%1' for now (%2): trying again", _name,
                                      std::string(strerror(EAGAIN)));
            submitPause = kSubmitPauseFirst;
         } else {
            submitPause = std::min(submitPause * 2, kSubmitPauseMost);
         }
         std::this_thread::sleep_for(submitPause);
      } else if (submitted == kAllTaken) {
         submitPause = std::chrono::milliseconds::zero();
      }
      const bool kernelBusy = submitted != kAllTaken;
      if (!cancelled.empty()) {
         TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_INFO, "Cancelling deferred IOs for datastore '%1'",
                                   _name);
         for (QueueEntry* e : cancelled) {
            CompleteEntry(e, -ECANCELED, *stats, Clock::now());
         }
         cancelled.clear();
      }
      lk.lock();
      stats->oio.Add(_inKernel);
      const uint64_t inKernel = _inKernel;
      // With nothing in the kernel a wait would never return. Otherwise free slots are filled
      // first, unless the kernel has just refused requests: then trying at once would fail again,
      // and waiting for a completion is what frees resources.
      if (inKernel == 0 || (!kernelBusy && _queueTotal > 0 && inKernel < _capacity)) {
         // Requests queued while this pass submitted go to the kernel before
         // the thread blocks for completions.
         _progress.notify_all();
         continue;
      }
      lk.unlock();
      // Returns as soon as one request is done and brings along others that have finished by then.
      long n = FaultyIoGetEvents(_ctx, 1, static_cast<long>(inKernel), events.data());
      if (n < 0) {
         const int err = errno;
         if (err != EINTR) {
            if (++reapFailures == 1) {
               TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_ERROR, "(eventsRead = %1) < 0 -- err = %2\n", n,
                                         std::string(strerror(err)));
            }
            if (reapFailures < kReapAttempts) {
               // The pauses are 10, 20, 40, 80 and 160 ms; the sixth failure in a row gives up on
               // the requests in the kernel. EINTR is not counted and simply leads to another
               // pass.
               std::this_thread::sleep_for(kReapPauseFirst * (1 << (reapFailures - 1)));
            } else {
               FailRequestsInKernel(err, *stats);
               reapFailures = 0;
            }
         }
         lk.lock();
         _progress.notify_all();
         continue;
      }
      reapFailures = 0;
      {
         const Clock::time_point now = Clock::now();
         lk.lock();
         // The slots are given back before the callbacks run, so a callback that asks GetInKernel
         // does not count its own request.
         _inKernel -= static_cast<uint64_t>(n);
         lk.unlock();
         for (long i = 0; i < n; ++i) {
            auto* e = reinterpret_cast<QueueEntry*>(events[i].data);
            UnlinkInKernel(e);
            CompleteEntry(e, events[i].res, *stats, now);
         }
      }
      lk.lock();
      if (_logStatsRequest) {
         _logStatsRequest = false;
         // Shared because the job's closure must be copyable. The report is built in the thread
         // pool, which keeps it from delaying IO.
         std::shared_ptr<Stats> old(stats.release());
         stats = std::make_unique<Stats>();
         Kernix::Ref<DatastoreIoControl> self(this);
         Kernix::System::GetThreadPool()->Queue([self, old]() { self->LogStats(*old); });
      }
      _progress.notify_all();
   }
stopped:
   TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_INFO,
                             "Stopping IO thread for datastore '%1' (krn: %2, q: %3, cancel: %4)", _name, _inKernel,
                             _queueTotal, cancelled.size());
   _progress.notify_all();
   lk.unlock();
   LogStats(*stats);
   // Must stay the last step, as it lets Exit return.
   _threadToken->Post();
}

// Appends the non-empty parts and returns how many it added. Delimiters in a row or at either end
// yield nothing, so "a,,b," gives a and b.
size_t DatastoreIoControl::SplitString(const std::string& text, const std::string& delimiters,
                                       std::vector<std::string>& out)
{
   size_t added = 0;
   size_t pos = 0;
   while (pos < text.size()) {
      const size_t start = text.find_first_not_of(delimiters, pos);
      if (start == std::string::npos) {
         break;
      }
      size_t end = text.find_first_of(delimiters, start);
      if (end == std::string::npos) {
         end = text.size();
      }
      out.push_back(text.substr(start, end - start));
      ++added;
      pos = end;
   }
   return added;
}

// Overwrites part of the disk: 8 KiB at 8192, 24576, 40960 and so on, leaving 8 KiB gaps. At most
// 2048 writes are outstanding, and the first error stops new ones. The buffer and the state must
// outlive the writes, so every path that has started some waits for them before it returns.
TavError DatastoreIoControl::RunDiskTest(const std::string& text)
{
   constexpr uint32_t kBufferSize = 0x40000;
   constexpr uint32_t kWindow = 0x3e000; // the buffer less one write
   constexpr uint32_t kWriteSize = 8192;
   constexpr uint64_t kStride = 16384;
   constexpr uint32_t kMaxOutstanding = 0x800;

   const Path path(text);
   if (!path.IsValid()) {
      return path.GetError().Comment("Invalid disk path '%1'", text);
   }
   Kernix::Ref<DatastoreIoControl> engine = Create(path);
   if (!engine) {
      return TavError::New().Comment("Cannot create the IO engine of datastore %1", path.Datastore());
   }
   uint64_t capacity = 0;
   {
      Kernix::Ref<FileSystemDisk> probe;
      TavError err = FileSystemDisk::Open(path, 0x8008, probe);
      if (err) {
         return err.Comment("While reading the capacity of %1", path.FullPath());
      }
      capacity = probe->GetDiskLength();
      err = probe->Close();
      if (err) {
         return err;
      }
   }
   Tav_UUID groupId;
   Tav_DiskUUID diskId;
   TavError err = StringToGroupID("tav-test-group", groupId);
   if (!err) {
      err = StringToDiskID("tav-test-disk", diskId);
   }
   if (err) {
      return err;
   }
   Kernix::Ref<LocalDisk> disk(new LocalDisk(groupId, diskId, path, "", false));
   err = disk->Open(false, false, false);
   if (err) {
      return err.Comment("While opening %1 for the IO test", path.FullPath());
   }
   void* raw = nullptr;
   if (posix_memalign(&raw, 4096, kBufferSize) != 0) {
      return TavError::NewErrno(ENOMEM).Comment("While allocating the IO test's buffer");
   }
   std::unique_ptr<uint8_t, void (*)(void*)> data(static_cast<uint8_t*>(raw), std::free);
   for (uint32_t i = 0; i < kBufferSize; ++i) {
      data.get()[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
   }

   struct State {
      std::mutex lock;
      std::condition_variable cond;
      uint32_t outstanding = 0;
      TavError first;
      // all owns the buffers and pool lists the idle ones, so the number made follows the highest
      // number of writes that were outstanding together.
      std::vector<std::unique_ptr<DiskUpdateBuffer>> all;
      std::vector<DiskUpdateBuffer*> pool;
   };
   auto state = std::make_shared<State>();
   uint64_t n = 0;
   for (uint64_t offset = 8192; offset < capacity; offset += kStride, ++n) {
      DiskUpdateBuffer* ub = nullptr;
      {
         std::unique_lock<std::mutex> g(state->lock);
         state->cond.wait(g, [&] { return state->outstanding < kMaxOutstanding || state->first; });
         if (state->first) {
            break;
         }
         if (state->pool.empty()) {
            state->all.push_back(std::make_unique<DiskUpdateBuffer>());
            state->pool.push_back(state->all.back().get());
         }
         ub = state->pool.back();
         state->pool.pop_back();
         ++state->outstanding;
      }
      // Starts stay whole sectors, since the disk is written unbuffered.
      const uint8_t* start = data.get() + (n * PARVLIB_SECTOR_SIZE) % kWindow;
      // The last write is cut at the end of the disk: with a capacity of 45056 the one at 40960 is
      // 4096 bytes long.
      ub->Set(offset, static_cast<uint32_t>(std::min<uint64_t>(capacity - offset, kWriteSize)), start);
      TavError werr = disk->AddWrite(ub, [state, ub](TavError result) {
         std::lock_guard<std::mutex> g(state->lock);
         state->pool.push_back(ub);
         if (result && !state->first) {
            state->first = result;
         }
         --state->outstanding;
         state->cond.notify_all();
      });
      // When AddWrite itself fails, the count and the buffer taken above are given back here;
      // otherwise the wait below would never see 0.
      if (werr) {
         std::lock_guard<std::mutex> g(state->lock);
         state->pool.push_back(ub);
         if (!state->first) {
            state->first = werr;
         }
         --state->outstanding;
         break;
      }
   }
   {
      std::unique_lock<std::mutex> g(state->lock);
      state->cond.wait(g, [&] { return state->outstanding == 0; });
   }
   disk->Stop();
   disk->WaitForIdle();
   std::lock_guard<std::mutex> g(state->lock);
   KERNIX_ASSERT(state->outstanding == 0);
   TavError result = state->first;
   if (result) {
      result.Comment("While writing %1 in the IO test", path.FullPath());
   }
   return result;
}

// Tests the disks in parallel, one thread each, and returns the maintenance exit code if a disk
// failed or no path was given.
int DatastoreIoControl::UNIT_TESTS(const std::string& disks)
{
   std::vector<std::string> paths;
   SplitString(disks, ",", paths);
   if (paths.empty()) {
      TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_ERROR,
                                "The datastore IO test needs at least one disk path");
      return ExitCode::Maintenance;
   }
   // Starts with one permit per disk. Each test holds one until it ends, so the second loop can
   // take them all only when every test is over.
   Kernix::Ref<Semaphore> done(new Semaphore(static_cast<uint32_t>(paths.size())));
   auto failed = std::make_shared<std::atomic<bool>>(false);
   for (const std::string& p : paths) {
      done->Acquire();
      try {
         Kernix::System::GetThreadPool()->CreateThread("disk-test-" + p, [done, failed, p]() {
            TavError err = RunDiskTest(p);
            if (err) {
               failed->store(true);
               err.Comment("While testing disk '%1'", p)
                  .Ignored(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_ERROR);
            }
            done->Post();
         });
      } catch (const Kernix::Exception& e) {
         failed->store(true);
         TavError::New(e)
            .Comment("While starting the IO test of disk '%1'", p)
            .Ignored(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_ERROR);
         // The thread that would have posted this permit never started.
         done->Post();
      }
   }
   for (const std::string& p : paths) {
      TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_INFO, "Waiting for disk '%1' to complete.", p);
      done->Acquire();
   }
   LogAllStats();
   // The engines are idle now and would answer only at a next completion:
   // the mode ends the process, so they are stopped here, which posts their
   // statistics.
   ForEach([](DatastoreIoControl& e) { e.Retire(); });
   return failed->load() ? ExitCode::Maintenance : ExitCode::Ok;
}

namespace {
// Hooks the test into the maintenance modes as a side effect of initialising this constant.
const bool sDsControlTestRegistered = [] {
   MaintenanceModes::SetDatastoreIoTest([](const std::string& disks) { return DatastoreIoControl::UNIT_TESTS(disks); });
   return true;
}();
} // namespace

} // namespace TavServer
