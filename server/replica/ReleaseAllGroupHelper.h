// ReleaseAllGroupHelper: one pass that releases a list of groups in
// parallel on the thread pool and runs its done callback once, on the
// thread pool, when every release it started has finished (at once when it
// started none). The outcome of each release is not examined: a group that
// stays loaded is tried again by the next pass.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "server/replica/ReplicationManagerImpl.h"
#include "shared/RankLockableObjectImpl.h"

namespace TavServer {

class ReleaseAllGroupHelper : public RankLockableObjectImpl {
public:
   ReleaseAllGroupHelper(std::vector<Kernix::Ref<ManagedGroup>> groups, std::function<void()> done)
      : RankLockableObjectImpl(LockRank::LEAF),
        _groups(std::move(groups)),
        _done(std::move(done))
   {}

   // Queues the pass on the thread pool.
   void Start();

private:
   void Run();
   void OnReleased();

   const std::vector<Kernix::Ref<ManagedGroup>> _groups;
   const std::function<void()> _done;
   uint32_t _pending = 0; // under the lock
};

} // namespace TavServer
