// The process-wide pool of threads that all run one Boost.Asio io_context.
//
// The source side starts it once (Init) and creates every client byte
// stream on its io context; handlers that need ordering use strands. The
// pool lives until the process ends.
//
// Thread safety: Get and GetIoService may be called from any thread; Init is
// meant to be called once (a second call keeps the first pool and starts no
// more threads).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/kernix/Object.h"
#include "shared/Semaphore.h"

namespace TavShared {

class IoServiceThreadPool : public Kernix::ObjectImpl {
public:
   // Starts the process-wide pool with min(hardware threads, requested)
   // threads named "ioservicethreadpool-asio-thread-<i>".
   static void Init(uint32_t requestedThreads);
   // The process-wide pool; null before Init.
   static IoServiceThreadPool* Get();

   // A pool that runs no thread until Run.
   explicit IoServiceThreadPool(uint32_t threadCount);
   IoServiceThreadPool(const IoServiceThreadPool&) = delete;
   IoServiceThreadPool& operator=(const IoServiceThreadPool&) = delete;

   boost::asio::io_context& GetIoService() { return _io; }
   uint32_t GetThreadCount() const { return _threadCount; }

   // Starts the threads. REQUIRES: called once.
   void Run();
   // Lets the run loops end once all outstanding work is done, and waits
   // until every thread has left its loop. REQUIRES: called once, after Run,
   // not from a pool thread.
   void Stop();

private:
   using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

   boost::asio::io_context _io;
   std::unique_ptr<WorkGuard> _work;
   const uint32_t _threadCount;
   Kernix::Ref<Semaphore> _threadsDone;
};

} // namespace TavShared
