// HeldAnswer: a handler's answer leaves only once its request is back in
// the pool.
//
// A handler answers while it still holds its request. Queued at once, the
// answer could reach the client, and the client's next request the server,
// before the request's block is free, and that request would find the
// connection's pool empty. So while a HeldAnswer of a connection is open on
// a thread, the connection's answers given on that thread wait in it; the
// connection frees the request and only then queues what Take() gives. A
// second answer of the same handler pushes the first one out at once, so
// answers keep their order.
//
// Threads: a HeldAnswer belongs to the thread that opened it (its state is
// thread-local); they nest. Not copyable.
#pragma once

#include <memory>

#include "server/wire/ResponseQueue.h"

namespace TavServer {

class HeldAnswer {
public:
   // owner: the connection whose answers are held.
   explicit HeldAnswer(const void* owner);
   ~HeldAnswer();
   HeldAnswer(const HeldAnswer&) = delete;
   HeldAnswer& operator=(const HeldAnswer&) = delete;

   // Ends the holding; the answer given, if any.
   std::unique_ptr<ResponseEntry> Take();

   // When a HeldAnswer of owner is open on this thread, keeps entry and
   // leaves in it the answer held before (null if none), which is to be
   // queued now. Otherwise leaves entry as it is, to be queued now.
   static void Hold(const void* owner, std::unique_ptr<ResponseEntry>& entry);

private:
   const void* _owner;
   std::unique_ptr<ResponseEntry> _answer;
   HeldAnswer* _outer;
};

} // namespace TavServer
