// WireConnectionFactory: how the network front end's listener hands each
// accepted stream to the wire server. Installed at start-up, before the
// listeners open; it also registers the groups served here.
//
// The connections' handlers and flush timers run on the factory's own IO
// pool; stream completions come on the front end's threads.
//
// Threads: NewConnection may be called from any thread; it only constructs.
#pragma once

#include <boost/asio/io_context.hpp>

#include "server/core/DataPathConnection.h"

namespace TavServer {

class WireConnectionFactory : public ClientConnectionFactory {
public:
   Kernix::Ref<DataPathConnection> NewConnection(TavSrv& server, Kernix::System::Stream* stream) override;

   // The process-wide factory and its IO pool (started on first use).
   static WireConnectionFactory& Get();
   static boost::asio::io_context& Io();
};

} // namespace TavServer
