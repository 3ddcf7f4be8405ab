/*
 * Counts the passes handed out, in total and for each taking thread, so that closing can refuse
 * newcomers yet let a thread already at work go on. Enter raises both counts under the mutex and
 * Leave, reached through a pass's Release, lowers them and wakes Close.
 */
#include "server/db/CleanupIndexGate.h"

#include <utility>

CleanupIndexGate::Pass::Pass(Pass&& other) noexcept
   : _gate(std::exchange(other._gate, nullptr)),
     _thread(other._thread)
{}

CleanupIndexGate::Pass& CleanupIndexGate::Pass::operator=(Pass&& other) noexcept
{
   if (this != &other) {
      Release();
      _gate = std::exchange(other._gate, nullptr);
      _thread = other._thread;
   }
   return *this;
}

void CleanupIndexGate::Pass::Release()
{
   if (CleanupIndexGate* gate = std::exchange(_gate, nullptr))
      gate->Leave(_thread);
}

CleanupIndexGate& CleanupIndexGate::Get()
{
   static CleanupIndexGate* gate = new CleanupIndexGate();
   return *gate;
}

TavError CleanupIndexGate::Enter(Pass& out)
{
   // Filled under the lock but moved into `out` after it: the assignment may release a pass `out`
   // held, and Leave locks the same non-recursive mutex.
   Pass taken;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      const std::thread::id me = std::this_thread::get_id();
      auto it = _byThread.find(me);
      if (_closed && it == _byThread.end())
         return TavError::New().Comment("The server is stopping: no cleanup index work starts any more");
      if (it == _byThread.end())
         it = _byThread.emplace(me, 0).first;
      ++it->second;
      ++_out;
      taken._gate = this;
      taken._thread = me;
   }
   out = std::move(taken);
   return TavError::NONE;
}

void CleanupIndexGate::Leave(std::thread::id thread)
{
   std::lock_guard<std::mutex> lock(_mutex);
   auto it = _byThread.find(thread);
   // The entry must go at zero, because Enter takes its mere presence as proof that the thread
   // holds a pass.
   if (it != _byThread.end() && --it->second == 0)
      _byThread.erase(it);
   --_out;
   _returned.notify_all();
}

bool CleanupIndexGate::Close(std::chrono::milliseconds bound)
{
   std::unique_lock<std::mutex> lock(_mutex);
   _closed = true;
   return _returned.wait_for(lock, bound, [this] { return _out == 0; });
}
