#include "server/core/TimedAsioStream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>

#include <boost/asio/post.hpp>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/IoServicePool.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

// Read-ahead buffers of streams that went idle, handed to the next stream
// that has bytes to read: busy connections take and give back a buffer per
// pause without going to the allocator, and at most kKept buffers are held
// for all streams together.
class ReadAheadCache {
public:
   static constexpr size_t kKept = 64;

   std::unique_ptr<char[]> Take(size_t size)
   {
      {
         std::lock_guard<std::mutex> g(_lock);
         if (size == _size && !_free.empty()) {
            std::unique_ptr<char[]> b = std::move(_free.back());
            _free.pop_back();
            return b;
         }
      }
      return std::unique_ptr<char[]>(new char[size]);
   }
   void Give(std::unique_ptr<char[]> buffer, size_t size)
   {
      std::lock_guard<std::mutex> g(_lock);
      if (size != _size) {
         // The option changed: buffers of the old size are not reused.
         _free.clear();
         _size = size;
      }
      if (_free.size() < kKept) {
         _free.push_back(std::move(buffer));
      }
   }

private:
   std::mutex _lock;
   size_t _size = 0;
   std::vector<std::unique_ptr<char[]>> _free;
};

ReadAheadCache& Cache()
{
   static ReadAheadCache* cache = new ReadAheadCache();
   return *cache;
}

} // namespace

TimedAsioStream::TimedAsioStream(boost::asio::io_context& io)
   : _io(io),
     _read(io),
     _write(io)
{}

TimedAsioStream::~TimedAsioStream()
{
   GiveBackReadAhead();
   ReleaseIoContext();
}

void TimedAsioStream::ReleaseIoContext()
{
   if (_ioReleased.exchange(true))
      return;
   if (auto* pool = IoServicePool::GetInstance())
      pool->Release(_io);
}

std::string TimedAsioStream::ToString() const
{
   std::lock_guard<std::mutex> g(_lock);
   return DescribeLocked();
}

Kernix::Exception* TimedAsioStream::ToException(const boost::system::error_code& ec, const std::string& text)
{
   if (ec.category() == boost::system::system_category()) {
      if (ec.value() == ECANCELED)
         return new Kernix::CanceledException();
      return new Kernix::SystemException(ec.value());
   }
   return new Kernix::Exception(text);
}

void TimedAsioStream::Write(const void*, int) { throw Kernix::NotImplementedException("Function Write"); }
void TimedAsioStream::WriteV(const std::vector<Kernix::System::IoBuffer>&)
{
   throw Kernix::NotImplementedException("Function WriteV");
}
int TimedAsioStream::Read(void*, int) { throw Kernix::NotImplementedException("Function Read"); }

void TimedAsioStream::AsyncWrite(const void* data, int len, WriteCompletion done)
{
   AsyncWriteV({Kernix::System::IoBuffer{data, static_cast<size_t>(len)}}, std::move(done));
}

void TimedAsioStream::AsyncWriteV(const std::vector<Kernix::System::IoBuffer>& buffers, WriteCompletion done)
{
   Kernix::Ref<TimedAsioStream> self(this);
   size_t requested = 0;
   std::vector<boost::asio::const_buffer> bufs;
   for (const auto& b : buffers) {
      bufs.emplace_back(b.data, b.length);
      requested += b.length;
   }
   auto finish = [self, requested, done = std::move(done)](const boost::system::error_code& ec, size_t written) {
      bool closed = false;
      {
         // The deadline timer stays armed (see ArmLocked).
         std::lock_guard<std::mutex> g(self->_lock);
         EndedLocked(self->_write);
         closed = self->_closed;
      }
      if (!ec && written == requested) {
         done(self.get(), nullptr);
         return;
      }
      std::string text = Kernix::ASPrint("Failed to write %1 bytes. Written: %2. Error: %3", requested, written,
                                         ec ? ec.message() : std::string("short write"));
      // A write this side's own close ended (a stop, a peer that did not
      // read before the close) is no fault of the connection.
      Kernix::Service::Log(TavLogger::AsioLog(),
                           closed ? Kernix::Service::Logger::LEVEL_VERBOSE : Kernix::Service::Logger::LEVEL_ERROR, "%1",
                           text);
      std::unique_ptr<Kernix::Exception> ex(ec ? ToException(ec, text) : new Kernix::Exception(text));
      done(self.get(), ex.get());
   };
   std::lock_guard<std::mutex> g(_lock);
   if (_closed) {
      Kernix::System::GetThreadPool()->Queue([finish = std::move(finish)] {
         finish(boost::system::error_code(ECANCELED, boost::system::generic_category()), 0);
      });
      return;
   }
   StartedLocked(_write);
   StartWriteLocked(bufs, std::move(finish));
}

void TimedAsioStream::AsyncRead(void* data, int len, ReadCompletion done)
{
   if (len <= 0) {
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_FATAL, "Assertion failed: bufLen > 0");
      std::abort();
   }
   Kernix::Ref<TimedAsioStream> self(this);
   auto finish = [self, done = std::move(done)](const boost::system::error_code& ec, size_t n) {
      {
         // The deadline timer stays armed (see ArmLocked).
         std::lock_guard<std::mutex> g(self->_lock);
         EndedLocked(self->_read);
      }
      if (!ec) {
         done(self.get(), nullptr, static_cast<int>(n));
         return;
      }
      std::unique_ptr<Kernix::Exception> ex(ToException(ec, "Failed to read: " + ec.message()));
      done(self.get(), ex.get(), 0);
   };
   std::lock_guard<std::mutex> g(_lock);
   if (_closed) {
      Kernix::System::GetThreadPool()->Queue([finish = std::move(finish)] {
         finish(boost::system::error_code(ECANCELED, boost::system::generic_category()), 0);
      });
      return;
   }
   StartedLocked(_read);
   StartReadLocked(data, static_cast<size_t>(len), std::move(finish));
}

bool TimedAsioStream::TakeBuffered(void* data, size_t len)
{
   std::lock_guard<std::mutex> g(_lock);
   if (_closed || len == 0 || _readAheadLen - _readAheadPos < len) {
      return false;
   }
   std::memcpy(data, _readAhead.get() + _readAheadPos, len);
   _readAheadPos += len;
   ServedReadAheadLocked();
   return true;
}

bool TimedAsioStream::OnIoThread() const { return _io.get_executor().running_in_this_thread(); }

// A busy connection starts several reads per request and a write per batch
// of answers: setting and cancelling a timer for each one costs a system call
// each time, made under the stream lock. Each direction's timer is instead
// left armed across its operations and, when it fires, compares the
// operation then pending (if any) with its own start: one still within its
// time re-arms the timer for its deadline, none leaves it unarmed until the
// next one.
void TimedAsioStream::StartedLocked(Deadline& d)
{
   if (d.timeout.us <= 0) {
      return;
   }
   d.started = boost::asio::steady_timer::clock_type::now();
   d.pending = true;
   if (!d.armed) {
      ArmLocked(d);
   }
}

void TimedAsioStream::ArmLocked(Deadline& d)
{
   const uint64_t generation = ++d.generation;
   d.armed = true;
   d.timer.expires_at(d.started + std::chrono::microseconds(d.timeout.us));
   Kernix::Ref<TimedAsioStream> self(this);
   d.timer.async_wait(
      [self, &d, generation](const boost::system::error_code& ec) { self->HandleDeadline(d, generation, ec); });
}

void TimedAsioStream::DisarmLocked(Deadline& d)
{
   ++d.generation;
   d.armed = false;
   d.timer.cancel();
}

void TimedAsioStream::HandleDeadline(Deadline& d, uint64_t generation, const boost::system::error_code& ec)
{
   std::lock_guard<std::mutex> g(_lock);
   if (generation != d.generation) {
      return; // disarmed or re-armed meanwhile
   }
   d.armed = false;
   if (ec == boost::asio::error::operation_aborted || _closed || !d.pending || d.timeout.us <= 0) {
      return;
   }
   if (d.started + std::chrono::microseconds(d.timeout.us) > boost::asio::steady_timer::clock_type::now()) {
      ArmLocked(d);
      return;
   }
   Kernix::Service::Log(TavLogger::AsioLog(), d.timeout.logLevel, "Cancel %1 due to timeout: %2", DescribeLocked(),
                        d.timeout.message);
   CancelLocked();
}

void TimedAsioStream::SetDeadlineLocked(Deadline& d, int64_t us, int logLevel, const std::string& message)
{
   d.timeout = {us, logLevel, message};
   // A pending operation keeps its start and gets the new deadline.
   DisarmLocked(d);
   if (us > 0 && d.pending)
      ArmLocked(d);
}

void TimedAsioStream::SetWriteTimeout(int64_t us, int logLevel, const std::string& message)
{
   std::lock_guard<std::mutex> g(_lock);
   SetDeadlineLocked(_write, us, logLevel, message);
}

void TimedAsioStream::SetReadTimeout(int64_t us, int logLevel, const std::string& message)
{
   std::lock_guard<std::mutex> g(_lock);
   SetDeadlineLocked(_read, us, logLevel, message);
}

void TimedAsioStream::Close() { Close(nullptr, true); }

std::string TimedAsioStream::CloseLineLocked(bool shutdown) const
{
   return Kernix::ASPrint("Closing %1 shutdown MDV ASIO %2", shutdown ? "with" : "without", DescribeLocked());
}

void TimedAsioStream::CancelIo()
{
   std::lock_guard<std::mutex> g(_lock);
   if (!_closed)
      CancelLocked();
}

void TimedAsioStream::SetCloseLogged(bool logged)
{
   std::lock_guard<std::mutex> g(_lock);
   _closeLogged = logged;
}

bool TimedAsioStream::IsClosed() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _closed;
}

void TimedAsioStream::Close(std::function<void()> done, bool shutdown)
{
   Kernix::Ref<TimedAsioStream> self(this);
   std::lock_guard<std::mutex> g(_lock);
   if (_closed) {
      if (done)
         Kernix::System::GetThreadPool()->Queue(std::move(done));
      return;
   }
   _closed = true;
   if (_closeLogged)
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_INFO, CloseLineLocked(shutdown));
   DisarmLocked(_read);
   DisarmLocked(_write);
   // Handlers still queued on the context keep their reference to the stream;
   // the pool keeps its contexts for its own lifetime, so giving this one back
   // early only moves new streams elsewhere.
   BeginCloseLocked(shutdown, [self, done] {
      if (done)
         done();
      self->ReleaseIoContext();
   });
}

void TimedAsioStream::BeginCloseLocked(bool shutdown, std::function<void()> closed)
{
   CancelLocked();
   Kernix::Ref<TimedAsioStream> self(this);
   // The socket is closed on the platform pool: the caller may hold locks
   // that completions of the cancelled operations take.
   Kernix::System::GetThreadPool()->Queue([self, shutdown, closed] {
      {
         std::lock_guard<std::mutex> g(self->_lock);
         try {
            self->CloseSocketLocked(shutdown);
         } catch (const std::exception& e) {
            Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR,
                                 "Failed to close socket on %1: %2", self->DescribeLocked(), e.what());
         }
      }
      closed();
   });
}

void TimedAsioStream::StartBufferedReadLocked(void* data, size_t len, IoHandler h, const Receive& receive,
                                              const WaitReadable& waitReadable, const Pending& pending)
{
   // The rest of a payload that an earlier receive delivered only in part
   // is a payload read too, however little of it is left.
   const bool payload = len >= std::min(kDirectReadBytes, _readAheadSize) || (data != nullptr && data == _directEnd);
   _directEnd = nullptr;
   if (_readAheadPos < _readAheadLen) {
      const size_t n = std::min(len, _readAheadLen - _readAheadPos);
      std::memcpy(data, _readAhead.get() + _readAheadPos, n);
      _readAheadPos += n;
      if (n < len && payload) {
         // The buffer is empty now (it held less than wanted).
         ReceiveDirectLocked(static_cast<char*>(data), n, len, std::move(h), receive);
         return;
      }
      ServedReadAheadLocked();
      boost::asio::post(_io, [h = std::move(h), n] { h(boost::system::error_code(), n); });
      return;
   }
   if (payload) {
      if (_readAhead || pending() > 0) {
         ReceiveDirectLocked(static_cast<char*>(data), 0, len, std::move(h), receive);
         return;
      }
      // No buffer is held while the payload is awaited; the receive takes
      // one for its tail only once bytes are there.
      Kernix::Ref<TimedAsioStream> self(this);
      waitReadable([self, data, len, h = std::move(h), receive](const boost::system::error_code& ec, size_t) mutable {
         if (ec) {
            h(ec, 0);
            return;
         }
         std::lock_guard<std::mutex> g(self->_lock);
         self->ReceiveDirectLocked(static_cast<char*>(data), 0, len, std::move(h), receive);
      });
      return;
   }
   if (_readAhead || pending() > 0) {
      FillReadAheadLocked(data, len, std::move(h), receive);
      return;
   }
   Kernix::Ref<TimedAsioStream> self(this);
   waitReadable([self, data, len, h = std::move(h), receive](const boost::system::error_code& ec, size_t) mutable {
      if (ec) {
         h(ec, 0);
         return;
      }
      std::lock_guard<std::mutex> g(self->_lock);
      self->FillReadAheadLocked(data, len, std::move(h), receive);
   });
}

void TimedAsioStream::ReceiveDirectLocked(char* data, size_t served, size_t len, IoHandler h, const Receive& receive)
{
   const size_t tail = std::min(kTailBytes, _readAheadSize);
   if (!_readAhead && tail > 0) {
      _readAhead = Cache().Take(_readAheadSize);
   }
   _readAheadPos = 0;
   _readAheadLen = 0;
   const size_t wanted = len - served;
   Kernix::Ref<TimedAsioStream> self(this);
   receive(boost::asio::buffer(data + served, wanted), boost::asio::buffer(_readAhead.get(), tail),
           [self, data, served, wanted, h = std::move(h)](const boost::system::error_code& ec, size_t got) {
              {
                 std::lock_guard<std::mutex> g(self->_lock);
                 self->_readAheadLen = !ec && got > wanted ? got - wanted : 0;
                 if (!ec && got < wanted) {
                    self->_directEnd = data + served + got;
                 }
                 // A full tail says nothing of what else the socket holds:
                 // once it is served the buffer goes back, so that a peer
                 // that stops right after it leaves no buffer held.
                 self->_readAheadShort = true;
                 self->ServedReadAheadLocked();
              }
              if (ec && served == 0) {
                 h(ec, 0);
                 return;
              }
              // Bytes already taken from the buffer are delivered; an error
              // after them comes with the next read.
              h(boost::system::error_code(), served + (ec ? 0 : std::min(got, wanted)));
           });
}

void TimedAsioStream::FillReadAheadLocked(void* data, size_t len, IoHandler h, const Receive& receive)
{
   if (!_readAhead) {
      _readAhead = Cache().Take(_readAheadSize);
   }
   Kernix::Ref<TimedAsioStream> self(this);
   receive(boost::asio::buffer(_readAhead.get(), _readAheadSize), boost::asio::mutable_buffer(),
           [self, data, len, h = std::move(h)](const boost::system::error_code& ec, size_t got) {
              if (ec) {
                 h(ec, 0);
                 return;
              }
              size_t n;
              {
                 std::lock_guard<std::mutex> g(self->_lock);
                 self->_readAheadLen = got;
                 self->_readAheadShort = got < self->_readAheadSize;
                 n = std::min(len, got);
                 std::memcpy(data, self->_readAhead.get(), n);
                 self->_readAheadPos = n;
                 self->ServedReadAheadLocked();
              }
              h(ec, n);
           });
}

void TimedAsioStream::GiveBackReadAhead()
{
   if (_readAhead) {
      Cache().Give(std::move(_readAhead), _readAheadSize);
   }
}

void TimedAsioStream::ServedReadAheadLocked()
{
   // A receive that did not fill the buffer emptied the socket: once its
   // bytes are served, the connection is likely to wait, and does so
   // without the buffer.
   if (_readAheadPos == _readAheadLen && _readAheadShort) {
      GiveBackReadAhead();
      _readAheadPos = 0;
      _readAheadLen = 0;
   }
}

} // namespace TavServer
