// The part every data-path byte stream shares: asynchronous reads and writes
// on one Boost.Asio socket with a per-direction deadline, close, and the
// mapping of asio errors to the platform's exceptions.
//
// A stream takes the least-used context of the IO service pool when it is
// made and gives it back once, when its close has completed (a stream that
// is destroyed without ever being closed gives it back then).
//
// Thread safety: every operation may be called from any thread; one read and
// one write may be outstanding at the same time. Completions run on the
// stream's IO thread (or, for operations on a closed stream, on the platform
// thread pool), never inside the call that started them, and never with the
// stream lock held. An operation started after the close does not touch the
// socket: it fails on the platform thread pool with a plain Exception
// ("Failed to read: ..." or "Failed to write ..."), not a
// CanceledException, so that the caller can tell it from a cancelled one.
//
// A deadline that expires cancels every pending operation of the stream,
// reads and writes alike (a stalled peer stalls both directions); it does not
// close the stream. Each direction's deadline timer stays armed across its
// operations: an unclosed stream is kept until it fires, at most one read
// deadline after the last read and one write deadline after the last write.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Object.h"
#include "platform/kernix/Stream.h"

namespace TavServer {

class TimedAsioStream : public virtual Kernix::System::Stream, public Kernix::ObjectImpl {
public:
   struct OperationTimeout {
      int64_t us = -1;
      int logLevel = Kernix::Service::Logger::LEVEL_VERBOSE;
      std::string message;
   };

   // A read of kDirectReadBytes or more receives into the reader's memory,
   // plus at most kTailBytes into the read-ahead buffer
   // (StartBufferedReadLocked). A page: the smallest disk write a source
   // sends; below it one receive per read would cost more than the copy.
   static constexpr size_t kDirectReadBytes = 4096;
   static constexpr size_t kTailBytes = 512;

   ~TimedAsioStream() override;
   TimedAsioStream(const TimedAsioStream&) = delete;
   TimedAsioStream& operator=(const TimedAsioStream&) = delete;

   std::string ToString() const override;

   void Write(const void* data, int len) override;
   void WriteV(const std::vector<Kernix::System::IoBuffer>& buffers) override;
   int Read(void* data, int len) override;
   void AsyncWrite(const void* data, int len, WriteCompletion done) override;
   void AsyncWriteV(const std::vector<Kernix::System::IoBuffer>& buffers, WriteCompletion done) override;
   // REQUIRES: len >= 1.
   void AsyncRead(void* data, int len, ReadCompletion done) override;
   // Copies len bytes that an earlier receive left in the read-ahead buffer
   // and returns true when the buffer holds that many; otherwise (fewer
   // bytes, none, a closed stream) takes nothing and returns false. The
   // socket and the read deadline are not touched: the bytes are already
   // here. REQUIRES: no read pending.
   bool TakeBuffered(void* data, size_t len);
   // True on a thread that runs this stream's IO context.
   bool OnIoThread() const;
   void SetWriteTimeout(int64_t us, int logLevel, const std::string& message) override;
   void SetReadTimeout(int64_t us, int logLevel, const std::string& message) override;
   // Close without a completion, shutting the connection down.
   void Close() override;
   // Cancels pending operations, shuts down (when asked) and closes the
   // socket; done (optional) runs once on the platform thread pool, after
   // which the IO context goes back to the pool. A second close only queues
   // done.
   void Close(std::function<void()> done, bool shutdown);
   // Cancels every pending socket operation unless closed.
   void CancelIo();
   // Whether the close writes its line (on by default): off for a
   // connection whose owner counts its client's connections instead.
   void SetCloseLogged(bool logged);

   bool IsClosed() const;
   boost::asio::io_context& GetIoContext() { return _io; }

   // A failure of an asio operation as the platform's exception: a system
   // ECANCELED is a CanceledException, other system errors a
   // SystemException, anything else (end of file, generic-category codes) an
   // Exception with text.
   static Kernix::Exception* ToException(const boost::system::error_code& ec, const std::string& text);

protected:
   explicit TimedAsioStream(boost::asio::io_context& io);

   // Under _lock: starts one read of up to len bytes or a write of all of
   // the buffers; the handler runs on the IO thread.
   using IoHandler = std::function<void(const boost::system::error_code&, size_t)>;
   virtual void StartReadLocked(void* data, size_t len, IoHandler h) = 0;
   virtual void StartWriteLocked(const std::vector<boost::asio::const_buffer>& bufs, IoHandler h) = 0;
   // Under _lock: cancels every pending operation on the socket.
   virtual void CancelLocked() = 0;
   // Under _lock: shuts down (when asked) and closes the socket.
   virtual void CloseSocketLocked(bool shutdown) = 0;
   // Under _lock, once, after the timers were cancelled: cancels the pending
   // operations and closes the socket, then calls closed once on the platform
   // thread pool. The default closes on the pool at once.
   virtual void BeginCloseLocked(bool shutdown, std::function<void()> closed);
   // Under _lock: one read of up to len bytes through the read-ahead buffer
   // (of SetReadAheadSize bytes): bytes left from an earlier receive are
   // served without touching the socket, else receive fills the buffer once.
   //
   // A large read (a payload: kDirectReadBytes or more, or the buffer's
   // whole size when that is smaller, or the rest of a large read that the
   // last receive delivered in part) takes what the buffer holds and
   // receives the rest straight into its own memory, however little that
   // is, with at most kTailBytes more into the buffer, all in one receive:
   // the next request's header then costs no receive of its own, and of a
   // payload's bytes only those that came with an earlier receive's tail
   // are copied.
   //
   // The buffer exists only while bytes flow: a read that finds it empty
   // first waits until the socket is readable (waitReadable, holding no
   // buffer), and once a receive that did not fill it (or a large read's
   // tail) has been served whole, it is freed. An idle connection so holds no read-ahead memory.
   // A socket that already holds bytes is received from at once, without
   // the wait (pending tells how many it holds).
   //
   // receive fills first, then second (which may be empty), as one receive.
   using Receive =
      std::function<void(boost::asio::mutable_buffer first, boost::asio::mutable_buffer second, IoHandler)>;
   using WaitReadable = std::function<void(IoHandler)>;
   using Pending = std::function<size_t()>;
   void StartBufferedReadLocked(void* data, size_t len, IoHandler h, const Receive& receive,
                                const WaitReadable& waitReadable, const Pending& pending);
   // StartBufferedReadLocked on a plain stream socket of Boost.Asio.
   template <class Socket>
   void StartSocketReadLocked(Socket& socket, void* data, size_t len, IoHandler h)
   {
      StartBufferedReadLocked(
         data, len, std::move(h),
         [&socket](boost::asio::mutable_buffer first, boost::asio::mutable_buffer second, IoHandler rh) {
            if (second.size() == 0) {
               socket.async_read_some(first, std::move(rh));
            } else {
               socket.async_read_some(std::array<boost::asio::mutable_buffer, 2>{first, second}, std::move(rh));
            }
         },
         [&socket](IoHandler rh) {
            socket.async_wait(Socket::wait_read,
                              [rh = std::move(rh)](const boost::system::error_code& ec) { rh(ec, 0); });
         },
         [&socket] {
            boost::system::error_code ec;
            const size_t n = socket.available(ec);
            return ec ? size_t(0) : n;
         });
   }
   void SetReadAheadSize(size_t bytes) { _readAheadSize = bytes; }
   // Under _lock: the text for ToString.
   virtual std::string DescribeLocked() const = 0;
   // Under _lock: the line logged when the stream closes.
   virtual std::string CloseLineLocked(bool shutdown) const;

   mutable std::mutex _lock;
   boost::asio::io_context& _io;
   bool _closed = false;
   bool _closeLogged = true;

private:
   // The deadline of one direction: the pending operation's start, and the
   // state of the timer that stays armed across operations.
   struct Deadline {
      explicit Deadline(boost::asio::io_context& io)
         : timer(io)
      {}
      boost::asio::steady_timer timer;
      OperationTimeout timeout;
      boost::asio::steady_timer::time_point started;
      bool pending = false;
      bool armed = false;
      uint64_t generation = 0;
   };
   // Under _lock: an operation of that direction starts or has ended.
   void StartedLocked(Deadline& d);
   static void EndedLocked(Deadline& d) { d.pending = false; }
   void SetDeadlineLocked(Deadline& d, int64_t us, int logLevel, const std::string& message);
   void ArmLocked(Deadline& d);
   static void DisarmLocked(Deadline& d);
   void HandleDeadline(Deadline& d, uint64_t generation, const boost::system::error_code& ec);
   void ReleaseIoContext();

   void FillReadAheadLocked(void* data, size_t len, IoHandler h, const Receive& receive);
   // served bytes of data were already taken from the buffer, which is
   // empty now.
   void ReceiveDirectLocked(char* data, size_t served, size_t len, IoHandler h, const Receive& receive);
   void ServedReadAheadLocked();
   void GiveBackReadAhead();

   std::unique_ptr<char[]> _readAhead;
   size_t _readAheadSize = 0;
   size_t _readAheadPos = 0;
   size_t _readAheadLen = 0;
   bool _readAheadShort = false; // the last receive left the buffer part empty
   // Where the rest of a large read goes when its receive delivered only
   // part of it (the reader asks for the rest next); null otherwise.
   const char* _directEnd = nullptr;
   std::atomic<bool> _ioReleased{false};
   Deadline _read;
   Deadline _write;
};

} // namespace TavServer
