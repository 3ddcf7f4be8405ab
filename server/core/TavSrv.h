// The process-wide listener of the replication data path.
//
// It owns the listening sockets (the tunnel socket fed by the host's reverse
// proxy, or one plain or TLS TCP socket per listen address and port), keeps
// one accept armed on each, and hands every accepted stream to a new client
// connection made by the installed ClientConnectionFactory. It keeps the
// live connections so that it can stop them all, stop those of one group,
// and pause or resume a group's network reads. After a hard accept failure
// it closes its sockets and reopens them every 5 s, at most 60 times.
//
// Thread safety: the static entry points may be called from any thread.
// The server is itself a lock with a condition; both it and the client-list
// lock have the listener's rank (NETWORK_LISTENER), and the client-list lock
// is taken before the server's own lock. Connections are started, stopped,
// paused and resumed outside both.
#pragma once

#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/kernix/Stream.h"
#include "platform/kernix/WorkQueue.h"
#include "server/core/DataPathConnection.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/RankWaitableObjectImpl.h"
#include "shared/TavError.h"

namespace TavServer {

inline constexpr const char* kReplicationManagerChannel = "/tavd/ReplicationManager";

// Posted on kReplicationManagerChannel each time the listeners (re)open:
// the addresses now listened on (empty when opening failed).
class ListenInterfaceChange : public Kernix::ObjectImpl {
public:
   explicit ListenInterfaceChange(std::vector<std::string> a)
      : addresses(std::move(a))
   {}
   std::vector<std::string> addresses;
};

class TavSrv : public RankWaitableObjectImpl {
public:
   // Opens the listeners and installs the server. Fails when a listener
   // cannot be opened (the tunnel socket; any address with failOnSocketBind;
   // every address otherwise), leaving nothing installed.
   static TavError Create(const std::vector<std::string>& addresses, const std::vector<int>& plainPorts,
                          const std::vector<int>& tlsPorts);
   // Stops the installed server and returns once it and every connection
   // holding it are gone. Does nothing when none is installed.
   static void Shutdown();
   static Kernix::Ref<TavSrv> GetInstance();

   // The factory new connections are made with (the default one when null).
   // The factory must outlive every server.
   static void SetConnectionFactory(ClientConnectionFactory* factory);

   static void StopClientForGroup(const std::string& groupId);
   static void PauseClientNetwork(const std::string& groupId);
   static void ResumeClientNetwork(const std::string& groupId);

   ~TavSrv() override;
   TavSrv(const TavSrv&) = delete;
   TavSrv& operator=(const TavSrv&) = delete;

   // Called once by a connection when it has closed. A connection not in the
   // list ends the process.
   void RemoveClient(DataPathConnection* connection);

   // The local ports of the open TCP sockets, in creation order (tests use
   // port 0 and read the chosen ports here).
   std::vector<int> BoundPorts();
   size_t ClientCount();

private:
   // The first connection of the group (found under the client-list lock,
   // used by the caller without it); null when there is none.
   static Kernix::Ref<DataPathConnection> FindClientForGroup(const std::string& groupId);
   struct ListenPort {
      int port;
      bool tls;
   };
   TavSrv(std::vector<std::string> addresses, std::vector<ListenPort> ports);
   TavError StartLocked();
   void Stop();
   void StartAsyncAcceptLocked(Kernix::System::ServerSocket* socket);
   void AcceptCallback(Kernix::System::ServerSocket* socket, Kernix::Exception* error, Kernix::System::Stream* stream);
   void CloseSocketsLocked();
   // Takes the listeners out, to be closed after the server lock is let go:
   // a close waits for the handshakes under way, which complete on the
   // listener's thread behind an accepted connection's callback, and that
   // callback takes the server lock.
   std::vector<Kernix::Ref<Kernix::System::ServerSocket>> TakeSocketsLocked();
   void Relisten();

   const std::vector<std::string> _addresses;
   // All plain ports in their order, then all TLS ports. (A sign alone
   // cannot mark port 0, which tests use to get a free port.)
   const std::vector<ListenPort> _ports;
   Kernix::Ref<Kernix::System::ScheduledItem> _relistenItem;
   bool _stopping = false;
   std::vector<Kernix::Ref<Kernix::System::ServerSocket>> _serverSockets;
   std::vector<Kernix::Ref<DataPathConnection>> _clients;
   const Kernix::Ref<RankLockableObjectImpl> _clientsLock;
   const Kernix::Ref<Kernix::System::Condition> _clientsChanged;
};

} // namespace TavServer
