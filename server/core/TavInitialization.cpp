/*
 * Brings the platform's C libraries up in a fixed order and takes them down in reverse, with one
 * small struct per step. The constructor builds the steps, and a step whose library refuses throws
 * an InitializationException carrying the exit code. The poll loop and the thread callbacks given
 * to the worker and IO-filter libraries all get their threads from CreatePlatformThread, which
 * counts them against one process-wide cap. Such a thread begins in ThreadBody, which owns its
 * context and keeps it enlisted in the thread pool while the body runs.
 */
#include "server/core/TavInitialization.h"

#include "platform/helpers/Lirra.h"
#include "platform/helpers/Ozel.h"
#include "platform/kernix/App.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/grus/GrusLib.h"
#include "platform/helpers/VandLdr.h"
#include "platform/kernix/Logger.h"
#include "platform/kwimgr/KwiMgr.h"
#include "platform/lumo/Lumo.h"
#include "platform/parvlib/ParvLib.h"
#include "server/core/CoreLog.h"
#include "server/core/TavInitializationOptions.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

namespace TavServer {
namespace {

// Guards threadsCreated, which the poll thread, the worker threads and the filter threads all draw
// on.
std::mutex threadCountLock;
uint64_t threadsCreated = 0;

// Handed from the creating thread to the new one on the heap. The reference to the pool keeps it
// alive until the thread has been delisted.
struct ThreadContext {
   std::function<void()> body;
   Kernix::Ref<Kernix::System::ThreadPool> pool;
};

void ThreadBody(void* raw)
{
   // Takes ownership first, so the context is freed however the body ends.
   std::unique_ptr<ThreadContext> ctx(static_cast<ThreadContext*>(raw));
   ctx->pool->EnlistThread();
   // Declared after ctx and so destroyed before it: the thread is delisted while ctx still holds
   // the pool. It also runs when the body throws.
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
      // The extra 1 leaves room for the poll thread. With both limits at their default of 4 the
      // cap is 4 + 4 + 1 = 9, so the ninth start passes (8 + 1 > 9 is false) and the tenth is
      // refused. The cast comes first so that the sum is made in 64 bits and cannot wrap.
      uint64_t cap = static_cast<uint64_t>(TavServer::TavInitializationOptions::grusLibUpCallLimit) +
                     TavServer::TavInitializationOptions::workerThreadLimit + 1;
      if (threadsCreated + 1 > cap) {
         return false;
      }
      // The slot is reserved before the thread exists, so that two callers at once cannot both
      // take the last one. The lock is then released and is not held during the creation itself.
      ++threadsCreated;
   }
   auto* ctx = new ThreadContext{std::move(body), Kernix::System::GetThreadPool()};
   Ozel_ThreadId id = OZEL_INVALID_ID;
   // A result of 0 means that no thread was made, so the context is still ours to delete and the
   // reserved slot is given back. After a success ThreadBody owns ctx, and it must not be touched
   // here, as the thread may already have freed it.
   if (Ozel_CreateThread(ThreadBody, ctx, name.c_str(), &id) == 0) {
      delete ctx;
      std::lock_guard<std::mutex> guard(threadCountLock);
      --threadsCreated;
      return false;
   }
   *threadId = id;
   return true;
}

// The only step that fails with exit code 12; the others use 30.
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
      Kernix::Ref<Kernix::Service::Config> view = Kernix::Service::GetApp()->GetConfig()->GetChild("kernix/threadPool");
      uint64_t id = 0;
      // The thread keeps a pointer to this object, which must therefore stay at one address.
      // Holding it by unique_ptr ensures that: moving the pointer into _pollLoop does not move the
      // object.
      if (!CreatePlatformThread([this] { Loop(); }, "ioPollingThread", &id) || id == OZEL_INVALID_ID) {
         throw InitializationException("Cannot create polling thread", 30);
      }
      thread = id;
      int32_t stackKb = 0;
      if (view->GetInt32("ThreadStackSizeKb", stackKb)) {
         if (stackKb <= 0) {
            // The destructor does not run for an object whose constructor throws, so the thread
            // already started has to be stopped by hand. Otherwise it would go on using a
            // destroyed mutex and condition variable.
            Stop();
            throw InitializationException(
               "kernix/threadPool/ThreadStackSizeKb must be positive, not " + std::to_string(stackKb), 30);
         }
         CoreLog::Info("Foreign threads will use " + std::to_string(stackKb) + " KB stack");
         // The setting is in KB and the call takes bytes: 256 becomes 262144. The cast comes
         // before the multiplication, so a large value does not overflow int32_t.
         Ozel_SetDefaultStackSize(static_cast<size_t>(stackKb) * 1024);
      }
   }
   ~PollLoop() { Stop(); }

   void Loop()
   {
      std::unique_lock<std::mutex> guard(lock);
      // The predicate is tested before sleeping, so a Stop that comes before the thread gets here
      // is not missed, and a spurious wake-up goes back to waiting.
      wake.wait(guard, [this] { return stop; });
   }
   void Stop()
   {
      {
         // Setting the flag under the lock keeps it from changing between the loop's test of the
         // predicate and its sleep, where the notification would be lost.
         std::lock_guard<std::mutex> guard(lock);
         stop = true;
      }
      wake.notify_all();
      // Clearing the id afterwards makes a second Stop harmless: the thread is destroyed once.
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

namespace {

std::atomic<uint64_t> workerNameCounter{0};

// The worker library's callback for new threads: 1 for success, 0 for failure, with threadId
// written only on success. The counter is raised before use, so names start at "lumolib-1"; a
// failed creation still uses up its number.
int CreateWorkerThread(Lumo_ThreadFn fn, void* arg, unsigned long long* threadId)
{
   uint64_t id = 0;
   std::string name = "lumolib-" + std::to_string(++workerNameCounter);
   if (!TavInitialization::CreatePlatformThread([fn, arg] { fn(arg); }, name, &id)) {
      return 0;
   }
   *threadId = id;
   return 1;
}

// Leaves threadsCreated as it is: the cap counts threads started, not threads alive.
void DestroyWorkerThread(unsigned long long threadId) { Ozel_DestroyThread(static_cast<Ozel_ThreadId>(threadId)); }

int CreateFilterThread(const char* name, GrusLib_ThreadFn fn, void* arg)
{
   uint64_t id = 0;
   // A filter thread without a name is called "gruslib". The id is not passed on, since this
   // callback has no place for it.
   return TavInitialization::CreatePlatformThread([fn, arg] { fn(arg); }, name != nullptr ? name : "gruslib", &id) ? 1
                                                                                                                   : 0;
}

// The worker library carries operation ids from the thread that queues work
// to the thread that runs it; the id lives in the per-thread log context.
thread_local std::string workerOpId;

const char* GetThreadOpId()
{
   // The thread-local string keeps the returned pointer valid after the return, until the same
   // thread calls this again or ends.
   workerOpId = Kernix::Service::GetLogContext("opID");
   return workerOpId.c_str();
}

// A null id is stored as an empty one, the same state that ResetThreadOpId leaves.
void SetThreadOpId(const char* opId) { Kernix::Service::SetLogContext("opID", opId != nullptr ? opId : ""); }

void ResetThreadOpId() { Kernix::Service::SetLogContext("opID", ""); }

} // namespace

struct TavInitialization::Workers {
   Workers()
   {
      if (Lumo_Init(CreateWorkerThread, DestroyWorkerThread) == 0) {
         throw InitializationException("Unable to initialize the worker library", 30);
      }
      // The same option is part of the cap in CreatePlatformThread, so changing it moves the
      // library's limit and the cap together.
      Lumo_SetThreadLimit(static_cast<int>(TavServer::TavInitializationOptions::workerThreadLimit));
      Lumo_RegisterOpIDFunctions(GetThreadOpId, SetThreadOpId, ResetThreadOpId);
   }
   ~Workers() { Lumo_Exit(); }
};

// The IO-filter library's threads come from the same bounded routine; there
// is nothing to undo.
struct TavInitialization::FilterPlatform {
   FilterPlatform()
   {
      GrusLib_PlatformFunctions table{CreateFilterThread, nullptr,
                                      static_cast<int>(TavServer::TavInitializationOptions::grusLibUpCallLimit)};
      if (GrusLib_SetPlatformFunctions(&table) == 0) {
         throw InitializationException("Unable to set the IO-filter library's platform functions", 30);
      }
   }
};

// Disks of the host may be encrypted, so the server does not start without
// the host's encryption filter; the loader says why it could not load it
// (naming the file), an error the operator can mend, not a crash.
struct TavInitialization::EncryptionFilter {
   EncryptionFilter()
   {
      char* messages = nullptr;
      const bool loaded = VandLdr_Load("libdfilt-disk-korvanzcrypt.so", "korvanzcrypt_DfiltInitDiskFilter",
                                       GrusLib_GetApi(), &handle, &messages) != 0;
      // The text is copied before the loader's buffer is freed. Both a null buffer and an empty
      // text are possible, and free accepts null.
      std::string said = messages != nullptr ? messages : "";
      std::free(messages);
      if (!loaded) {
         handle = nullptr;
         if (!said.empty()) {
            CoreLog::Error(said);
         }
         throw InitializationException("Cannot initialize ZCrypt filter instance", 30);
      }
      CoreLog::Info(said);
   }
   ~EncryptionFilter()
   {
      if (handle != nullptr) {
         VandLdr_Unload(handle);
      }
   }
   VandLdr_Handle* handle = nullptr;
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
      // This library reports a status code to be compared with PARVLIB_SUCCESS, unlike the
      // neighbouring steps, where 0 means failure.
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
   // The steps are built in locals and moved to the members only when all have succeeded. If
   // VirtualDisks throws, for example, aio, filterPlatform, workers, pollLoop and preferences are
   // destroyed in that order. A new step needs a place here, among the moves and in the
   // destructor.
   auto preferences = std::make_unique<Preferences>();
   auto pollLoop = std::make_unique<PollLoop>();
   auto workers = std::make_unique<Workers>();
   auto filterPlatform = std::make_unique<FilterPlatform>();
   auto aio = std::make_unique<AioManager>();
   auto disks = std::make_unique<VirtualDisks>();
   auto encryption = std::make_unique<EncryptionFilter>();
   _preferences = std::move(preferences);
   _pollLoop = std::move(pollLoop);
   _workers = std::move(workers);
   _filterPlatform = std::move(filterPlatform);
   _aio = std::move(aio);
   _disks = std::move(disks);
   _encryption = std::move(encryption);
}

TavInitialization::~TavInitialization()
{
   // Spelled out so that the order of undoing does not depend on the order in which the header
   // declares the members. The encryption filter, loaded last with the IO-filter library's API, is
   // unloaded first.
   _encryption.reset();
   _disks.reset();
   _aio.reset();
   _filterPlatform.reset();
   _workers.reset();
   _pollLoop.reset();
   _preferences.reset();
}

} // namespace TavServer
