/*
 * Serves length-prefixed protobuf requests over a named pipe with asynchronous completions instead
 * of a thread per client. Server owns a State that pending accepts and connections share, so their
 * callbacks stay valid after the Server is gone. Accepting re-arms itself for each new stream, and
 * each stream gets a Connection that cycles through reading, gathering a frame, calling the
 * handler and writing the answer. A Connection is kept alive only by the callback in flight, so a
 * step that starts no further operation ends it.
 */
#include "lib/public/stats/StatsServer.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/SystemFactory.h"

#include <cstdint>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace Stats {

using Kernix::Service::Logger;

// handler is set before the first accept and read without the lock afterwards; listener and closed
// are used under the lock once accepting has begun.
struct Server::State {
   Kernix::Service::Logger* logger = nullptr;
   Kernix::Ref<Kernix::System::ServerSocket> listener;
   Handler handler;
   std::mutex lock;
   bool closed = false;

   // self is the shared pointer to this same object; the pending accept captures it to keep the
   // state alive.
   void Accept(const std::shared_ptr<State>& self);
};

// One accepted stream: read into the receive buffer, gather the frame,
// answer, read again.
class Server::Connection : public std::enable_shared_from_this<Connection> {
public:
   Connection(std::shared_ptr<State> state, Kernix::Ref<Kernix::System::Stream> stream)
      : _state(std::move(state)),
        _stream(std::move(stream))
   {}

   // The callback captures a shared pointer to the connection, which keeps _chunk valid while the
   // read fills it. A throw from starting the read is logged and closes the stream here.
   void StartRead()
   {
      auto self = shared_from_this();
      try {
         _stream->AsyncRead(
            _chunk, sizeof(_chunk),
            [self](Kernix::System::Stream*, Kernix::Exception* error, int count) { self->ReadCb(error, count); });
      } catch (const Kernix::Throwable& e) {
         Kernix::Service::Log(_state->logger, Logger::LEVEL_ERROR, "%1. Read Error: %2", "StartRead", e.GetMessage());
         Close();
      }
   }

private:
   void ReadCb(Kernix::Exception* error, int count)
   {
      if (error != nullptr) {
         Kernix::Service::Log(_state->logger, Logger::LEVEL_ERROR, "%1. Error: %2", "ReadCb", error->GetMessage());
         Close();
         return;
      }
      // A count of zero is the end of the stream. It is a normal goodbye between frames, but an
      // error when part of a frame is still waiting in _pending.
      if (count <= 0) {
         if (_pending.empty()) {
            Kernix::Service::Log(_state->logger, Logger::LEVEL_VERBOSE,
                                 "%1. Read 0, assuming client close the connection", "ReadCb");
         } else {
            Kernix::Service::Log(_state->logger, Logger::LEVEL_ERROR,
                                 "%1. Connection closed but the incomming message is incomplete", "PreProcessRequest");
         }
         Close();
         return;
      }
      Kernix::Service::Log(_state->logger, Logger::LEVEL_VERBOSE, "%1. bytesRead: %2", "ReadCb", count);
      // The bytes are copied out because the next read overwrites _chunk.
      _pending.insert(_pending.end(), _chunk, _chunk + count);
      ProcessOrRead();
   }

   // Handles the next whole frame gathered, or reads for more.
   void ProcessOrRead()
   {
      if (_pending.size() < 2) {
         StartRead();
         return;
      }
      // The low byte comes first: 0x2c 0x01 gives 44 + 256 = 300, so the frame is whole once 302
      // bytes are pending.
      const size_t n = size_t{_pending[0]} | (size_t{_pending[1]} << 8);
      if (_pending.size() < 2 + n) {
         StartRead();
         return;
      }
      // Bytes that are not a Request close the connection; a Request that
      // merely lacks a required field (a counter without its id) is passed
      // on as decoded.
      Request request;
      if (!request.ParsePartialFromArray(_pending.data() + 2, static_cast<int>(n))) {
         Kernix::Service::Log(_state->logger, Logger::LEVEL_ERROR,
                              "%1. Error: the request of %2 bytes does not parse; closing the connection",
                              "PreProcessRequest", n);
         Close();
         return;
      }
      // Only this frame is removed; bytes after it stay at the front of _pending as the start of
      // the next one.
      _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(2 + n));
      Response response;
      if (_state->handler) {
         _state->handler(request, response);
      }
      // No read is started here. The next step comes from WriteCb, which keeps answers in request
      // order and one operation in flight.
      PostProcessRequest(response);
   }

   void PostProcessRequest(const Response& response)
   {
      const size_t n = response.ByteSizeLong();
      // Two length bytes can express at most 65535, so a larger size would be cut off and the
      // client would lose the frame boundaries.
      if (n > kMaxMessage) {
         Kernix::Service::Log(_state->logger, Logger::LEVEL_ERROR,
                              "%1. Error: a response of %2 bytes does not fit a frame; closing the connection",
                              "PostProcessRequest", n);
         Close();
         return;
      }
      // The buffer is shared with the write callback, because it must outlive this function until
      // the write completes.
      auto frame = std::make_shared<std::vector<uint8_t>>(2 + n);
      (*frame)[0] = static_cast<uint8_t>(n & 0xff);
      (*frame)[1] = static_cast<uint8_t>(n >> 8);
      // An empty response is sent as two zero length bytes with no body. The partial form lets a
      // response without a required field go out as it is.
      if (n != 0 && !response.SerializePartialToArray(frame->data() + 2, static_cast<int>(n))) {
         Kernix::Service::Log(_state->logger, Logger::LEVEL_ERROR, "%1. Error: %2", "PostProcessRequest",
                              "the response cannot be serialised");
         Close();
         return;
      }
      auto self = shared_from_this();
      try {
         _stream->AsyncWrite(
            frame->data(), static_cast<int>(frame->size()),
            [self, frame](Kernix::System::Stream*, Kernix::Exception* error) { self->WriteCb(error, frame->size()); });
      } catch (const Kernix::Throwable& e) {
         Kernix::Service::Log(_state->logger, Logger::LEVEL_ERROR, "%1. Error: %2", "PostProcessRequest",
                              e.GetMessage());
         Close();
      }
   }

   void WriteCb(Kernix::Exception* error, size_t length)
   {
      if (error != nullptr) {
         Kernix::Service::Log(_state->logger, Logger::LEVEL_ERROR, "%1. Error: %2", "WriteCb", error->GetMessage());
         Close();
         return;
      }
      Kernix::Service::Log(_state->logger, Logger::LEVEL_VERBOSE, "%1. bytesWritten: %2", "WriteCb", length);
      // A further frame may already be pending in full, so it is looked at before reading. Reading
      // first could wait for bytes that a client expecting its answer will not send.
      ProcessOrRead();
   }

   void Close() { _stream->Close(); }

   std::shared_ptr<State> _state;
   Kernix::Ref<Kernix::System::Stream> _stream;
   uint8_t _chunk[kReceiveBufferSize];
   std::vector<uint8_t> _pending; // bytes of the frame being gathered
};

// Arms one accept. The listener is copied under the lock and used outside it, because the
// completion takes the same lock.
void Server::State::Accept(const std::shared_ptr<State>& self)
{
   Kernix::Ref<Kernix::System::ServerSocket> socket;
   {
      std::lock_guard<std::mutex> guard(lock);
      if (closed) {
         return;
      }
      socket = listener;
   }
   socket->AsyncAccept([self](Kernix::System::ServerSocket*, Kernix::Exception* error, Kernix::System::Stream* stream) {
      if (error != nullptr) {
         bool closedNow;
         {
            std::lock_guard<std::mutex> guard(self->lock);
            closedNow = self->closed;
         }
         // Closing the listener on destruction also ends the pending accept; that expected error
         // is not logged.
         if (!closedNow) {
            Kernix::Service::Log(self->logger, Logger::LEVEL_ERROR, "Accept Error: %1", error->GetMessage());
         }
         return;
      }
      // The next accept is armed before this stream is served, so other clients need not wait for
      // its requests.
      self->Accept(self);
      Kernix::Service::Log(self->logger, Logger::LEVEL_TRIVIA, "New connection accepted");
      std::make_shared<Connection>(self, Kernix::Ref<Kernix::System::Stream>(stream))->StartRead();
   });
}

Server::Server(const std::string& path, Kernix::Service::Logger* logger)
   : _state(std::make_shared<State>())
{
   _state->logger = logger;
   ::unlink(path.c_str());
   // The old path is unlinked first, since a unix-domain socket cannot be bound to a path that
   // already exists.
   _state->listener = Kernix::System::GetSystemFactory()->CreateNamedPipeServerSocket(path);
   Kernix::Service::Log(logger, Logger::LEVEL_INFO, "Created named pipe server on: %1", path);
}

// Sets closed before closing the listener, so a completion that runs meanwhile neither re-arms nor
// logs. The close itself happens outside the lock that completions take. Open connections keep
// their share of the state and are not closed here.
Server::~Server()
{
   Kernix::Ref<Kernix::System::ServerSocket> listener;
   {
      std::lock_guard<std::mutex> guard(_state->lock);
      _state->closed = true;
      listener = std::move(_state->listener);
      _state->listener = nullptr;
   }
   if (listener) {
      listener->Close();
   }
}

void Server::Start()
{
   // The handler is fixed from here on: completions read it without a lock.
   _state->handler = [handler = _handler](const Request& request, Response& response) {
      // With no handler set, the client still gets an answer: an empty response.
      if (handler) {
         handler(request, response);
      }
   };
   _state->Accept(_state);
}

} // namespace Stats
