#include "platform/helpers/Ozel.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace {

struct ThreadRec {
   pthread_t thread;
   std::string name;
   void (*body)(void*);
   void* ctx;
};

std::mutex gMutex;
std::map<Ozel_ThreadId, ThreadRec*> gThreads;
std::atomic<Ozel_ThreadId> gNextId{1};
std::atomic<size_t> gStackSize{0};
std::string gLibraryName;
thread_local const ThreadRec* tCurrent = nullptr;

void* Trampoline(void* arg)
{
   auto* rec = static_cast<ThreadRec*>(arg);
   tCurrent = rec;
   std::string shortName = rec->name.substr(0, 15);
   pthread_setname_np(pthread_self(), shortName.c_str());
   rec->body(rec->ctx);
   tCurrent = nullptr;
   return nullptr;
}

} // namespace

extern "C" {

int Ozel_Init(const char* libraryName)
{
   std::lock_guard<std::mutex> g(gMutex);
   gLibraryName = libraryName ? libraryName : "";
   return 1;
}

void Ozel_SetDefaultStackSize(size_t bytes) { gStackSize.store(bytes); }

int Ozel_CreateThread(void (*body)(void*), void* ctx, const char* name, Ozel_ThreadId* id)
{
   if (id)
      *id = OZEL_INVALID_ID;
   if (!body || !id) {
      errno = EINVAL;
      return 0;
   }
   auto* rec = new (std::nothrow) ThreadRec{{}, name ? name : "", body, ctx};
   if (!rec) {
      errno = ENOMEM;
      return 0;
   }
   pthread_attr_t attr;
   pthread_attr_init(&attr);
   if (size_t ss = gStackSize.load(); ss >= static_cast<size_t>(PTHREAD_STACK_MIN))
      pthread_attr_setstacksize(&attr, ss);
   Ozel_ThreadId newId = gNextId.fetch_add(1);
   std::unique_lock<std::mutex> g(gMutex);
   int rc = pthread_create(&rec->thread, &attr, Trampoline, rec);
   pthread_attr_destroy(&attr);
   if (rc != 0) {
      g.unlock();
      delete rec;
      errno = rc;
      return 0;
   }
   gThreads.emplace(newId, rec);
   *id = newId;
   return 1;
}

int Ozel_DestroyThread(Ozel_ThreadId id)
{
   ThreadRec* rec = nullptr;
   {
      std::lock_guard<std::mutex> g(gMutex);
      auto it = gThreads.find(id);
      if (it == gThreads.end())
         return 0;
      rec = it->second;
      gThreads.erase(it);
   }
   if (pthread_equal(rec->thread, pthread_self())) {
      // The record stays alive: the running thread still points at it.
      pthread_detach(rec->thread);
      return 1;
   }
   pthread_join(rec->thread, nullptr);
   delete rec;
   return 1;
}

const char* Ozel_CurrentThreadName(void) { return tCurrent ? tCurrent->name.c_str() : nullptr; }

} // extern "C"
