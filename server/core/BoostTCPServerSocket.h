// A listening TCP socket of the data path, plain or TLS.
//
// Every accepted connection becomes a BoostStream on the least-used IO
// context and is started (socket options; for TLS, the handshake) before it
// is delivered: a client that fails its handshake is closed here and never
// reaches the consumer. Started streams wait in a backlog of at most
// mdvMaxStreamBacklogEntries; while the backlog is full no further
// connection is accepted (the kernel's listen queue holds them).
//
// An accept that fails for want of descriptors or memory pauses accepting
// for a short back-off (AcceptBackoff) instead of failing the consumer's
// accept, and is logged once per report interval, not per attempt.
//
// A plain socket never needs the host's TLS identity. A secure socket that
// cannot get its TLS context closes the connection it accepted and goes on
// accepting; the plain sockets are not affected.
//
// Thread safety: every operation may be called from any thread. Each
// AsyncAccept call delivers exactly once (a stream, or an exception; a
// CanceledException after Close).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/kernix/Stream.h"
#include "server/core/AcceptBackoff.h"
#include "server/core/BoostStream.h"

namespace TavServer {

class BoostTCPServerSocket : public Kernix::System::TCPServerSocket, public Kernix::ObjectImpl {
public:
   explicit BoostTCPServerSocket(bool secure);
   ~BoostTCPServerSocket() override;
   BoostTCPServerSocket(const BoostTCPServerSocket&) = delete;
   BoostTCPServerSocket& operator=(const BoostTCPServerSocket&) = delete;

   // Binds and listens (SO_REUSEADDR, TCP_NODELAY after mdvTCPNoDelay, the
   // mdv buffer sizes, listen queue 128). Throws Exception when the address
   // is not a numeric IPv4 or IPv6 literal, SystemException when a socket
   // call fails (logged on "Asio"), leaving the socket closed.
   void Listen(const std::string& address, int port) override;
   // The local end of the listening socket (the port chosen for port 0).
   Kernix::Ref<Kernix::System::TCPBindingInfo> GetTCPBindingInfo() override;
   void SetReceiveBufferSize(uint32_t bytes) override;
   void SetSendBufferSize(uint32_t bytes) override;
   // Accept, AsyncAcceptEx and NativeSetSockOpt are not offered: they throw
   // NotImplementedException and change nothing.
   void NativeSetSockOpt(int level, int name, const void* value, socklen_t length) override;
   Kernix::Ref<Kernix::System::Stream> Accept() override;
   void AsyncAccept(AcceptCompletion done) override;
   void AsyncAcceptEx(AcceptCompletion done, int flags) override;
   // Stops accepting, ends the TLS handshakes under way at once, waits until
   // the streams still starting have seen that and closes them and the
   // backlogged streams; pending AsyncAccept calls complete with a
   // CanceledException. Idempotent.
   // REQUIRES: not called on an IO thread of the pool (a handshake finishing
   // there would wait for this call).
   void Close() override;
   std::string ToString() const override;

   bool IsSecure() const { return _secure; }
   size_t BacklogSize() const;

private:
   void AcceptNextLocked();
   // Throws Exception with the system's text on failure (logged on "Asio").
   void SetBufferSizeLocked(bool receive, uint32_t bytes);
   void HandleAccept(Kernix::Ref<BoostStream> stream, const boost::system::error_code& ec);
   // Gives an accepted TLS stream the current identity; false (logged) when
   // there is none.
   bool TakeTlsContext(const Kernix::Ref<BoostStream>& stream);
   // Pauses accepting after a shortage (see AcceptBackoff).
   void PauseAcceptingLocked(const boost::system::error_code& ec);
   void AddToBacklog(Kernix::Ref<BoostStream> stream);
   // A stream's start has completed, with or without success.
   void StartEndedLocked(const Kernix::Ref<BoostStream>& stream);
   void ServeBacklogLocked(std::unique_lock<std::mutex>& g);

   const bool _secure;
   boost::asio::io_context& _io;
   boost::asio::ip::tcp::acceptor _acceptor;
   mutable std::mutex _lock;
   // Signalled whenever _starting drops.
   std::condition_variable _startsChanged;
   bool _closed = false;
   bool _accepting = false;
   bool _paused = false;
   AcceptBackoff _backoff;
   boost::asio::steady_timer _pauseTimer;
   size_t _starting = 0;
   // The streams counted in _starting.
   std::vector<Kernix::Ref<BoostStream>> _startingStreams;
   std::string _description;
   std::deque<Kernix::Ref<BoostStream>> _backlog;
   std::deque<AcceptCompletion> _waiters;
};

Kernix::Ref<Kernix::System::TCPServerSocket> CreatePlainTCPServerSocket();
Kernix::Ref<Kernix::System::TCPServerSocket> CreateSecureTCPServerSocket();

} // namespace TavServer
