#include "server/core/TavWorkQueue.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/kernix/Time.h"
#include "server/core/OpIdUtil.h"
#include "server/core/StatsEvents.h"

#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace TavWorkQueue {
namespace {

struct StatRecord {
   int64_t min = std::numeric_limits<int64_t>::max();
   int64_t max = std::numeric_limits<int64_t>::min();
   int64_t count = 0;
   int64_t sum = 0;

   void Add(int64_t v)
   {
      min = std::min(min, v);
      max = std::max(max, v);
      ++count;
      sum += v;
   }
   void Reset() { *this = StatRecord(); }
   int64_t Avg() const { return count > 0 ? sum / count : 0; }
};

struct Entry {
   const char* name;
   int number;
   StatRecord wait;
   StatRecord run;
   StatRecord concurrency;
   std::mutex lock;
   Kernix::Ref<Kernix::System::WorkQueue> queue;
   int64_t running = 0;
};

std::array<Entry, NumClasses>& Entries()
{
   static std::array<Entry, NumClasses> entries{{
      {"NetCompletionWorkQueue", 17, {}, {}, {}, {}, {}, 0},
      {"CompletionWorkQueue", 17, {}, {}, {}, {}, {}, 0},
      {"UpdateWorkQueue", 18, {}, {}, {}, {}, {}, 0},
      {"ChecksumWorkQueue", 18, {}, {}, {}, {}, {}, 0},
      {"AllocatedBlocksWorkQueue", 18, {}, {}, {}, {}, {}, 0},
      {"UnmapWorkQueue", 18, {}, {}, {}, {}, {}, 0},
      {"ConsolidationWorkQueue", 20, {}, {}, {}, {}, {}, 0},
      {"CombineFinalizeQueue", 19, {}, {}, {}, {}, {}, 0},
      {"RepSchedulerQueue", 18, {}, {}, {}, {}, {}, 0},
   }};
   return entries;
}

int64_t NowUs() { return static_cast<int64_t>(Kernix::System::GetMonotonicTime()); }

// Runs one item with the bookkeeping around it; the function runs unlocked
// and the bookkeeping is finished also when it throws.
template <class Fn>
void RunMeasured(Entry& e, int64_t queuedAt, Fn&& fn)
{
   int64_t t0;
   {
      std::lock_guard<std::mutex> guard(e.lock);
      ++e.running;
      e.concurrency.Add(e.running);
      t0 = NowUs();
   }
   struct Finish {
      Entry& e;
      int64_t queuedAt;
      int64_t t0;
      ~Finish()
      {
         std::lock_guard<std::mutex> guard(e.lock);
         e.wait.Add(t0 - queuedAt);
         e.run.Add(NowUs() - t0);
         --e.running;
      }
   } finish{e, queuedAt, t0};
   fn();
}

} // namespace

const char* Name(Class c) { return Entries()[c].name; }

void CreateAll()
{
   auto* pool = Kernix::System::GetThreadPool();
   for (auto& e : Entries()) {
      std::lock_guard<std::mutex> guard(e.lock);
      e.running = 0;
      pool->CreateWorkQueue(e.name, e.number, "", 1, 0, e.queue);
   }
}

Kernix::System::WorkQueue* GetPlatformQueue(Class c) { return Entries()[c].queue.get(); }

void Queue(Class c, bool preserveOpId, std::function<void()> f)
{
   Entry& e = Entries()[c];
   KERNIX_ASSERT(e.queue); // queueing before CreateAll
   int64_t queuedAt = NowUs();
   if (preserveOpId) {
      f = TavServer::PreserveOpId::Wrap(std::move(f));
   }
   e.queue->Queue([&e, queuedAt, f = std::move(f)] { RunMeasured(e, queuedAt, f); });
}

void StartTimer(Class c, bool, long delayUs, Kernix::Ref<Kernix::System::ScheduledItem>& item,
                std::function<void(Kernix::System::ScheduledItem*)> f)
{
   Entry& e = Entries()[c];
   KERNIX_ASSERT(e.queue);
   int64_t queuedAt = NowUs();
   e.queue->ScheduleTimer(
      static_cast<uint64_t>(delayUs < 0 ? 0 : delayUs),
      [&e, queuedAt, f = std::move(f)](Kernix::System::ScheduledItem* scheduled) {
         RunMeasured(e, queuedAt, [&] { f(scheduled); });
      },
      item);
}

void ReportStats()
{
   auto* pool = Kernix::System::GetThreadPool();
   for (auto& e : Entries()) {
      std::lock_guard<std::mutex> guard(e.lock);
      if (e.wait.count < 1) {
         continue;
      }
      TavServer::StatsEvent event;
      event.Add("eventID", std::string("queue"));
      event.Add("queueId", std::string(e.name));
      if (e.queue) {
         e.queue->CollectStats();
      }
      for (const char* counter : {"QueueSize", "ExecutionCount", "TotalExecutionCount"}) {
         int64_t value = -42;
         std::string path = std::string("/ThreadPool/Kernix/WorkQueue/") + e.name + "/" + counter;
         if (!pool->GetPerfCounter(path, value)) {
            value = -42;
         }
         event.Add(std::string(counter) == "QueueSize" ? "Size" : counter, value);
      }
      auto addSeries = [&](const char* name, const StatRecord& r, int64_t divisor) {
         event.Add(std::string(name) + ".min", r.min / divisor);
         event.Add(std::string(name) + ".avg", static_cast<int64_t>(static_cast<uint64_t>(r.Avg() / divisor)));
         event.Add(std::string(name) + ".max", r.max / divisor);
      };
      addSeries("Concurrency", e.concurrency, 1);
      addSeries("Wait", e.wait, 1000);
      addSeries("Completion", e.run, 1000);
      TavServer::StatsEvents::Post(event);
      e.wait.Reset();
      e.run.Reset();
      e.concurrency.Reset();
   }
}

} // namespace TavWorkQueue

TavWorkQueueProxy::TavWorkQueueProxy(Kernix::Ref<Kernix::System::WorkQueue>& out, TavWorkQueue::Class c,
                                     bool preserveOpId)
   : _class(c),
     _preserveOpId(preserveOpId ? 1 : 0)
{
   out = Kernix::Ref<Kernix::System::WorkQueue>(this);
}

void TavWorkQueueProxy::Queue(Kernix::System::WorkFunc f)
{
   TavWorkQueue::Queue(_class, _preserveOpId != 0, std::move(f));
}

void TavWorkQueueProxy::ScheduleTimer(uint64_t delayUs, Kernix::System::ScheduledFunc f,
                                      Kernix::Ref<Kernix::System::ScheduledItem>& item)
{
   TavWorkQueue::StartTimer(_class, _preserveOpId != 0, static_cast<long>(delayUs), item, std::move(f));
}

void TavWorkQueueProxy::ScheduleReadReady(int fd, Kernix::System::ScheduledFunc f,
                                          Kernix::Ref<Kernix::System::ScheduledItem>& item)
{
   TavWorkQueue::GetPlatformQueue(_class)->ScheduleReadReady(fd, std::move(f), item);
}

std::string TavWorkQueueProxy::GetName() const { return TavWorkQueue::GetPlatformQueue(_class)->GetName(); }

void TavWorkQueueProxy::GetStats(Kernix::System::WorkQueueStats& out) const
{
   TavWorkQueue::GetPlatformQueue(_class)->GetStats(out);
}

void TavWorkQueueProxy::CollectStats() { TavWorkQueue::GetPlatformQueue(_class)->CollectStats(); }

void TavWorkQueueProxy::GetPerfStats(std::vector<Kernix::System::PerfStat>& out) const
{
   TavWorkQueue::GetPlatformQueue(_class)->GetPerfStats(out);
}

void TavWorkQueueProxy::Drain() { TavWorkQueue::GetPlatformQueue(_class)->Drain(); }

bool TavWorkQueueProxy::IsCurrentThreadInQueue() const
{
   return TavWorkQueue::GetPlatformQueue(_class)->IsCurrentThreadInQueue();
}
