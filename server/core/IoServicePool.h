// The asynchronous-IO event loops of the data path.
//
// A fixed number of Boost.Asio io contexts, each run by one dedicated thread
// ("tavd-asio-thread-<i>"). Every data-path server socket and stream takes
// the least-used context when it is made (Acquire) and gives it back when it
// is closed or destroyed (Release), so connections spread over the threads.
//
// Thread safety: Acquire, Release and GetInstance may be called from any
// thread; they never block on IO. Create is called once at start-up; a
// second pool is dropped and the first stays installed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/kernix/Object.h"

namespace TavServer {

class IoServicePool : public Kernix::ObjectImpl {
public:
   // Chooses the thread count from maxAsioThreads (0 or negative: one per
   // CPU), installs the pool as the process-wide instance and runs it.
   static void Create();
   // The process-wide pool; null before Create.
   static IoServicePool* GetInstance();
   // Stops the process-wide pool's threads; the instance stays installed so
   // that late Release calls still find their context.
   static void StopInstance();
   // The thread count Create would choose for an option value.
   static unsigned ChooseThreadCount(int optionValue, unsigned hardwareThreads);

   explicit IoServicePool(unsigned threads);
   ~IoServicePool() override;
   IoServicePool(const IoServicePool&) = delete;
   IoServicePool& operator=(const IoServicePool&) = delete;

   // Starts one thread per context. REQUIRES: called once.
   void Run();
   // Stops every context and returns once every thread has left its loop.
   void Stop();

   // The context with the fewest users (the first on ties), with its use
   // count raised by one.
   boost::asio::io_context& Acquire();
   // REQUIRES: ctx came from Acquire of this pool (else the process ends).
   void Release(boost::asio::io_context& ctx);

   size_t Size() const { return _entries.size(); }
   uint64_t UseCount(size_t index) const;

private:
   struct Entry {
      boost::asio::io_context ctx;
      std::thread thread;
      uint64_t useCount = 0;
      std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
   };
   std::vector<std::unique_ptr<Entry>> _entries;
   mutable std::mutex _lock;
   bool _stopped = false;
};

} // namespace TavServer
