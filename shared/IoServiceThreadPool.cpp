/*
 * Runs one io_context on a fixed number of threads and can wait for them to leave it. Init sizes
 * and installs the process-wide pool. The semaphore starts with one permit per thread; starting a
 * thread takes one and the end of its loop returns it, so Stop waits by taking them all.
 */
#include "shared/IoServiceThreadPool.h"

#include <thread>

#include <boost/system/system_error.hpp>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "shared/TavLogger.h"

namespace TavShared {
namespace {
Kernix::StaticSingletonRef<IoServiceThreadPool> gPool;
}

void IoServiceThreadPool::Init(uint32_t requestedThreads)
{
   uint32_t maximum = std::thread::hardware_concurrency();
   // hardware_concurrency returns 0 when the count is unknown, which would leave the pool without
   // threads.
   if (maximum == 0) {
      maximum = 1;
   }
   Kernix::Service::Logger* log = TavLogger::MainLog();
   log->Log(Kernix::Service::Logger::LEVEL_INFO, "Max num of IOThreadPool threads: %1, requested num: %2", maximum,
            requestedThreads);
   const uint32_t count = std::min(maximum, requestedThreads);
   log->Log(Kernix::Service::Logger::LEVEL_INFO, "Starting IO Service Thread Pool with %1 threads", count);
   Kernix::Ref<IoServiceThreadPool> pool(new IoServiceThreadPool(count));
   // Another pool is already installed, so this one is dropped without having started a thread.
   if (gPool.Install(pool.get()) != pool.get()) {
      return;
   }
   gPool->Run();
}

IoServiceThreadPool* IoServiceThreadPool::Get() { return gPool.Get(); }

// The work guard keeps the run loops from returning while no handler is pending.
IoServiceThreadPool::IoServiceThreadPool(uint32_t threadCount)
   : _work(new WorkGuard(_io.get_executor())),
     _threadCount(threadCount),
     _threadsDone(new Semaphore(threadCount))
{}

void IoServiceThreadPool::Run()
{
   for (uint32_t i = 0; i < _threadCount; ++i) {
      _threadsDone->Acquire();
      // Keeps the io_context alive while the thread runs it.
      Kernix::Ref<IoServiceThreadPool> self(this);
      Kernix::System::GetThreadPool()->CreateThread(Kernix::ASPrint("ioservicethreadpool-asio-thread-%1", i), [self]() {
         boost::system::error_code ec;
         self->_io.run(ec);
         // Posting before raising keeps Stop from waiting for a thread
         // that is already gone.
         self->_threadsDone->Post();
         if (ec) {
            throw boost::system::system_error(ec);
         }
      });
   }
}

void IoServiceThreadPool::Stop()
{
   _work.reset();
   for (uint32_t i = 0; i < _threadCount; ++i) {
      _threadsDone->Acquire();
   }
}

} // namespace TavShared
