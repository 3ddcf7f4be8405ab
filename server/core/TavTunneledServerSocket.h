// The listener of tunnelled data-path connections: a unix-domain stream
// socket that the host's reverse proxy connects to, once per relayed client.
//
// Each accepted connection becomes a TavTunneledStream that runs its peer
// check and CONNECT handshake; entries (a stream, a failure, or both when
// the handshake failed) are delivered in the order their handshakes ended.
// At most mdvMaxTunneledStreamBacklogEntries connections are held (in
// handshake or waiting); beyond that nothing is accepted until the consumer
// takes an entry. A socket file already at the path is replaced only when it
// is stale, left by a server that is gone (UnixSocketFile.h): one a running
// server listens on, or a file that is no socket, stays, and Listen fails at
// bind, so a second server on the same host never takes over the first one's
// socket, while a restart after a crash starts. Close removes the file Listen made, unless it
// was replaced meanwhile, so that the listeners can be opened again. An
// accept that fails for want of descriptors or memory pauses accepting
// (AcceptBackoff) and delivers nothing.
//
// Thread safety: every operation may be called from any thread; callbacks
// run on the listener's IO thread, never under its lock.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/kernix/Stream.h"
#include "server/core/AcceptBackoff.h"
#include "server/core/TavTunneledStream.h"

namespace TavServer {

class TavTunneledServerSocket : public Kernix::System::ServerSocket, public Kernix::ObjectImpl {
public:
   static void Create(Kernix::Ref<TavTunneledServerSocket>& out);
   ~TavTunneledServerSocket() override;
   TavTunneledServerSocket(const TavTunneledServerSocket&) = delete;
   TavTunneledServerSocket& operator=(const TavTunneledServerSocket&) = delete;

   // Throws SystemException (ENAMETOOLONG for a path longer than
   // Plat::kMaxUnixSocketPath, 107 bytes, else the failing call's error); the
   // acceptor is left closed.
   void Listen(const std::string& path);
   // One delivery per call. REQUIRES: no callback registered (else the
   // process ends).
   void AsyncAccept(AcceptCompletion done) override;
   Kernix::Ref<Kernix::System::Stream> Accept() override;
   void AsyncAcceptEx(AcceptCompletion done, int flags) override;
   // Stops accepting, closes the streams still in their handshake (a stop
   // does not wait for a proxy that sends nothing, up to the handshake's
   // deadline), waits until their handshakes have ended and closes every
   // stream left in the backlog. A registered callback is never called.
   void Close() override;
   std::string ToString() const override;

private:
   struct Entry {
      Kernix::Ref<TavTunneledStream> stream;
      std::shared_ptr<Kernix::Exception> failure;
   };
   TavTunneledServerSocket();
   void AcceptNextLocked();
   void HandleAccept(const boost::system::error_code& ec, Kernix::Ref<TavTunneledStream> stream);
   void AddToBacklogLocked(Entry e);
   void PauseAcceptingLocked(const boost::system::error_code& ec);
   void ServeBacklogLocked();

   boost::asio::io_context& _io;
   boost::asio::local::stream_protocol::acceptor _acceptor;
   mutable std::mutex _lock;
   std::condition_variable _cond;
   std::string _path;
   bool _closed = false;
   bool _bound = false;
   dev_t _device = 0; // of the socket file Listen made
   ino_t _inode = 0;
   bool _acceptPending = false;
   bool _paused = false;
   AcceptBackoff _backoff;
   boost::asio::steady_timer _pauseTimer;
   int _acceptsInProgress = 0;
   // Accepted streams whose handshake has not ended.
   std::vector<Kernix::Ref<TavTunneledStream>> _handshaking;
   AcceptCompletion _callback;
   std::deque<Entry> _backlog;
};

} // namespace TavServer
