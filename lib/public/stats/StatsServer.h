// Stats::Server: the provider's end of the remote statistics protocol, on a
// local named pipe (a unix-domain stream socket at a path).
//
// A frame, both ways, is a 2-byte little-endian length N and N bytes of a
// serialised message: a Request from the client, a Response from the
// server. One connection carries any number of request/response pairs,
// strictly alternating; connections are served side by side.
//
// Guarantees:
//  - Reads never block a thread: a frame that arrives in pieces is
//    gathered, asynchronously, in the connection's own buffer (up to the
//    65535 bytes a frame can carry) and handled once, after its last piece.
//    Bytes that follow a frame in the same read are kept for the next one.
//  - Bytes that do not decode as a Request close the connection without
//    calling the handler (a Request that only lacks a required field is
//    handed on as decoded); so does a response too large for a frame.
//  - Failures end only the connection concerned (an accept error ends
//    accepting) and are logged on the server's logger; the client is sent
//    no error.
//
// Threads: completions and the handler run on the platform's IO threads;
// the handler may be called for several connections at once and must be
// safe for that. Each connection has at most one read or write in flight.
#pragma once

#include "lib/public/stats/proto/statsRemoteRequest.pb.h"
#include "lib/public/stats/proto/statsRemoteResponse.pb.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Stream.h"
#include "platform/kernix/Sync.h"

#include <functional>
#include <memory>
#include <string>

namespace Stats {

using Request = Providers::Remote::Protobuf::Request;
using Response = Providers::Remote::Protobuf::Response;

class Server : public Kernix::System::WaitableObjectImpl {
public:
   using Handler = std::function<void(const Request& request, Response& response)>;

   static constexpr size_t kReceiveBufferSize = 4096;
   static constexpr size_t kMaxMessage = 65535;

   // Replaces whatever is at path with a listening pipe. Throws
   // Kernix::SystemException when it cannot listen there.
   Server(const std::string& path, Kernix::Service::Logger* logger);
   ~Server() override;
   Server(const Server&) = delete;
   Server& operator=(const Server&) = delete;

   // REQUIRES: before Start.
   void SetHandler(Handler handler) { _handler = std::move(handler); }
   void Start();

   struct State;
   class Connection;

private:
   std::shared_ptr<State> _state; // shared with the completions in flight
   Handler _handler;
};

} // namespace Stats
