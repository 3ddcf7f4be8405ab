#include "platform/kernix/Stress.h"

#include <mutex>
#include <random>
#include <vector>

namespace Kernix {

namespace {
struct Registry {
   std::mutex mutex;
   std::vector<Ref<StressOption>> options;
};
Registry& GetRegistry()
{
   static Registry* r = new Registry(); // points live until exit
   return *r;
}
} // namespace

void AddNewStressOption(StressOption* option)
{
   if (!option)
      return;
   Registry& r = GetRegistry();
   std::lock_guard<std::mutex> g(r.mutex);
   for (auto& o : r.options) {
      if (o->name == option->name) {
         o = option;
         return;
      }
   }
   r.options.emplace_back(option);
}

StressOption* GetStressOptionByName(const std::string& name)
{
   Registry& r = GetRegistry();
   std::lock_guard<std::mutex> g(r.mutex);
   for (auto& o : r.options) {
      if (o->name == name)
         return o.get();
   }
   return nullptr;
}

StressOption* GetStressOptionByIndex(size_t index)
{
   Registry& r = GetRegistry();
   std::lock_guard<std::mutex> g(r.mutex);
   return index < r.options.size() ? r.options[index].get() : nullptr;
}

size_t GetStressOptionCount()
{
   Registry& r = GetRegistry();
   std::lock_guard<std::mutex> g(r.mutex);
   return r.options.size();
}

bool GetRandomStressOptionHit(StressOption* option)
{
   if (!option)
      return false;
   int32_t level = option->level.load(std::memory_order_relaxed);
   if (level <= 0)
      return false;
   bool hit = level == 1;
   if (!hit) {
      thread_local std::minstd_rand rng(std::random_device{}());
      hit = std::uniform_int_distribution<int32_t>(1, level)(rng) == 1;
   }
   if (hit)
      option->hitCount.fetch_add(1, std::memory_order_relaxed);
   return hit;
}

} // namespace Kernix
