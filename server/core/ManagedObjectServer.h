// The managed-object endpoint: SOAP over HTTP/1.1 on the host's named pipe
// "<run>/proxy-tav" (a unix-domain socket), through which the host's
// reverse proxy forwards management calls.
//
// Each POST body is one SOAP request, dispatched to the registered object
// its _this names; the answer is the SOAP response (200) or fault (500).
// Requests are served one connection at a time per IO thread; keep-alive is
// honoured. A request head or body over 4 MiB is refused with 413.
//
// Objects are registered by id (the id of their managed-object reference).
// Registering an id that is taken replaces the old object, with a warning.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>

#include "platform/zulat/ManagedObject.h"
#include "shared/TavError.h"

namespace TavServer::ManagedObjectServer {

// Starts serving on path (the default path when empty). Fails when the
// socket cannot be made. A socket file left at the path by a server that is
// gone is replaced; one on which a process still accepts (a second server
// started on the same host) fails the start and is left as it is, and so is
// a file that is not a socket.
TavError Start(const std::string& path = "");
// Stops serving and removes the socket file this server made (not one that
// replaced it). Idempotent.
void Stop();
std::string DefaultPath();

void RegisterObject(Zulat::ManagedObject* object);
void UnregisterObject(Zulat::ManagedObject* object);
Kernix::Ref<Zulat::ManagedObject> LookupObject(const std::string& id);

} // namespace TavServer::ManagedObjectServer
