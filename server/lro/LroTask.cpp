/*
 * Holds one process-wide task factory behind a mutex; MakeLroTask calls a copy of it.
 */
#include "server/lro/LroTask.h"

#include <mutex>

namespace TavServer {

namespace {
std::mutex g_factoryLock;
LroTaskFactory& Factory()
{
   // Never freed, so it stays usable during static initialisation and exit.
   static LroTaskFactory* factory = new LroTaskFactory();
   return *factory;
}
} // namespace

void SetLroTaskFactory(LroTaskFactory factory)
{
   std::lock_guard<std::mutex> g(g_factoryLock);
   Factory() = std::move(factory);
}

Kernix::Ref<LroTask> MakeLroTask(const LroTaskSpec& spec)
{
   LroTaskFactory factory;
   {
      // Copied so the factory runs without the lock.
      std::lock_guard<std::mutex> g(g_factoryLock);
      factory = Factory();
   }
   return factory ? factory(spec) : Kernix::Ref<LroTask>();
}

} // namespace TavServer
