// TavStream: the client byte stream (see TavWireProtocolClientStream.h) over
// one PlainOrSecureSocket, straight over TCP or through the host's local
// tunnel agent.
//
// Through the agent the stream connects a unix-domain socket to the agent,
// sends "CONNECT host:port HTTP/1.1" with the group id and the folded
// certificate as headers, and accepts a reply head of at most 200 bytes with
// status 200; the socket then carries the wire protocol both ways.
//
// All work of a stream runs on one strand of the io context it was created
// on; callers may come from any thread. Counters are atomic. The stream
// counts the bytes it moves, samples how long the client's read and write
// callbacks take, and logs a summary line on the "Stats" channel when it is
// shut down.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "shared/PlainOrSecureSocket.h"
#include "shared/SecAlloc.h"
#include "shared/TavWireProtocolClientStream.h"

struct TavStreamConfig {
   uint32_t readTimeoutUs = 0;            // AsyncRead, AsyncReadAhead; 0 = no deadline
   uint32_t writeTimeoutUs = 0;           // connect, AsyncWrite, tunnel handshake; 0 = none
   uint32_t readBufferSize = 32 * 1024;   // the read-ahead cache
   uint32_t udsRcvBufferSize = 64 * 1024; // tunnel socket only
   uint32_t udsSndBufferSize = 64 * 1024; // tunnel socket only
};

class TavStream : public TavWireProtocolClientStream {
public:
   // Sample accumulator over microseconds.
   struct Accumulator {
      uint64_t count = 0;
      int64_t sum = 0;
      int64_t min = std::numeric_limits<int64_t>::max();
      int64_t max = std::numeric_limits<int64_t>::min();
      void Add(int64_t us);
      std::string ToString(const char* name) const;
   };
   struct PerfStats {
      Accumulator readCompletion;
      Accumulator writeCompletion;
      std::string ToString() const;
   };

   // Opens nothing. `io` must outlive the stream.
   TavStream(boost::asio::io_context& io, const TavStreamConfig& config, const std::string& groupId);
   ~TavStream() override;
   TavStream(const TavStream&) = delete;
   TavStream& operator=(const TavStream&) = delete;

   void AsyncConnect(const TavWireTCPEndpoint& server, std::string_view certificate, Callback cb) override;
   void AsyncWrite(const BufferList& buffers, IoCallback cb) override;
   void AsyncReadAhead(IoCallback cb) override;
   uint64_t GetCachedBytes() override;
   TavError ReadCache(void* dst, size_t len) override;
   void AsyncRead(void* dst, size_t len, IoCallback cb) override;
   void AsyncShutdownAndClose(Callback cb) override;
   void Cancel() override;
   void Cleanup() override;
   uint64_t ResetCounter(StatCounter counter) override;
   std::string GetGroupId() override { return _groupId; }

   // Whether the server's end of the connection is gone: never connected,
   // shut down, or closed by the server or its tunnel (an end of stream or
   // an error waiting on the socket). Asked on the stream's strand without
   // waiting on the socket (PlainOrSecureSocket::PeerClosed). REQUIRES: the
   // stream is idle (no read, write, connect or shutdown in flight); the
   // caller is not one of the IO context's threads, unless on the strand.
   bool PeerClosed();

   // Statistics text; read on the strand or once the stream is idle.
   std::string GetPerfStatsText() const { return _perfStats.ToString(); }

   // The certificate as one header value: a CR followed by LF becomes a
   // space, any other CR and every LF becomes "~" (so CR LF gives " ~").
   static void FoldCertificate(std::string_view certificate, TavShared::SecureBytes& out);

private:
   using ErrorCallback = PlainOrSecureSocket::ErrorCallback;

   template <class F>
   void OnStrand(F&& f);
   static void PostToPool(Callback cb, TavError err);
   static void PostToPool(IoCallback cb, TavError err, size_t n);

   void AsyncConnectWrapped(const TavWireTCPEndpoint& server, std::string_view certificate, Callback cb);
   void AsyncWriteWrapped(const BufferList& buffers, IoCallback cb);
   void AsyncReadAheadWrapped(IoCallback cb);
   void AsyncReadWrapped(void* dst, size_t len, IoCallback cb);
   void AsyncShutdownAndCloseWrapped(Callback cb);
   void CancelWrapped();
   void FinishConnect(const boost::system::error_code& ec, Callback cb);

   // Opens the socket and connects it; then runs next (a failure, or a
   // connect aborted meanwhile, closes the socket and goes to cb instead).
   // what names the socket in the open failure's log line.
   void OpenAndConnect(const char* what, ErrorCallback cb, std::function<void(ErrorCallback)> next);
   // The end of one step of a connect: true when the step failed or the
   // connect was aborted meanwhile, after closing the socket and telling cb.
   bool ConnectStepFailed(boost::system::error_code ec, const ErrorCallback& cb);
   void AsyncConnectPlaintext(ErrorCallback cb);
   void SetSocketOptions();
   void AsyncConnectSecure(const TavWireTCPEndpoint& server, ErrorCallback cb);
   void SendTunnelRequest(const TavWireTCPEndpoint& server, ErrorCallback cb);
   void ReadTunnelRequestResponse(ErrorCallback cb);
   void ParseTunnelRequestResponse(size_t headLength, ErrorCallback cb);

   boost::asio::io_context& _io;
   PlainOrSecureSocket::Strand _strand;
   const TavStreamConfig _config;
   Kernix::Ref<PlainOrSecureSocket> _socket;
   bool _connected = false;
   const std::string _groupId;
   std::string _connectOpId; // the connecting operation's "opID"; on the strand
   std::string _tunnelText;
   TavShared::SecureBytes _certificate;
   PlainOrSecureSocket::BufferList _tunnelRequestBuffers;
   // Shutdowns asked for while a connect ran; answered once it has ended.
   std::vector<Callback> _shutdownsWaitingForConnect;
   // Set by a shutdown during a connect: each later step of the connect
   // fails with the operation-aborted error instead of going on.
   bool _abortConnect = false;
   std::atomic<uint64_t> _bytesWritten{0};
   std::atomic<uint64_t> _bytesRead{0};
   PerfStats _perfStats;
};
