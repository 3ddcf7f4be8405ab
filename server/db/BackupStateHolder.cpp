#include "server/db/BackupStateHolder.h"

Kernix::Ref<BackupStateHolder> BackupStateHolder::Get(const Tav_UUID& group, bool noCreate)
{
   static std::mutex* registryLock = new std::mutex();
   static auto* registry = new std::unordered_map<std::string, Kernix::Ref<BackupStateHolder>>();
   std::lock_guard<std::mutex> g(*registryLock);
   std::string key = ::ToString(group);
   auto it = registry->find(key);
   if (it != registry->end())
      return it->second;
   if (noCreate)
      return Kernix::Ref<BackupStateHolder>();
   Kernix::Ref<BackupStateHolder> h(new BackupStateHolder());
   registry->emplace(key, h);
   return h;
}
