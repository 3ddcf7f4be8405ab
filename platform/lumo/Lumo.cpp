/*
 * Keeps the host's callbacks and a thread limit in globals under one mutex, and runs queued work
 * on threads made through those callbacks. Lumo_Init has to come before Lumo_AllocateGroupExImpl,
 * which copies the destroy callback into the group, so a group can still be freed after Lumo_Exit.
 * Lumo_Queue appends to the group's deque and GroupThread takes items from its front.
 * Lumo_FreeGroup sets the stop flag, lets the workers drain the deque and then deletes the group.
 */
#include "platform/lumo/Lumo.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {
std::mutex gLock;
Lumo_CreateThreadFn gCreate = nullptr;
Lumo_DestroyThreadFn gDestroy = nullptr;
Lumo_GetOpIdFn gGetOpId = nullptr;
Lumo_SetOpIdFn gSetOpId = nullptr;
Lumo_ResetOpIdFn gResetOpId = nullptr;
int gLimit = 1;
} // namespace

extern "C" int Lumo_Init(Lumo_CreateThreadFn create, Lumo_DestroyThreadFn destroy)
{
   std::lock_guard<std::mutex> g(gLock);
   // A second Lumo_Init is refused until Lumo_Exit clears gCreate, so the first pair of callbacks
   // stays in force.
   if (gCreate != nullptr || create == nullptr || destroy == nullptr) {
      return 0;
   }
   gCreate = create;
   gDestroy = destroy;
   return 1;
}

extern "C" void Lumo_SetThreadLimit(int limit)
{
   std::lock_guard<std::mutex> g(gLock);
   gLimit = limit < 1 ? 1 : limit;
}

extern "C" void Lumo_RegisterOpIDFunctions(Lumo_GetOpIdFn get, Lumo_SetOpIdFn set, Lumo_ResetOpIdFn reset)
{
   std::lock_guard<std::mutex> g(gLock);
   gGetOpId = get;
   gSetOpId = set;
   gResetOpId = reset;
}

extern "C" void Lumo_Exit(void)
{
   std::lock_guard<std::mutex> g(gLock);
   gCreate = nullptr;
   gDestroy = nullptr;
   gGetOpId = nullptr;
   gSetOpId = nullptr;
   gResetOpId = nullptr;
   gLimit = 1;
}

extern "C" int Lumo_IsInitialized(void)
{
   std::lock_guard<std::mutex> g(gLock);
   return gCreate != nullptr ? 1 : 0;
}

extern "C" int Lumo_GetThreadLimit(void)
{
   std::lock_guard<std::mutex> g(gLock);
   return gLimit;
}

struct LumoGroup {
   std::mutex lock;
   std::condition_variable wake;
   std::deque<std::pair<Lumo_WorkFn, void*>> work;
   std::vector<unsigned long long> threads;
   Lumo_DestroyThreadFn destroy = nullptr;
   bool stopping = false;
};

namespace {

void GroupThread(void* arg)
{
   auto* group = static_cast<LumoGroup*>(arg);
   std::unique_lock<std::mutex> g(group->lock);
   for (;;) {
      group->wake.wait(g, [group] { return group->stopping || !group->work.empty(); });
      // An empty deque here means stopping is set. Testing the deque and not the flag makes the
      // workers finish queued work before they end.
      if (group->work.empty()) {
         return;
      }
      auto [fn, workArg] = group->work.front();
      group->work.pop_front();
      // The lock is dropped while fn runs, so that fn may itself call Lumo_Queue on this group and
      // other workers can go on.
      g.unlock();
      fn(workArg);
      g.lock();
   }
}

void EndThreads(LumoGroup* group)
{
   {
      std::lock_guard<std::mutex> g(group->lock);
      group->stopping = true;
   }
   group->wake.notify_all();
   for (unsigned long long id : group->threads) {
      group->destroy(id);
   }
}

} // namespace

extern "C" int Lumo_AllocateGroupExImpl(int maxThreads, int flags, const char* name, LumoGroup** out)
{
   (void)name;
   Lumo_CreateThreadFn create = nullptr;
   auto group = std::make_unique<LumoGroup>();
   int count = 1;
   {
      std::lock_guard<std::mutex> g(gLock);
      create = gCreate;
      group->destroy = gDestroy;
      // With gLimit 3, a request for 8 gives 3 workers and a request for 0 gives 1.
      count = std::min(std::max(maxThreads, 1), gLimit);
   }
   if (create == nullptr || flags != 0 || out == nullptr) {
      return 0;
   }
   for (int i = 0; i < count; ++i) {
      unsigned long long id = 0;
      if (create(GroupThread, group.get(), &id) == 0) {
         // The threads made so far hold a raw pointer to the group, so they must end before the
         // unique_ptr deletes it.
         EndThreads(group.get());
         return 0;
      }
      group->threads.push_back(id);
   }
   *out = group.release();
   return 1;
}

extern "C" int Lumo_Queue(LumoGroup* group, int priority, Lumo_WorkFn fn, void* arg, int flags, int delayMs)
{
   if (group == nullptr || fn == nullptr || priority != -2 || flags != 0 || delayMs != 0) {
      return 0;
   }
   {
      std::lock_guard<std::mutex> g(group->lock);
      if (group->stopping) {
         return 0;
      }
      group->work.emplace_back(fn, arg);
   }
   group->wake.notify_one();
   return 1;
}

extern "C" void Lumo_FreeGroup(LumoGroup* group)
{
   if (group == nullptr) {
      return;
   }
   EndThreads(group);
   delete group;
}
