/*
 * Runs queued functions on a growing set of worker threads, and timers and descriptor waits on one
 * separate reactor thread. A function enters a WorkQueueImpl, which limits how many run at once by
 * running slots; each slot is posted to the pool as a RunOne call and is reused until the queue is
 * empty. A timer or readiness wait is armed and completed on the reactor thread, which then only
 * queues the item, so its function runs on a worker. Posted handlers hold references to their
 * queues and items, while queues hold the pool by plain pointer because it is never destroyed.
 */
#include "platform/kernix/ThreadPool.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Reactor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace Kernix::System {

namespace {

constexpr int kMinWorkers = 4;
// Post adds no worker once this many run; further work waits in _io for a free one.
constexpr int kMaxWorkers = 256;

class WorkQueueImpl;
// Set only while RunOne calls a function, so it is null on threads that run no queue's work.
thread_local const WorkQueueImpl* tCurrentQueue = nullptr;

void LogEscaped(const std::string& queue, const char* what)
{
   Service::Log(Service::Logger::sDefaultLogger, Service::Logger::LEVEL_PANIC,
                "Uncaught exception in a function of work queue %1: %2", queue, what);
}

// A delayed or readiness item. State moves 0 (pending) -> 1 (started) or
// 0 -> 2 (cancelled), once.
class ScheduledItemImpl : public ScheduledItem {
public:
   ScheduledItemImpl(asio::io_context& io, ScheduledFunc f)
      : _io(io),
        _func(std::move(f)),
        _timer(io)
   {}

   // Succeeds only from state 0, so at most one of Cancel and Run takes the function. False means
   // that it has started or was cancelled before.
   bool Cancel() override
   {
      int expected = 0;
      if (!_state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel))
         return false;
      // Declared outside the lock's scope: captured state is destroyed after _funcMutex is
      // released, and on the cancelling thread rather than whenever the last wait handler lets go
      // of the item.
      ScheduledFunc dropped;
      {
         std::lock_guard<std::mutex> g(_funcMutex);
         dropped.swap(_func);
      }
      // The timer and descriptor belong to the reactor thread.
      Ref<ScheduledItemImpl> self(this);
      asio::post(_io, [self] { self->StopWaits(); });
      return true;
   }
   bool IsCanceled() const override { return _state.load(std::memory_order_acquire) == 2; }
   bool IsPending() const override { return _state.load(std::memory_order_acquire) == 0; }

   // Called on the target queue: runs the function if not cancelled.
   void Run()
   {
      int expected = 0;
      // Fails when Cancel came after the timer fired but before a worker got here; the queued call
      // then does nothing.
      if (!_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
         return;
      ScheduledFunc f;
      {
         std::lock_guard<std::mutex> g(_funcMutex);
         f.swap(_func);
      }
      if (f)
         f(this);
   }

   asio::steady_timer& Timer() { return _timer; }
   // Waits on a duplicate, so that several items may wait on one descriptor
   // (epoll refuses the same descriptor twice) and the caller's stays its own.
   bool SetDescriptor(int fd)
   {
      int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (dup < 0)
         return false;
      boost::system::error_code ec;
      _descriptor.emplace(_io);
      _descriptor->assign(dup, ec);
      // A failed assign takes no ownership, so the duplicate is closed by hand. After a successful
      // one, resetting _descriptor closes it.
      if (ec) {
         ::close(dup);
         _descriptor.reset();
         return false;
      }
      return true;
   }
   std::optional<asio::posix::stream_descriptor>& Descriptor() { return _descriptor; }

   // Reactor thread only.
   void StopWaits()
   {
      boost::system::error_code ec;
      // If Cancel came before the arming step ran, that step sees the state and arms nothing, and
      // there is no wait to stop here.
      _timer.cancel();
      if (_descriptor)
         _descriptor->cancel(ec);
   }
   void ReleaseDescriptor() { _descriptor.reset(); }

private:
   ~ScheduledItemImpl() override = default;

   asio::io_context& _io;
   std::atomic<int> _state{0};
   std::mutex _funcMutex;
   ScheduledFunc _func;
   asio::steady_timer _timer;
   std::optional<asio::posix::stream_descriptor> _descriptor;
};

class ThreadPoolImpl;

// _mutex guards the items and all counters. While items wait, at least one slot is held, and the
// posted call of each slot holds a reference, so the queue outlives its waiting functions.
class WorkQueueImpl : public ObjectImpl, public WorkQueue {
public:
   WorkQueueImpl(ThreadPoolImpl* pool, std::string name, int maxConcurrency)
      : _pool(pool),
        _name(std::move(name)),
        _max(maxConcurrency > 0 ? maxConcurrency : 1 << 30)
   {}

   void Queue(WorkFunc f) override;
   void ScheduleTimer(uint64_t delayUs, ScheduledFunc f, Ref<ScheduledItem>& item) override;
   void ScheduleReadReady(int fd, ScheduledFunc f, Ref<ScheduledItem>& item) override;
   std::string GetName() const override { return _name; }
   void GetStats(WorkQueueStats& out) const override
   {
      std::lock_guard<std::mutex> g(_mutex);
      out.queueSize = static_cast<int64_t>(_items.size());
      out.running = _running;
      // Functions finished since the last CollectStats: with 10 at that time and 13 now, this is
      // 3.
      out.executionCount = _total - _collectedTotal;
      out.totalExecutionCount = _total;
   }
   void CollectStats() override
   {
      std::lock_guard<std::mutex> g(_mutex);
      _snapshot.queueSize = static_cast<int64_t>(_items.size());
      _snapshot.running = _running;
      _snapshot.executionCount = _total - _collectedTotal;
      _snapshot.totalExecutionCount = _total;
      _collectedTotal = _total;
      _collected = true;
   }
   void GetPerfStats(std::vector<PerfStat>& out) const override
   {
      std::lock_guard<std::mutex> g(_mutex);
      std::string base = "/ThreadPool/Kernix/WorkQueue/" + _name + "/";
      WorkQueueStats live{static_cast<int64_t>(_items.size()), _running, _total - _collectedTotal, _total};
      // Live numbers serve until the first CollectStats; from then on the snapshot is reported,
      // unchanged until the next collection.
      const WorkQueueStats& s = _collected ? _snapshot : live;
      out.push_back({base + "QueueSize", {{s.queueSize, true}}});
      out.push_back({base + "ExecutionCount", {{s.executionCount, true}}});
      out.push_back({base + "TotalExecutionCount", {{s.totalExecutionCount, true}}});
   }
   // Returns at a moment with no waiting function and no slot held; work queued meanwhile prolongs
   // the wait. Must not be called from a function of this queue, whose own slot would keep
   // _running above zero.
   void Drain() override
   {
      std::unique_lock<std::mutex> lk(_mutex);
      _idle.wait(lk, [&] { return _items.empty() && _running == 0; });
   }
   bool IsCurrentThreadInQueue() const override { return tCurrentQueue == this; }

   std::string ToString() const override { return "WorkQueue(" + _name + ")"; }

private:
   ~WorkQueueImpl() override;
   void RunOne();

   ThreadPoolImpl* _pool;
   std::string _name;
   // At least 1, so that a queued function can get a slot; 0 or less becomes 1 << 30, in effect no
   // limit.
   int _max;
   mutable std::mutex _mutex;
   std::condition_variable _idle;
   std::deque<WorkFunc> _items;
   // Slots taken, including those whose RunOne is posted but not yet begun. Stays within _max.
   int64_t _running = 0;
   // Functions finished, those that threw included.
   int64_t _total = 0;
   int64_t _collectedTotal = 0;
   bool _collected = false;
   WorkQueueStats _snapshot;
};

class ThreadImpl : public Thread {
public:
   explicit ThreadImpl(std::string name)
      : _name(std::move(name))
   {}
   const std::string& GetName() const override { return _name; }
   void Join() override
   {
      // Lets several threads call Join: the later ones wait for the lock and then find nothing
      // joinable.
      std::lock_guard<std::mutex> g(_joinMutex);
      if (_thread.joinable())
         _thread.join();
   }
   bool IsCurrentThread() const override { return _thread.get_id() == std::this_thread::get_id(); }
   std::thread& Raw() { return _thread; }

private:
   ~ThreadImpl() override
   {
      // Destroying a joinable std::thread would terminate the process, so a thread that nobody
      // joined runs on by itself.
      if (_thread.joinable())
         _thread.detach();
   }
   std::string _name;
   std::mutex _joinMutex;
   std::thread _thread;
};

class ThreadPoolImpl : public ThreadPool {
public:
   // The reactor thread starts in the body, once every member it uses is built. The default queue
   // comes last and is registered like the named ones, so that it shows in the statistics.
   ThreadPoolImpl()
      : _workGuard(asio::make_work_guard(_io)),
        _reactorGuard(asio::make_work_guard(_reactor))
   {
      unsigned hw = std::thread::hardware_concurrency();
      // hardware_concurrency may return 0 when the count is unknown: 0 or 2 gives 4 workers, 16
      // gives 16.
      _initialWorkers = std::max<int>(kMinWorkers, static_cast<int>(hw ? hw : 1));
      _reactorThread = std::thread([this] {
         SetCurrentThreadName("kernix-reactor");
         for (;;) {
            try {
               // An exception from a handler leaves run() without stopping the context, so it can
               // be called again and goes on with the remaining handlers.
               _reactor.run();
               return;
            } catch (const std::exception& e) {
               // One bad handler must not stop every timer and socket.
               Service::Log(Service::Logger::sDefaultLogger, Service::Logger::LEVEL_PANIC,
                            "Uncaught exception on the reactor thread: %1", e.what());
            }
         }
      });
      std::lock_guard<std::mutex> g(_spawnMutex);
      for (int i = 0; i < _initialWorkers; ++i)
         SpawnWorkerLocked();
      _default = Ref<WorkQueueImpl>(new WorkQueueImpl(this, "Default", 0));
      RegisterQueue(_default.get());
   }

   WorkQueue* GetDefaultWorkQueue() override { return _default.get(); }
   void Queue(WorkFunc f) override { _default->Queue(std::move(f)); }
   void ScheduleTimer(uint64_t delayUs, ScheduledFunc f, Ref<ScheduledItem>& item) override
   {
      _default->ScheduleTimer(delayUs, std::move(f), item);
   }
   void ScheduleReadReady(int fd, ScheduledFunc f, Ref<ScheduledItem>& item) override
   {
      _default->ScheduleReadReady(fd, std::move(f), item);
   }

   void CreateWorkQueue(const std::string& name, int maxConcurrency, const std::string&, int, int,
                        Ref<WorkQueue>& out) override
   {
      Ref<WorkQueueImpl> q(new WorkQueueImpl(this, name, maxConcurrency));
      RegisterQueue(q.get());
      out = q;
   }

   Ref<Thread> CreateThread(const std::string& name, std::function<void()> body) override
   {
      Ref<ThreadImpl> t(new ThreadImpl(name));
      Ref<ThreadPoolImpl> self(this);
      try {
         t->Raw() = std::thread([self, name, body = std::move(body)] {
            SetCurrentThreadName(name);
            // Counted by the new thread itself, so a thread that the host refuses leaves the count
            // as it was.
            self->EnlistThread();
            try {
               body();
            } catch (const std::exception& e) {
               Service::Log(Service::Logger::sDefaultLogger, Service::Logger::LEVEL_PANIC,
                            "Uncaught exception in thread %1: %2", name, e.what());
            }
            self->DelistThread();
         });
      } catch (const std::system_error& e) {
         throw SystemException(e.code().value(), "Cannot create thread " + name);
      }
      return t;
   }

   void EnlistThread() override { _enlisted.fetch_add(1, std::memory_order_relaxed); }
   void DelistThread() override { _enlisted.fetch_sub(1, std::memory_order_relaxed); }

   void GetPerfStats(std::vector<PerfStat>& out) const override
   {
      int total = _total.load();
      int busy = _busy.load();
      // With 8 workers, 3 of them busy, and 2 enlisted threads, both statistics read 5: enlisted
      // threads count as running but never as idle.
      out.push_back({"/ThreadPool/Kernix/IdleThreads", {{total - busy, true}}});
      out.push_back({"/ThreadPool/Kernix/RunningThreads", {{busy + _enlisted.load(), true}}});
      std::lock_guard<std::mutex> g(_queuesMutex);
      for (auto& [q, name] : _queues) {
         // Holding _queuesMutex keeps q alive: its destructor waits for it.
         q->GetPerfStats(out);
      }
   }

   // Builds the whole list and takes the first statistic with that name, reading its samples from
   // the back. Leaves value untouched when it returns false.
   bool GetPerfCounter(const std::string& path, int64_t& value) const override
   {
      std::vector<PerfStat> stats;
      GetPerfStats(stats);
      for (const auto& s : stats) {
         if (s.name != path)
            continue;
         for (auto it = s.samples.rbegin(); it != s.samples.rend(); ++it) {
            if (it->present) {
               value = it->value;
               return true;
            }
         }
         return false;
      }
      return false;
   }

   int GetWorkerCount() const override { return _total.load(); }

   // Runs fn on a worker, adding a worker when all are taken.
   void Post(WorkFunc fn)
   {
      // _pending counts posted functions that no worker has begun. With 4 workers and 3 busy, one
      // new function makes 4, which fits; with 4 busy it makes 5, and a worker is added.
      int pending = _pending.fetch_add(1) + 1;
      if (_busy.load() + pending > _total.load() && _total.load() < kMaxWorkers) {
         std::lock_guard<std::mutex> g(_spawnMutex);
         // Checked again under the lock: another Post may have added the worker meanwhile, and the
         // limit must hold for the two together.
         if (_busy.load() + _pending.load() > _total.load() && _total.load() < kMaxWorkers)
            SpawnWorkerLocked();
      }
      asio::post(_io, [this, fn = std::move(fn)] {
         _pending.fetch_sub(1);
         _busy.fetch_add(1);
         // fn must not let an exception out, or _busy would stay one too high. RunOne catches what
         // the queued functions throw.
         fn();
         _busy.fetch_sub(1);
      });
   }

   asio::io_context& Reactor() { return _reactor; }

   void RegisterQueue(WorkQueueImpl* q)
   {
      std::lock_guard<std::mutex> g(_queuesMutex);
      _queues.emplace(q, q->GetName());
   }
   void UnregisterQueue(WorkQueueImpl* q)
   {
      std::lock_guard<std::mutex> g(_queuesMutex);
      _queues.erase(q);
   }

private:
   // A worker the host refuses (its task limit reached) is not counted: the
   // work waits for a worker that runs, and the next Post tries again.
   bool SpawnWorkerLocked()
   {
      // Counted before the thread exists, because n also names it; taken back below if the thread
      // cannot start.
      int n = _total.fetch_add(1) + 1;
      try {
         std::thread([this, n] {
            SetCurrentThreadName("kernix-worker-" + std::to_string(n));
            for (;;) {
               try {
                  // Returns only if the context is stopped or runs out of work, which _workGuard
                  // prevents, so a worker stays for good.
                  _io.run();
                  return;
               } catch (...) {
                  // Functions are wrapped; nothing should reach here.
               }
            }
         }).detach();
      } catch (const std::system_error& e) {
         _total.fetch_sub(1);
         // The flag limits the log to changes: five refusals in a row and then a success give one
         // warning and one notice.
         if (!_refused.exchange(true)) {
            Service::Log(Service::Logger::sDefaultLogger, Service::Logger::LEVEL_WARNING,
                         "Cannot add a worker to the thread pool (%1 running): %2", n - 1, e.what());
         }
         return false;
      }
      if (_refused.exchange(false)) {
         Service::Log(Service::Logger::sDefaultLogger, Service::Logger::LEVEL_INFO,
                      "The thread pool adds workers again (%1 running)", n);
      }
      return true;
   }

   asio::io_context _io;
   // Declared after _io, which it refers to and which must therefore be built first. The same
   // holds for the reactor pair below.
   asio::executor_work_guard<asio::io_context::executor_type> _workGuard;
   asio::io_context _reactor;
   asio::executor_work_guard<asio::io_context::executor_type> _reactorGuard;
   std::thread _reactorThread;
   std::mutex _spawnMutex;
   std::atomic<int> _total{0};
   std::atomic<int> _busy{0};
   std::atomic<int> _pending{0};
   std::atomic<int> _enlisted{0};
   std::atomic<bool> _refused{false};
   int _initialWorkers;
   mutable std::mutex _queuesMutex;
   // Plain pointers that keep no queue alive; each queue takes itself out in its destructor.
   std::map<WorkQueueImpl*, std::string> _queues;
   Ref<WorkQueueImpl> _default;
};

// Defined here because it needs the complete ThreadPoolImpl.
WorkQueueImpl::~WorkQueueImpl() { _pool->UnregisterQueue(this); }

void WorkQueueImpl::Queue(WorkFunc f)
{
   bool start = false;
   {
      std::lock_guard<std::mutex> g(_mutex);
      _items.push_back(std::move(f));
      // Decided under the same lock as the push: either this call takes a new slot, or all are
      // taken and one of their holders will find the item.
      if (_running < _max) {
         ++_running;
         start = true;
      }
   }
   if (start) {
      Ref<WorkQueueImpl> self(this);
      // Posted after _mutex is released, since Post may wait for _spawnMutex and start a thread.
      _pool->Post([self] { self->RunOne(); });
   }
}

// Runs the oldest function in a running slot; passes the slot on.
void WorkQueueImpl::RunOne()
{
   WorkFunc f;
   {
      std::lock_guard<std::mutex> g(_mutex);
      // Happens when a finishing slot was quicker. With a limit of 2, A runs and B is queued with
      // a slot of its own; A ends, sees B and posts its slot too, so two calls meet one item and
      // the second gives its slot back.
      if (_items.empty()) {
         --_running;
         if (_running == 0)
            _idle.notify_all();
         return;
      }
      f = std::move(_items.front());
      _items.pop_front();
   }
   const WorkQueueImpl* outer = tCurrentQueue;
   tCurrentQueue = this;
   try {
      f();
   } catch (const std::exception& e) {
      LogEscaped(_name, e.what());
   } catch (...) {
      LogEscaped(_name, "unknown exception");
   }
   tCurrentQueue = outer;
   f = nullptr; // captured state goes before the slot is handed on
   bool more;
   {
      std::lock_guard<std::mutex> g(_mutex);
      ++_total;
      // Decided together with the release of the slot, so that a concurrent Queue either is seen
      // here or sees the free slot.
      more = !_items.empty();
      if (!more) {
         --_running;
         if (_running == 0)
            _idle.notify_all();
      }
   }
   if (more) {
      Ref<WorkQueueImpl> self(this);
      // The slot stays counted in _running but goes to the back of the pool's line, so a long
      // queue does not keep one worker to itself.
      _pool->Post([self] { self->RunOne(); });
   }
}

void WorkQueueImpl::ScheduleTimer(uint64_t delayUs, ScheduledFunc f, Ref<ScheduledItem>& item)
{
   Ref<ScheduledItemImpl> it(new ScheduledItemImpl(_pool->Reactor(), std::move(f)));
   // Handed out before anything is posted, so the caller's reference is set before f can run.
   item = it;
   Ref<WorkQueueImpl> self(this);
   // The clock counts nanoseconds in 64 bits: a longer delay would wrap.
   auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(std::min(delayUs, kMaxTimerDelayUs));
   // Timers are armed on the reactor thread, which also fires them in order.
   asio::post(_pool->Reactor(), [self, it, due] {
      if (!it->IsPending())
         return;
      it->Timer().expires_at(due);
      it->Timer().async_wait([self, it](const boost::system::error_code& ec) {
         // A wait that had already completed when Cancel came reports no error, hence the look at
         // the state as well.
         if (ec || !it->IsPending())
            return;
         self->Queue([it] { it->Run(); });
      });
   });
}

void WorkQueueImpl::ScheduleReadReady(int fd, ScheduledFunc f, Ref<ScheduledItem>& item)
{
   Ref<ScheduledItemImpl> it(new ScheduledItemImpl(_pool->Reactor(), std::move(f)));
   item = it;
   Ref<WorkQueueImpl> self(this);
   // fd is duplicated in this step, not in the call itself, so it has to stay open until the
   // reactor thread gets here.
   asio::post(_pool->Reactor(), [self, it, fd] {
      if (!it->IsPending())
         return;
      if (!it->SetDescriptor(fd)) {
         // Cannot watch it: run the function now; it finds the descriptor's state itself.
         Service::Log(Service::Logger::sDefaultLogger, Service::Logger::LEVEL_ERROR,
                      "Cannot wait for descriptor %1 to be readable", fd);
         self->Queue([it] { it->Run(); });
         return;
      }
      it->Descriptor()->async_wait(asio::posix::descriptor_base::wait_read,
                                   [self, it](const boost::system::error_code& ec) {
                                      // First, so that the duplicate is closed on every path,
                                      // cancelled waits included.
                                      it->ReleaseDescriptor();
                                      if (ec == asio::error::operation_aborted || !it->IsPending())
                                         return;
                                      // Any error but a cancelled wait also ends up here, and the
                                      // function runs as if the descriptor were readable.
                                      self->Queue([it] { it->Run(); });
                                   });
   });
}

} // namespace

void SetCurrentThreadName(const std::string& name)
{
   // The kernel allows 16 bytes with the terminating zero and refuses longer names.
   // "kernix-worker-12" therefore becomes "kernix-worker-1".
   std::string shortName = name.substr(0, 15);
   pthread_setname_np(pthread_self(), shortName.c_str());
}

ThreadPool* GetThreadPool()
{
   // The static holds only a pointer, so no destructor runs at exit, when detached workers may
   // still use the pool.
   static ThreadPoolImpl* pool = [] {
      auto* p = new ThreadPoolImpl();
      p->IncRef(); // held for the life of the process
      return p;
   }();
   return pool;
}

} // namespace Kernix::System

namespace Kernix::Detail {

boost::asio::io_context& GetReactor()
{
   // The cast holds because GetThreadPool creates no other type. Handlers on this context share
   // one thread with all timers, so one that blocks delays them all.
   return static_cast<System::ThreadPoolImpl*>(System::GetThreadPool())->Reactor();
}

} // namespace Kernix::Detail
