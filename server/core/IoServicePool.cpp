/*
 * Runs a fixed set of event loops, one thread each, and spreads users over them by use count.
 * Create installs the pool in g_instance before Run starts the threads, and Stop ends the loops
 * while the entries stay in place for late Release calls. The mutex guards the use counts and the
 * stopped flag.
 */
#include "server/core/IoServicePool.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "platform/kernix/Logger.h"
#include "server/core/IoServicePoolOptions.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {
std::atomic<IoServicePool*> g_instance{nullptr};
}

// Never returns 0, so a pool made by Create has at least one entry for Acquire to pick. With 8
// CPUs, 4 gives 4 and both 0 and -3 give 8; an unknown CPU count, reported as 0, gives 1.
unsigned IoServicePool::ChooseThreadCount(int optionValue, unsigned hardwareThreads)
{
   if (optionValue > 0)
      return static_cast<unsigned>(optionValue);
   if (optionValue < 0) {
      Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Invalid maxAsioThreads value: %1. Using default", optionValue);
   }
   return hardwareThreads == 0 ? 1 : hardwareThreads;
}

void IoServicePool::Create()
{
   unsigned n = ChooseThreadCount(IoServicePoolOptions::maxAsioThreads, std::thread::hardware_concurrency());
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO,
                        "Starting IO Service Pool with %1 threads", n);
   auto* pool = new IoServicePool(n);
   pool->IncRef();
   IoServicePool* expected = nullptr;
   // Only the pool that wins the exchange goes on to Run; a later one is released before it has
   // started a thread.
   if (!g_instance.compare_exchange_strong(expected, pool)) {
      pool->DecRef();
      return;
   }
   pool->Run();
}

IoServicePool* IoServicePool::GetInstance() { return g_instance.load(std::memory_order_acquire); }

void IoServicePool::StopInstance()
{
   if (auto* pool = GetInstance())
      pool->Stop();
}

IoServicePool::IoServicePool(unsigned threads)
{
   for (unsigned i = 0; i < threads; ++i) {
      auto e = std::make_unique<Entry>();
      // Without this guard run() would return as soon as its context had no work, and the thread
      // would end.
      e->work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
         e->ctx.get_executor());
      _entries.push_back(std::move(e));
   }
}

IoServicePool::~IoServicePool() { Stop(); }

void IoServicePool::Run()
{
   for (size_t i = 0; i < _entries.size(); ++i) {
      Entry* e = _entries[i].get();
      e->thread = std::thread([e, i] {
         std::string name = "tavd-asio-thread-" + std::to_string(i);
         // Linux limits a thread name to 15 characters and refuses a longer one.
         pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
         // An error escaping the event loop is fatal, as in any handler.
         e->ctx.run();
      });
   }
}

void IoServicePool::Stop()
{
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_stopped)
         return;
      _stopped = true;
   }
   // All loops are told to stop before the first join, so they wind down side by side.
   for (auto& e : _entries) {
      e->work.reset();
      e->ctx.stop();
   }
   for (auto& e : _entries) {
      if (e->thread.joinable()) {
         // A thread cannot join itself, which happens when a handler on this loop calls Stop.
         if (e->thread.get_id() == std::this_thread::get_id()) {
            e->thread.detach();
         } else {
            e->thread.join();
         }
      }
   }
}

boost::asio::io_context& IoServicePool::Acquire()
{
   std::lock_guard<std::mutex> g(_lock);
   Entry* best = _entries.front().get();
   for (auto& e : _entries) {
      if (e->useCount < best->useCount)
         best = e.get();
   }
   ++best->useCount;
   return best->ctx;
}

void IoServicePool::Release(boost::asio::io_context& ctx)
{
   std::lock_guard<std::mutex> g(_lock);
   for (auto& e : _entries) {
      if (&e->ctx == &ctx) {
         --e->useCount;
         return;
      }
   }
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_FATAL,
                        "Assertion failed: serviceEntry != _ioServices.end()");
   std::abort();
}

uint64_t IoServicePool::UseCount(size_t index) const
{
   std::lock_guard<std::mutex> g(_lock);
   return _entries.at(index)->useCount;
}

} // namespace TavServer
