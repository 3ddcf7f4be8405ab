/*
 * Counts the statement sequences under way, in total and per thread, so that Close can wait for
 * the total to reach zero. One mutex guards the counts and the closed state together.
 */
#include "server/db/DbTransactionGate.h"

DbTransactionGate::Pass::Pass(DbTransactionGate& gate)
   : _gate(gate),
     _counted(gate.Enter())
{}

DbTransactionGate::Pass::~Pass()
{
   if (_counted)
      _gate.Leave();
}

DbTransactionGate& DbTransactionGate::Get()
{
   static DbTransactionGate* gate = new DbTransactionGate();
   return *gate;
}

bool DbTransactionGate::Enter()
{
   std::unique_lock<std::mutex> lock(_mutex);
   const std::thread::id me = std::this_thread::get_id();
   if (_closed && _closer == me)
      return false;
   auto it = _byThread.find(me);
   if (_closed && it == _byThread.end()) {
      // Until the process ends: the stop is about to end it.
      _neverOpens.wait(lock, [] { return false; });
   }
   if (it == _byThread.end())
      it = _byThread.emplace(me, 0).first;
   ++it->second;
   ++_out;
   return true;
}

void DbTransactionGate::Leave()
{
   std::lock_guard<std::mutex> lock(_mutex);
   auto it = _byThread.find(std::this_thread::get_id());
   // The entry goes with the thread's last pass; left at zero, it would let the thread through a
   // closed gate.
   if (it != _byThread.end() && --it->second == 0)
      _byThread.erase(it);
   --_out;
   _returned.notify_all();
}

bool DbTransactionGate::Close(std::chrono::milliseconds bound)
{
   std::unique_lock<std::mutex> lock(_mutex);
   _closed = true;
   _closer = std::this_thread::get_id();
   // The wait frees the mutex, so Leave can run meanwhile.
   return _returned.wait_for(lock, bound, [this] { return _out == 0; });
}
