// A data-path byte stream over an accepted TCP connection, plain or TLS.
//
// The server socket makes the stream on the least-used IO context, accepts
// into Socket() and calls Start; only a started stream is handed on. A TLS
// stream accepts any client certificate (peers prove themselves at the wire
// login) and must finish its handshake within mdvSslHandshakeTimeoutSec.
//
// A TLS stream is a TlsConnection on the socket: the TLS library works on the
// socket itself and gives its record buffers back while the connection is
// idle, so an idle TLS stream holds about what a plain one does.
//
// Thread safety: see TimedAsioStream. The TLS connection must not be used
// from two threads at once, so every TLS read, write and close is started on
// the stream's IO thread (its context has one), where the continuations of
// the connection's operations run too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "server/core/TimedAsioStream.h"
#include "server/core/TlsConnection.h"

namespace TavServer {

class BoostStream : public TimedAsioStream {
public:
   // REQUIRES: the IO service pool exists. sslContext null: plain text.
   static Kernix::Ref<BoostStream> Create(std::shared_ptr<boost::asio::ssl::context> sslContext);
   // A stream for a TLS listener that takes its context only once its
   // connection is accepted (UseTlsContext), so that an identity replaced
   // while the accept was queued is the one the client is shown.
   // REQUIRES: the IO service pool exists.
   static Kernix::Ref<BoostStream> CreateForTls();
   // Makes the accepted connection a TLS one with sslContext.
   // REQUIRES: made by CreateForTls; Start not called; sslContext not null.
   void UseTlsContext(std::shared_ptr<boost::asio::ssl::context> sslContext);

   boost::asio::ip::tcp::socket& Socket() { return _socket; }
   bool IsSecure() const { return static_cast<bool>(_ssl); }

   // Applies the socket options and, for TLS, runs the server handshake;
   // done runs once on the IO thread with null on success.
   void Start(std::function<void(Kernix::Exception*)> done);
   // Ends a TLS handshake under way, or one Start has yet to begin, at once:
   // its start completes with an exception (as a failed handshake does), on
   // the IO thread. Nothing once the handshake has completed, and nothing for
   // a plain stream, whose start never waits for the peer. May be called from
   // any thread, before or after Start.
   void AbortStart();

   // kind BINDING_TCP: local and peer TCP bindings (what could be read;
   // nothing is thrown); BINDING_SSL: the peer's certificate binding of a
   // TLS stream, nothing for a plain one. Other kinds throw
   // NotImplementedException.
   void GetBindingInfo(int kind, Kernix::Ref<Kernix::System::BindingInfo>& local,
                       Kernix::Ref<Kernix::System::BindingInfo>& peer) override;

   // The name of the network stack carrying the connection: the name of the
   // interface that owns the local address ("" when none is found).
   static std::string NetStackName(const boost::asio::ip::address& local);

private:
   BoostStream(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> sslContext, bool tls);

   void StartReadLocked(void* data, size_t len, IoHandler h) override;
   void StartWriteLocked(const std::vector<boost::asio::const_buffer>& bufs, IoHandler h) override;
   void CancelLocked() override;
   void CloseSocketLocked(bool shutdown) override;
   // TLS: cancel, a quiet TLS shutdown and a write that fails on the shut
   // connection, each of whose completions closes the socket.
   void BeginCloseLocked(bool shutdown, std::function<void()> closed) override;
   std::string DescribeLocked() const override;
   std::string CloseLineLocked(bool shutdown) const override;

   boost::asio::ip::tcp::socket _socket;
   std::shared_ptr<boost::asio::ssl::context> _sslContext;
   std::unique_ptr<TlsConnection> _ssl;
   boost::asio::steady_timer _handshakeTimer;
   bool _handshakeDone = false;
   bool _handshakeAborted = false;
   bool _socketClosed = false;
   std::string _peerDescription;
   std::string _localDescription;
};

} // namespace TavServer
