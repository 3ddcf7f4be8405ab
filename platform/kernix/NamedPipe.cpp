/*
 * Carries streams over Unix domain sockets, for both the listening and the connecting side. Reads,
 * writes, accepts and closes are posted to the reactor thread, which keeps them from racing on a
 * socket. Blocking calls wait on a promise that the reactor fulfils, while callback calls hand
 * their result to the pool. A blocking call must therefore not be made on the reactor thread,
 * which would end up waiting for itself. Posted work holds a Ref to its stream or server, so the
 * object outlives whatever is in flight.
 */
#include "platform/kernix/Reactor.h"
#include "platform/kernix/Stream.h"
#include "platform/kernix/ThreadPool.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace Kernix::System {

namespace {

// Completions run on the pool, never on the reactor or inside the call.
void Complete(std::function<void()> f) { GetThreadPool()->Queue(std::move(f)); }

// The order of the tests matters. A timeout closes the socket, so the waiting operation ends with
// operation_aborted, and only the flag tells this apart from a plain Close. With a read timeout of
// 500000, a read still waiting after half a second yields TimeoutException with "Read timed out";
// the same read ended by Close yields CanceledException. An operation that succeeded counts as a
// success even if the flag is set.
std::shared_ptr<Exception> ErrorOf(const boost::system::error_code& ec, bool timedOut, const char* what)
{
   if (!ec)
      return nullptr;
   if (timedOut)
      return std::make_shared<TimeoutException>(std::string(what) + " timed out");
   if (ec == asio::error::operation_aborted)
      return std::make_shared<CanceledException>();
   return std::make_shared<SystemException>(ec.value(), what);
}

class PipeBinding : public ObjectImpl, public NamedPipeBindingInfo {
public:
   explicit PipeBinding(std::string path)
      : _path(std::move(path))
   {}
   std::string GetPath() override { return _path; }
   std::string ToString() const override { return "<pipe '" + _path + "'>"; }

private:
   std::string _path;
};

class PipeStream : public ObjectImpl, public Stream {
public:
   PipeStream(Local::socket socket, std::string path)
      : _socket(std::move(socket)),
        _readTimer(Detail::GetReactor()),
        _writeTimer(Detail::GetReactor()),
        _path(std::move(path))
   {}

   void Write(const void* data, int len) override
   {
      // The promise can be captured by reference because this call does not return before the
      // reactor has set it. The caller's data stays valid for the same reason.
      std::promise<std::shared_ptr<Exception>> p;
      AsyncWriteShared(data, len, [&](std::shared_ptr<Exception> e) { p.set_value(std::move(e)); });
      if (auto e = p.get_future().get())
         e->Throw();
   }
   // Sends the buffers one after another, each under its own timeout: three buffers with a limit
   // of one second may take nearly three seconds. A failure throws and leaves the later buffers
   // unsent.
   void WriteV(const std::vector<IoBuffer>& buffers) override
   {
      for (const IoBuffer& b : buffers)
         Write(b.data, static_cast<int>(b.length));
   }
   void AsyncWrite(const void* data, int len, WriteCompletion done) override
   {
      Ref<PipeStream> self(this);
      AsyncWriteShared(data, len, [self, done](std::shared_ptr<Exception> e) {
         // The closure keeps the stream and the exception alive while done works with their raw
         // pointers. The exception pointer is null on success.
         Complete([self, done, e] { done(self.get(), e.get()); });
      });
   }
   void AsyncWriteV(const std::vector<IoBuffer>& buffers, WriteCompletion done) override
   {
      // Copies only pointers and lengths, so the bytes must stay valid until the write has
      // finished. One async_write covers the whole list, under a single timeout.
      std::vector<asio::const_buffer> bufs;
      for (const IoBuffer& b : buffers)
         bufs.emplace_back(b.data, b.length);
      Ref<PipeStream> self(this);
      asio::post(Detail::GetReactor(), [self, bufs, done] {
         self->ArmTimer(self->_writeTimer, self->_writeTimeoutUs, self->_writeTimedOut);
         asio::async_write(self->_socket, bufs, [self, done](const boost::system::error_code& ec, size_t) {
            self->_writeTimer.cancel();
            auto e = ErrorOf(ec, self->_writeTimedOut, "Write");
            Complete([self, done, e] { done(self.get(), e.get()); });
         });
      });
   }
   // Returns as soon as some bytes arrive, so the result may be smaller than len. End of stream
   // gives 0 and no exception.
   int Read(void* data, int len) override
   {
      std::promise<std::pair<std::shared_ptr<Exception>, int>> p;
      AsyncReadShared(data, len, [&](std::shared_ptr<Exception> e, int n) { p.set_value({std::move(e), n}); });
      auto r = p.get_future().get();
      if (r.first)
         r.first->Throw();
      return r.second;
   }
   void AsyncRead(void* data, int len, ReadCompletion done) override
   {
      Ref<PipeStream> self(this);
      AsyncReadShared(data, len, [self, done](std::shared_ptr<Exception> e, int n) {
         Complete([self, done, e, n] { done(self.get(), e.get(), n); });
      });
   }
   // Applies from the next write to start on the reactor; one already waiting keeps the timer it
   // was armed with.
   void SetWriteTimeout(int64_t us, int, const std::string&) override { _writeTimeoutUs = us; }
   void SetReadTimeout(int64_t us, int, const std::string&) override { _readTimeoutUs = us; }
   // Returns before the socket is closed. Operations still pending then finish with
   // CanceledException.
   void Close() override
   {
      Ref<PipeStream> self(this);
      asio::post(Detail::GetReactor(), [self] { self->CloseOnReactor(); });
   }
   void GetBindingInfo(int kind, Ref<BindingInfo>& local, Ref<BindingInfo>& peer) override
   {
      if (kind != BINDING_NAMED_PIPE)
         throw InvalidArgumentException("A named pipe has only named-pipe bindings");
      // Both ends report the one path the stream was created with: the listening path on the
      // server side, the connected path on the client side.
      local = new PipeBinding(_path);
      peer = new PipeBinding(_path);
   }
   std::string ToString() const override { return "<pipe stream '" + _path + "'>"; }

private:
   // Private, so a stream has to live on the heap and end through its reference count.
   ~PipeStream() override = default;

   // Closing the socket makes pending reads and writes complete with operation_aborted. Errors
   // land in ec and are dropped, so a second close does no harm.
   void CloseOnReactor()
   {
      boost::system::error_code ec;
      _readTimer.cancel();
      _writeTimer.cancel();
      _socket.shutdown(Local::socket::shutdown_both, ec);
      _socket.close(ec);
   }

   // Clears the flag before each operation, so an earlier timeout cannot colour a later result.
   // Zero or a negative time means no limit. The handler refers to a flag inside the stream, which
   // the captured Ref keeps alive.
   void ArmTimer(asio::steady_timer& timer, int64_t us, bool& timedOut)
   {
      timedOut = false;
      if (us <= 0)
         return;
      timer.expires_after(std::chrono::microseconds(us));
      Ref<PipeStream> self(this);
      timer.async_wait([self, &timedOut](const boost::system::error_code& ec) {
         // Set when the wait was cancelled because the operation finished, the stream closed or
         // the timer was armed again.
         if (ec)
            return;
         // A stream whose peer stopped answering is closed.
         timedOut = true;
         self->CloseOnReactor();
      });
   }

   // Calls done on the reactor, so done must not block. Only one write may be pending at a time:
   // async_write can send in several pieces that a second write would interleave with, and both
   // would share one timer.
   template <class F>
   void AsyncWriteShared(const void* data, int len, F done)
   {
      Ref<PipeStream> self(this);
      asio::post(Detail::GetReactor(), [self, data, len, done] {
         self->ArmTimer(self->_writeTimer, self->_writeTimeoutUs, self->_writeTimedOut);
         asio::async_write(self->_socket, asio::buffer(data, static_cast<size_t>(len)),
                           [self, done](const boost::system::error_code& ec, size_t) {
                              self->_writeTimer.cancel();
                              done(ErrorOf(ec, self->_writeTimedOut, "Write"));
                           });
      });
   }

   // Uses its own timer and flag, so a read and a write can wait side by side. Either one timing
   // out closes the stream for both.
   template <class F>
   void AsyncReadShared(void* data, int len, F done)
   {
      Ref<PipeStream> self(this);
      asio::post(Detail::GetReactor(), [self, data, len, done] {
         self->ArmTimer(self->_readTimer, self->_readTimeoutUs, self->_readTimedOut);
         self->_socket.async_read_some(asio::buffer(data, static_cast<size_t>(len)),
                                       [self, done](const boost::system::error_code& ec, size_t n) {
                                          self->_readTimer.cancel();
                                          if (ec == asio::error::eof) {
                                             done(nullptr, 0);
                                             return;
                                          }
                                          done(ErrorOf(ec, self->_readTimedOut, "Read"), static_cast<int>(n));
                                       });
      });
   }

   Local::socket _socket;
   asio::steady_timer _readTimer;
   asio::steady_timer _writeTimer;
   bool _readTimedOut = false;  // reactor thread only
   bool _writeTimedOut = false; // reactor thread only
   std::atomic<int64_t> _readTimeoutUs{0};
   std::atomic<int64_t> _writeTimeoutUs{0};
   std::string _path;
};

class PipeServer : public ObjectImpl, public ServerSocket {
public:
   explicit PipeServer(const std::string& path)
      : _acceptor(Detail::GetReactor()),
        _path(path)
   {
      // A socket file left at the path would make bind fail, so it is removed first. lstat does
      // not follow a symbolic link, and other kinds of file are left in place, so that bind
      // reports the error.
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
         ::unlink(path.c_str());
      // Each step runs only if the one before succeeded, so ec still holds the first failure when
      // it is tested.
      boost::system::error_code ec;
      _acceptor.open(Local(), ec);
      if (!ec)
         _acceptor.bind(Local::endpoint(path), ec);
      if (!ec)
         _acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec)
         throw SystemException(ec.value(), "Cannot listen on " + path);
   }

   Ref<Stream> Accept() override
   {
      std::promise<std::pair<std::shared_ptr<Exception>, Ref<Stream>>> p;
      AcceptShared([&](std::shared_ptr<Exception> e, Ref<Stream> s) { p.set_value({std::move(e), std::move(s)}); });
      auto r = p.get_future().get();
      if (r.first)
         r.first->Throw();
      return r.second;
   }
   void AsyncAccept(AcceptCompletion done) override
   {
      Ref<PipeServer> self(this);
      AcceptShared([self, done](std::shared_ptr<Exception> e, Ref<Stream> s) {
         // The callback gets a raw stream pointer, null on failure. The closure's reference goes
         // after done returns, so a callback that keeps the stream must take its own Ref.
         Complete([self, done, e, s] { done(self.get(), e.get(), s.get()); });
      });
   }
   void AsyncAcceptEx(AcceptCompletion done, int) override { AsyncAccept(std::move(done)); }
   void Close() override
   {
      Ref<PipeServer> self(this);
      asio::post(Detail::GetReactor(), [self] {
         // A repeated Close must not unlink again, since another server may have created its
         // socket at the path by then.
         if (!self->_acceptor.is_open())
            return;
         boost::system::error_code ec;
         self->_acceptor.close(ec);
         ::unlink(self->_path.c_str());
      });
   }
   std::string ToString() const override { return "<pipe server '" + _path + "'>"; }

private:
   // Removes the socket file if Close never ran. A pending accept holds a Ref, so none can be in
   // flight here.
   ~PipeServer() override
   {
      if (_acceptor.is_open())
         ::unlink(_path.c_str());
   }

   template <class F>
   void AcceptShared(F done)
   {
      Ref<PipeServer> self(this);
      asio::post(Detail::GetReactor(), [self, done] {
         // The socket must outlive this handler, as async_accept fills it in later; the completion
         // shares ownership and then moves it into the stream.
         auto sock = std::make_shared<Local::socket>(Detail::GetReactor());
         self->_acceptor.async_accept(*sock, [self, sock, done](const boost::system::error_code& ec) {
            if (ec) {
               done(ErrorOf(ec, false, "Accept"), Ref<Stream>());
               return;
            }
            done(nullptr, Ref<Stream>(new PipeStream(std::move(*sock), self->_path)));
         });
      });
   }

   Local::acceptor _acceptor;
   std::string _path;
};

} // namespace

Ref<ServerSocket> CreateNamedPipeServerSocket(const std::string& path)
{
   return Ref<ServerSocket>(new PipeServer(path));
}

// Connects synchronously on the caller's thread, without a timeout; the reactor takes part only
// once the stream is used.
Ref<Stream> ConnectNamedPipe(const std::string& path)
{
   Local::socket s(Detail::GetReactor());
   boost::system::error_code ec;
   s.connect(Local::endpoint(path), ec);
   if (ec)
      throw SystemException(ec.value(), "Cannot connect to " + path);
   return Ref<Stream>(new PipeStream(std::move(s), path));
}

} // namespace Kernix::System
