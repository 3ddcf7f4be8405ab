// The threads a host lends the worker library, and the work groups the
// transport library runs its callbacks on, for tests and benchmarks that
// drive the worker or transport library without a server around them.
//
// A test calls Lumo_Init(TavTest::LumoCreateThread, TavTest::LumoDestroyThread)
// once before the first group is made, and hands &TavTest::kLumoWorkers to
// UqTransport_Create. The thread functions are safe for concurrent use;
// LumoDestroyThread joins the thread, so it must not be called from it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/lumo/Lumo.h"
#include "platform/uqtransport/UqTransport.h"

namespace TavTest {

namespace LumoDetail {

inline std::mutex gThreadsLock;
inline std::map<unsigned long long, std::thread>& Threads()
{
   // Never destroyed: a worker may still be stopping while statics go.
   static auto* threads = new std::map<unsigned long long, std::thread>();
   return *threads;
}

inline int AllocGroup(int maxThreads, void** group)
{
   return Lumo_AllocateGroupExImpl(maxThreads, 0, "test-workers", reinterpret_cast<LumoGroup**>(group));
}
inline int QueueWork(void* group, UqWorkFn fn, void* arg)
{
   return Lumo_Queue(static_cast<LumoGroup*>(group), -2, fn, arg, 0, 0);
}
inline void FreeGroup(void* group) { Lumo_FreeGroup(static_cast<LumoGroup*>(group)); }

} // namespace LumoDetail

inline int LumoCreateThread(Lumo_ThreadFn fn, void* arg, unsigned long long* id)
{
   static std::atomic<unsigned long long> next{1};
   std::lock_guard<std::mutex> g(LumoDetail::gThreadsLock);
   *id = next++;
   LumoDetail::Threads()[*id] = std::thread(fn, arg);
   return 1;
}

inline void LumoDestroyThread(unsigned long long id)
{
   std::thread t;
   {
      std::lock_guard<std::mutex> g(LumoDetail::gThreadsLock);
      t = std::move(LumoDetail::Threads()[id]);
      LumoDetail::Threads().erase(id);
   }
   t.join();
}

inline const UqTransportWorkerTable kLumoWorkers = {LumoDetail::AllocGroup, LumoDetail::QueueWork,
                                                    LumoDetail::FreeGroup};

} // namespace TavTest
