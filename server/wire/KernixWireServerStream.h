// KernixWireServerStream: a WireServerStream over a stream accepted by the
// network front end (plain TCP, TLS or the tunnel socket).
//
// A tunnelled stream is secure when the proxy reported that the remote
// client reached it over TLS.
//
// Threads: as the platform stream's contract: completions run on pool
// threads, at most one read and one write outstanding.
#pragma once

#include "platform/kernix/Stream.h"
#include "server/core/TavTunneledStream.h"
#include "server/core/TimedAsioStream.h"
#include "server/wire/WireServerStream.h"

namespace TavServer {

class KernixWireServerStream : public WireServerStream {
public:
   explicit KernixWireServerStream(Kernix::Ref<Kernix::System::Stream> stream);

   void AsyncRead(uint8_t* buf, size_t len, ReadDone done) override;
   bool ReadBuffered(uint8_t* buf, size_t len) override;
   void AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers, WriteDone done) override;
   void Close() override;
   void SetTimeouts(long readSeconds, long writeSeconds) override;
   std::string PeerName() const override { return _peer; }
   std::string LocalName() const override { return _local; }
   bool IsSecure() const override { return _secure; }
   int TunnelSocket() const override;
   void CloseKeepingConnection() override;
   void CancelReadDeadline() override;

private:
   Kernix::Ref<Kernix::System::Stream> _stream;
   TavTunneledStream* _tunnel = nullptr; // _stream itself, when tunnelled
   TimedAsioStream* _timed = nullptr;    // _stream itself, when it has a read-ahead buffer
   std::string _peer = "localhost";
   std::string _local = "localhost";
   bool _secure = false;
};

} // namespace TavServer
