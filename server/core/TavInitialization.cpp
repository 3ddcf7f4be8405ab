#include "server/core/TavInitialization.h"

#include "platform/helpers/Lirra.h"
#include "platform/helpers/Ozel.h"
#include "platform/kernix/App.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/kwimgr/KwiMgr.h"
#include "platform/parvlib/ParvLib.h"
#include "server/core/CoreLog.h"
#include "server/core/TavInitializationOptions.h"

#include <condition_variable>
#include <mutex>

namespace TavServer {
namespace {

std::mutex threadCountLock;
uint64_t threadsCreated = 0;

struct ThreadContext {
   std::function<void()> body;
   Kernix::Ref<Kernix::System::ThreadPool> pool;
};

void ThreadBody(void* raw)
{
   std::unique_ptr<ThreadContext> ctx(static_cast<ThreadContext*>(raw));
   ctx->pool->EnlistThread();
   struct Delist {
      Kernix::System::ThreadPool* pool;
      ~Delist() { pool->DelistThread(); }
   } delist{ctx->pool.get()};
   try {
      ctx->body();
   } catch (...) {
      // A platform library's thread must not take the process down through
      // an escaped exception; the library reports its own failures.
   }
}

} // namespace

bool TavInitialization::CreatePlatformThread(std::function<void()> body, const std::string& name, uint64_t* threadId)
{
   {
      std::lock_guard<std::mutex> guard(threadCountLock);
      uint64_t cap = static_cast<uint64_t>(TavServer::TavInitializationOptions::grusLibUpCallLimit) +
                     TavServer::TavInitializationOptions::workerThreadLimit + 1;
      if (threadsCreated + 1 > cap) {
         return false;
      }
      ++threadsCreated;
   }
   auto* ctx = new ThreadContext{std::move(body), Kernix::System::GetThreadPool()};
   Ozel_ThreadId id = OZEL_INVALID_ID;
   if (Ozel_CreateThread(ThreadBody, ctx, name.c_str(), &id) == 0) {
      delete ctx;
      std::lock_guard<std::mutex> guard(threadCountLock);
      --threadsCreated;
      return false;
   }
   *threadId = id;
   return true;
}

struct TavInitialization::Preferences {
   Preferences()
   {
      if (Lirra_Init() == 0) {
         throw InitializationException("Unable to initialize Preferences", 12);
      }
   }
   ~Preferences() { Lirra_Exit(); }
};

// The thread that runs the platform's poll loop until told to stop.
struct TavInitialization::PollLoop {
   PollLoop()
   {
      Ozel_Init("tavd");
      Kernix::Ref<Kernix::Service::Config> view =
         Kernix::Service::GetApp()->GetConfig()->GetChild("kernix/threadPool");
      uint64_t id = 0;
      if (!CreatePlatformThread([this] { Loop(); }, "ioPollingThread", &id) || id == OZEL_INVALID_ID) {
         throw InitializationException("Cannot create polling thread", 30);
      }
      thread = id;
      int32_t stackKb = 0;
      if (view->GetInt32("ThreadStackSizeKb", stackKb)) {
         if (stackKb <= 0) {
            Stop();
            throw InitializationException("kernix/threadPool/ThreadStackSizeKb must be positive, not " +
                                             std::to_string(stackKb),
                                          30);
         }
         CoreLog::Info("Foreign threads will use " + std::to_string(stackKb) + " KB stack");
         Ozel_SetDefaultStackSize(static_cast<size_t>(stackKb) * 1024);
      }
   }
   ~PollLoop() { Stop(); }

   void Loop()
   {
      std::unique_lock<std::mutex> guard(lock);
      wake.wait(guard, [this] { return stop; });
   }
   void Stop()
   {
      {
         std::lock_guard<std::mutex> guard(lock);
         stop = true;
      }
      wake.notify_all();
      if (thread != OZEL_INVALID_ID) {
         Ozel_DestroyThread(thread);
         thread = OZEL_INVALID_ID;
      }
   }

   std::mutex lock;
   std::condition_variable wake;
   bool stop = false;
   Ozel_ThreadId thread = OZEL_INVALID_ID;
};

struct TavInitialization::AioManager {
   AioManager()
   {
      if (KwiMgr_Init() == 0) {
         throw InitializationException("Unable to initialize AIO manager", 30);
      }
   }
   ~AioManager() { KwiMgr_Cleanup(); }
};

struct TavInitialization::VirtualDisks {
   VirtualDisks()
   {
      if (ParvLib_Init() != PARVLIB_SUCCESS) {
         throw InitializationException("Unable to initialize ParvLib", 30);
      }
   }
   ~VirtualDisks() { ParvLib_Exit(); }
};

// Members are made in order; when one throws, the ones already made are
// destroyed (in reverse) before the exception leaves.
TavInitialization::TavInitialization()
{
   auto preferences = std::make_unique<Preferences>();
   auto pollLoop = std::make_unique<PollLoop>();
   auto aio = std::make_unique<AioManager>();
   auto disks = std::make_unique<VirtualDisks>();
   _preferences = std::move(preferences);
   _pollLoop = std::move(pollLoop);
   _aio = std::move(aio);
   _disks = std::move(disks);
}

TavInitialization::~TavInitialization()
{
   _disks.reset();
   _aio.reset();
   _pollLoop.reset();
   _preferences.reset();
}

} // namespace TavServer
