// A data-path connection relayed by the host's reverse proxy over the tunnel
// listener's unix-domain socket.
//
// Start checks that the peer process runs as root (user 0 and group 0),
// reads the proxy's HTTP CONNECT head, takes the remote client's address,
// port and TLS indication from the forwarding headers and answers
// "HTTP/1.1 200 Connection Established". On any failure nothing is written.
// From then on it is a plain byte stream with per-direction deadlines.
//
// The handshake carries no credential of the remote client; it proves its
// right at the wire login.
//
// Thread safety: see TimedAsioStream; the Start completion is never called
// inside Start nor with the stream lock held.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "server/core/TimedAsioStream.h"

namespace TavServer {

// Binding information of a tunnelled stream: the unix-domain end (local)
// and the remote client as the proxy reported it (peer).
class TavTunneledBindingInfo : public virtual Kernix::System::BindingInfo {};

class TavTunneledLocalBindingInfo : public virtual TavTunneledBindingInfo, public Kernix::ObjectImpl {
public:
   TavTunneledLocalBindingInfo(std::string path, int fd)
      : _path(std::move(path)),
        _fd(fd)
   {}
   std::string GetPath() const { return _path; }
   int GetFd() const { return _fd; }
   std::string ToString() const override;

private:
   std::string _path;
   int _fd;
};

class TavTunneledPeerBindingInfo : public virtual TavTunneledBindingInfo,
                                   public virtual Kernix::System::TCPBindingInfo,
                                   public Kernix::ObjectImpl {
public:
   TavTunneledPeerBindingInfo(std::string address, int port, bool secure)
      : _address(std::move(address)),
        _port(port),
        _secure(secure)
   {}
   std::string GetAddress() override { return _address; }
   int GetPort() override { return _port; }
   bool IsSecure() const { return _secure; }
   std::string ToString() const override;

private:
   std::string _address;
   int _port;
   bool _secure;
};

class TavTunneledStream : public TimedAsioStream {
public:
   // The binding kind a tunnelled stream serves.
   static constexpr int BINDING_TUNNELED = 3;

   struct TunnelRequest {
      std::string address;
      int port = 0;
      bool clientTls = false;
   };
   // Parses a request head (up to and including the blank line). On failure
   // returns false with the reason in error.
   static bool ParseTunnelRequest(const std::string& head, size_t maxHeaders, TunnelRequest& out, std::string& error);

   // REQUIRES: the IO service pool exists.
   static Kernix::Ref<TavTunneledStream> Create();

   boost::asio::local::stream_protocol::socket& Socket() { return _socket; }

   // Peer check and handshake; done runs exactly once, null on success.
   void Start(std::function<void(Kernix::Exception*)> done);

   // Kinds BINDING_TUNNELED and BINDING_TCP: the local unix-domain binding
   // and, once the handshake succeeded, the remote client's binding.
   void GetBindingInfo(int kind, Kernix::Ref<Kernix::System::BindingInfo>& local,
                       Kernix::Ref<Kernix::System::BindingInfo>& peer) override;

   bool IsClientTls() const;

private:
   explicit TavTunneledStream(boost::asio::io_context& io);

   void FinishHandshake(const boost::system::error_code& ec, const std::string& text,
                        std::function<void(Kernix::Exception*)> done);
   void ReadHead(std::function<void(Kernix::Exception*)> done);

   void StartReadLocked(void* data, size_t len, IoHandler h) override;
   void StartWriteLocked(const std::vector<boost::asio::const_buffer>& bufs, IoHandler h) override;
   void CancelLocked() override;
   void CloseSocketLocked(bool shutdown) override;
   std::string DescribeLocked() const override;

   boost::asio::local::stream_protocol::socket _socket;
   boost::asio::steady_timer _handshakeTimer;
   // Bytes after the head that arrived with it are discarded (the proxy sends
   // data only after our answer); later reads go through the read-ahead.
   std::string _request;
   bool _handshakeFinished = false;
   bool _handshakeSucceeded = false;
   TunnelRequest _peer;
   std::string _localDescription;
   std::string _peerDescription;
};

} // namespace TavServer
