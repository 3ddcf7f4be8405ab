// What the data-path listener needs of the user of an accepted stream (the
// wire-protocol server's client connection), and the factory through which
// that user is plugged in.
//
// Contract:
//  - The factory is called once per accepted, started stream, under the
//    listener server's locks: it must only construct (no IO, no blocking).
//    The connection keeps the stream and a reference to the server for its
//    lifetime.
//  - Start is called once, outside the listener server's locks.
//  - Stop may be called from any thread, more than once; when the
//    connection has finished closing it calls TavSrv::RemoveClient exactly
//    once.
//  - GetGroupId is the 64-character id of the group the connection serves
//    (empty before login).
#pragma once

#include <string>

#include "platform/kernix/Object.h"
#include "platform/kernix/Stream.h"

namespace TavServer {

class TavSrv;

class DataPathConnection : public virtual Kernix::Object {
public:
   virtual void Start() = 0;
   virtual void Stop() = 0;
   virtual void RequestPauseNetwork() = 0;
   virtual void ResumeNetwork() = 0;
   virtual std::string GetName() const = 0;
   virtual std::string GetGroupId() const = 0;
   // Whether the server writes the connection's removal to the log: not
   // for one of a client's many connections that are counted instead.
   virtual bool EndLogged() const { return true; }
};

class ClientConnectionFactory {
public:
   virtual ~ClientConnectionFactory() = default;
   virtual Kernix::Ref<DataPathConnection> NewConnection(TavSrv& server, Kernix::System::Stream* stream) = 0;
};

// The factory used until the wire-protocol server installs its own: it logs
// the connection and closes the stream.
ClientConnectionFactory& DefaultClientConnectionFactory();

} // namespace TavServer
