#include "server/core/FreedMemory.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

#include "platform/kernix/ThreadPool.h"

namespace TavServer::FreedMemory {

namespace {

constexpr uint64_t kDelayUs = 1000000;

struct State {
   std::mutex lock;
   Kernix::Ref<Kernix::System::ScheduledItem> pending;
   std::atomic<uint64_t> trims{0};
};

State& S()
{
   static auto* s = new State();
   return *s;
}

} // namespace

void TrimSoon()
{
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   if (s.pending) {
      return;
   }
   Kernix::System::GetThreadPool()->ScheduleTimer(
      kDelayUs,
      [](Kernix::System::ScheduledItem*) {
         {
            // Frees announced from here on ask for a trim of their own.
            std::lock_guard<std::mutex> g2(S().lock);
            S().pending = nullptr;
         }
         ::malloc_trim(0);
         S().trims.fetch_add(1);
      },
      s.pending);
}

uint64_t TrimsRun() { return S().trims.load(); }

} // namespace TavServer::FreedMemory
