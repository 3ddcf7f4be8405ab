/*
 * Plays the server side of a wire protocol in memory and gives the client a stream that reaches it
 * without sockets. Written bytes travel through a thread pool task into OnBytes, which takes the
 * handshake, cuts out requests and builds reply frames from a script or the built-in handlers.
 * Reply bytes then enter the stream's _incoming queue, where ServeLocked matches them with the
 * waiting reads. Replies can also be held back and released later through the deliver callback,
 * which exists only once AsyncConnect has succeeded. Server and stream each guard their state with
 * their own _lock.
 */
#include "wireclient/test/FakeWireServer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/kernix/ThreadPool.h"
#include "shared/FastLz.h"
#include "wireclient/TavWireType.h"

namespace {

// Several callers post while holding a non-recursive _lock, so the work must run outside the
// caller's stack; a callback that starts another read takes that lock again.
void Post(std::function<void()> f) { Kernix::System::GetThreadPool()->Queue(std::move(f)); }

TavError StreamError(const char* text)
{
   TavError err = TavError::New();
   err.Comment(text);
   return err;
}

// Copies with memcpy, so the offset needs no alignment. A field that doesn't fit yields zero: a
// uint32_t at offset 72 needs a body of at least 76 bytes.
template <class T>
T At(const std::vector<uint8_t>& b, size_t off)
{
   T v{};
   if (off + sizeof(T) <= b.size()) {
      std::memcpy(&v, b.data() + off, sizeof(T));
   }
   return v;
}

} // namespace

// ---------------------------------------------------------------- server

std::vector<WireRequest> FakeWireServer::Requests()
{
   std::lock_guard<std::mutex> g(_lock);
   return _requests;
}

std::vector<uint32_t> FakeWireServer::Codes()
{
   std::vector<uint32_t> out;
   for (auto& r : Requests()) {
      out.push_back(r.code());
   }
   return out;
}

size_t FakeWireServer::Count(uint32_t code)
{
   auto codes = Codes();
   return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
}

// Counts requests from all connections, as Reset doesn't clear _requests. Returns false if fewer
// than n have arrived after 20 seconds. Requests are recorded before they are answered, so true
// doesn't mean that a reply exists yet.
bool FakeWireServer::WaitForRequests(size_t n)
{
   std::unique_lock<std::mutex> g(_lock);
   return _cv.wait_for(g, std::chrono::seconds(20), [&] { return _requests.size() >= n; });
}

size_t FakeWireServer::HeldCount()
{
   std::lock_guard<std::mutex> g(_lock);
   return _held.size();
}

// Joins the held frames into a single delivery; reverse flips the order of whole frames, not of
// the bytes within them.
void FakeWireServer::ReleaseHeld(bool reverse)
{
   std::vector<std::vector<uint8_t>> held;
   {
      std::lock_guard<std::mutex> g(_lock);
      held.swap(_held);
      // Cleared under the same lock as the swap, so no frame can slip into _held between the two
      // and stay behind.
      holdReplies = false;
   }
   if (reverse) {
      std::reverse(held.begin(), held.end());
   }
   std::vector<uint8_t> all;
   for (auto& h : held) {
      all.insert(all.end(), h.begin(), h.end());
   }
   // Must run without the server's _lock. AsyncConnect takes the stream's lock and then the
   // server's through Reset, while deliver takes the stream's, so holding ours here could
   // deadlock.
   if (deliver && !all.empty()) {
      deliver(std::move(all));
   }
}

// Clears only the parsing state, so the next bytes are read as a handshake again. Recorded
// requests and held frames survive a reconnect.
void FakeWireServer::Reset()
{
   std::lock_guard<std::mutex> g(_lock);
   _in.clear();
   _handshaken = false;
}

// Accepts bytes cut at any point: incomplete input stays in _in until a later call completes it.
// The return value holds the replies that may go out at once.
std::vector<uint8_t> FakeWireServer::OnBytes(const uint8_t* data, size_t len, bool& closed)
{
   closed = false;
   std::vector<uint8_t> out;
   std::vector<WireRequest> complete;
   {
      std::lock_guard<std::mutex> g(_lock);
      _in.insert(_in.end(), data, data + len);
      if (!_handshaken) {
         if (_in.size() < 16) {
            return out;
         }
         handshakeBytes.assign(_in.begin(), _in.begin() + 16);
         TavWireHandshakeResponse resp{TavWire::kProtocolMagic, handshakeResult, versionWord};
         out = Bytes(resp);
         // Bytes after the first 16 stay in _in, so requests sent together with the handshake are
         // parsed in this same call.
         _in.erase(_in.begin(), _in.begin() + 16);
         _handshaken = true;
         // Drops the handshake answer and reports a close, so the client sees the connection end
         // while it waits for the response.
         if (failHandshakeRead) {
            closed = true;
            return {};
         }
      }
      while (_in.size() >= TavWire::kHeaderSize) {
         TavWireHeader h;
         std::memcpy(&h, _in.data(), sizeof(h));
         // The header was only copied, not removed. If length is 100 and 40 body bytes are here,
         // the loop stops and the next call parses the same header again.
         if (_in.size() < sizeof(h) + h.length) {
            break;
         }
         WireRequest req;
         req.header = h;
         req.body.assign(_in.begin() + sizeof(h), _in.begin() + sizeof(h) + h.length);
         // The checksum runs over the header and then the body. A mismatch is only noted in crcOk;
         // the request is still recorded and answered.
         uint32_t crc = TavWire::ContinueCrc(TavWire::HeaderCrc(h), req.body.data(), req.body.size());
         req.crcOk = crc == h.checksum;
         _in.erase(_in.begin(), _in.begin() + sizeof(h) + h.length);
         _requests.push_back(req);
         complete.push_back(req);
      }
      _cv.notify_all();
   }
   // Answers are built after _lock is released, so a script may itself call Requests or Count
   // without deadlocking.
   for (auto& req : complete) {
      WireReply rep;
      // A script that returns nullopt leaves this request to Handle, so it can override single
      // commands.
      std::optional<WireReply> scripted = script ? script(req) : std::nullopt;
      rep = scripted ? *scripted : Handle(req);
      if (rep.noReply) {
         continue;
      }
      std::vector<uint8_t> frame = Frame(req, rep);
      std::lock_guard<std::mutex> g(_lock);
      if (holdReplies) {
         _held.push_back(std::move(frame));
      } else {
         out.insert(out.end(), frame.begin(), frame.end());
      }
   }
   return out;
}

std::vector<uint8_t> FakeWireServer::Frame(const WireRequest& req, const WireReply& rep)
{
   TavWireHeader h{};
   h.commandId = req.header.commandId;
   // A negative sessionId in the reply means the server's own; zero or more replaces it.
   h.sessionId = rep.sessionId >= 0 ? static_cast<uint64_t>(rep.sessionId) : sessionId;
   h.code = rep.result;
   std::vector<uint8_t> body = rep.body;
   // A failure without a body gets a standard error body carrying the message; a body supplied by
   // the script is sent as it is.
   if (rep.result != 0 && body.empty()) {
      TavWireErrorBody eb;
      TavWire::FillErrorBody(eb, -1, rep.message);
      body = Bytes(eb);
   }
   // The length has to be set before the checksum, which is computed from the header as well.
   h.length = static_cast<uint32_t>(body.size());
   h.checksum = TavWire::ContinueCrc(TavWire::HeaderCrc(h), body.data(), body.size());
   if (rep.badCrc) {
      h.checksum += 1;
   }
   std::vector<uint8_t> out(sizeof(h) + body.size());
   std::memcpy(out.data(), &h, sizeof(h));
   std::copy(body.begin(), body.end(), out.begin() + sizeof(h));
   return out;
}

WireReply FakeWireServer::Handle(const WireRequest& req)
{
   WireReply rep;
   // Scripted failures come first, so a command listed in failCommand never touches the disk
   // contents.
   auto fail = failCommand.find(req.code());
   if (fail != failCommand.end()) {
      rep.result = fail->second;
      rep.message = "scripted failure";
      return rep;
   }
   const auto& b = req.body;
   switch (req.code()) {
      // The body is a fixed head followed by one record per entry in serverDisks, in that order.
      case TAV_WIRE_PROTOCOL_INIT_SESSION: {
         TavWireInitSessionResponse head{};
         head.diskCount = serverDisks.size();
         rep.body = Bytes(head);
         for (auto& d : serverDisks) {
            TavWireInitSessionDisk e{};
            TavWire::FillIdField(e.diskId, 64, d.id);
            e.generation = d.generation;
            e.sizeBytes = d.size;
            auto eb = Bytes(e);
            rep.body.insert(rep.body.end(), eb.begin(), eb.end());
         }
         break;
      }
      case TAV_WIRE_PROTOCOL_FIND_SERVER:
         if (brokerReply) {
            rep.body = *brokerReply;
         } else {
            rep.result = 14;
            rep.message = "not a broker";
         }
         break;
      case TAV_WIRE_PROTOCOL_GET_SERVER_STATE: {
         TavWireGetServerStateResponse r{};
         r.lastInstanceAge = -1;
         r.currentInstanceAge = -1;
         rep.body = Bytes(r);
         break;
      }
      // Body layout as read here: disk id in bytes 0 to 63, offset at 64, payload length at 72,
      // type at 76, unpacked length at 80, payload from 108.
      case TAV_WIRE_PROTOCOL_REPLICA_UPDATE: {
         std::string id = TavWire::FieldText(reinterpret_cast<const char*>(b.data()), 64);
         uint64_t off = At<uint64_t>(b, 64);
         uint32_t dlen = At<uint32_t>(b, 72);
         uint32_t type = At<uint32_t>(b, 76);
         uint32_t ulen = At<uint32_t>(b, 80);
         std::vector<uint8_t> data(b.begin() + 108, b.begin() + 108 + dlen);
         if (type == 1) {
            ++compressedUpdates;
            std::vector<uint8_t> plain(ulen);
            int n = tav_fastlz_decompress(data.data(), static_cast<int>(dlen), plain.data(), static_cast<int>(ulen));
            // The unpacked size must match exactly; otherwise the command fails before the disk is
            // changed.
            if (static_cast<uint32_t>(n) != ulen) {
               rep.result = 1;
               rep.message = "bad compressed data";
               return rep;
            }
            data.swap(plain);
         }
         auto& disk = content[id];
         // An unknown id starts as an empty disk, and gaps fill with zeros. Writing 4096 bytes at
         // offset 8192 to an empty disk makes it 12288 bytes long, the first 8192 of them zero.
         if (disk.size() < off + data.size()) {
            disk.resize(off + data.size());
         }
         std::copy(data.begin(), data.end(), disk.begin() + static_cast<long>(off));
         break;
      }
      // Returns one 64-byte digest per chunk, in chunk order. Space past the end of the disk is
      // hashed as zeros, so a short disk matches one padded with zeros.
      case TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM: {
         std::string id = TavWire::FieldText(reinterpret_cast<const char*>(b.data()), 64);
         uint64_t off = At<uint64_t>(b, 64);
         uint32_t chunk = At<uint32_t>(b, 72);
         uint32_t n = At<uint32_t>(b, 76);
         auto& disk = content[id];
         std::vector<uint8_t> buf(chunk);
         for (uint32_t i = 0; i < n; ++i) {
            // The buffer is reused, so without this a chunk reaching past the disk's end would
            // keep bytes from the chunk before.
            std::fill(buf.begin(), buf.end(), 0);
            // Widened before multiplying: chunk 70000 of 65536 bytes starts at 4587520000, which
            // doesn't fit in 32 bits.
            uint64_t start = off + uint64_t{i} * chunk;
            for (uint64_t k = 0; k < chunk && start + k < disk.size(); ++k) {
               buf[k] = disk[start + k];
            }
            TavWireProtoDigestImpl d;
            d.Update(buf.data(), chunk);
            d.Finalize();
            rep.body.insert(rep.body.end(), d.GetRawDigest(), d.GetRawDigest() + 64);
         }
         break;
      }
      // Returns a bitmap with one bit per chunk, set when the chunk holds a nonzero byte. The
      // offset sits at 72 here, not at 64 as in the two commands above.
      case TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED: {
         std::string id = TavWire::FieldText(reinterpret_cast<const char*>(b.data()), 64);
         uint64_t off = At<uint64_t>(b, 72);
         uint32_t chunk = At<uint32_t>(b, 80);
         uint32_t n = At<uint32_t>(b, 84);
         auto& disk = content[id];
         // Rounds up to whole bytes, with at least one: 9 chunks need 2 bytes, and 0 chunks still
         // give 1.
         rep.body.assign(std::max<size_t>(1, (n + 7) / 8), 0);
         for (uint32_t i = 0; i < n; ++i) {
            uint64_t start = off + uint64_t{i} * chunk;
            for (uint64_t k = 0; k < chunk && start + k < disk.size(); ++k) {
               if (disk[start + k] != 0) {
                  // The lowest bit comes first: chunk 10 sets bit 2 of byte 1, which is 0x04.
                  rep.body[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
                  break;
               }
            }
         }
         break;
      }
      default: break;
   }
   return rep;
}

// ---------------------------------------------------------------- stream

MemoryStream::MemoryStream(std::map<uint16_t, FakeWireServer*> servers, std::string groupId)
   : _servers(std::move(servers)),
     _groupId(std::move(groupId))
{}

// Picks the server by port alone. An unknown port or a refusing server is reported through the
// callback, like success.
void MemoryStream::AsyncConnect(const TavWireTCPEndpoint& ep, std::string_view certificate, Callback cb)
{
   TavError err;
   {
      std::lock_guard<std::mutex> g(_lock);
      connectedPorts.push_back(ep.port);
      auto it = _servers.find(ep.port);
      if (it == _servers.end() || it->second->refuseConnect) {
         err = StreamError("Connection refused");
      } else {
         _server = it->second;
         _server->Reset();
         _server->lastCertificate = std::string(certificate);
         _cache.clear();
         _incoming.clear();
         // Each connection gets its own number, which the deliver callback remembers. Replies
         // released after a close or reconnect no longer match it and are dropped.
         ++_generation;
         uint64_t gen = _generation;
         Kernix::Ref<MemoryStream> self(this);
         _server->deliver = [self, gen](std::vector<uint8_t> bytes) {
            if (self->_generation == gen) {
               self->Deliver(std::move(bytes));
            }
         };
      }
   }
   Post([cb, err]() { cb(err); });
}

// Gathers the buffers into one copy before returning, so the caller may reuse them at once. The
// reference in self keeps the stream alive until the task has run.
void MemoryStream::AsyncWrite(const BufferList& buffers, IoCallback cb)
{
   std::vector<uint8_t> data;
   for (auto& b : buffers) {
      const uint8_t* p = static_cast<const uint8_t*>(b.data());
      data.insert(data.end(), p, p + b.size());
   }
   Kernix::Ref<MemoryStream> self(this);
   Post([self, data = std::move(data), cb]() {
      FakeWireServer* server;
      bool fail;
      {
         std::lock_guard<std::mutex> g(self->_lock);
         server = self->_server;
         // Fails one write only. The bytes count as written even when the write fails.
         fail = self->failNextWrite;
         self->failNextWrite = false;
         self->_written += data.size();
      }
      if (server == nullptr || fail) {
         cb(StreamError("Broken pipe"), 0);
         return;
      }
      bool closed = false;
      std::vector<uint8_t> reply = server->OnBytes(data.data(), data.size(), closed);
      // The write completes before its reply is delivered, and without _lock held, so the callback
      // may start the read for that reply.
      cb(TavError::NONE, data.size());
      if (!reply.empty()) {
         self->Deliver(std::move(reply));
      }
      if (closed) {
         std::lock_guard<std::mutex> g(self->_lock);
         if (self->_pendingRead) {
            auto r = std::move(self->_pendingRead);
            self->_pendingRead = nullptr;
            Post([r]() { r(StreamError("End of file"), 0); });
         }
      }
   });
}

void MemoryStream::Deliver(std::vector<uint8_t> bytes)
{
   std::lock_guard<std::mutex> g(_lock);
   _incoming.insert(_incoming.end(), bytes.begin(), bytes.end());
   ServeLocked();
}

// The caller must hold _lock. Runs whenever bytes arrive or a read is registered, so either may
// come first.
void MemoryStream::ServeLocked()
{
   // A plain read waits for its full length. It drains the cache first, since those bytes arrived
   // earlier: with 10 cached, 30 incoming and 24 wanted, it takes 10 and then 14.
   if (_pendingRead && _cache.size() + _incoming.size() >= _readLen) {
      uint8_t* dst = static_cast<uint8_t*>(_readDst);
      for (size_t i = 0; i < _readLen; ++i) {
         std::deque<uint8_t>& src = _cache.empty() ? _incoming : _cache;
         dst[i] = src.front();
         src.pop_front();
      }
      _read += _readLen;
      auto cb = std::move(_pendingRead);
      // A moved-from std::function has no guaranteed state, and this member doubles as the "read
      // waiting" flag, so it is cleared explicitly.
      _pendingRead = nullptr;
      size_t n = _readLen;
      Post([cb, n]() { cb(TavError::NONE, n); });
   }
   if (_pendingReadAhead && !_incoming.empty()) {
      // A small cache, so that bodies arrive over several read-aheads.
      size_t n = std::min<size_t>(_incoming.size(), 32 * 1024 - std::min<size_t>(_cache.size(), 32 * 1024));
      // The cache holds at most 32768 bytes: with 30000 cached, no more than 2768 move over and
      // the rest waits in _incoming.
      for (size_t i = 0; i < n; ++i) {
         _cache.push_back(_incoming.front());
         _incoming.pop_front();
      }
      _read += n;
      auto cb = std::move(_pendingReadAhead);
      _pendingReadAhead = nullptr;
      Post([cb, n]() { cb(TavError::NONE, n); });
   }
}

// Moves bytes into the cache and reports how many. It completes as soon as some bytes are there,
// unlike AsyncRead, which waits for its full length.
void MemoryStream::AsyncReadAhead(IoCallback cb)
{
   std::lock_guard<std::mutex> g(_lock);
   if (_server == nullptr) {
      Post([cb]() { cb(StreamError("Not connected"), 0); });
      return;
   }
   _pendingReadAhead = std::move(cb);
   ServeLocked();
}

uint64_t MemoryStream::GetCachedBytes()
{
   std::lock_guard<std::mutex> g(_lock);
   return _cache.size();
}

// Never waits. With 60 bytes cached and len 100 it copies 60 and still returns NONE, so check
// GetCachedBytes first. The bytes were already counted as read when the read-ahead cached them.
TavError MemoryStream::ReadCache(void* dst, size_t len)
{
   std::lock_guard<std::mutex> g(_lock);
   size_t n = std::min(len, _cache.size());
   uint8_t* d = static_cast<uint8_t*>(dst);
   for (size_t i = 0; i < n; ++i) {
      d[i] = _cache.front();
      _cache.pop_front();
   }
   return TavError::NONE;
}

// dst must stay valid until the callback, as a later Deliver may fill it from another thread.
// There is one slot, so a second read replaces one still waiting.
void MemoryStream::AsyncRead(void* dst, size_t len, IoCallback cb)
{
   std::lock_guard<std::mutex> g(_lock);
   _readDst = dst;
   _readLen = len;
   _pendingRead = std::move(cb);
   ServeLocked();
}

void MemoryStream::AsyncShutdownAndClose(Callback cb)
{
   std::vector<IoCallback> fails;
   {
      std::lock_guard<std::mutex> g(_lock);
      _server = nullptr;
      // Makes deliver callbacks from this connection stale, while the cleared _server makes later
      // writes fail with "Broken pipe".
      ++_generation;
      if (_pendingRead) {
         fails.push_back(std::move(_pendingRead));
         _pendingRead = nullptr;
      }
      if (_pendingReadAhead) {
         fails.push_back(std::move(_pendingReadAhead));
         _pendingReadAhead = nullptr;
      }
   }
   for (auto& f : fails) {
      Post([f]() { f(StreamError("Operation aborted"), 0); });
   }
   Post([cb]() { cb(TavError::NONE); });
}

// Aborts the waiting reads but keeps the connection and the buffered bytes, so a new read can
// carry on from the same position.
void MemoryStream::Cancel()
{
   std::lock_guard<std::mutex> g(_lock);
   if (_pendingRead) {
      auto f = std::move(_pendingRead);
      _pendingRead = nullptr;
      Post([f]() { f(StreamError("Operation aborted"), 0); });
   }
   if (_pendingReadAhead) {
      auto f = std::move(_pendingReadAhead);
      _pendingReadAhead = nullptr;
      Post([f]() { f(StreamError("Operation aborted"), 0); });
   }
}

// Reads and clears under one lock, so bytes counted in between aren't lost. Counters other than
// the two handled here give 0.
uint64_t MemoryStream::ResetCounter(StatCounter counter)
{
   std::lock_guard<std::mutex> g(_lock);
   uint64_t* c = counter == kBytesWritten ? &_written : counter == kBytesRead ? &_read : nullptr;
   if (c == nullptr) {
      return 0;
   }
   uint64_t v = *c;
   *c = 0;
   return v;
}
