// AsyncCombineRegistry: the process-wide set of running asynchronous
// combines (AsyncCombine.h) and the mirror driver's control node.
//
// The registry subscribes to "/tavd/HvkEvent" and hands each kernel event of
// the mirror driver to the running combine whose address the event's cookie
// (its first 8 data bytes) holds. An event that names no running combine (a
// late event of a combine that has ended, or a stray one) is logged and
// ignored: the cookie is only ever compared, never followed.
//
// Lifecycle: OpenControlNode creates the registry once at start-up (after
// the kernel event listener exists); it is never destroyed. A combine is in
// the set from its Start until its Complete.
//
// Thread safety: all operations are safe on any thread; the registry's lock
// guards only the set and is never held while a combine runs.
#pragma once

#include <map>
#include <mutex>

#include "platform/kernix/Channel.h"
#include "platform/kernix/Object.h"
#include "shared/TavError.h"

namespace TavServer {

class AsyncCombineImpl;

class AsyncCombineRegistry : public Kernix::ObjectImpl {
public:
   // Creates the registry (the first creator wins) and opens the control
   // node "<devices>/qmr/control" read-write. On failure the errno error
   // "On opening qmr mirror driver control node"; the registry stays.
   static TavError OpenControlNode();
   // Null before OpenControlNode.
   static AsyncCombineRegistry* Get();
   // The control node's descriptor, -1 until opened.
   static int ControlNodeFd();

   void Register(const Kernix::Ref<AsyncCombineImpl>& combine);
   void Unregister(AsyncCombineImpl* combine);
   // The combine at that address while it runs, else null.
   Kernix::Ref<AsyncCombineImpl> Find(uint64_t cookie);
   size_t RunningCount();

   AsyncCombineRegistry(const AsyncCombineRegistry&) = delete;
   AsyncCombineRegistry& operator=(const AsyncCombineRegistry&) = delete;

private:
   AsyncCombineRegistry();
   ~AsyncCombineRegistry() override;
   void OnChannelMessage(Kernix::Object* message);

   std::mutex _lock;
   Kernix::Ref<Kernix::Service::ChannelReader> _subscription;
   std::map<const AsyncCombineImpl*, Kernix::Ref<AsyncCombineImpl>> _running;
};

} // namespace TavServer
