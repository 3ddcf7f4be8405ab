// WireListener: accepts replication connections on the plain wire ports and
// starts a ClientConnection for each.
//
// INTERIM: the network front end's listeners (TCP, TLS, tunnelled) are to
// create connections through Accept; until they exist this listener opens
// the --mdvport ports itself. It owns the IO threads the connections run on.
//
// Threads: Accept and Stop may be called from any thread. Not copyable.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/wire/ClientConnection.h"
#include "shared/TavError.h"

namespace TavServer {

class WireListener {
public:
   explicit WireListener(unsigned threads);
   ~WireListener();
   WireListener(const WireListener&) = delete;
   WireListener& operator=(const WireListener&) = delete;

   boost::asio::io_context& Io() { return _io; }

   // The connection factory: starts a connection over an accepted stream.
   void Accept(std::unique_ptr<WireServerStream> stream);
   // Listens on the port of every address family (port 0: any free port,
   // returned in boundPort).
   TavError Listen(const std::string& address, uint16_t port, uint16_t* boundPort = nullptr);
   // Closes the acceptors and stops every connection.
   void Stop();

   // The process-wide listener started at start-up; null before.
   static WireListener* Get();
   static void SetProcessListener(WireListener* l);

private:
   void AcceptNext(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);

   boost::asio::io_context _io;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work;
   std::vector<std::thread> _threads;
   std::mutex _m;
   bool _stopped = false;
   std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> _acceptors;
   std::set<std::shared_ptr<ClientConnection>> _connections;
};

} // namespace TavServer
