/*
 * Interns strings through one process-wide table guarded by a mutex. The table holds weak
 * pointers, so the handles alone keep a value alive, and expired entries stay until an insert
 * triggers a purge.
 */
#include "platform/kernix/Deduplicated.h"

#include <mutex>
#include <unordered_map>

namespace Kernix {

namespace {
struct Table {
   std::mutex mutex;
   std::unordered_map<std::string, std::weak_ptr<const std::string>> values;
   size_t insertsSincePurge = 0;
};
Table& GetTable()
{
   static Table* t = new Table(); // handles may outlive static destruction
   return *t;
}
} // namespace

Deduplicated::Deduplicated()
   : Deduplicated(std::string())
{}

Deduplicated::Deduplicated(const std::string& value)
{
   Table& t = GetTable();
   std::lock_guard<std::mutex> g(t.mutex);
   auto& slot = t.values[value];
   // Null for a new key and for one whose last handle is gone; either way the slot gets a fresh
   // copy.
   _value = slot.lock();
   if (_value)
      return;
   _value = std::make_shared<const std::string>(value);
   slot = _value;
   // Expired entries go in batches, so each insert costs O(1) on average.
   if (++t.insertsSincePurge > t.values.size()) {
      t.insertsSincePurge = 0;
      for (auto it = t.values.begin(); it != t.values.end();) {
         it = it->second.expired() ? t.values.erase(it) : std::next(it);
      }
   }
}

size_t Deduplicated::GetTableSize()
{
   Table& t = GetTable();
   std::lock_guard<std::mutex> g(t.mutex);
   size_t n = 0;
   for (auto& [k, w] : t.values)
      n += !w.expired();
   return n;
}

} // namespace Kernix
