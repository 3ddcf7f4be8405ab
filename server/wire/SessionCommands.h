// SessionCommands: the handlers of the commands a connection may send before
// it has a session: LOGIN, INIT_SESSION, FIND_SERVER and REMOTE_TUNNEL.
//
// They admit the connection (ConnectionAdmission): LOGIN binds it to the
// group a broker token grants, INIT_SESSION to the group's session handler,
// REMOTE_TUNNEL hands a logged-in, secure tunnelled stream to the local
// agent. A failed LOGIN, INIT_SESSION or REMOTE_TUNNEL is answered and the
// connection then stops; FIND_SERVER, which only a broker serves, is
// refused and the connection stays usable. A failure tells an
// unauthenticated client the kind of failure only.
//
// Threads: on the thread pool; each answers before it returns.
#pragma once

#include "server/wire/TavWireRequest.h"

namespace TavServer {

class WireCommandContext;

class SessionCommands {
public:
   static void Login(WireCommandContext& c, TavWireRequest& req);
   // Logs the session's set-up and posts "clientConnect"; the answer's
   // header carries the new session id.
   static void InitSession(WireCommandContext& c, TavWireRequest& req);
   static void FindServer(WireCommandContext& c, TavWireRequest& req);
   // After a successful hand-over nothing more is read; the answer is sent
   // and the connection stops without shutting the socket down.
   static void RemoteTunnel(WireCommandContext& c, TavWireRequest& req);
};

} // namespace TavServer
