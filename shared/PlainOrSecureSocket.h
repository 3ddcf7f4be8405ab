// PlainOrSecureSocket: the one network socket under a client byte stream.
//
// Either a TCP socket connected straight to a replication server (plain) or
// a unix-domain socket connected to the host's local tunnel agent (secure;
// the agent relays the bytes once its HTTP CONNECT handshake is done). Both
// sit under a fixed-size read buffer, which is also the stream's read-ahead
// cache.
//
// Threads: every operation is started on the owning stream's strand and
// every completion (including deadline expiry and the Shutdown step) runs on
// that strand, so the object needs no lock; PeerClosed takes itself there.
// CachedBytes and ReadCache run on the caller's thread and require that no
// read is in flight (or that they are called from a read's completion).
//
// Deadlines: reads and writes have separate deadlines, so a read waiting for
// a slow server keeps its own deadline while writes come and go. Starting an
// operation replaces the deadline of its direction; its completion disarms
// that deadline unless a later operation of the same direction re-armed it.
// A deadline that expires cancels every pending operation on the socket;
// they complete with the operation-aborted error.
//
// Lifetime: shared by intrusive reference; every pending operation and
// deadline wait holds a reference, so the object lives until the last of
// them has finished. Not copyable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/kernix/Object.h"

class PlainOrSecureSocket : public Kernix::ObjectImpl {
public:
   using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
   using ErrorCallback = std::function<void(const boost::system::error_code&)>;
   using IoCallback = std::function<void(const boost::system::error_code&, size_t)>;
   using BufferList = std::vector<boost::asio::const_buffer>;

   enum class Direction { kRead, kWrite };

   // Most bytes ReadUntil collects before it gives up.
   static constexpr size_t kReadUntilLimit = 200;

   // The tunnel agent's socket: "/var/run/korvan/tavagent-http-tunnel" below
   // the host root named by TAVD_HOST_ROOT (empty on a real host), unless
   // SetTunnelAgentPath chose another one.
   static std::string TunnelAgentPath();
   // Moves the tunnel agent's socket for sockets created afterwards; an empty
   // path restores the default. Safe on any thread.
   static void SetTunnelAgentPath(const std::string& path);

   PlainOrSecureSocket(const boost::asio::ip::tcp::endpoint& server, bool secure, boost::asio::io_context& io,
                       const Strand& strand);
   ~PlainOrSecureSocket() override;
   PlainOrSecureSocket(const PlainOrSecureSocket&) = delete;
   PlainOrSecureSocket& operator=(const PlainOrSecureSocket&) = delete;

   bool IsSecure() const { return _secure; }
   bool IsOpen() const;

   // Opens a socket of the selected kind with a read buffer of `capacity`
   // bytes. False with `ec` set when the system refuses; nothing is kept then.
   bool Open(uint32_t capacity, boost::system::error_code& ec);

   // Connects the open socket, under the write deadline. On the tunnel socket
   // the send and receive buffer sizes (bytes, 0 = leave) are set after a
   // successful connect; a failure to set them is the connect's error. A TCP
   // socket ignores both sizes.
   void Connect(int64_t timeoutUs, uint32_t sendBufferSize, uint32_t receiveBufferSize, ErrorCallback cb);

   // Writes every byte of every buffer in order under the write deadline.
   void Write(const BufferList& buffers, int64_t timeoutUs, IoCallback cb);

   // Delivers exactly len bytes into dst under the read deadline, first from
   // the read buffer; the count is below len only on error.
   void Read(void* dst, size_t len, int64_t timeoutUs, IoCallback cb);

   // One receive into the free part of the read buffer under the read
   // deadline; completes with 0 bytes (posted, not inline) when it is full.
   void ReadAhead(int64_t timeoutUs, IoCallback cb);

   // Appends to *text through the read buffer, under the read deadline, until
   // it holds delimiter; the count is the length of the text up to and
   // including the delimiter. Fails with the not-found error once the text
   // holds kReadUntilLimit bytes without one. *text stays the caller's and
   // must live until the callback. REQUIRES: the tunnel socket.
   void ReadUntil(std::string* text, const std::string& delimiter, int64_t timeoutUs, IoCallback cb);

   // Completes with success on the strand (posted). Arms no deadline; the
   // connection itself is shut down when the object is destroyed.
   void Shutdown(int64_t timeoutUs, ErrorCallback cb);

   // Shuts the active socket down in both directions and closes it at once,
   // ignoring errors, and empties the read buffer. Nothing without a socket.
   void Close();

   // Cancels every pending operation on the active socket; the deadlines are
   // not touched.
   void Cancel();

   // Arms the deadline of one direction (a timeout of 0 or less: none) and
   // returns its generation; CancelTimer disarms it when the generation is
   // still current.
   uint64_t SetTimer(Direction dir, int64_t timeoutUs);
   void CancelTimer(Direction dir, uint64_t id);

   // Sets the TCP options in order (no-delay, keep-alive with idle time,
   // interval and count, linger, send and receive buffers in KiB when not 0,
   // congestion control). Throws boost::system::system_error: "set_option"
   // for the socket options, "SetTcpOptions" for the congestion control.
   // REQUIRES: the open TCP socket.
   void SetTcpOptions(bool noDelay, bool keepAlive, int keepIdleSec, int keepIntervalSec, int keepCount, bool linger,
                      int lingerSec, const std::string& congestionControl, uint32_t sendBufferKB,
                      uint32_t receiveBufferKB);

   // Whether the peer has closed the connection or it failed: an end of
   // stream or an error waiting on the socket, asked without waiting on the
   // socket (bytes waiting to be read do not count). True without an open
   // socket. Asked on the strand, like every other use of the socket, so
   // that it never races a close (and never polls a descriptor number the
   // system gave to another file since): a caller off the strand waits for
   // the answer, and takes true when the strand gives none within
   // kStrandAnswerWait (its IO threads are stuck or gone).
   // REQUIRES: no read in flight; a caller off the strand is not one of the
   // IO context's threads.
   bool PeerClosed();

   // Runs question on strand and returns its answer: at once on the strand,
   // else posted there while the caller waits, up to kStrandAnswerWait
   // (then the answer is `otherwise`).
   static bool AskOnStrand(const Strand& strand, std::function<bool()> question, bool otherwise);
   static constexpr std::chrono::seconds kStrandAnswerWait{10};

   size_t CachedBytes() const { return _end - _begin; }
   // Copies min(len, cached) bytes out of the buffer; with an empty buffer it
   // first receives once, blocking. `copied` gets the count.
   boost::system::error_code ReadCache(void* dst, size_t len, size_t& copied);

private:
   struct Deadline {
      explicit Deadline(boost::asio::io_context& io)
         : timer(io)
      {}
      boost::asio::steady_timer timer;
      uint64_t id = 0;
   };

   template <class F>
   void WithSocket(F&& f);
   bool PeerClosedOnStrand();
   Deadline& DeadlineOf(Direction dir) { return dir == Direction::kRead ? _readDeadline : _writeDeadline; }
   size_t TakeCached(uint8_t* dst, size_t len);
   void CompactBuffer();
   void ReadStep(uint8_t* dst, size_t len, size_t done, uint64_t timerId, IoCallback cb);
   void ReadUntilStep(std::string* text, const std::string& delimiter, uint64_t timerId, IoCallback cb);

   const boost::asio::ip::tcp::endpoint _tcpEndpoint;
   const boost::asio::local::stream_protocol::endpoint _tunnelEndpoint;
   const bool _secure;
   Strand _strand;
   Deadline _readDeadline;
   Deadline _writeDeadline;
   // Each kind keeps one socket object for the life of this object, so a
   // completion still running after Close never sees a destroyed socket.
   boost::asio::local::stream_protocol::socket _tunnelSocket;
   boost::asio::ip::tcp::socket _tcpSocket;
   std::vector<uint8_t> _buffer;
   size_t _begin = 0;
   size_t _end = 0;
};
