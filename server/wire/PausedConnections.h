// PausedConnections: the process-wide registry of client connections whose
// reads are paused because the datastore their request needs became
// inaccessible.
//
// A connection files itself under the datastore's name with the action that
// replays its interrupted read; when the host reports the datastore
// accessible again, ResumeConnections takes the datastore's records out and
// runs their actions, so each paused read is replayed exactly once.
//
// Threads: safe for concurrent use without external synchronisation. The
// registry's lock (rank LEAF) is taken alone and never held while an action
// runs, so an action may pause its connection again or take any lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "shared/RankLockableObjectImpl.h"

namespace TavServer {

class PausedConnections {
public:
   // Replays one paused read. It must hold no strong reference to its
   // connection (a paused connection may be closed and freed while it
   // waits) and do nothing when the connection no longer exists.
   using ResumeAction = std::function<void()>;

   PausedConnections();
   PausedConnections(const PausedConnections&) = delete;
   PausedConnections& operator=(const PausedConnections&) = delete;

   // The registry of the process, created empty at load and never replaced.
   static PausedConnections& Get();

   // Files resume under datastore, after the records already there.
   // REQUIRES: resume is callable.
   void PauseConnection(const std::string& datastore, ResumeAction resume);

   // Takes every record filed under one of datastores out of the registry,
   // then, with the lock released, runs their actions: datastore by
   // datastore in the order given, each datastore's in the order paused.
   // Unknown names and names given twice are ignored.
   void ResumeConnections(const std::vector<std::string>& datastores);

   // The number of records filed under datastore (diagnostics).
   size_t GetPausedCount(const std::string& datastore) const;

private:
   Kernix::Ref<RankLockableObjectImpl> _lock;
   std::map<std::string, std::vector<ResumeAction>> _paused;
};

} // namespace TavServer
