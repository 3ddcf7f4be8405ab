/*
 * Implements the built-in manager's callbacks, running reads and writes through Linux kernel AIO,
 * or on one worker thread when that is unavailable. DefQueue turns a call into a heap-allocated
 * Request, Prepare checks it and may give it an aligned copy, and the process-wide Engine owns it
 * from Submit until Finish deletes it and reports the result. Completion functions run on the
 * engine's thread with no lock held, while calls without one do their IO on the caller's thread.
 * An open file is an AioFile kept in the context's private word. DefInit has to start the engine
 * before requests are queued.
 */
#include "platform/kwimgr/KwiMgrDefault.h"

#include <linux/aio_abi.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/helpers/Skat.h"
#include "platform/nep/NepIO.h"

namespace {

// Sizes the kernel context and caps inKernel_: of 600 requests queued in a burst, at most 128 are
// with the kernel and the others stay in pending_ until completions make room.
constexpr long kMaxInKernel = 128;
constexpr uint64_t kDirectAlign = 512;

KwiMgr_Result Ok(uint64_t v = 0) { return KWIMGR_MAKE_RESULT(KWIMGR_KIND_SUCCESS, v); }
KwiMgr_Result Errno(int e) { return KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, e); }
// The generic NEPIO_ERROR is reported through errno, with EIO standing in for a zero errno so that
// the failure still carries an error number. Other codes keep their own number under the NEPIO
// kind.
KwiMgr_Result FromNep(NepIOResult r)
{
   if (r == NEPIO_SUCCESS)
      return Ok();
   if (r == NEPIO_ERROR)
      return Errno(errno ? errno : EIO);
   return KWIMGR_MAKE_RESULT(KWIMGR_KIND_NEPIO, r);
}

struct AioFile {
   NepIO_FileDescriptor d;
   std::atomic<int> waiting{0}; // requests not yet handed to the kernel
};

// Lives until Finish deletes it, or until DefQueue does so for a refused or synchronous call.
// After Prepare succeeds without a bounce copy, iovs holds exactly one entry, so iovs[0] can serve
// as the whole buffer.
struct Request {
   struct iocb cb;
   AioFile* file;
   KwiMgr_CompletionFn fn;
   void* clientData;
   uint32_t cookie;
   bool read;
   uint64_t length;
   void* bounce = nullptr;         // aligned copy, scattered into iovs after a read
   std::vector<struct iovec> iovs; // the caller's buffers
};

// The private word is set by DefOpen and cleared by DefClose, so this is valid only between the
// two.
AioFile* FileOf(KwiMgr_Context* c) { return static_cast<AioFile*>(*c->privateWord); }

class Engine {
public:
   void Start()
   {
      std::lock_guard<std::mutex> g(mutex_);
      if (running_)
         return;
      // io_setup requires a zeroed context variable, which matters when the engine is started
      // again after Stop.
      ctx_ = 0;
      // TAVD_KWIMGR_THREAD_IO=1 takes the fallback on purpose, so it can be tested.
      const char* force = std::getenv("TAVD_KWIMGR_THREAD_IO");
      useKernel_ = !(force && *force == '1') && syscall(SYS_io_setup, kMaxInKernel, &ctx_) == 0;
      stop_ = false;
      running_ = true;
      thread_ = std::thread([this] { Loop(); });
   }

   // The lock is released before the join because Loop needs the mutex to see stop_ and drain its
   // queues. The kernel context is destroyed after the join, since the thread may still be
   // collecting events from it. Clearing running_ lets Start work again.
   void Stop()
   {
      {
         std::lock_guard<std::mutex> g(mutex_);
         if (!running_)
            return;
         stop_ = true;
      }
      wake_.notify_all();
      thread_.join();
      std::lock_guard<std::mutex> g(mutex_);
      if (useKernel_)
         syscall(SYS_io_destroy, ctx_);
      running_ = false;
   }

   // Takes ownership of r.
   void Submit(Request* r)
   {
      // Counted before the request becomes visible in pending_, so the matching decrement cannot
      // come first and take the counter below zero.
      r->file->waiting.fetch_add(1);
      {
         std::lock_guard<std::mutex> g(mutex_);
         pending_.push_back(r);
      }
      if (useKernel_)
         SubmitPending();
      wake_.notify_all();
   }

   // Waits for requests to leave pending_, not for their completion. The decrements happen under
   // mutex_, so none can slip in between the check and the sleep.
   void WaitUntilTaken(AioFile* f)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      progress_.wait(lock, [&] { return f->waiting.load() == 0; });
   }

private:
   // Submits one request per system call, so that each result belongs to a known request. EAGAIN
   // leaves the request at the front for a later try. Any other failure removes it and lowers its
   // waiting count too, or WaitUntilTaken would hang.
   void SubmitPending()
   {
      std::vector<Request*> failed;
      std::vector<int> errors;
      {
         std::lock_guard<std::mutex> g(mutex_);
         while (!pending_.empty() && inKernel_ < kMaxInKernel) {
            Request* r = pending_.front();
            struct iocb* p = &r->cb;
            long n = syscall(SYS_io_submit, ctx_, 1, &p);
            if (n == 1) {
               pending_.pop_front();
               ++inKernel_;
               // r is still alive even if the kernel has already completed it: Loop must take
               // mutex_ to lower inKernel_ before it calls Finish.
               r->file->waiting.fetch_sub(1);
               continue;
            }
            if (n < 0 && errno == EAGAIN)
               break;
            pending_.pop_front();
            r->file->waiting.fetch_sub(1);
            failed.push_back(r);
            errors.push_back(n < 0 ? errno : EIO);
         }
      }
      if (!failed.empty()) {
         // Completions never run inside the caller's queue call: hand them over.
         std::lock_guard<std::mutex> g(mutex_);
         // Stored as a negative errno, the form kernel events use as well: EINVAL becomes -22,
         // which Finish turns back into Errno(22).
         for (size_t i = 0; i < failed.size(); ++i)
            done_.push_back({failed[i], -static_cast<long>(errors[i])});
      }
      progress_.notify_all();
      wake_.notify_all();
   }

   static void Finish(Request* r, long res)
   {
      KwiMgr_Result result;
      uint64_t bytes = 0;
      if (res < 0) {
         result = Errno(static_cast<int>(-res));
      } else {
         bytes = static_cast<uint64_t>(res);
         result = Ok();
         if (r->read && r->bounce)
            Skat_WriteBufToIov(r->bounce, bytes, r->iovs.data(), static_cast<int>(r->iovs.size()));
      }
      // Copied out because r is deleted before the callback runs. The callback may queue another
      // request, as mutex_ is not held here.
      KwiMgr_CompletionFn fn = r->fn;
      void* cd = r->clientData;
      uint32_t cookie = r->cookie;
      std::free(r->bounce);
      delete r;
      fn(cd, cookie, bytes, result);
   }

   // Returns what a kernel event would carry, a byte count or a negative errno, so Finish treats
   // both modes alike. End of file counts as success with the count left in n.
   static long DoSync(Request* r)
   {
      char* buf = static_cast<char*>(r->bounce ? r->bounce : r->iovs[0].iov_base);
      uint64_t n = 0;
      NepIOResult nr = r->read ? NepIO_Pread(&r->file->d, buf, r->length, r->cb.aio_offset, &n)
                               : NepIO_Pwrite(&r->file->d, buf, r->length, r->cb.aio_offset, &n);
      if (nr == NEPIO_SUCCESS || nr == NEPIO_ERROR_EOF)
         return static_cast<long>(n);
      return -(errno ? errno : EIO);
   }

   // Each round delivers finished work, then sleeps on wake_ or waits for kernel events. A stop
   // ends the loop only when nothing is in the kernel, pending or waiting for delivery.
   void Loop()
   {
      std::vector<struct io_event> events(kMaxInKernel);
      while (true) {
         std::vector<std::pair<Request*, long>> done;
         long inKernel;
         {
            std::unique_lock<std::mutex> lock(mutex_);
            if (useKernel_) {
               wake_.wait(lock, [&] { return stop_ || inKernel_ > 0 || !done_.empty() || !pending_.empty(); });
            } else {
               wake_.wait(lock, [&] { return stop_ || !pending_.empty() || !done_.empty(); });
            }
            done.swap(done_);
            inKernel = inKernel_;
            if (stop_ && inKernel == 0 && pending_.empty() && done.empty())
               return;
            if (!useKernel_) {
               while (!pending_.empty()) {
                  Request* r = pending_.front();
                  pending_.pop_front();
                  r->file->waiting.fetch_sub(1);
                  // The lock is dropped during blocking IO so that Submit can add requests
                  // meanwhile. Results gather in done and are delivered once pending_ has run
                  // empty.
                  lock.unlock();
                  done.push_back({r, DoSync(r)});
                  lock.lock();
               }
               progress_.notify_all();
            }
         }
         for (auto& [r, res] : done)
            Finish(r, res);
         // With nothing in the kernel there is no event to wait for, so leftovers are submitted
         // and the loop goes back to wake_.
         if (!useKernel_ || inKernel == 0) {
            if (useKernel_)
               SubmitPending();
            continue;
         }
         // Short time-out so that a stop request or newly pending work is seen.
         struct timespec ts {
            0, 50 * 1000 * 1000
         };
         long n = syscall(SYS_io_getevents, ctx_, 1, kMaxInKernel, events.data(), &ts);
         if (n > 0) {
            {
               // Slots are given back before the callbacks run, so a callback that queues more
               // work can use them at once.
               std::lock_guard<std::mutex> g(mutex_);
               inKernel_ -= n;
            }
            for (long i = 0; i < n; ++i)
               Finish(reinterpret_cast<Request*>(events[i].data), static_cast<long>(events[i].res));
         }
         SubmitPending();
      }
   }

   std::mutex mutex_;
   // wake_ rouses the engine thread; progress_ rouses callers in WaitUntilTaken.
   std::condition_variable wake_, progress_;
   std::deque<Request*> pending_;
   std::vector<std::pair<Request*, long>> done_;
   long inKernel_ = 0;
   aio_context_t ctx_ = 0;
   bool useKernel_ = false;
   bool stop_ = false;
   bool running_ = false;
   std::thread thread_;
};

Engine& TheEngine()
{
   // Never deleted, so no destructor runs at process exit; destroying a std::thread that is still
   // joinable would terminate the program.
   static Engine* e = new Engine();
   return *e;
}

bool Aligned(uint64_t v) { return v % kDirectAlign == 0; }

// Fills r's buffers. Returns 0 or an errno value.
int Prepare(Request* r, AioFile* f, const struct iovec* iov, uint32_t iovCount, uint64_t length)
{
   // A count of zero means one buffer at iov[0].iov_base, with length used in place of its
   // iov_len.
   if (iovCount == 0) {
      r->iovs.push_back({iov[0].iov_base, length});
   } else {
      r->iovs.assign(iov, iov + iovCount);
   }
   if (Skat_IovLength(r->iovs.data(), static_cast<int>(r->iovs.size())) < length)
      return EINVAL;
   bool direct = (f->d.flags & NEPIO_ACCESS_UNBUFFERED) != 0;
   bool needBounce = r->iovs.size() > 1;
   // Copying can cure a misaligned buffer but not a misaligned offset or length. Offset 4096 with
   // length 2048 passes, while offset 100 is refused because 100 % 512 is not 0.
   if (direct) {
      if (!Aligned(r->cb.aio_offset) || !Aligned(length))
         return EINVAL;
      for (const auto& v : r->iovs)
         if (!Aligned(reinterpret_cast<uintptr_t>(v.iov_base)) || !Aligned(v.iov_len))
            needBounce = true;
   }
   if (needBounce) {
      // A zero length still asks for 512 bytes, because posix_memalign may return null for size
      // zero and a null bounce means that there is no copy.
      if (posix_memalign(&r->bounce, 4096, length ? length : kDirectAlign) != 0)
         return ENOMEM;
      if (!r->read)
         Skat_WriteIovToBuf(r->iovs.data(), static_cast<int>(r->iovs.size()), r->bounce, length);
   }
   return 0;
}

int DefInit(KwiMgr_Context*)
{
   TheEngine().Start();
   return 1;
}

void DefExit(KwiMgr_Context*) { TheEngine().Stop(); }

KwiMgr_Result DefOpen(KwiMgr_Context*, KwiMgr_Context* file, const char* path, uint32_t access, uint32_t action)
{
   auto* f = new (std::nothrow) AioFile();
   if (!f)
      return Errno(ENOMEM);
   NepIOResult r = NepIO_Open(&f->d, path, access, action);
   if (r != NEPIO_SUCCESS) {
      KwiMgr_Result res = FromNep(r);
      delete f;
      return res;
   }
   *file->privateWord = f;
   return Ok();
}

KwiMgr_Result DefClose(KwiMgr_Context* file)
{
   AioFile* f = FileOf(file);
   NepIOResult r = NepIO_Close(&f->d);
   delete f;
   *file->privateWord = nullptr;
   return FromNep(r);
}

KwiMgr_Result DefQueue(KwiMgr_Context* file, const struct iovec* iov, uint32_t iovCount, KwiMgrOpType op,
                       uint64_t offset, uint64_t length, uint32_t cookie, KwiMgr_CompletionFn fn, void* clientData)
{
   AioFile* f = FileOf(file);
   auto* r = new (std::nothrow) Request();
   if (!r)
      return Errno(ENOMEM);
   std::memset(&r->cb, 0, sizeof r->cb);
   r->file = f;
   r->fn = fn;
   r->clientData = clientData;
   r->cookie = cookie;
   r->read = op == KWIMGR_OP_READ;
   r->length = length;
   r->cb.aio_offset = static_cast<int64_t>(offset);
   // The offset and direction must be set before this call: Prepare checks the offset and, for a
   // bounced write, copies the caller's data. A refusal is returned directly and no completion
   // follows.
   if (int e = Prepare(r, f, iov, iovCount, length)) {
      std::free(r->bounce);
      delete r;
      return Errno(e);
   }
   if (!fn) {
      long res = 0;
      if (r->bounce || r->iovs.size() == 1) {
         char* buf = static_cast<char*>(r->bounce ? r->bounce : r->iovs[0].iov_base);
         uint64_t n = 0;
         NepIOResult nr =
            r->read ? NepIO_Pread(&f->d, buf, length, offset, &n) : NepIO_Pwrite(&f->d, buf, length, offset, &n);
         res = (nr == NEPIO_SUCCESS || nr == NEPIO_ERROR_EOF) ? static_cast<long>(n) : -(errno ? errno : EIO);
         if (res >= 0 && r->read && r->bounce)
            Skat_WriteBufToIov(r->bounce, static_cast<size_t>(res), r->iovs.data(), static_cast<int>(r->iovs.size()));
      }
      std::free(r->bounce);
      delete r;
      return res < 0 ? Errno(static_cast<int>(-res)) : Ok();
   }
   // The kernel hands this value back in the event's data field, from which Loop recovers the
   // Request.
   r->cb.aio_data = reinterpret_cast<uint64_t>(r);
   r->cb.aio_fildes = static_cast<uint32_t>(f->d.fd);
   r->cb.aio_lio_opcode = r->read ? IOCB_CMD_PREAD : IOCB_CMD_PWRITE;
   void* buf = r->bounce ? r->bounce : r->iovs[0].iov_base;
   r->cb.aio_buf = reinterpret_cast<uint64_t>(buf);
   r->cb.aio_nbytes = length;
   // Ownership passes to the engine, which may have finished and deleted r by the time Submit
   // returns, so r must not be used afterwards.
   TheEngine().Submit(r);
   return KWIMGR_MAKE_RESULT(KWIMGR_KIND_QUEUED, 0);
}

// Runs synchronously only: passing a completion function gives ENOTSUP without issuing the ioctl.
// A non-negative return value of the ioctl travels in the result.
KwiMgr_Result DefIoctl(KwiMgr_Context* file, uint32_t request, void* arg, uint32_t, KwiMgr_CompletionFn fn, void*)
{
   if (fn)
      return Errno(ENOTSUP);
   int v = ::ioctl(FileOf(file)->d.fd, request, arg);
   return v < 0 ? Errno(errno) : Ok(static_cast<uint64_t>(v));
}

// Tells whether requests were still waiting on entry, not whether the wait succeeded.
int DefSync(KwiMgr_Context* file)
{
   AioFile* f = FileOf(file);
   bool had = f->waiting.load() > 0;
   TheEngine().WaitUntilTaken(f);
   return had;
}

KwiMgr_Result DefGetSize(KwiMgr_Context* file, uint64_t* size)
{
   int64_t s = NepIO_GetSize(&FileOf(file)->d);
   if (s < 0)
      return Errno(errno);
   *size = static_cast<uint64_t>(s);
   return Ok();
}

KwiMgr_Result DefTruncate(KwiMgr_Context* file, uint64_t size)
{
   return FromNep(NepIO_Truncate(&FileOf(file)->d, size));
}
KwiMgr_Result Def12() { return Ok(); }
int Def13() { return 1; }
void DefForceSync(KwiMgr_Context*, int) {}
void Def15() {}
int DefSupports(KwiMgr_Context* file, uint64_t size) { return NepIO_SupportsFileSize(&FileOf(file)->d, size); }
KwiMgr_Result DefAlloc(KwiMgr_Context* file, uint64_t* l, uint64_t* a)
{
   return FromNep(NepIO_GetAllocSize(&FileOf(file)->d, l, a));
}
KwiMgr_Result Def18() { return Ok(14); }
KwiMgr_Result DefFlags(KwiMgr_Context* file, uint32_t* flags)
{
   *flags = FileOf(file)->d.flags;
   return Ok();
}
KwiMgr_Result DefFd(KwiMgr_Context* file, uint32_t* fd)
{
   *fd = static_cast<uint32_t>(FileOf(file)->d.fd);
   return Ok();
}
void DefAlign(uint64_t* a, uint64_t* b) { *a = *b = kDirectAlign; }

// Initialised by position, so the entries must keep the field order of KwiMgr_Ops; the slot after
// DefQueue is left null.
const KwiMgr_Ops kOps = {
   KWIMGR_DEFAULT_MANAGER,
   DefAlign,
   DefInit,
   DefExit,
   DefOpen,
   DefClose,
   DefQueue,
   nullptr,
   DefIoctl,
   DefSync,
   DefGetSize,
   DefTruncate,
   Def12,
   Def13,
   DefForceSync,
   Def15,
   DefSupports,
   DefAlloc,
   Def18,
   DefFlags,
   DefFd,
};

} // namespace

const KwiMgr_Ops* KwiMgr_DefaultOps() { return &kOps; }
