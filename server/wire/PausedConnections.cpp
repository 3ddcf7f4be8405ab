/*
 * Parks resume actions per datastore until ResumeConnections names that datastore. Actions are
 * moved out of the map under the lock and run after it is released, on the caller's thread, in the
 * order of the names given and, within a name, of pausing.
 */
#include "server/wire/PausedConnections.h"

#include <utility>

namespace TavServer {

namespace {

// Scoped ownership of the lock, released on every way out of the block.
class Hold {
public:
   explicit Hold(RankLockableObjectImpl* lock)
      : _lock(lock)
   {
      _lock->Lock();
   }
   ~Hold() { _lock->Unlock(); }
   Hold(const Hold&) = delete;
   Hold& operator=(const Hold&) = delete;

private:
   RankLockableObjectImpl* _lock;
};

PausedConnections gPausedConnections;

} // namespace

PausedConnections::PausedConnections()
   : _lock(new RankLockableObjectImpl(LockRank::LEAF))
{}

PausedConnections& PausedConnections::Get() { return gPausedConnections; }

void PausedConnections::PauseConnection(const std::string& datastore, ResumeAction resume)
{
   Hold hold(_lock.get());
   _paused[datastore].push_back(std::move(resume));
}

void PausedConnections::ResumeConnections(const std::vector<std::string>& datastores)
{
   std::vector<ResumeAction> resume;
   {
      Hold hold(_lock.get());
      for (const std::string& name : datastores) {
         auto it = _paused.find(name);
         if (it == _paused.end())
            continue;
         for (ResumeAction& action : it->second)
            resume.push_back(std::move(action));
         // Erasing the entry makes each pause good for one resume; a name listed twice finds
         // nothing the second time.
         _paused.erase(it);
      }
   }
   // Outside the lock: a replayed read may find the datastore gone again and
   // pause its connection anew.
   for (ResumeAction& action : resume)
      action();
}

size_t PausedConnections::GetPausedCount(const std::string& datastore) const
{
   Hold hold(_lock.get());
   auto it = _paused.find(datastore);
   return it == _paused.end() ? 0 : it->second.size();
}

} // namespace TavServer
