#include "platform/zulat/PropertyProvider.h"

#include <algorithm>

namespace Zulat {

PropertyCollector& PropertyCollector::Get()
{
   static PropertyCollector* collector = new PropertyCollector();
   return *collector;
}

uint64_t PropertyCollector::AddListener(Listener listener)
{
   std::lock_guard<std::mutex> g(_lock);
   uint64_t id = _next++;
   _listeners.emplace_back(id, std::move(listener));
   return id;
}

void PropertyCollector::RemoveListener(uint64_t id)
{
   std::lock_guard<std::mutex> g(_lock);
   _listeners.erase(std::remove_if(_listeners.begin(), _listeners.end(), [id](const auto& l) { return l.first == id; }),
                    _listeners.end());
}

void PropertyCollector::Publish(const PropertyUpdate& update)
{
   std::vector<Listener> listeners;
   {
      std::lock_guard<std::mutex> g(_lock);
      for (const auto& l : _listeners) {
         listeners.push_back(l.second);
      }
   }
   for (const auto& l : listeners) {
      l(update);
   }
}

void PropertyProviderMixin::RecordAssign(const std::string& path)
{
   PropertyChange c{PropertyChange::Op::assign, path, std::string()};
   if (std::find(_pending.begin(), _pending.end(), c) == _pending.end()) {
      _pending.push_back(std::move(c));
   }
}

void PropertyProviderMixin::RecordAdd(const std::string& arrayPath, const std::string& key)
{
   _pending.push_back(PropertyChange{PropertyChange::Op::add, arrayPath, key});
}

void PropertyProviderMixin::RecordRemove(const std::string& arrayPath, const std::string& key)
{
   _pending.push_back(PropertyChange{PropertyChange::Op::remove, arrayPath, key});
}

void PropertyProviderMixin::PublishPendingChanges()
{
   if (_pending.empty()) {
      return;
   }
   PropertyUpdate update;
   update.moId = _moId;
   update.changes.swap(_pending);
   PropertyCollector::Get().Publish(update);
   OnPublished(update);
}

} // namespace Zulat
