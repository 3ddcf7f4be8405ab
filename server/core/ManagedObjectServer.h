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
// socket cannot be made; an old socket file at the path is replaced (only
// tavd serves this endpoint).
TavError Start(const std::string& path = "");
// Stops serving and removes the socket file. Idempotent.
void Stop();
std::string DefaultPath();

void RegisterObject(Zulat::ManagedObject* object);
void UnregisterObject(Zulat::ManagedObject* object);
Kernix::Ref<Zulat::ManagedObject> LookupObject(const std::string& id);

} // namespace TavServer::ManagedObjectServer
