#include "platform/parvlib/ParvLib.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/helpers/PlatformInit.h"
#include "platform/nep/Nep.h"
#include "platform/parvlib/ParvLibLink.h"

namespace {

constexpr uint64_t kSector = PARVLIB_SECTOR_SIZE;

struct AlignedBuf {
   void* p = nullptr;
   explicit AlignedBuf(uint64_t n)
   {
      if (posix_memalign(&p, 4096, n ? n : kSector) != 0)
         p = nullptr;
   }
   ~AlignedBuf() { std::free(p); }
   AlignedBuf(const AlignedBuf&) = delete;
   AlignedBuf& operator=(const AlignedBuf&) = delete;
   char* get() const { return static_cast<char*>(p); }
};

// Runs the library's own work in order on one thread: completions that must
// not run inside the caller's call, map commits of new grains (batched, one
// unflushed map write per link per batch) and unmaps.
class Worker {
public:
   struct Commit {
      ParvLibDisk* disk;
      ParvLibLink* link;
      std::vector<std::pair<uint64_t, uint64_t>> runs; // grain runs that become data
      ParvLibError status;
      ParvLibCompletionFn cb;
      void* ctx;
      std::vector<uint8_t> before; // states of the grains before the commit
   };

   static Worker& Get()
   {
      static Worker* w = new Worker(); // lives for the process
      return *w;
   }

   void Post(std::function<void()> fn)
   {
      {
         std::lock_guard<std::mutex> g(mutex_);
         jobs_.push_back(std::move(fn));
      }
      cv_.notify_one();
   }
   void PostCommit(Commit c)
   {
      {
         std::lock_guard<std::mutex> g(mutex_);
         commits_.push_back(std::move(c));
      }
      cv_.notify_one();
   }

private:
   Worker()
   {
      thread_ = std::thread([this] { Loop(); });
   }
   void Loop();

   std::mutex mutex_;
   std::condition_variable cv_;
   std::deque<std::function<void()>> jobs_;
   std::vector<Commit> commits_;
   std::thread thread_;
};

// Flushes the data of links that hold unflushed writes, one link at a time,
// off the answer path; pending grains it covered are then settled as data on
// the worker, so that a seal has little left to flush. It also keeps the
// pause timers of links whose writes are too few yet to be worth a flush of
// their own (see ScheduleFlushLocked). Each queued flush and each armed timer
// counts as outstanding IO of its handle; a wait (and so a close) starts the
// flush its timers wait for at once, and waits for it.
class Flusher {
public:
   using Clock = std::chrono::steady_clock;

   static Flusher& Get()
   {
      static Flusher* f = new Flusher(); // lives for the process
      return *f;
   }
   void Post(std::function<void()> fn)
   {
      {
         std::lock_guard<std::mutex> g(mutex_);
         jobs_.push_back(std::move(fn));
      }
      cv_.notify_one();
   }
   // Runs fn on the flusher's thread once `at` has come, unless disarmed first.
   void Arm(const void* key, Clock::time_point at, std::function<void()> fn)
   {
      {
         std::lock_guard<std::mutex> g(mutex_);
         timers_.push_back({key, at, std::move(fn)});
      }
      cv_.notify_one();
   }
   // Drops the timers armed with key, unrun; returns how many there were.
   size_t Disarm(const void* key)
   {
      std::lock_guard<std::mutex> g(mutex_);
      const size_t before = timers_.size();
      std::erase_if(timers_, [key](const Timer& t) { return t.key == key; });
      return before - timers_.size();
   }

private:
   struct Timer {
      const void* key;
      Clock::time_point at;
      std::function<void()> fn;
   };

   Flusher()
   {
      thread_ = std::thread([this] {
         while (true) {
            std::function<void()> job;
            {
               std::unique_lock<std::mutex> l(mutex_);
               while (job == nullptr) {
                  if (!jobs_.empty()) {
                     job = std::move(jobs_.front());
                     jobs_.pop_front();
                     break;
                  }
                  auto first = std::min_element(timers_.begin(), timers_.end(),
                                                [](const Timer& a, const Timer& b) { return a.at < b.at; });
                  if (first == timers_.end()) {
                     cv_.wait(l);
                  } else if (first->at <= Clock::now()) {
                     job = std::move(first->fn);
                     timers_.erase(first);
                  } else {
                     cv_.wait_until(l, first->at);
                  }
               }
            }
            job();
         }
      });
   }
   std::mutex mutex_;
   std::condition_variable cv_;
   std::deque<std::function<void()>> jobs_;
   std::vector<Timer> timers_; // few: one per link with unflushed writes
   std::thread thread_;
};

// The grain runs of a handle's top link being allocated (by writes that
// take new grains) or unmapped, as [first, end) by first. A call that
// overlaps a run waits until it is gone, so the runs never overlap, and each
// run is removed as it was added. A run is one entry however many grains it
// spans, and the entries are as many as such calls in flight.
class BusyRuns {
public:
   // True when some grain of [g0, g1] (inclusive) is in a run.
   bool Overlaps(uint64_t g0, uint64_t g1) const
   {
      // Disjoint runs sorted by first are sorted by end too.
      auto it = std::upper_bound(runs_.begin(), runs_.end(), g0,
                                 [](uint64_t g, const std::pair<uint64_t, uint64_t>& r) { return g < r.second; });
      return it != runs_.end() && it->first <= g1;
   }
   // REQUIRES: no grain of the run is in a run.
   void Add(uint64_t first, uint64_t count)
   {
      auto it = std::lower_bound(runs_.begin(), runs_.end(), std::make_pair(first, uint64_t{0}));
      runs_.insert(it, {first, first + count});
   }
   // REQUIRES: the run was added as it stands.
   void Remove(uint64_t first)
   {
      auto it = std::lower_bound(runs_.begin(), runs_.end(), std::make_pair(first, uint64_t{0}));
      if (it != runs_.end() && it->first == first)
         runs_.erase(it);
   }

private:
   std::vector<std::pair<uint64_t, uint64_t>> runs_;
};

} // namespace

struct ParvLibDisk {
   std::vector<std::unique_ptr<ParvLibLink>> chain; // [0] is the opened link
   uint32_t flags = 0;
   std::string manager;
   std::mutex mutex;
   std::condition_variable idle;
   uint64_t outstanding = 0;
   BusyRuns busy;                               // grains of chain[0] being allocated or unmapped
   std::vector<std::function<void()>> deferred; // calls waiting for busy grains
   bool cidRenewed = false;
   std::vector<ParvLibHandle> attached;

   ParvLibLink* top() { return chain[0].get(); }
   bool HasIo() const { return !(flags & PARVLIB_OPEN_DESCRIPTOR_ONLY); }
   bool Writable() const { return HasIo() && !(flags & PARVLIB_OPEN_READ_ONLY); }
   uint64_t G() const { return chain[0]->grainSectors; }

   // First link from `from` holding grain g (of the top's grain size), or -1.
   // Links of a chain share one grain size (children copy their parent's).
   int Source(uint64_t g, size_t from = 0) const
   {
      for (size_t i = from; i < chain.size(); ++i) {
         if (g >= chain[i]->NumGrains())
            continue;
         uint8_t s = chain[i]->GrainState(g);
         if (s == kGrainData)
            return static_cast<int>(i);
         if (s == kGrainZero)
            return -1;
      }
      return -1;
   }

   void Done()
   {
      std::lock_guard<std::mutex> g(mutex);
      if (--outstanding == 0)
         idle.notify_all();
   }

   // Moves out the calls that waited for busy grains; the caller runs them.
   std::vector<std::function<void()>> TakeDeferredLocked()
   {
      std::vector<std::function<void()>> d;
      d.swap(deferred);
      return d;
   }
};

namespace {

// Reads what the chain shows for sectors [s, s + n) from link `from` down,
// synchronously. REQUIRES: disk->mutex held or no concurrent map change.
ParvLibError ReadVisibleSync(ParvLibDisk* d, size_t from, uint64_t s, uint64_t n, char* out)
{
   const uint64_t G = d->G();
   while (n) {
      uint64_t g = s / G;
      uint64_t inGrain = std::min(n, (g + 1) * G - s);
      int src = d->Source(g, from);
      if (src < 0) {
         std::memset(out, 0, inGrain * kSector);
      } else if (ParvLibError e = d->chain[src]->ReadDataSync(out, s * kSector, inGrain * kSector)) {
         return e;
      }
      out += inGrain * kSector;
      s += inGrain;
      n -= inGrain;
   }
   return PARVLIB_SUCCESS;
}

void RunAll(std::vector<std::function<void()>>& fns)
{
   for (auto& f : fns)
      f();
}

// When the background flushes a link's writes. A flush interrupts the
// device's writes (it drains and flushes its cache), so flushes run back to
// back under a stream of writes would serve the stream at a fraction of the
// device's speed. A flush starts once kFlushAfterBytes were written since the
// last one began, so a stream pays one per that many bytes, and once the
// stream has paused for kFlushPause, so that the writes before a seal are
// mostly flushed while the caller gets to it, and the seal flushes at most
// what came in the last kFlushAfterBytes.
constexpr uint64_t kFlushAfterBytes = uint64_t{32} << 20;
constexpr auto kFlushPause = std::chrono::milliseconds(5);

// Queues a background flush of link l of disk d unless one is queued.
// REQUIRES: d->mutex held.
void QueueFlushLocked(ParvLibDisk* d, ParvLibLink* l)
{
   if (l->flushQueued)
      return;
   l->flushQueued = true;
   ++d->outstanding;
   Flusher::Get().Post([d, l] {
      std::vector<std::pair<uint64_t, uint64_t>> runs;
      uint64_t epoch = 0;
      {
         std::lock_guard<std::mutex> g(d->mutex);
         runs.swap(l->unsettled);
         epoch = l->DropEpoch();
         l->flushQueued = false;
         l->unflushedBytes = 0;
      }
      // Every grain of the runs had its data in the file before it was made
      // pending, so before this flush began.
      const ParvLibError e = l->SyncData();
      Worker::Get().Post([d, l, runs = std::move(runs), epoch, e] {
         {
            std::lock_guard<std::mutex> g(d->mutex);
            if (e == PARVLIB_SUCCESS) {
               l->SettleRuns(runs, epoch);
            } else {
               if (l->flushError == PARVLIB_SUCCESS)
                  l->flushError = e;
               // Now, not at the close: the process may die before it.
               l->NoteFlushFailed();
            }
         }
         (void)l->WriteMap(); // a page it cannot write stays dirty for the next
         d->Done();
      });
   });
}

void ArmPauseLocked(ParvLibDisk* d, ParvLibLink* l, Flusher::Clock::time_point at);

// The pause timer of link l came due, on the flusher's thread; the timer's
// outstanding count passes to the flush it starts, or ends here.
void PauseDue(ParvLibDisk* d, ParvLibLink* l)
{
   {
      std::lock_guard<std::mutex> g(d->mutex);
      if (!l->flushQueued && (l->unflushedBytes || !l->unsettled.empty())) {
         const auto due = l->lastWrite + kFlushPause;
         if (Flusher::Clock::now() < due) {
            ArmPauseLocked(d, l, due); // the stream goes on
            return;
         }
         l->flushArmed = false;
         --d->outstanding; // counted again by the queued flush
         QueueFlushLocked(d, l);
         return;
      }
      l->flushArmed = false;
   }
   d->Done();
}

// REQUIRES: d->mutex held; the link's timer counted in d->outstanding.
void ArmPauseLocked(ParvLibDisk* d, ParvLibLink* l, Flusher::Clock::time_point at)
{
   l->flushArmed = true;
   Flusher::Get().Arm(d, at, [d, l] { PauseDue(d, l); });
}

// Counts `bytes` that reached link l's data file unflushed (writes into
// grains it held, or new grains' data it names pending) and starts or arms
// its background flush as the policy above says. REQUIRES: d->mutex held.
void ScheduleFlushLocked(ParvLibDisk* d, ParvLibLink* l, uint64_t bytes)
{
   l->unflushedBytes += bytes;
   l->lastWrite = Flusher::Clock::now();
   if (l->flushQueued)
      return; // it takes these bytes, or its start armed a timer for them
   if (l->unflushedBytes >= kFlushAfterBytes) {
      QueueFlushLocked(d, l); // an armed timer finds it queued and ends
   } else if (!l->flushArmed) {
      ++d->outstanding;
      ArmPauseLocked(d, l, l->lastWrite + kFlushPause);
   }
}

// Starts the flush that disk d's pause timers wait for, now: a wait (and the
// close, which waits first) need not sit out a pause, and leaves nothing
// written before it unflushed.
void FlushPausesNow(ParvLibDisk* d)
{
   const size_t n = Flusher::Get().Disarm(d);
   std::lock_guard<std::mutex> g(d->mutex);
   d->outstanding -= n;
   for (auto& l : d->chain) {
      if (n)
         l->flushArmed = false;
      if (l->unflushedBytes || !l->unsettled.empty())
         QueueFlushLocked(d, l.get());
   }
   if (d->outstanding == 0)
      d->idle.notify_all();
}

void Worker::Loop()
{
   while (true) {
      std::vector<Commit> commits;
      std::deque<std::function<void()>> jobs;
      {
         std::unique_lock<std::mutex> l(mutex_);
         cv_.wait(l, [&] { return !jobs_.empty() || !commits_.empty(); });
         commits.swap(commits_);
         jobs.swap(jobs_);
      }
      if (!commits.empty()) {
         // Data first, then the map bits that make it visible. A link whose
         // descriptor names this boot takes the bits as pending, unflushed:
         // a process that dies leaves the bytes in the page cache, and a
         // reopen after a restart of the machine drops them (the power-loss
         // promise starts at the close, which flushes and settles them).
         // Only a link that cannot tell the two apart pays a flush here, on
         // the answer path of every write that takes new grains.
         //
         // A grain that hides the parents (unmapped in this link) is not
         // made pending either: a reopen after a restart drops a pending
         // grain to "not held", which would show the parents' bytes where
         // zeros were sealed. Its data is flushed first, so that its bits
         // on disk go from "zeros" straight to "data".
         std::set<ParvLibLink*> links, overZeros;
         for (auto& c : commits) {
            if (c.status != PARVLIB_SUCCESS)
               continue;
            links.insert(c.link);
            std::lock_guard<std::mutex> g(c.disk->mutex);
            for (auto [g0, n] : c.runs)
               for (uint64_t gg = g0; gg < g0 + n && !overZeros.contains(c.link); ++gg)
                  if (c.link->GrainState(gg) == kGrainZero)
                     overZeros.insert(c.link);
         }
         std::map<ParvLibLink*, ParvLibError> linkStatus;
         std::map<ParvLibLink*, uint8_t> newState;
         for (ParvLibLink* l : links) {
            const bool defer = l->DefersDataFlush() && !overZeros.contains(l);
            newState[l] = defer ? kGrainPending : kGrainData;
            linkStatus[l] = defer ? PARVLIB_SUCCESS : l->SyncData();
         }
         for (auto& c : commits) {
            if (c.status == PARVLIB_SUCCESS)
               c.status = linkStatus[c.link];
            if (c.status != PARVLIB_SUCCESS)
               continue;
            std::lock_guard<std::mutex> g(c.disk->mutex);
            const uint8_t to = newState[c.link];
            for (auto [g0, n] : c.runs)
               for (uint64_t gg = g0; gg < g0 + n; ++gg) {
                  c.before.push_back(c.link->GrainState(gg));
                  c.link->SetGrainState(gg, to);
               }
            if (to == kGrainPending) {
               c.link->unsettled.insert(c.link->unsettled.end(), c.runs.begin(), c.runs.end());
               uint64_t grains = 0;
               for (auto [g0, n] : c.runs)
                  grains += n;
               ScheduleFlushLocked(c.disk, c.link, grains * c.link->grainSectors * kSector);
            }
         }
         // Map pages change only on this thread, so they are written without
         // the handle's lock and readers are not held up by the write.
         //
         // The map is written, not flushed. Crash consistency asks only that
         // the map on disk never name a grain whose data is not durable,
         // unless as pending: whenever the file system writes these pages
         // back they name durable data or pending data. The
         // written pages survive the death of the process like any completed
         // write; a power loss may take them back, and the grains then read
         // as before the write, until the close flushes the map. That is what
         // a write into grains already held promises too, and a caller that
         // needs the bytes durable (the server seals an instance before any
         // record names it) closes the link. A second flush per batch would
         // only make new grains durable earlier than held ones.
         for (ParvLibLink* l : links)
            if (linkStatus[l] == PARVLIB_SUCCESS)
               linkStatus[l] = l->WriteMap();
         for (auto& c : commits) {
            if (c.status == PARVLIB_SUCCESS)
               c.status = linkStatus[c.link];
            std::vector<std::function<void()>> again;
            {
               std::lock_guard<std::mutex> g(c.disk->mutex);
               if (c.status != PARVLIB_SUCCESS && !c.before.empty()) {
                  // Not known to be durable: readers keep seeing what was there.
                  size_t k = 0;
                  for (auto [g0, n] : c.runs)
                     for (uint64_t gg = g0; gg < g0 + n; ++gg)
                        c.link->SetGrainState(gg, c.before[k++]);
               }
               for (auto [g0, n] : c.runs)
                  c.disk->busy.Remove(g0);
               again = c.disk->TakeDeferredLocked();
            }
            c.cb(c.ctx, c.status);
            c.disk->Done();
            RunAll(again);
         }
      }
      for (auto& j : jobs)
         j();
   }
}

struct IoOp {
   // One request to the IO manager; its index is the request's cookie.
   struct Seg {
      ParvLibLink* link;
      char* p;
      uint64_t off, len;
   };
   ParvLibDisk* disk;
   ParvLibCompletionFn cb;
   void* ctx;
   KwiMgrOpType kind = KWIMGR_OP_READ;
   std::vector<Seg> segs;
   std::atomic<int> remaining{0};
   std::atomic<ParvLibError> status{PARVLIB_SUCCESS};
   std::vector<std::unique_ptr<AlignedBuf>> buffers;
   std::vector<std::pair<uint64_t, uint64_t>> newRuns;
   ParvLibLink* link = nullptr;

   // Queues every segment; one that is refused completes from the worker, so
   // that no callback runs inside the caller's call. The operation may be
   // gone once its last segment is queued: nothing of it is read after that.
   void Issue()
   {
      const size_t n = segs.size();
      remaining = static_cast<int>(n);
      for (size_t i = 0; i < n; ++i) {
         struct iovec v = {segs[i].p, segs[i].len};
         KwiMgr_Result r = KwiMgr_Queue(segs[i].link->data, &v, 1, kind, segs[i].off, segs[i].len,
                                        static_cast<uint32_t>(i), &IoOp::SegmentDone, this);
         if (KWIMGR_RESULT_KIND(r) != KWIMGR_KIND_QUEUED) {
            KwiMgr_Result fail = r == 0 ? KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, EIO) : r;
            Worker::Get().Post([this, i, fail] { SegmentDone(this, static_cast<uint32_t>(i), 0, fail); });
         }
      }
   }

   static void SegmentDone(void* cd, uint32_t cookie, uint64_t bytes, KwiMgr_Result r)
   {
      auto* op = static_cast<IoOp*>(cd);
      if (op->kind == KWIMGR_OP_WRITE && cookie < op->segs.size())
         op->segs[cookie].link->NoteDataChanged(); // before anything may flush for it
      ParvLibError e = ParvLibLink::FromKwi(r);
      if (e == PARVLIB_SUCCESS && cookie < op->segs.size() && bytes < op->segs[cookie].len) {
         // The manager moved less than asked while reporting success (a full
         // device, a signal, an engine that stops early): the rest is moved
         // now, synchronously, from the worker rather than the manager's
         // completion thread, and its failure is the request's. From the
         // last whole sector, so that direct IO stays aligned.
         const Seg sg = op->segs[cookie];
         const uint64_t done = bytes - bytes % kSector;
         const KwiMgrOpType kind = op->kind;
         Worker::Get().Post([op, sg, done, kind] {
            ParvLibError rest = kind == KWIMGR_OP_WRITE
                                   ? sg.link->WriteDataSync(sg.p + done, sg.off + done, sg.len - done)
                                   : sg.link->ReadDataSync(sg.p + done, sg.off + done, sg.len - done);
            op->SegmentFinished(rest);
         });
         return;
      }
      op->SegmentFinished(e);
   }

   void SegmentFinished(ParvLibError e)
   {
      if (e != PARVLIB_SUCCESS) {
         ParvLibError expected = PARVLIB_SUCCESS;
         status.compare_exchange_strong(expected, e);
      }
      if (remaining.fetch_sub(1) == 1)
         Finish();
   }

   void Finish()
   {
      std::unique_ptr<IoOp> self(this);
      if (!newRuns.empty()) {
         Worker::Get().PostCommit({disk, link, std::move(newRuns), status.load(), cb, ctx, {}});
         return;
      }
      if (kind == KWIMGR_OP_WRITE && status.load() == PARVLIB_SUCCESS) {
         // Before this call counts as done, so a close that follows the
         // answer finds the flush queued or its timer armed.
         uint64_t bytes = 0;
         for (const Seg& sg : segs)
            bytes += sg.len;
         std::lock_guard<std::mutex> g(disk->mutex);
         ScheduleFlushLocked(disk, link, bytes);
      }
      cb(ctx, status.load());
      disk->Done();
   }
};

ParvLibError CheckRange(ParvLibDisk* d, uint64_t s, uint64_t n)
{
   if (n == 0 || s >= d->top()->capacity || n > d->top()->capacity - s)
      return PARVLIB_ERR_FAILED;
   return PARVLIB_SUCCESS;
}

// Completes an accepted call on the worker thread.
void CompleteLater(ParvLibDisk* d, ParvLibCompletionFn cb, void* ctx, ParvLibError st)
{
   Worker::Get().Post([d, cb, ctx, st] {
      cb(ctx, st);
      d->Done();
   });
}

// A new link that reads what `from` reads carries its content id: a copy or
// an empty child is not new content, and a replica opened on it must still
// match the id recorded for the disk.
void SameContentAs(const ParvLibLink& from, ParvLibLinkSpec& spec)
{
   spec.cid = from.cid;
   auto it = from.ddb.find("longContentID");
   if (it != from.ddb.end())
      spec.longContentId = it->second;
}

ParvLibError RenewCid(ParvLibDisk* d)
{
   ParvLibLink* t = d->top();
   t->NewContentId();
   d->cidRenewed = true;
   return t->WriteDescriptor();
}

// The write itself; `outstanding` was counted when the call was accepted.
void StartWrite(ParvLibDisk* d, uint64_t s, uint64_t n, const char* buf, ParvLibCompletionFn cb, void* ctx)
{
   const uint64_t G = d->G();
   const uint64_t g0 = s / G, g1 = (s + n - 1) / G;
   auto op = std::make_unique<IoOp>();
   op->disk = d;
   op->cb = cb;
   op->ctx = ctx;
   op->link = d->top();
   ParvLibLink* top = d->top();
   op->kind = KWIMGR_OP_WRITE;
   std::vector<IoOp::Seg>& segs = op->segs;
   {
      std::unique_lock<std::mutex> l(d->mutex);
      if (d->busy.Overlaps(g0, g1)) {
         d->deferred.push_back([d, s, n, buf, cb, ctx] { StartWrite(d, s, n, buf, cb, ctx); });
         return;
      }
      for (uint64_t g = g0; g <= g1; ++g) {
         if (top->GrainState(g) == kGrainData)
            continue;
         if (!op->newRuns.empty() && op->newRuns.back().first + op->newRuns.back().second == g)
            ++op->newRuns.back().second;
         else
            op->newRuns.push_back({g, 1});
      }
      for (auto [gg, cnt] : op->newRuns)
         d->busy.Add(gg, cnt);
      // A new grain is written whole: a partly written new grain is completed
      // from what the chain shows there, so that no stale bytes become visible.
      // From the top link: a grain it unmapped shows zeros, not its parents.
      auto fill = [&](uint64_t g) -> ParvLibError {
         auto b = std::make_unique<AlignedBuf>(G * kSector);
         if (!b->get())
            return ParvLib_MakeErrorFromSystem(ENOMEM);
         if (ParvLibError e = ReadVisibleSync(d, 0, g * G, G, b->get()))
            return e;
         uint64_t from = std::max(s, g * G), to = std::min(s + n, (g + 1) * G);
         std::memcpy(b->get() + (from - g * G) * kSector, buf + (from - s) * kSector, (to - from) * kSector);
         segs.push_back({top, b->get(), g * G * kSector, G * kSector});
         op->buffers.push_back(std::move(b));
         return PARVLIB_SUCCESS;
      };
      bool headFill = top->GrainState(g0) != kGrainData && (s % G != 0 || (g0 == g1 && (s + n) % G != 0));
      bool tailFill = g1 != g0 && top->GrainState(g1) != kGrainData && (s + n) % G != 0;
      ParvLibError e = PARVLIB_SUCCESS;
      if (headFill)
         e = fill(g0);
      if (!e && tailFill)
         e = fill(g1);
      if (e) {
         for (auto [gg, cnt] : op->newRuns)
            d->busy.Remove(gg);
         auto again = d->TakeDeferredLocked();
         l.unlock();
         CompleteLater(d, cb, ctx, e);
         RunAll(again);
         return;
      }
      uint64_t ds = headFill ? (g0 + 1) * G : s;
      uint64_t de = tailFill ? g1 * G : s + n;
      if (headFill && g0 == g1)
         de = ds; // the single grain is all in the fill buffer
      if (de > ds)
         segs.push_back({top, const_cast<char*>(buf) + (ds - s) * kSector, ds * kSector, (de - ds) * kSector});
   }
   op.release()->Issue();
}

void StartUnmap(ParvLibDisk* d, uint64_t s, uint64_t n, ParvLibCompletionFn cb, void* ctx)
{
   const uint64_t G = d->G();
   const uint64_t g0 = s / G, g1 = (s + n - 1) / G;
   ParvLibLink* top = d->top();
   {
      std::lock_guard<std::mutex> l(d->mutex);
      if (d->busy.Overlaps(g0, g1)) {
         d->deferred.push_back(
            [d, s, n, cb, ctx] { Worker::Get().Post([d, s, n, cb, ctx] { StartUnmap(d, s, n, cb, ctx); }); });
         return;
      }
      d->busy.Add(g0, g1 - g0 + 1);
   }
   ParvLibError st = PARVLIB_SUCCESS;
   const uint8_t released = d->chain.size() > 1 ? kGrainZero : kGrainNone;
   // Partly covered grains keep their other sectors: they are written with
   // zeros over the range, whole, as a write would.
   std::vector<uint64_t> edges{g0};
   if (g1 != g0)
      edges.push_back(g1);
   for (uint64_t g : edges) {
      uint64_t from = std::max(s, g * G), to = std::min(s + n, (g + 1) * G);
      if (from == g * G && to == (g + 1) * G)
         continue;
      AlignedBuf b(G * kSector);
      if (!b.get()) {
         st = ParvLib_MakeErrorFromSystem(ENOMEM);
         break;
      }
      {
         std::lock_guard<std::mutex> l(d->mutex);
         st = ReadVisibleSync(d, 0, g * G, G, b.get());
      }
      if (st)
         break;
      std::memset(b.get() + (from - g * G) * kSector, 0, (to - from) * kSector);
      st = top->WriteDataSync(b.get(), g * G * kSector, G * kSector);
      if (!st)
         st = top->SyncData();
      if (!st) {
         {
            std::lock_guard<std::mutex> l(d->mutex);
            top->SetGrainState(g, kGrainData);
         }
         st = top->FlushMap();
      }
      if (st)
         break;
   }
   std::vector<std::pair<uint64_t, uint64_t>> punch;
   if (!st) {
      std::lock_guard<std::mutex> l(d->mutex);
      uint64_t f0 = (s + G - 1) / G, f1 = (s + n) / G; // whole grains [f0, f1)
      for (uint64_t g = f0; g < f1; ++g) {
         uint8_t cur = top->GrainState(g);
         uint8_t want = released;
         if (want == kGrainZero && d->Source(g, 1) < 0)
            want = kGrainNone; // nothing below to hide
         if (cur == want)
            continue;
         top->SetGrainState(g, want);
         if (cur == kGrainData) {
            if (!punch.empty() && punch.back().first + punch.back().second == g)
               ++punch.back().second;
            else
               punch.push_back({g, 1});
         }
      }
   }
   // The map goes first; the data is released only once no grain shows it.
   if (!st)
      st = top->FlushMap();
   if (!st)
      for (auto [g, c] : punch)
         top->PunchGrains(g, c);
   std::vector<std::function<void()>> again;
   {
      std::lock_guard<std::mutex> l(d->mutex);
      d->busy.Remove(g0);
      again = d->TakeDeferredLocked();
   }
   cb(ctx, st);
   d->Done();
   RunAll(again);
}

ParvLibError OpenChain(const std::string& path, uint32_t flags, const std::string& manager, ParvLibHandle* out)
{
   *out = nullptr;
   auto d = std::make_unique<ParvLibDisk>();
   d->flags = flags;
   d->manager = manager;
   bool io = !(flags & PARVLIB_OPEN_DESCRIPTOR_ONLY);
   uint32_t base = (flags & PARVLIB_OPEN_DIRECT) ? NEPIO_ACCESS_UNBUFFERED : 0;
   std::string p = path;
   for (int depth = 0; !p.empty(); ++depth) {
      if (depth > 255)
         return PARVLIB_ERR_CHAIN; // a loop of parents
      uint32_t access = base | ((depth == 0 && !(flags & PARVLIB_OPEN_READ_ONLY)) ? NEPIO_ACCESS_WRITE : 0);
      std::unique_ptr<ParvLibLink> l;
      ParvLibError e = ParvLibLink::Load(p, io, access, manager, &l);
      if (e)
         return depth > 0 && e == PARVLIB_ERR_NOT_FOUND ? PARVLIB_ERR_CHAIN : e;
      if (depth > 0 && l->grainSectors != d->chain[0]->grainSectors)
         return PARVLIB_ERR_CHAIN;
      p = l->ParentPath();
      d->chain.push_back(std::move(l));
   }
   *out = d.release();
   return PARVLIB_SUCCESS;
}

ParvLibInfo* MakeInfo(ParvLibDisk* d)
{
   auto* info = static_cast<ParvLibInfo*>(std::calloc(1, sizeof(ParvLibInfo)));
   if (!info)
      return nullptr;
   ParvLibLink* t = d->top();
   auto dup = [](const std::string& s) { return s.empty() ? nullptr : strdup(s.c_str()); };
   info->capacity = t->capacity;
   info->diskType = t->diskType;
   info->allocType = t->allocType;
   info->adapterType = t->adapterType;
   info->numLinks = static_cast<uint32_t>(d->chain.size());
   info->objectId = dup(t->objectId);
   info->parentFileNameHint = dup(t->parentHint);
   info->nativeParentHint = dup(t->nativeParentHint);
   info->fileName = dup(t->path);
   info->contentId = t->cid;
   info->parentContentId = t->parentCid;
   info->grainSectors = t->grainSectors;
   info->diskId = t->diskId;
   info->diskFlags = 1 | 4 | (t->capacity * kSector > (64ull << 40) ? 2 : 0);
   return info;
}

std::string RelativeParent(const std::string& childPath, const std::string& parentPath)
{
   size_t cs = childPath.rfind('/'), ps = parentPath.rfind('/');
   std::string cd = cs == std::string::npos ? "" : childPath.substr(0, cs);
   std::string pd = ps == std::string::npos ? "" : parentPath.substr(0, ps);
   if (cd == pd)
      return ps == std::string::npos ? parentPath : parentPath.substr(ps + 1);
   if (parentPath.empty() || parentPath[0] != '/') {
      char* rp = realpath(pd.empty() ? "." : pd.c_str(), nullptr);
      std::string full = rp ? std::string(rp) + "/" + parentPath.substr(ps + 1) : parentPath;
      std::free(rp);
      return full;
   }
   return parentPath;
}

bool SameFile(const std::string& a, const std::string& b)
{
   struct stat sa, sb;
   return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
          sa.st_ino == sb.st_ino;
}

// Copies what links [from, to) of d show into dst, grain run by grain run.
// onlyTop: copy only grains the top itself holds (states included).
ParvLibError CopyGrains(ParvLibDisk* d, size_t from, size_t to, ParvLibLink* dst, bool dstHasParent,
                        ParvLibProgressFn fn, void* ctx)
{
   const uint64_t G = d->G();
   const uint64_t total = d->top()->NumGrains();
   constexpr uint64_t kRun = 256; // grains per copy step
   AlignedBuf buf(kRun * G * kSector);
   if (!buf.get())
      return ParvLib_MakeErrorFromSystem(ENOMEM);
   std::vector<std::pair<uint64_t, uint64_t>> punch;
   for (uint64_t g = 0; g < total;) {
      // Find the source of this grain among [from, to).
      int src = -2; // -2 none in range, -1 zeros
      for (size_t i = from; i < to && src == -2; ++i) {
         if (g >= d->chain[i]->NumGrains())
            continue;
         uint8_t st = d->chain[i]->GrainState(g);
         if (st == kGrainData)
            src = static_cast<int>(i);
         if (st == kGrainZero)
            src = -1;
      }
      uint64_t run = 1;
      if (src >= 0) {
         while (run < kRun && g + run < total) {
            int s2 = -2;
            for (size_t i = from; i < to && s2 == -2; ++i) {
               uint8_t st = g + run < d->chain[i]->NumGrains() ? d->chain[i]->GrainState(g + run) : kGrainNone;
               if (st == kGrainData)
                  s2 = static_cast<int>(i);
               if (st == kGrainZero)
                  s2 = -1;
            }
            if (s2 != src)
               break;
            ++run;
         }
         uint64_t bytes = run * G * kSector;
         if (ParvLibError e = d->chain[src]->ReadDataSync(buf.get(), g * G * kSector, bytes))
            return e;
         if (ParvLibError e = dst->WriteDataSync(buf.get(), g * G * kSector, bytes))
            return e;
         for (uint64_t x = g; x < g + run; ++x)
            dst->SetGrainState(x, kGrainData);
      } else if (src == -1) {
         uint8_t cur = g < dst->NumGrains() ? dst->GrainState(g) : kGrainNone;
         dst->SetGrainState(g, dstHasParent ? kGrainZero : kGrainNone);
         if (cur == kGrainData)
            punch.push_back({g, 1});
      }
      g += run;
      if (fn && (g % 4096 < run || g >= total) && !fn(ctx, g, total))
         return PARVLIB_ERR_CANCELLED;
   }
   if (ParvLibError e = dst->SyncData())
      return e;
   if (ParvLibError e = dst->FlushMap())
      return e;
   for (auto [g, c] : punch)
      dst->PunchGrains(g, c);
   return PARVLIB_SUCCESS;
}

// Copies what the whole chain of d shows into dst, a base whose grain size
// differs from the chain's: a destination grain is written whole when any
// chain grain under it holds data, and stays unallocated otherwise.
ParvLibError CopyRegrained(ParvLibDisk* d, ParvLibLink* dst, ParvLibProgressFn fn, void* ctx)
{
   const uint64_t G = d->G();
   const uint64_t Gd = dst->grainSectors;
   const uint64_t capacity = d->top()->capacity;
   const uint64_t total = dst->NumGrains();
   AlignedBuf buf(Gd * kSector);
   if (!buf.get())
      return ParvLib_MakeErrorFromSystem(ENOMEM);
   for (uint64_t g = 0; g < total; ++g) {
      const uint64_t s0 = g * Gd, s1 = std::min(capacity, s0 + Gd);
      bool held = false;
      for (uint64_t sg = s0 / G; sg <= (s1 - 1) / G && !held; ++sg)
         held = d->Source(sg) >= 0;
      if (held) {
         if (ParvLibError e = ReadVisibleSync(d, 0, s0, s1 - s0, buf.get()))
            return e;
         if (ParvLibError e = dst->WriteDataSync(buf.get(), s0 * kSector, (s1 - s0) * kSector))
            return e;
         dst->SetGrainState(g, kGrainData);
      }
      if (fn && ((g + 1) % 4096 == 0 || g + 1 == total) && !fn(ctx, g + 1, total))
         return PARVLIB_ERR_CANCELLED;
   }
   if (ParvLibError e = dst->SyncData())
      return e;
   return dst->FlushMap();
}

// Removes links 0..numLinks-2 of the handle after they were merged into link
// numLinks-1, which becomes the handle's top.
ParvLibError DropUpperLinks(ParvLibDisk* d, uint32_t numLinks)
{
   for (uint32_t i = 0; i + 1 < numLinks; ++i) {
      std::string p = d->chain[0]->path;
      d->chain.erase(d->chain.begin());
      if (ParvLibError e = ParvLibLink::UnlinkFiles(p); e && e != PARVLIB_ERR_NOT_FOUND)
         return e;
   }
   return PARVLIB_SUCCESS;
}

} // namespace

// Detaches every mirror driver installed on h (ParvLibMirror.cpp).
void ParvLibMirror_DetachAll(ParvLibHandle h);
void ParvLibMirror_NoteWrite(const std::string& linkPath, uint64_t start, uint64_t count, const void* buf,
                             ParvLibCompletionFn* cb, void** ctx);

// For the mirror driver's copy: [s, s + n) cut at grain edges into runs
// that the chain shows from a link's data (true) or as zeros (false), in
// order, neighbours of one kind merged.
void ParvLibMirror_ShownRuns(ParvLibHandle h, uint64_t s, uint64_t n,
                             std::vector<std::pair<std::pair<uint64_t, uint64_t>, bool>>* runs)
{
   std::lock_guard<std::mutex> g(h->mutex);
   const uint64_t G = h->G();
   for (uint64_t cur = s, end = s + n; cur < end;) {
      const uint64_t next = std::min(end, (cur / G + 1) * G);
      const bool data = h->Source(cur / G) >= 0;
      if (!runs->empty() && runs->back().second == data)
         runs->back().first.second += next - cur;
      else
         runs->push_back({{cur, next - cur}, data});
      cur = next;
   }
}

namespace {

// Takes in a write (of buf) or an unmap (buf null) of n sectors at s: the handle must be
// writable and the range on the disk, and the first one renews the content
// id. It is then outstanding, and the mirror (which may wrap the completion)
// has noted it.
ParvLibError AdmitWrite(ParvLibHandle h, uint64_t s, uint64_t n, const void* buf, ParvLibCompletionFn& cb, void*& ctx)
{
   if (!h->Writable())
      return PARVLIB_ERR_READ_ONLY;
   if (ParvLibError e = CheckRange(h, s, n))
      return e;
   {
      std::lock_guard<std::mutex> g(h->mutex);
      if (!h->cidRenewed)
         if (ParvLibError e = RenewCid(h))
            return e;
      ++h->outstanding;
   }
   ParvLibMirror_NoteWrite(h->top()->path, s, n, buf, &cb, &ctx);
   return PARVLIB_SUCCESS;
}

} // namespace

extern "C" {

ParvLibError ParvLib_Init(void)
{
   if (Plat_InitShouldFail("ParvLib_Init"))
      return PARVLIB_ERR_FAILED;
   Worker::Get();
   return PARVLIB_SUCCESS;
}

void ParvLib_Exit(void) {}

ParvLibError ParvLib_MakeErrorFromSystem(int err)
{
   return (static_cast<uint32_t>(err & 0xffff) << 16) | PARVLIB_ERR_SYSTEM;
}
ParvLibError ParvLib_MakeErrorFromObj(uint64_t objError) { return static_cast<uint32_t>(objError << 8) | 75u; }
ParvLibError ParvLib_MakeErrorFromFileIO(uint32_t r)
{
   if (r == NEPIO_ERROR)
      return ParvLib_MakeErrorFromSystem(errno ? errno : EIO);
   if (r == NEPIO_ERROR_DISK_FULL || r == NEPIO_ERROR_QUOTA_EXCEEDED)
      return PARVLIB_ERR_NO_SPACE;
   return ((r & 0xf) << 12) | PARVLIB_ERR_FILEIO;
}

const char* ParvLib_Err2String(ParvLibError e)
{
   switch (PARVLIB_ERROR_KIND(e)) {
      case PARVLIB_SUCCESS: return "The operation completed successfully";
      case PARVLIB_ERR_FAILED: return "The operation failed";
      case PARVLIB_ASYNC: return "The operation was started";
      case PARVLIB_ERR_FILEIO: return NepIO_ErrorEnglish((e >> 12) & 0xf);
      case PARVLIB_ERR_SYSTEM: {
         thread_local char buf[128];
         char tmp[96];
         std::snprintf(buf, sizeof buf, "System error: %s", strerror_r(static_cast<int>(e >> 16), tmp, sizeof tmp));
         return buf;
      }
      case PARVLIB_ERR_NO_SPACE: return "There is not enough space on the file system";
      case PARVLIB_ERR_NO_PERMISSION: return "Insufficient permission to access the disk";
      case PARVLIB_ERR_CORRUPT: return "The disk's data files are missing or damaged";
      case PARVLIB_ERR_BAD_DESCRIPTOR: return "The disk descriptor is invalid";
      case PARVLIB_ERR_NOT_SUPPORTED: return "The operation is not supported on this disk";
      case PARVLIB_ERR_NOT_FOUND: return "The disk does not exist";
      case PARVLIB_ERR_CANCELLED: return "The operation was canceled";
      case PARVLIB_ERR_READ_ONLY: return "The disk was opened read-only";
      case PARVLIB_ERR_CHAIN: return "A parent of the disk is missing or does not match";
      case 75: return "Object library error";
      default: return "Unknown disk library error";
   }
}

ParvLibError ParvLib_CreateDisk(const char* path, uint64_t capacity, uint32_t diskType, uint32_t adapterType,
                                uint32_t grainSectors)
{
   if (!path)
      return PARVLIB_ERR_FAILED;
   ParvLibLinkSpec spec;
   spec.capacity = capacity;
   spec.diskType = diskType ? diskType : PARVLIB_DISKTYPE_SPARSE;
   spec.adapterType = adapterType;
   spec.grainSectors = grainSectors ? grainSectors : 8;
   return ParvLibLink::Create(path, spec);
}

ParvLibError ParvLib_Open(const char* path, uint32_t flags, ParvLibHandle* h)
{
   if (!path || !h)
      return PARVLIB_ERR_FAILED;
   return OpenChain(path, flags, "", h);
}

ParvLibError ParvLib_OpenExWithInfo(const ParvLibOpenParams* p, ParvLibHandle* h, ParvLibInfo** info)
{
   if (info)
      *info = nullptr;
   if (!p || !p->path || !h)
      return PARVLIB_ERR_FAILED;
   if (ParvLibError e = OpenChain(p->path, p->flags, p->kwiMgrName ? p->kwiMgrName : "", h))
      return e;
   if (info && !(*info = MakeInfo(*h))) {
      ParvLib_Close(*h);
      *h = nullptr;
      return ParvLib_MakeErrorFromSystem(ENOMEM);
   }
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_Close(ParvLibHandle h)
{
   if (!h)
      return PARVLIB_ERR_FAILED;
   ParvLibMirror_DetachAll(h);
   ParvLib_Wait(h);
   ParvLibError st = PARVLIB_SUCCESS;
   // Writes into grains the link already held reached the file unflushed:
   // the close is what makes them durable, so a caller may record the link
   // as complete once the close succeeded.
   if (h->Writable()) {
      st = h->top()->flushError;
      if (!st)
         st = h->top()->SyncData();
      if (!st) {
         {
            std::lock_guard<std::mutex> g(h->mutex);
            h->top()->SettlePending();
         }
         st = h->top()->FlushMap();
      }
      if (st) {
         std::lock_guard<std::mutex> g(h->mutex);
         h->top()->NoteFlushFailed();
      }
   }
   // A delayed change is written unless the disk was removed meanwhile.
   if (h->top()->descriptorDirty && Nep_Exists(h->top()->path.c_str())) {
      ParvLibError d = h->top()->WriteDescriptor();
      if (!st)
         st = d;
   }
   for (ParvLibHandle a : h->attached)
      ParvLib_Close(a);
   delete h;
   return st;
}

ParvLibError ParvLib_GetInfo(ParvLibHandle h, ParvLibInfo** info)
{
   std::lock_guard<std::mutex> g(h->mutex);
   *info = MakeInfo(h);
   return *info ? PARVLIB_SUCCESS : ParvLib_MakeErrorFromSystem(ENOMEM);
}

void ParvLib_FreeInfo(ParvLibInfo* info)
{
   if (!info)
      return;
   std::free(info->objectId);
   std::free(info->parentFileNameHint);
   std::free(info->nativeParentHint);
   std::free(info->fileName);
   std::free(info);
}

ParvLibError ParvLib_NotifyUnstun(ParvLibHandle) { return PARVLIB_SUCCESS; }

ParvLibError ParvLib_Read(ParvLibHandle h, uint64_t s, uint64_t n, void* buf, ParvLibCompletionFn cb, void* ctx)
{
   if (!h || !cb || !buf)
      return PARVLIB_ERR_FAILED;
   if (!h->HasIo())
      return PARVLIB_ERR_NOT_SUPPORTED;
   if (ParvLibError e = CheckRange(h, s, n))
      return e;
   const uint64_t G = h->G();
   auto op = std::make_unique<IoOp>();
   op->disk = h;
   op->cb = cb;
   op->ctx = ctx;
   std::vector<IoOp::Seg>& segs = op->segs;
   char* out = static_cast<char*>(buf);
   {
      std::lock_guard<std::mutex> g(h->mutex);
      ++h->outstanding;
      uint64_t cur = s, left = n;
      while (left) {
         uint64_t g0 = cur / G;
         int src = h->Source(g0);
         uint64_t len = std::min(left, (g0 + 1) * G - cur);
         // Extend over following grains with the same source.
         while (len < left && h->Source((cur + len) / G) == src)
            len += std::min(left - len, G);
         char* p = out + (cur - s) * kSector;
         if (src < 0)
            std::memset(p, 0, len * kSector);
         else if (!segs.empty() && segs.back().link == h->chain[src].get() &&
                  segs.back().off + segs.back().len == cur * kSector)
            segs.back().len += len * kSector;
         else
            segs.push_back({h->chain[src].get(), p, cur * kSector, len * kSector});
         cur += len;
         left -= len;
      }
   }
   if (segs.empty()) {
      CompleteLater(h, cb, ctx, PARVLIB_SUCCESS);
      return PARVLIB_ASYNC;
   }
   op.release()->Issue();
   return PARVLIB_ASYNC;
}

ParvLibError ParvLib_Write(ParvLibHandle h, uint64_t s, uint64_t n, const void* buf, ParvLibCompletionFn cb, void* ctx)
{
   if (!h || !cb || !buf)
      return PARVLIB_ERR_FAILED;
   if (ParvLibError e = AdmitWrite(h, s, n, buf, cb, ctx))
      return e;
   StartWrite(h, s, n, static_cast<const char*>(buf), cb, ctx);
   return PARVLIB_ASYNC;
}

ParvLibError ParvLib_Unmap(ParvLibHandle h, uint64_t s, uint64_t n, uint32_t, uint32_t, ParvLibCompletionFn cb,
                           void* ctx)
{
   if (!h || !cb)
      return PARVLIB_ERR_FAILED;
   if (ParvLibError e = AdmitWrite(h, s, n, nullptr, cb, ctx))
      return e;
   Worker::Get().Post([h, s, n, cb, ctx] { StartUnmap(h, s, n, cb, ctx); });
   return PARVLIB_ASYNC;
}

ParvLibError ParvLib_Wait(ParvLibHandle h)
{
   if (!h)
      return PARVLIB_ERR_FAILED;
   FlushPausesNow(h);
   std::unique_lock<std::mutex> l(h->mutex);
   h->idle.wait(l, [&] { return h->outstanding == 0; });
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_GetAllocatedChunks(ParvLibHandle h, uint32_t fromLink, uint32_t toLink, uint64_t chunkSectors,
                                        uint64_t startSector, uint32_t flags, uint64_t, uint64_t, uint64_t* count,
                                        Mirl_Vector** bits)
{
   if (bits)
      *bits = nullptr;
   if (!h || !count || !bits || chunkSectors == 0 || !h->HasIo())
      return PARVLIB_ERR_FAILED;
   std::lock_guard<std::mutex> g(h->mutex);
   const uint64_t cap = h->top()->capacity;
   if (startSector >= cap) {
      *count = 0;
   } else {
      uint64_t avail = (cap - startSector + chunkSectors - 1) / chunkSectors;
      *count = std::min(*count, avail);
   }
   Mirl_Vector* v = Mirl_Alloc(*count);
   if (!v)
      return ParvLib_MakeErrorFromSystem(ENOMEM);
   const uint32_t last = static_cast<uint32_t>(h->chain.size() - 1);
   if (toLink == 0 && !(flags & PARVLIB_ALLOC_EXACT_LINKS))
      toLink = last;
   toLink = std::min(toLink, last);
   const uint64_t G = h->G();
   for (uint64_t i = 0; i < *count; ++i) {
      uint64_t s = startSector + i * chunkSectors;
      uint64_t e = std::min(cap, s + chunkSectors);
      uint64_t g0 = s / G, g1 = (e + G - 1) / G;
      for (uint32_t l = fromLink; l <= toLink; ++l)
         if (h->chain[l]->AnyHeld(g0, g1)) {
            Mirl_Set(v, i);
            break;
         }
   }
   *bits = v;
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_GetUnmapInfo(ParvLibHandle h, ParvLibUnmapInfo* info)
{
   if (!h || !info)
      return PARVLIB_ERR_FAILED;
   info->supported = h->Writable() ? 1 : 0;
   info->chunkSectors = h->G();
   info->alignmentSectors = h->G();
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_GetSparseDiskInfo(ParvLibHandle h, ParvLibSparseInfo* info)
{
   if (!h || !info)
      return PARVLIB_ERR_FAILED;
   info->isSparse = ParvLib_IsSparse(h->top()->diskType) ? 1 : 0;
   info->sparseType = h->top()->diskType;
   info->grainSectors = h->top()->grainSectors;
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_BottomLinkSpaceUsed(ParvLibHandle h, int, uint64_t* bytes)
{
   if (!h || !bytes)
      return PARVLIB_ERR_FAILED;
   ParvLibLink* t = h->top();
   uint64_t sum = 0;
   for (const std::string& p : {t->path, t->DataPath(), t->MapPath()}) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0)
         sum += static_cast<uint64_t>(st.st_blocks) * 512;
   }
   *bytes = sum;
   return PARVLIB_SUCCESS;
}

int ParvLib_HasDigestDisk(ParvLibHandle) { return 0; }

ParvLibError ParvLib_DBGet(ParvLibHandle h, const char* key, char** value)
{
   if (!h || !key || !value)
      return PARVLIB_ERR_FAILED;
   std::lock_guard<std::mutex> g(h->mutex);
   auto it = h->top()->ddb.find(key);
   *value = it == h->top()->ddb.end() ? nullptr : strdup(it->second.c_str());
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_DBSetDelayed(ParvLibHandle h, const char* key, const char* value)
{
   if (!h || !key || !*key || !value)
      return PARVLIB_ERR_FAILED;
   std::lock_guard<std::mutex> g(h->mutex);
   h->top()->ddb[key] = value;
   h->top()->descriptorDirty = true;
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_DBSet(ParvLibHandle h, const char* key, const char* value)
{
   if (ParvLibError e = ParvLib_DBSetDelayed(h, key, value))
      return e;
   std::lock_guard<std::mutex> g(h->mutex);
   return h->top()->WriteDescriptor();
}

ParvLibError ParvLib_DBRemoveDelayed(ParvLibHandle h, const char* key)
{
   if (!h || !key)
      return PARVLIB_ERR_FAILED;
   std::lock_guard<std::mutex> g(h->mutex);
   if (h->top()->ddb.erase(key))
      h->top()->descriptorDirty = true;
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_UpdateContentID(ParvLibHandle h)
{
   if (!h)
      return PARVLIB_ERR_FAILED;
   std::lock_guard<std::mutex> g(h->mutex);
   return RenewCid(h);
}

ParvLibError ParvLib_SetObjectId(ParvLibHandle h, const char* id, uint32_t)
{
   if (!h || !id)
      return PARVLIB_ERR_FAILED;
   std::lock_guard<std::mutex> g(h->mutex);
   h->top()->objectId = id;
   return h->top()->WriteDescriptor();
}

ParvLibError ParvLib_GetObjectId(ParvLibHandle h, char** id)
{
   if (!h || !id)
      return PARVLIB_ERR_FAILED;
   std::lock_guard<std::mutex> g(h->mutex);
   *id = h->top()->objectId.empty() ? nullptr : strdup(h->top()->objectId.c_str());
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_GetObjectIdByFilename(const char* path, uint32_t, char** id)
{
   if (!path || !id)
      return PARVLIB_ERR_FAILED;
   *id = nullptr;
   std::unique_ptr<ParvLibLink> l;
   if (ParvLibError e = ParvLibLink::Load(path, false, 0, "", &l))
      return e;
   if (!l->objectId.empty())
      *id = strdup(l->objectId.c_str());
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_CreateChildCreateParam(ParvLibHandle parent, const char* childPath, ParvLibCreateParam** param)
{
   if (!parent || !childPath || !param)
      return PARVLIB_ERR_FAILED;
   auto* p = static_cast<ParvLibCreateParam*>(std::calloc(1, sizeof(ParvLibCreateParam)));
   if (!p || !(p->path = strdup(childPath))) {
      std::free(p);
      return ParvLib_MakeErrorFromSystem(ENOMEM);
   }
   p->capacity = parent->top()->capacity;
   p->diskType = parent->top()->diskType == PARVLIB_DISKTYPE_FLAT ? PARVLIB_DISKTYPE_SPARSE : parent->top()->diskType;
   p->adapterType = parent->top()->adapterType;
   p->allocType = 1;
   p->grainSectors = parent->top()->grainSectors;
   *param = p;
   return PARVLIB_SUCCESS;
}

void ParvLib_FreeCreateParam(ParvLibCreateParam* p)
{
   if (!p)
      return;
   std::free(p->path);
   std::free(p);
}

ParvLibError ParvLib_CloneCreateObjExtParams(const ParvLibInfo*, const char*, uint32_t diskType, uint32_t,
                                             const char* objectText, uint32_t, uint32_t flags,
                                             ParvLibObjExtParams** out)
{
   if (!out)
      return PARVLIB_ERR_FAILED;
   auto* p = static_cast<ParvLibObjExtParams*>(std::calloc(1, sizeof(ParvLibObjExtParams)));
   if (!p)
      return ParvLib_MakeErrorFromSystem(ENOMEM);
   p->diskType = diskType;
   p->flags = flags;
   if (objectText)
      p->objectText = strdup(objectText);
   *out = p;
   return PARVLIB_SUCCESS;
}

void ParvLib_FreeObjExtParams(ParvLibObjExtParams* p)
{
   if (!p)
      return;
   std::free(p->cookie);
   std::free(p->objectText);
   std::free(p);
}

ParvLibError ParvLib_NotifySnapshotPrepare(ParvLibHandle h, uint32_t, uint32_t, ParvLibProgressFn, void*)
{
   return h ? PARVLIB_SUCCESS : PARVLIB_ERR_FAILED;
}

ParvLibError ParvLib_NotifySnapshotFailure(ParvLibHandle h) { return h ? PARVLIB_SUCCESS : PARVLIB_ERR_FAILED; }

ParvLibError ParvLib_CreateChild(ParvLibHandle parent, const ParvLibCreateParam* param, ParvLibProgressFn fn, void* ctx)
{
   if (!parent || !param || !param->path)
      return PARVLIB_ERR_FAILED;
   ParvLibLink* pt = parent->top();
   ParvLibLinkSpec spec;
   spec.capacity = param->capacity ? param->capacity : pt->capacity;
   if (spec.capacity < pt->capacity)
      return PARVLIB_ERR_FAILED;
   spec.grainSectors = pt->grainSectors;
   spec.diskType = param->diskType ? param->diskType : PARVLIB_DISKTYPE_SPARSE;
   spec.adapterType = pt->adapterType;
   spec.parentCid = pt->cid;
   SameContentAs(*pt, spec);
   spec.parentHint = RelativeParent(param->path, pt->path);
   ParvLibError e = ParvLibLink::Create(param->path, spec);
   if (!e && fn)
      fn(ctx, 1, 1);
   return e;
}

ParvLibError ParvLib_RevertChild(ParvLibHandle child, ParvLibHandle parent, ParvLibProgressFn fn, void* ctx, uint32_t)
{
   if (!child || !parent || !child->Writable())
      return PARVLIB_ERR_FAILED;
   if (child->chain.size() < 2)
      return PARVLIB_ERR_FAILED;
   const bool direct = SameFile(child->chain[1]->path, parent->top()->path);
   // Another link of the same hierarchy (an older link of the chain, or a
   // link of a sibling branch) may take the child: both chains end in the
   // same base, the parent's chain does not run through the child, and the
   // grains and capacity fit.
   std::vector<std::unique_ptr<ParvLibLink>> links;
   if (!direct) {
      if (!SameFile(child->chain.back()->path, parent->chain.back()->path) ||
          parent->top()->grainSectors != child->top()->grainSectors || parent->top()->capacity > child->top()->capacity)
         return PARVLIB_ERR_FAILED;
      for (const auto& l : parent->chain) {
         if (SameFile(l->path, child->top()->path))
            return PARVLIB_ERR_FAILED;
      }
      const uint32_t access = (child->flags & PARVLIB_OPEN_DIRECT) ? NEPIO_ACCESS_UNBUFFERED : 0;
      for (const auto& l : parent->chain) {
         std::unique_ptr<ParvLibLink> copy;
         if (ParvLibError e = ParvLibLink::Load(l->path, true, access, child->manager, &copy))
            return e;
         links.push_back(std::move(copy));
      }
   }
   ParvLib_Wait(child);
   std::lock_guard<std::mutex> g(child->mutex);
   ParvLibLink* t = child->top();
   if (ParvLibError e = t->ClearAll())
      return e;
   t->parentCid = parent->top()->cid;
   if (!direct) {
      t->parentHint = RelativeParent(t->path, parent->top()->path);
      child->chain.resize(1);
      for (auto& l : links)
         child->chain.push_back(std::move(l));
   }
   if (ParvLibError e = RenewCid(child))
      return e;
   if (fn)
      fn(ctx, 1, 1);
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_Reparent(const char* childPath, const char* parentPath, uint32_t, uint32_t)
{
   if (!childPath || !parentPath)
      return PARVLIB_ERR_FAILED;
   std::unique_ptr<ParvLibLink> c, p;
   if (ParvLibError e = ParvLibLink::Load(childPath, false, 0, "", &c))
      return e;
   if (ParvLibError e = ParvLibLink::Load(parentPath, false, 0, "", &p))
      return e == PARVLIB_ERR_NOT_FOUND ? PARVLIB_ERR_CHAIN : e;
   if (SameFile(childPath, parentPath) || p->grainSectors != c->grainSectors || p->capacity > c->capacity)
      return PARVLIB_ERR_CHAIN;
   c->parentHint = RelativeParent(childPath, parentPath);
   c->parentCid = p->cid;
   return c->WriteDescriptor();
}

ParvLibError ParvLib_Clone(ParvLibHandle src, const ParvLibCloneParams* params, ParvLibProgressFn fn, void* ctx)
{
   if (!src || !params || !params->destPath || !src->HasIo())
      return PARVLIB_ERR_FAILED;
   if (params->flags & 0x2)
      return PARVLIB_ERR_NOT_SUPPORTED;
   if (Nep_Exists(params->destPath)) {
      if (!(params->flags & 0x2000))
         return ParvLib_MakeErrorFromSystem(EEXIST);
      if (ParvLibError e = ParvLibLink::UnlinkFiles(params->destPath); e && e != PARVLIB_ERR_NOT_FOUND)
         return e;
   }
   ParvLib_Wait(src);
   ParvLibLinkSpec spec;
   spec.capacity = src->top()->capacity;
   spec.grainSectors = params->grainSize ? params->grainSize : src->G();
   spec.diskType = params->diskType ? params->diskType : PARVLIB_DISKTYPE_FLAT;
   spec.adapterType = params->adapterType;
   spec.allocType = params->allocType;
   SameContentAs(*src->top(), spec);
   // The descriptor is written last (by the second Create below) so a crash
   // mid-copy leaves no half-copied disk.
   std::string tmpPath = std::string(params->destPath) + ".clone-in-progress";
   ParvLibLink::UnlinkFiles(tmpPath);
   if (ParvLibError e = ParvLibLink::Create(tmpPath, spec))
      return e;
   std::unique_ptr<ParvLibLink> dst;
   ParvLibError e = ParvLibLink::Load(tmpPath, true, NEPIO_ACCESS_WRITE, src->manager, &dst);
   if (!e) {
      std::lock_guard<std::mutex> g(src->mutex);
      e = spec.grainSectors == src->G() ? CopyGrains(src, 0, src->chain.size(), dst.get(), false, fn, ctx)
                                        : CopyRegrained(src, dst.get(), fn, ctx);
   }
   if (e) {
      dst.reset();
      ParvLibLink::UnlinkFiles(tmpPath);
      return e;
   }
   // Adopt the copied files under the destination's names, descriptor last.
   std::string dataTmp = dst->DataPath(), mapTmp = dst->MapPath();
   dst.reset();
   std::unique_ptr<ParvLibLink> fin;
   if ((e = ParvLibLink::Load(tmpPath, false, 0, "", &fin)))
      return e;
   std::string stemDir = fin->dir;
   std::string base = params->destPath;
   size_t sl = base.rfind('/');
   std::string stem = sl == std::string::npos ? base : base.substr(sl + 1);
   if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, ".zimg") == 0)
      stem.resize(stem.size() - 5);
   std::string dir = sl == std::string::npos ? "." : (sl == 0 ? "/" : base.substr(0, sl));
   fin->path = params->destPath;
   fin->dir = dir;
   fin->stem = stem;
   fin->extent = stem + "-sparse.zimg";
   fin->mapName = stem + "-map.zimg";
   if (Nep_Rename(dataTmp.c_str(), fin->DataPath().c_str()) != 0 ||
       Nep_Rename(mapTmp.c_str(), fin->MapPath().c_str()) != 0) {
      int err = errno;
      ParvLibLink::UnlinkFiles(tmpPath);
      return ParvLib_MakeErrorFromSystem(err);
   }
   e = fin->WriteDescriptor();
   Nep_Unlink(tmpPath.c_str());
   return e;
}

ParvLibError ParvLib_CloneChildWithDestParent(ParvLibHandle src, const char* parentPath,
                                              const ParvLibCloneParams* params, ParvLibProgressFn fn, void* ctx,
                                              uint32_t)
{
   if (!src || !parentPath || !params || !params->destPath || !src->HasIo())
      return PARVLIB_ERR_FAILED;
   if (params->flags & 0x2)
      return PARVLIB_ERR_NOT_SUPPORTED;
   if (Nep_Exists(params->destPath)) {
      if (!(params->flags & 0x2000))
         return ParvLib_MakeErrorFromSystem(EEXIST);
      if (ParvLibError e = ParvLibLink::UnlinkFiles(params->destPath); e && e != PARVLIB_ERR_NOT_FOUND)
         return e;
   }
   std::unique_ptr<ParvLibLink> parent;
   if (ParvLibError e = ParvLibLink::Load(parentPath, false, 0, "", &parent))
      return e == PARVLIB_ERR_NOT_FOUND ? PARVLIB_ERR_CHAIN : e;
   if (parent->grainSectors != src->G())
      return PARVLIB_ERR_CHAIN;
   ParvLib_Wait(src);
   ParvLibLinkSpec spec;
   spec.capacity = src->top()->capacity;
   spec.grainSectors = src->G();
   // A link is made sparse unless a space-efficient kind is asked for.
   spec.diskType = params->diskType == PARVLIB_DISKTYPE_ZESPARSE || params->diskType == PARVLIB_DISKTYPE_SESPARSE
                      ? params->diskType
                      : PARVLIB_DISKTYPE_SPARSE;
   spec.adapterType = params->adapterType;
   spec.parentCid = parent->cid;
   SameContentAs(*src->top(), spec);
   spec.parentHint = RelativeParent(params->destPath, parentPath);
   // Created with its descriptor first and filled afterwards; until filled it
   // reads as its parent, and a failure removes it.
   if (ParvLibError e = ParvLibLink::Create(params->destPath, spec))
      return e;
   std::unique_ptr<ParvLibLink> dst;
   ParvLibError e = ParvLibLink::Load(params->destPath, true, NEPIO_ACCESS_WRITE, src->manager, &dst);
   if (!e) {
      std::lock_guard<std::mutex> g(src->mutex);
      e = CopyGrains(src, 0, 1, dst.get(), true, fn, ctx);
   }
   dst.reset();
   if (e)
      ParvLibLink::UnlinkFiles(params->destPath);
   return e;
}

ParvLibError ParvLib_Grow(const char* path, uint32_t, uint64_t newCapacity, uint32_t, ParvLibProgressFn fn, void* ctx)
{
   if (!path)
      return PARVLIB_ERR_FAILED;
   std::unique_ptr<ParvLibLink> l;
   if (ParvLibError e = ParvLibLink::Load(path, false, 0, "", &l))
      return e;
   if (l->diskType == PARVLIB_DISKTYPE_ZESPARSE)
      return PARVLIB_ERR_NOT_SUPPORTED;
   if (newCapacity <= l->capacity || newCapacity > ParvLibLink::kMaxCapacity)
      return PARVLIB_ERR_FAILED;
   l->capacity = newCapacity;
   ParvLibError e = l->WriteDescriptor();
   if (!e && fn)
      fn(ctx, 1, 1);
   return e;
}

ParvLibError ParvLib_UnlinkEx(const ParvLibUnlinkParams* p)
{
   if (!p || !p->path)
      return PARVLIB_ERR_FAILED;
   return ParvLibLink::UnlinkFiles(p->path);
}

ParvLibError ParvLib_GetParentFullPath(const char* childPath, const char* hint, char** full)
{
   if (!childPath || !hint || !full)
      return PARVLIB_ERR_FAILED;
   std::string h = hint;
   if (h.empty() || h[0] != '/') {
      std::string c = childPath;
      size_t sl = c.rfind('/');
      h = (sl == std::string::npos ? std::string(".") : c.substr(0, sl)) + "/" + h;
   }
   *full = strdup(h.c_str());
   return *full ? PARVLIB_SUCCESS : ParvLib_MakeErrorFromSystem(ENOMEM);
}

ParvLibError ParvLib_RemoveNativeParent(const char* path, uint32_t, uint32_t)
{
   std::unique_ptr<ParvLibLink> l;
   if (ParvLibError e = ParvLibLink::Load(path ? path : "", false, 0, "", &l))
      return e;
   if (l->nativeParentHint.empty())
      return PARVLIB_SUCCESS;
   l->nativeParentHint.clear();
   return l->WriteDescriptor();
}

ParvLibError ParvLib_Rename(const char* from, const char* to, uint32_t)
{
   if (!from || !to)
      return PARVLIB_ERR_FAILED;
   if (Nep_Exists(to))
      return ParvLib_MakeErrorFromSystem(EEXIST);
   std::unique_ptr<ParvLibLink> l;
   if (ParvLibError e = ParvLibLink::Load(from, false, 0, "", &l))
      return e;
   std::string oldData = l->DataPath(), oldMap = l->MapPath(), oldParent = l->ParentPath();
   std::string t = to;
   size_t sl = t.rfind('/');
   l->dir = sl == std::string::npos ? "." : (sl == 0 ? "/" : t.substr(0, sl));
   l->stem = sl == std::string::npos ? t : t.substr(sl + 1);
   if (l->stem.size() > 5 && l->stem.compare(l->stem.size() - 5, 5, ".zimg") == 0)
      l->stem.resize(l->stem.size() - 5);
   l->extent = l->stem + "-sparse.zimg";
   l->mapName = l->stem + "-map.zimg";
   l->path = t;
   if (!oldParent.empty())
      l->parentHint = RelativeParent(t, oldParent);
   // New names are added as links first, so that a crash at any point leaves
   // at least one complete disk.
   if (::link(oldData.c_str(), l->DataPath().c_str()) != 0 || ::link(oldMap.c_str(), l->MapPath().c_str()) != 0) {
      int e = errno;
      Nep_Unlink(l->DataPath().c_str());
      return ParvLib_MakeErrorFromSystem(e);
   }
   if (ParvLibError e = l->WriteDescriptor()) {
      Nep_Unlink(l->DataPath().c_str());
      Nep_Unlink(l->MapPath().c_str());
      return e;
   }
   Nep_Unlink(from);
   Nep_Unlink(oldData.c_str());
   Nep_Unlink(oldMap.c_str());
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_Attach(ParvLibHandle parent, ParvLibHandle child)
{
   if (!parent || !child || parent == child)
      return PARVLIB_ERR_FAILED;
   if (child->chain.size() < 2 || !SameFile(child->chain[1]->path, parent->top()->path))
      return PARVLIB_ERR_CHAIN;
   child->attached.push_back(parent);
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_SyncCombine(ParvLibHandle h, uint32_t linkOffset, uint32_t numLinks, ParvLibProgressFn fn,
                                 void* ctx)
{
   if (!h || !h->HasIo())
      return PARVLIB_ERR_FAILED;
   if (linkOffset != 0)
      return PARVLIB_ERR_NOT_SUPPORTED;
   if (numLinks < 2)
      return PARVLIB_SUCCESS;
   if (numLinks > h->chain.size())
      return PARVLIB_ERR_FAILED;
   ParvLib_Wait(h);
   for (ParvLibHandle a : h->attached)
      ParvLib_Wait(a);
   ParvLibLink* target = h->chain[numLinks - 1].get();
   // The target is opened read-only as a parent; it needs its own writable
   // opening for the merge.
   std::unique_ptr<ParvLibLink> w;
   uint32_t access = NEPIO_ACCESS_WRITE | ((h->flags & PARVLIB_OPEN_DIRECT) ? NEPIO_ACCESS_UNBUFFERED : 0);
   if (ParvLibError e = ParvLibLink::Load(target->path, true, access, h->manager, &w))
      return e;
   bool targetHasParent = h->chain.size() > numLinks;
   ParvLibError e;
   {
      std::lock_guard<std::mutex> g(h->mutex);
      if (h->top()->capacity > w->capacity)
         w->capacity = h->top()->capacity;
      // Upper links still hold everything until the merge is durable, so a
      // crash before the end shows the same data and the combine can be redone.
      e = CopyGrains(h, 0, numLinks - 1, w.get(), targetHasParent, fn, ctx);
   }
   if (e)
      return e;
   uint32_t v;
   RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
   w->cid = v == 0xfffffffe ? 1 : v;
   char hex[16];
   std::snprintf(hex, sizeof hex, "%08x", w->cid);
   w->ddb["longContentID"] = hex;
   for (const auto& [k, val] : h->top()->ddb)
      if (k != "longContentID" && !w->ddb.count(k))
         w->ddb[k] = val;
   if ((e = w->WriteDescriptor()))
      return e;
   std::string targetPath = w->path;
   w.reset();
   std::unique_lock<std::mutex> l(h->mutex);
   if ((e = DropUpperLinks(h, numLinks)))
      return e;
   // Reopen the merged link as the handle's top so that its fields are current.
   std::unique_ptr<ParvLibLink> fresh;
   access = ((h->flags & PARVLIB_OPEN_READ_ONLY) ? 0 : NEPIO_ACCESS_WRITE) |
            ((h->flags & PARVLIB_OPEN_DIRECT) ? NEPIO_ACCESS_UNBUFFERED : 0);
   if ((e = ParvLibLink::Load(targetPath, true, access, h->manager, &fresh)))
      return e;
   h->chain[0] = std::move(fresh);
   h->cidRenewed = true;
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_ConsolidateNBoxDisks(const char*, const char*, uint32_t) { return PARVLIB_ERR_NOT_SUPPORTED; }

ParvLibError ParvLib_GetDiskCreateTypeAtOffset(ParvLibHandle h, uint32_t offset, uint32_t* type)
{
   if (!h || !type || offset >= h->chain.size())
      return PARVLIB_ERR_FAILED;
   *type = h->chain[offset]->diskType;
   return PARVLIB_SUCCESS;
}

int ParvLib_IsSparse(uint32_t t)
{
   return t == PARVLIB_DISKTYPE_SPARSE || t == PARVLIB_DISKTYPE_ZESPARSE || t == PARVLIB_DISKTYPE_SESPARSE;
}

ParvLibError ParvLib_GetDiskFHIDAtOffset(ParvLibHandle h, uint32_t offset, uint64_t* fhid, uint32_t)
{
   if (!h || !fhid || offset >= h->chain.size())
      return PARVLIB_ERR_FAILED;
   struct stat st;
   if (::stat(h->chain[offset]->DataPath().c_str(), &st) != 0)
      return ParvLib_MakeErrorFromSystem(errno);
   *fhid = static_cast<uint64_t>(st.st_ino);
   return PARVLIB_SUCCESS;
}

// ParvLib_OpenCOWNodeAtOffset, ParvLib_InstallMirrorDriver and
// ParvLib_DetachMirrorDriver: ParvLibMirror.cpp.

ParvLibError ParvLib_FixDescriptorAfterCombine(ParvLibHandle h, uint32_t linkOffset, uint32_t numLinks)
{
   if (!h)
      return PARVLIB_ERR_FAILED;
   if (linkOffset != 0)
      return PARVLIB_ERR_NOT_SUPPORTED;
   if (numLinks < 2)
      return PARVLIB_SUCCESS;
   if (numLinks > h->chain.size())
      return PARVLIB_ERR_FAILED;
   ParvLib_Wait(h);
   std::lock_guard<std::mutex> g(h->mutex);
   if (ParvLibError e = DropUpperLinks(h, numLinks))
      return e;
   // The driver wrote the merged link through a handle of its own; reload it
   // so that the chain sees the grains it holds now.
   std::unique_ptr<ParvLibLink> fresh;
   uint32_t access = ((h->flags & PARVLIB_OPEN_READ_ONLY) ? 0 : NEPIO_ACCESS_WRITE) |
                     ((h->flags & PARVLIB_OPEN_DIRECT) ? NEPIO_ACCESS_UNBUFFERED : 0);
   if (ParvLibError e = ParvLibLink::Load(h->chain[0]->path, true, access, h->manager, &fresh))
      return e;
   h->chain[0] = std::move(fresh);
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_NotifyCollapse(ParvLibHandle h, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
   return h ? PARVLIB_SUCCESS : PARVLIB_ERR_FAILED;
}

} // extern "C"
