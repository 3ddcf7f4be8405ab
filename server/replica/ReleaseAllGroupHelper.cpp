/*
 * Run counts and queues one job per group, and OnReleased counts them down until the last one
 * queues the done callback. The queued closures hold references to the helper, so it outlives its
 * caller's reference.
 */
#include "server/replica/ReleaseAllGroupHelper.h"

#include "platform/kernix/ThreadPool.h"

namespace TavServer {

namespace {

void OnPool(std::function<void()> f) { Kernix::System::GetThreadPool()->Queue(std::move(f)); }

} // namespace

void ReleaseAllGroupHelper::Start()
{
   Kernix::Ref<ReleaseAllGroupHelper> self(this);
   OnPool([self] { self->Run(); });
}

void ReleaseAllGroupHelper::Run()
{
   Kernix::Ref<ReleaseAllGroupHelper> self(this);
   bool none = false;
   {
      // Held over the whole loop, so a release that finishes early cannot bring _pending to zero
      // while groups are still being counted.
      Kernix::System::ScopedLock lock(*this);
      for (const Kernix::Ref<ManagedGroup>& group : _groups) {
         ++_pending;
         OnPool([self, group] { group->StartRelease([self](TavError) { self->OnReleased(); }); });
      }
      none = _pending == 0;
   }
   if (none)
      OnPool(_done);
}

void ReleaseAllGroupHelper::OnReleased()
{
   bool last = false;
   {
      Kernix::System::ScopedLock lock(*this);
      last = --_pending == 0;
   }
   if (last)
      OnPool(_done);
}

} // namespace TavServer
