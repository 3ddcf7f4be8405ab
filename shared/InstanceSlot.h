// InstanceSlot: the one live instance of a process-wide object (a manager,
// the data-path server), published, read and taken back under a lock of
// the slot's own. What the slot hands back is released by the caller,
// outside that lock.
#pragma once

#include <mutex>

#include "platform/kernix/Object.h"

template <class T>
class InstanceSlot {
public:
   Kernix::Ref<T> Get() const
   {
      std::lock_guard<std::mutex> g(_lock);
      return _instance;
   }
   // Publishes instance; returns the one it replaces.
   Kernix::Ref<T> Exchange(Kernix::Ref<T> instance)
   {
      std::lock_guard<std::mutex> g(_lock);
      _instance.swap(instance);
      return instance;
   }
   // Empties the slot; returns what it held.
   Kernix::Ref<T> Take() { return Exchange(nullptr); }

private:
   mutable std::mutex _lock;
   Kernix::Ref<T> _instance;
};
