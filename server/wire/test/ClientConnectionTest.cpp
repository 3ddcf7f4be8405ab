// A ClientConnection over a unix socket pair, driven byte for byte like a
// source host: handshake, session set-up, updates, and the answers to bad
// frames.
#include "server/wire/ClientConnection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <jwt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <openssl/evp.h>
#include <sstream>
#include <set>
#include <fstream>
#include <thread>

#include "platform/helpers/UnixSocketAddress.h"
#include "platform/kernix/Stress.h"
#include "server/core/BrokerTokenManager.h"
#include "server/core/IoMemoryControl.h"
#include "server/core/SocketHandoff.h"
#include "server/core/TavSSL.h"
#include "tests/support/DataPathTestSupport.h"
#include "server/storage/ActiveGroupOptions.h"
#include "server/wire/AsioWireServerStream.h"
#include "server/wire/PausedConnections.h"
#include "shared/HostLayout.h"
#include "shared/TavCompressor.h"
#include "server/wire/ClientConnectionOptions.h"
#include "server/storage/GroupState.h"
#include "server/wire/test/FakeGroup.h"
#include "tests/support/WireFrames.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;
using namespace WireTest;
using Local = boost::asio::local::stream_protocol;

namespace {

// The host root of this program, set before anything reads the host
// layout, so that the local agent's socket lies in a folder of its own.
const std::string kHostRoot = TavTest::UseTempHostRoot();

// The compression workers of the process, with their completions run off
// the workers' stacks as the server runs them.
void StartCompressionWorkers()
{
   static boost::asio::io_context io;
   static auto work = boost::asio::make_work_guard(io);
   // SetUp calls this for every test, but the workers belong to the process: call_once makes the
   // later calls do nothing. The context and its guard are static for the same reason, as the
   // detached thread goes on running them after the first test has ended.
   static std::once_flag once;
   std::call_once(once, [] {
      std::thread([] { io.run(); }).detach();
      TavShared::DecompressorInit(2, TavWire::kMaxBatchRequestLength, true,
                                  [](TavError err, TavShared::Completion done) {
                                     // The completion is moved into the posted handler, so it
                                     // stays alive until the io thread calls it with the worker's
                                     // error.
                                     boost::asio::post(io, [err, done = std::move(done)] { done(err); });
                                  });
   });
}

// 1 MiB, or 2048 sectors of 512 bytes. Tests use the value as an offset too: it is then the first
// byte past the end of the disk.
constexpr uint64_t kDiskSize = 1 << 20;

// A stream that receives up to 64 KiB at a time and serves later reads from
// what it holds, as the server's socket streams do with their read-ahead
// buffer; counts the reads it served at once.
class ReadAheadStream : public WireServerStream {
public:
   // The held bytes lie in a shared block of their own, not in the stream, so that a receive still
   // pending when the stream is destroyed has a valid buffer to complete into.
   ReadAheadStream(boost::asio::io_context& io, std::unique_ptr<WireServerStream> inner)
      : _io(io),
        _inner(std::move(inner)),
        _held(std::make_shared<Held>())
   {}
   // Serves from the held bytes when there are any, even if they are fewer than len, and starts a
   // receive only when none are left. A short result is allowed by the stream's contract, so the
   // caller must be ready to read again for the rest.
   void AsyncRead(uint8_t* buf, size_t len, ReadDone done) override
   {
      std::unique_lock<std::mutex> g(_held->m);
      if (_held->pos < _held->bytes.size()) {
         const size_t n = Serve(buf, len);
         // Posted rather than called here: done may start the next read, which would otherwise run
         // inside this call and lock the held bytes a second time while g is still owned.
         boost::asio::post(_io, [done = std::move(done), n] { done({}, n); });
         return;
      }
      // The whole buffer is offered to the receive. With pos at its end, size minus pos is 0, so
      // ReadBuffered finds nothing and cannot hand out bytes the receive has yet to write.
      _held->bytes.resize(65536);
      _held->pos = _held->bytes.size(); // nothing held until the receive is in
      g.unlock();
      _inner->AsyncRead(
         _held->bytes.data(), _held->bytes.size(),
         [held = _held, buf, len, done = std::move(done)](const boost::system::error_code& ec, size_t n) {
            // On an error or an orderly close pos is left at the end of the buffer, so the stream
            // still counts as empty.
            if (ec || n == 0) {
               done(ec, 0);
               return;
            }
            size_t served;
            {
               std::lock_guard<std::mutex> g(held->m);
               // Cut to what arrived, so that size minus pos is the number of bytes left. If 1000
               // bytes come in for a read of 56, then 56 are copied, pos becomes 56 and 944 stay
               // for later reads.
               held->bytes.resize(n);
               served = std::min(len, n);
               std::memcpy(buf, held->bytes.data(), served);
               held->pos = served;
            }
            // Called after the lock is released, as the handler may come straight back through
            // ReadBuffered.
            done({}, served);
         });
   }
   bool ReadBuffered(uint8_t* buf, size_t len) override
   {
      std::lock_guard<std::mutex> g(_held->m);
      // All or nothing: with 944 bytes held a request for 1000 takes none of them, and the caller
      // falls back to AsyncRead. The thread check keeps the interface's rule that only the
      // stream's IO threads are served this way.
      if (!_io.get_executor().running_in_this_thread() || _held->bytes.size() - _held->pos < len) {
         return false;
      }
      Serve(buf, len);
      ++_held->servedAtOnce;
      return true;
   }
   void AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers, WriteDone done) override
   {
      _inner->AsyncWrite(buffers, std::move(done));
   }
   // TunnelSocket, CloseKeepingConnection and CancelReadDeadline are not forwarded and keep their
   // defaults. A connection over this wrapper therefore never has a tunnel socket, even if the
   // inner stream was made as a tunnelled one.
   void Close() override { _inner->Close(); }
   void SetTimeouts(long readSeconds, long writeSeconds) override { _inner->SetTimeouts(readSeconds, writeSeconds); }
   std::string PeerName() const override { return _inner->PeerName(); }
   std::string LocalName() const override { return _inner->LocalName(); }
   bool IsSecure() const override { return _inner->IsSecure(); }
   int ServedAtOnce() const
   {
      std::lock_guard<std::mutex> g(_held->m);
      return _held->servedAtOnce;
   }

private:
   // State shared with a pending receive. The bytes from pos to the end of the vector are received
   // but not yet served, and pos never exceeds the size; pos equal to the size means that nothing
   // is held.
   struct Held {
      std::mutex m;
      std::vector<uint8_t> bytes;
      size_t pos = 0;
      int servedAtOnce = 0;
   };
   // REQUIRES: _held->m held.
   size_t Serve(uint8_t* buf, size_t len)
   {
      // Takes the smaller of what is asked for and what is held. ReadBuffered has already made
      // sure that len bytes are there, so for it n equals len.
      const size_t n = std::min(len, _held->bytes.size() - _held->pos);
      std::memcpy(buf, _held->bytes.data() + _held->pos, n);
      _held->pos += n;
      return n;
   }
   boost::asio::io_context& _io;
   std::unique_ptr<WireServerStream> _inner;
   std::shared_ptr<Held> _held;
};

// Serves one temporary group with a single 1 MiB disk, and gives each test connections over socket
// pairs. The server side runs on _io with two threads. The client side uses blocking calls only,
// so _clientIo is never run and a test goes through its steps in order on its own thread.
class ConnectionTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      std::filesystem::create_directories(kHostRoot + "/var/run/korvan");
      _dir = _dirTmp.Path();
      // The process id and a running number make the name unique among tests and among test
      // programs running at the same time, as the group's folder name is derived from it.
      _group = "group-" + std::to_string(::getpid()) + "-" + std::to_string(++_seq);
      // Replica disks are written unbuffered: payloads come from the IO
      // memory budget, whose blocks are sector aligned.
      static std::once_flag memoryOnce;
      std::call_once(memoryOnce, [] { IoMemoryControl::Init(false); });
      _served =
         std::make_unique<WireTest::ServedTestGroup>(TavShared::HostLayout::VolumesDir(), "ds-" + _group, _group,
                                                     std::vector<TavTest::TempGroup::Disk>{{"disk-1", kDiskSize}});
      // Borrowed from _served, which must outlive each use; TearDown clears the pointer before it
      // destroys the owner.
      _replicas = &_served->Replicas();
      StartCompressionWorkers();
      // Needed before the threads start: without the guard run() would find no work and return,
      // and later connections would have no thread to run on.
      _work.emplace(boost::asio::make_work_guard(_io));
      for (int i = 0; i < 2; ++i) {
         _threads.emplace_back([this] { _io.run(); });
      }
   }
   void TearDown() override
   {
      // Stopping comes before dropping the references. Tests that keep a stopped connection's
      // callback rely on their own waits, while this loop covers connections a test left running,
      // also after a failed assertion.
      for (auto& c : _conns) {
         c->Stop();
      }
      _conns.clear();
      _clients.clear();
      // Handlers on the thread pool and sessions given back there use the
      // IO context and the group: both stay until the last connection is
      // gone.
      EXPECT_TRUE(ClientConnection::WaitUntilNoneLeft(std::chrono::seconds(20)));
      // Only now may the context stop. Done before the wait above, it would leave handlers queued
      // that the last connections need in order to finish.
      _work.reset();
      _io.stop();
      for (auto& t : _threads) {
         t.join();
      }
      _replicas = nullptr;
      _served.reset();
   }

   // A started connection and the client end of its socket; tunnelled and
   // secure describe the server's stream.
   // readAhead: the server's stream serves reads from what it received
   // before (set to that stream).
   Local::socket& Connect(bool tunnelled = false, bool secure = false, ClientConnection::PoolLimits limits = {},
                          ReadAheadStream** readAhead = nullptr)
   {
      Local::socket server(_io);
      // Each client socket is allocated separately, so the reference returned here stays valid
      // when a later Connect makes the vector grow. Several tests hold two or three of these
      // references at once.
      _clients.push_back(std::make_unique<Local::socket>(_clientIo));
      boost::asio::local::connect_pair(*_clients.back(), server);
      std::unique_ptr<WireServerStream> stream =
         std::make_unique<AsioWireServerStream<Local::socket>>(std::move(server), tunnelled, secure);
      if (readAhead != nullptr) {
         // The wrapper takes ownership of the socket stream and is then moved into the connection.
         // The pointer given to the test is only borrowed and is good for as long as the
         // connection keeps its stream.
         auto buffered = std::make_unique<ReadAheadStream>(_io, std::move(stream));
         *readAhead = buffered.get();
         stream = std::move(buffered);
      }
      // The stop callback is left empty; a test that needs one sets it through SetStopped. Tests
      // reach the newest connection as _conns.back().
      auto conn = std::make_shared<ClientConnection>(_io, std::move(stream), ClientConnection::Stopped{}, limits);
      _conns.push_back(conn);
      conn->Start();
      return *_clients.back();
   }

   static void Send(Local::socket& s, const std::vector<uint8_t>& bytes)
   {
      boost::asio::write(s, boost::asio::buffer(bytes));
   }

   static TavWireHandshakeResponse ReadHandshake(Local::socket& s)
   {
      TavWireHandshakeResponse r{};
      boost::asio::read(s, boost::asio::buffer(&r, sizeof(r)));
      return r;
   }

   using Response = WireTest::Response;
   static Response ReadResponse(Local::socket& s)
   {
      // Reads exactly one answer: the fixed header, then as many body bytes as its length field
      // says. Anything less would leave the next call starting in the middle of a frame. Blocks
      // until the answer is complete, and throws if the server closes the stream first.
      Response r;
      boost::asio::read(s, boost::asio::buffer(&r.header, sizeof(r.header)));
      r.body.resize(r.header.length);
      if (r.header.length != 0) {
         boost::asio::read(s, boost::asio::buffer(r.body));
      }
      return r;
   }
   // True when the server closed the stream (read ends without bytes).
   static bool Closed(Local::socket& s)
   {
      // Blocks until a byte or the end of the stream arrives. An unexpected answer makes the
      // result false and loses its first byte, so the socket is of no use for ReadResponse
      // afterwards.
      uint8_t b;
      boost::system::error_code ec;
      size_t n = s.read_some(boost::asio::buffer(&b, 1), ec);
      return n == 0 && ec;
   }

   // Handshake and INIT_SESSION; returns the session id.
   uint64_t Session(Local::socket& s, uint64_t sessionId = 0)
   {
      // Uses command id 1, so callers number their own requests from 2. With session id 0 the
      // server assigns one, which is 1 for a fresh group; any other value is presented as the
      // session to resume.
      Send(s, Handshake());
      EXPECT_EQ(ReadHandshake(s).result, 0u);
      Send(s, Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, sessionId, InitSessionBody(_group)));
      auto r = ReadResponse(s);
      EXPECT_EQ(r.header.code, 0u) << r.Message();
      EXPECT_EQ(r.body.size(), 40u + 112u);
      return r.header.sessionId;
   }

   // Reads the replica through the test group and not through the connection, so it checks what
   // was really stored instead of what the server answers.
   std::string ReadDisk(uint64_t offset, size_t len)
   {
      std::vector<uint8_t> bytes = _replicas->ReadDisk("disk-1", offset, static_cast<uint32_t>(len));
      return std::string(bytes.begin(), bytes.end());
   }

   std::unique_ptr<WireTest::ServedTestGroup> _served;
   TavTest::TempGroup* _replicas = nullptr;
   TavTest::TempDir _dirTmp{"wire-conn"};
   std::string _dir;
   std::string _group;
   // Shared by the whole fixture class and never reset, so each test of the process gets a new
   // number.
   static inline int _seq = 0;
   boost::asio::io_context _io;
   boost::asio::io_context _clientIo;
   // Optional because the guard is made in SetUp and has to be released by hand in TearDown before
   // the threads are joined.
   std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
   std::vector<std::thread> _threads;
   std::vector<std::unique_ptr<Local::socket>> _clients;
   std::vector<std::shared_ptr<ClientConnection>> _conns;
};

TEST_F(ConnectionTest, HandshakeResultsByVersion)
{
   // The checks run on magic, major and minor version, and the result comes from the last one that
   // fails: 2 for the magic, 3 for the major, 4 for the minor. Version 4 with major 19 and a wrong
   // magic fails all three and so gives 4. Accepted minors are not one range: 3, 5, 8 and 24 pass
   // while 4, 6 and 7 do not.
   struct Case {
      std::vector<uint8_t> request;
      uint32_t result;
   } cases[] = {
      {Handshake(24), 0},       {Handshake(3), 0},         {Handshake(5), 0}, {Handshake(8), 0},
      {Handshake(4), 4},        {Handshake(6), 4},         {Handshake(7), 4}, {Handshake(0), 4},
      {Handshake(24, 19), 3},   {Handshake(24, 19, 1), 3}, // wrong magic and major: the last failed check wins
      {Handshake(4, 19, 1), 4}, {Handshake(24, 20, 1), 2},
   };
   for (const auto& c : cases) {
      auto& s = Connect();
      Send(s, c.request);
      auto r = ReadHandshake(s);
      EXPECT_EQ(r.magic, TavWire::kProtocolMagic);
      EXPECT_EQ(r.result, c.result);
      EXPECT_EQ(r.versionWord, 0x02000018u);
      // A refused client still gets the full 16-byte answer, including the server's version,
      // before the stream is closed.
      if (c.result != 0) {
         EXPECT_TRUE(Closed(s));
      }
   }
   // Golden bytes of the server's answer to a good handshake.
   auto& s = Connect();
   Send(s, Handshake());
   auto r = ReadHandshake(s);
   const uint8_t golden[16] = {0x30, 0x30, 0x91, 0x86, 0x68, 0x19, 0x03, 0x03, 0, 0, 0, 0, 0x18, 0, 0, 0x02};
   // Compared as raw bytes, so that a change of field order or byte order shows up here even when
   // the field checks above, which use the same structure as the server, would still agree.
   EXPECT_EQ(std::memcmp(&r, golden, 16), 0);
}

TEST_F(ConnectionTest, SessionThenUpdatesReachTheDisk)
{
   auto& s = Connect();
   uint64_t sid = Session(s);
   EXPECT_EQ(sid, 1u);

   // Lists the group's whole disk set. Command ids go up by one per request, and the answers are
   // matched by them below.
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("label", 7, {"disk-1"})));
   EXPECT_EQ(ReadResponse(s).header.code, 0u);

   auto a = Pattern(8192, 1);
   auto b = Pattern(4096, 2);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 3, sid, UpdateBody("disk-1", 0, a)));
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 4, sid, UpdateBody("disk-1", 65536, b, true)));
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, 5, sid,
                 BatchBody("disk-1", {{16384, Pattern(512, 3)}, {32768, Pattern(1024, 4)}}, true)));
   // The batch response flushes both update responses with it.
   std::set<uint32_t> ids;
   for (int i = 0; i < 3; ++i) {
      auto r = ReadResponse(s);
      EXPECT_EQ(r.header.code, 0u) << r.Message();
      EXPECT_EQ(r.header.sessionId, sid);
      ids.insert(r.header.commandId);
   }
   EXPECT_EQ(ids, (std::set<uint32_t>{3, 4, 5}));
   // Sent only after all three write answers are in, so the snapshot cannot overtake a write.
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 6, sid, SnapshotBody("disk-1")));
   EXPECT_EQ(ReadResponse(s).header.code, 0u);

   EXPECT_EQ(ReadDisk(0, a.size()), std::string(a.begin(), a.end()));
   EXPECT_EQ(ReadDisk(65536, b.size()), std::string(b.begin(), b.end()));
   // Pattern gives the same bytes for the same size and seed, so the extent sent in the batch can
   // be rebuilt here for the comparison.
   auto c = Pattern(1024, 4);
   EXPECT_EQ(ReadDisk(32768, c.size()), std::string(c.begin(), c.end()));
}

TEST_F(ConnectionTest, BadCrcAnswersNineAndKeepsTheConnection)
{
   auto& s = Connect();
   uint64_t sid = Session(s);
   // The last argument spoils the frame's checksum. The length is still right, so the server can
   // take in the whole body, knows where the next frame begins and is able to keep the connection.
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 9, sid, SnapshotBody("disk-1"), true, 1));
   auto r = ReadResponse(s);
   EXPECT_EQ(r.header.code, 9u);
   EXPECT_EQ(r.header.commandId, 9u);
   // Failures carry a fixed error body of 264 bytes. ASSERT is used because the next line casts
   // the body to that record.
   ASSERT_EQ(r.body.size(), 264u);
   EXPECT_EQ(reinterpret_cast<const TavWireErrorBody*>(r.body.data())->generation, -1);
   // The response carries a good CRC of its own.
   TavWireHeader h = r.header;
   // The sum starts over the header and continues over the body, in that order; sums of the two
   // parts made separately would not give this value.
   EXPECT_EQ(h.checksum, TavWire::ContinueCrc(TavWire::HeaderCrc(h), r.body.data(), r.body.size()));
   // Still open: a good request is answered.
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 10, sid, ReplicaStartBody("l", 1, {"disk-1"})));
   EXPECT_EQ(ReadResponse(s).header.code, 0u);
}

TEST_F(ConnectionTest, FramesThatCloseWithoutAnswer)
{
   // After these frames the server gives no error body, only the end of the stream. They are built
   // in advance with session id 1 and command id 1.
   struct Case {
      const char* name;
      std::vector<uint8_t> frame;
   } cases[] = {
      {"oversized body",
       [] {
          TavWireHeader h{};
          // 129 KiB plus one byte. Only the header is sent, so the close shows that the length is
          // refused before any body byte arrives.
          h.length = 132097;
          h.code = TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT;
          std::vector<uint8_t> f;
          Append(f, h);
          return f;
       }()},
      {"unexpected command", Frame(20, 1, 1, std::vector<uint8_t>(100))},
      {"update past its buffer",
       [] {
          auto body = UpdateBody("disk-1", 0, Pattern(4096, 1));
          // The payload holds 4096 bytes while the record now claims that 512 come out of it, so
          // taking it as it is would run past a buffer sized by the record.
          reinterpret_cast<TavWireUpdateRequest*>(body.data())->uncompressedLength = 512;
          return Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 1, 1, body);
       }()},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto& s = Connect();
      uint64_t sid = Session(s);
      (void)sid;
      Send(s, c.frame);
      EXPECT_TRUE(Closed(s));
   }
   // Before a session: a command other than the four admitted ones.
   auto& s = Connect();
   // The handshake is good, so it is the missing session that closes the stream. Before a session
   // only INIT_SESSION, FIND_SERVER, LOGIN and REMOTE_TUNNEL get an answer.
   Send(s, Handshake());
   ReadHandshake(s);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 1, 0, SnapshotBody("disk-1")));
   EXPECT_TRUE(Closed(s));
}

TEST_F(ConnectionTest, StaleSessionGetsRevoked)
{
   auto& first = Connect();
   uint64_t sid = Session(first);
   EXPECT_EQ(sid, 1u);
   // A reconnect presenting the session id raises the token: the first
   // connection's requests now fail with 54 (result 11).
   auto& second = Connect();
   // The second connection gets the same id back, not a new one. Both connections now use session
   // 1, and only the newer one may go on with it.
   EXPECT_EQ(Session(second, sid), sid);
   Send(first, Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("l", 1, {"disk-1"})));
   auto r = ReadResponse(first);
   EXPECT_EQ(r.header.code, 11u);
   EXPECT_NE(r.Message().find("revoked"), std::string::npos) << r.Message();
   // The same request that failed on the first connection succeeds here, which shows that the
   // refusal depends on the connection and not on the session id in the frame.
   Send(second, Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("l", 1, {"disk-1"})));
   EXPECT_EQ(ReadResponse(second).header.code, 0u);

   // A lower session id than the server's is refused at set-up, which closes.
   auto& third = Connect();
   Send(third, Handshake());
   ReadHandshake(third);
   Send(third, Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 5, InitSessionBody(_group)));
   EXPECT_EQ(ReadResponse(third).header.code, 11u);
   EXPECT_TRUE(Closed(third));
   // The session id was stored.
   EXPECT_EQ(_replicas->GroupRow().sessionID, 1);
}

TEST_F(ConnectionTest, ThirtyTwoUpdatesAreAnsweredInOneWrite)
{
   const unsigned saved = ClientConnectionOptions::flushResponseTimeMs;
   // Ten minutes, far longer than the test runs, so a write caused by the timer cannot hide a
   // count that fails to flush. The option is shared by the process and must be put back at the
   // end.
   ClientConnectionOptions::flushResponseTimeMs = 600000; // only the count flushes
   auto& s = Connect();
   auto conn = _conns.back();
   uint64_t sid = Session(s);
   // Taken after the session is set up, so that the writes for the handshake and the session
   // answer drop out of the difference.
   const uint64_t before = conn->ResponseWrites();
   std::vector<uint8_t> all;
   for (uint32_t i = 0; i < 32; ++i) {
      // Thirty-two separate blocks of 4096 bytes, from offset 0 up to 131072, with ids 100 to 131.
      // They go out in a single send so that the server has the whole group to work on.
      auto f = Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 100 + i, sid,
                     UpdateBody("disk-1", i * 4096, Pattern(4096, uint8_t(i))));
      all.insert(all.end(), f.begin(), f.end());
   }
   Send(s, all);
   for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(ReadResponse(s).header.code, 0u);
   }
   // Reading the 32 answers does not tell how they were sent; only the connection's own counter
   // shows that they shared one write.
   EXPECT_EQ(conn->ResponseWrites() - before, 1u);
   ClientConnectionOptions::flushResponseTimeMs = saved;
}

// Requests whose bytes the stream already holds are read at once, one after
// the other, and each is handled: none is lost, none answered twice, and
// what a request leaves of a receive is the start of the next.
TEST_F(ConnectionTest, RequestsAlreadyReceivedAreReadAtOnceAndAllAnswered)
{
   ReadAheadStream* stream = nullptr;
   auto& s = Connect(false, false, {}, &stream);
   uint64_t sid = Session(s);
   // The payloads run from 512 to 4096 bytes in a cycle of eight, 18432 bytes per cycle. Over 25
   // cycles that makes 460800 bytes without headers, more than seven full 65536-byte receives, so
   // the stream has to refill several times. The last update ends at 819200, still inside the
   // disk.
   constexpr uint32_t kCount = 200;
   std::vector<uint8_t> all;
   for (uint32_t i = 0; i < kCount; ++i) {
      // Sizes that do not divide the stream's buffer, so requests straddle
      // its receives.
      auto f = Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 100 + i, sid,
                     UpdateBody("disk-1", i * 4096, Pattern(512 * (1 + i % 8), uint8_t(i))));
      all.insert(all.end(), f.begin(), f.end());
   }
   all.push_back(0); // a lone first byte of a further header: read, not handled
   Send(s, all);
   std::set<uint64_t> answered;
   for (uint32_t i = 0; i < kCount; ++i) {
      auto r = ReadResponse(s);
      EXPECT_EQ(r.header.code, 0u) << r.Message();
      // insert reports false when the id is already there, so a repeated answer is named at once
      // instead of only showing up in the final count.
      EXPECT_TRUE(answered.insert(r.header.commandId).second) << "answered twice: " << r.header.commandId;
   }
   EXPECT_EQ(answered.size(), kCount);
   // Together with the size of 200, a lowest id of 100 and a highest of 299 prove that each
   // request was answered, without listing them.
   EXPECT_EQ(*answered.begin(), 100u);
   EXPECT_EQ(*answered.rbegin(), 100u + kCount - 1);
   // Samples the first and last update and some in between. Update 99, for instance, has 512 * (1
   // + 3) = 2048 bytes at offset 405504.
   for (uint32_t i : {0u, 1u, 7u, 99u, kCount - 1}) {
      const std::vector<uint8_t> want = Pattern(512 * (1 + i % 8), uint8_t(i));
      EXPECT_EQ(ReadDisk(i * 4096, want.size()), std::string(want.begin(), want.end())) << "update " << i;
   }
   // A request takes more than one read, for its header and for what follows. More than 200 reads
   // served at once for 200 requests therefore means that the shortcut is used within requests and
   // not just now and then.
   EXPECT_GT(stream->ServedAtOnce(), int(kCount));
   // The lone byte is an unfinished header. Waiting for the rest of it is normal and must not stop
   // the connection.
   EXPECT_FALSE(_conns.back()->IsStopping());
}

TEST_F(ConnectionTest, WriteErrorsAreAnsweredAndTheConnectionStays)
{
   auto& s = Connect();
   uint64_t sid = Session(s);
   // Each of these is a well-formed frame whose operation fails. The server has read all its
   // bytes, so it can answer with an error body and go on to the next frame. The ids run from 51
   // to 55.
   struct Case {
      std::vector<uint8_t> body;
      uint32_t command;
   } cases[] = {
      {UpdateBody("disk-1", 100, Pattern(512, 1)), TAV_WIRE_PROTOCOL_REPLICA_UPDATE},       // not sector sized
      {UpdateBody("disk-1", kDiskSize, Pattern(512, 1)), TAV_WIRE_PROTOCOL_REPLICA_UPDATE}, // past the end
      {BatchBody("disk-1", {{0, Pattern(512, 1)}}, false, 0), TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE},
      {[] {
          auto b = UpdateBody("disk-1", 0, Pattern(4096, 1), true);
          auto* rec = reinterpret_cast<TavWireUpdateRequest*>(b.data());
          // Overwrites the first payload byte, right after the fixed record. The lengths stay
          // true, so the fault is found only when the data is decompressed.
          b[sizeof(*rec)] = 0xFF; // the compressed stream is broken
          return b;
       }(),
       TAV_WIRE_PROTOCOL_REPLICA_UPDATE},
      {ReplicaStartBody("l", 1, {"disk-1", "disk-2"}), TAV_WIRE_PROTOCOL_REPLICA_START}, // disk set mismatch
   };
   uint32_t id = 50;
   for (const auto& c : cases) {
      Send(s, Frame(c.command, ++id, sid, c.body));
      auto r = ReadResponse(s);
      EXPECT_NE(r.header.code, 0u) << id;
      EXPECT_EQ(r.header.commandId, id);
      EXPECT_EQ(r.body.size(), 264u);
   }
   // Answered with 14 inside a session as well as before one, and without closing the connection.
   Send(s, Frame(TAV_WIRE_PROTOCOL_FIND_SERVER, ++id, sid, std::vector<uint8_t>(96)));
   EXPECT_EQ(ReadResponse(s).header.code, 14u);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, ++id, sid, SnapshotBody("disk-1")));
   EXPECT_EQ(ReadResponse(s).header.code, 0u); // no instance in progress and none aborted: redundant

   // A payload for a disk the group does not have has no storage to wait
   // for: the connection stops before reading it.
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, ++id, sid, UpdateBody("disk-9", 0, Pattern(512, 1))));
   EXPECT_TRUE(Closed(s));
}

TEST_F(ConnectionTest, QueriesAndDiskCommands)
{
   // The extension below grows in place: how full the machine's own file
   // system is must not turn it into a collapse.
   const double savedThreshold = ActiveGroupOptions::extendDiskPITHierarchyPolicyAutoThreshold;
   ActiveGroupOptions::extendDiskPITHierarchyPolicyAutoThreshold = 2.0;
   // A destructor puts the option back because the ASSERT lines below return from the test early,
   // and a plain assignment at the end would then be skipped.
   struct Restore {
      double v;
      ~Restore() { ActiveGroupOptions::extendDiskPITHierarchyPolicyAutoThreshold = v; }
   } restore{savedThreshold};
   auto& s = Connect();
   uint64_t sid = Session(s);
   auto data = Pattern(4096, 9);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, 2, sid, BatchBody("disk-1", {{65536, data}})));
   ASSERT_EQ(ReadResponse(s).header.code, 0u);

   // SHA-512 of the written chunk, and of a chunk never written (zeros).
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM, 3, sid, ChecksumBody("disk-1", 65536 - 4096, 4096, 2, 2)));
   auto r = ReadResponse(s);
   ASSERT_EQ(r.header.code, 0u) << r.Message();
   ASSERT_EQ(r.body.size(), 128u);
   uint8_t expect[64];
   unsigned int n = 0;
   std::vector<uint8_t> zeros(4096, 0);
   EVP_Digest(zeros.data(), zeros.size(), expect, &n, EVP_sha512(), nullptr);
   EXPECT_EQ(std::memcmp(r.body.data(), expect, 64), 0);
   EVP_Digest(data.data(), data.size(), expect, &n, EVP_sha512(), nullptr);
   EXPECT_EQ(std::memcmp(r.body.data() + 64, expect, 64), 0);

   // Each case breaks one limit and keeps the other values valid. In the last one 2147483647
   // digests of 64 bytes would come to nearly 128 GiB, so the size of the reply has to be judged
   // before anything is allocated for it.
   struct Bad {
      std::vector<uint8_t> body;
   } bad[] = {
      {ChecksumBody("disk-1", 0, 4096, 1, 3)},          // unknown digest type
      {ChecksumBody("disk-1", 0, 256 * 1024, 1, 1)},    // chunk larger than 128 KiB
      {ChecksumBody("disk-1", kDiskSize, 4096, 1, 1)},  // offset past the disk
      {ChecksumBody("disk-1", 0, 4096, 0x7FFFFFFF, 2)}, // reply larger than any body
   };
   for (auto& b : bad) {
      Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM, 4, sid, b.body));
      EXPECT_EQ(ReadResponse(s).header.code, 1u);
   }

   TavWireGetAllocatedRequest ga{};
   TavWire::FillIdField(ga.diskId, sizeof(ga.diskId), "disk-1");
   // Sixteen chunks of 65536 bytes cover the 1 MiB disk exactly. The answer holds one bit per
   // chunk, 16 bits in 2 bytes.
   ga.chunkSize = 65536;
   ga.numChunks = 16;
   std::vector<uint8_t> gaBody;
   Append(gaBody, ga);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED, 5, sid, gaBody));
   r = ReadResponse(s);
   ASSERT_EQ(r.header.code, 0u) << r.Message();
   ASSERT_EQ(r.body.size(), 2u);
   // A disk nothing was ever replicated to answers every chunk unallocated,
   // so the first sync sends everything.
   EXPECT_EQ(r.body[0], 0);

   // Covers just the block written above. Afterwards the range must read as zeros, the same as a
   // range that was never written.
   TavWireUpdateUnmap um{};
   TavWire::FillIdField(um.diskId, sizeof(um.diskId), "disk-1");
   um.offset = 65536;
   um.length = 4096;
   std::vector<uint8_t> umBody;
   Append(umBody, um);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_UNMAP, 6, sid, umBody));
   EXPECT_EQ(ReadResponse(s).header.code, 0u);
   EXPECT_EQ(ReadDisk(65536, 4096), std::string(4096, '\0'));

   // Returns the result code for a requested size. The current size is accepted as nothing to do,
   // so a client may repeat the command; half the size is refused with 13, because a disk never
   // shrinks; and twice the size, 2 MiB, is carried out, as the check of the disk shows.
   auto extend = [&](uint64_t size) {
      TavWireExtendDiskRequest h{};
      h.diskCount = 1;
      TavWireExtendDiskEntry e{};
      TavWire::FillIdField(e.diskId, sizeof(e.diskId), "disk-1");
      e.newSizeBytes = size;
      std::vector<uint8_t> b;
      Append(b, h);
      Append(b, e);
      Send(s, Frame(TAV_WIRE_PROTOCOL_EXTEND_DISK, 7, sid, b));
      return ReadResponse(s).header.code;
   };
   EXPECT_EQ(extend(kDiskSize), 0u);
   EXPECT_EQ(extend(kDiskSize / 2), 13u);
   EXPECT_EQ(extend(kDiskSize * 2), 0u);
   EXPECT_EQ(_replicas->DiskSize("disk-1"), kDiskSize * 2);

   // The disk list has to name the group's disks exactly. One disk too many and an empty list are
   // both answered with 7, while the right list gives a 44-byte state.
   auto state = [&](std::vector<std::string> disks) {
      TavWireGetServerStateRequest h{};
      h.diskCount = static_cast<uint32_t>(disks.size());
      std::vector<uint8_t> b;
      Append(b, h);
      for (auto& d : disks) {
         char id[64] = {};
         // The id goes into a zeroed 64-byte field, and the whole field is appended whatever the
         // length of the name, since the request is a table of fixed-size entries.
         TavWire::FillIdField(id, sizeof(id), d);
         b.insert(b.end(), id, id + 64);
      }
      Send(s, Frame(TAV_WIRE_PROTOCOL_GET_SERVER_STATE, 8, sid, b));
      return ReadResponse(s);
   };
   r = state({"disk-1"});
   ASSERT_EQ(r.header.code, 0u);
   ASSERT_EQ(r.body.size(), 44u);
   // No instance has been completed for this group yet, so there is no age to report and the
   // answer is -1.
   EXPECT_EQ(reinterpret_cast<const TavWireGetServerStateResponse*>(r.body.data())->lastInstanceAge, -1);
   EXPECT_EQ(state({"disk-1", "disk-2"}).header.code, 7u);
   EXPECT_EQ(state({}).header.code, 7u);
}

} // namespace

namespace {

TEST_F(ConnectionTest, IdleClientIsDroppedAtTheReadDeadline)
{
   const long saved = ClientConnectionOptions::mdvAsyncReadTimeoutSec;
   // Shortened to one second only around Connect and put back straight after. The connection still
   // drops its client later, so it keeps the value it saw when it was made.
   ClientConnectionOptions::mdvAsyncReadTimeoutSec = 1;
   auto& s = Connect();
   ClientConnectionOptions::mdvAsyncReadTimeoutSec = saved;
   Session(s);
   // Nothing more is sent: the server gives up after its deadline.
   EXPECT_TRUE(Closed(s));
   // The client seeing the end of the stream is not enough: the connection itself must have begun
   // to stop, or its owner would keep it.
   EXPECT_TRUE(_conns.back()->IsStopping());
}

} // namespace

namespace {

TEST_F(ConnectionTest, AdmissionCommandsBeforeASession)
{
   // Each command is the first after a handshake. A failed attempt to be admitted is answered and
   // then closes the stream; FIND_SERVER is only a question, so its error leaves the connection
   // open.
   struct Case {
      const char* name;
      std::vector<uint8_t> frame;
      uint32_t result;
      bool closes;
   } cases[] = {
      {"unknown group", Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody("no-such-group")), 1, true},
      {"find server", Frame(TAV_WIRE_PROTOCOL_FIND_SERVER, 1, 0, std::vector<uint8_t>(96)), 14, false},
      {"login, plaintext type",
       [] {
          TavWireLoginRequest r{};
          r.securityType = TAV_WIRE_SECURITY_PLAINTEXT;
          std::vector<uint8_t> b;
          Append(b, r);
          return Frame(TAV_WIRE_PROTOCOL_LOGIN, 1, 0, b);
       }(),
       17, true},
      {"login, token nobody can verify",
       [] {
          TavWireLoginRequest r{};
          r.securityType = TAV_WIRE_SECURITY_JWT;
          // Exactly the three bytes that follow the record. The result is 18 whether the process
          // has no token manager or has one that rejects the token, so the case does not depend on
          // which tests ran before.
          r.tokenLength = 3;
          std::vector<uint8_t> b;
          Append(b, r);
          b.insert(b.end(), {'a', '.', 'b'});
          return Frame(TAV_WIRE_PROTOCOL_LOGIN, 1, 0, b);
       }(),
       18, true},
      {"remote tunnel without login", Frame(TAV_WIRE_PROTOCOL_REMOTE_TUNNEL, 1, 0, std::vector<uint8_t>(72)), 1, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto& s = Connect();
      Send(s, Handshake());
      ReadHandshake(s);
      Send(s, c.frame);
      auto r = ReadResponse(s);
      EXPECT_EQ(r.header.code, c.result) << r.Message();
      EXPECT_EQ(r.body.size(), 264u);
      if (c.closes) {
         EXPECT_TRUE(Closed(s));
      } else {
         // Proves that the connection is still in its state before a session: the same stream can
         // go on to set one up.
         Send(s, Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 2, 0, InitSessionBody(_group)));
         EXPECT_EQ(ReadResponse(s).header.code, 0u);
      }
   }
}

TEST_F(ConnectionTest, InitSessionCanSwitchTheCrcOff)
{
   auto& s = Connect();
   Send(s, Handshake());
   ReadHandshake(s);
   // The set-up request itself is still checked; its answer is not signed.
   Send(s, Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody(_group, 0)));
   auto r = ReadResponse(s);
   ASSERT_EQ(r.header.code, 0u);
   EXPECT_EQ(r.header.checksum, 0u);
   // The last argument spoils the checksum as in the bad CRC test, where the answer is 9. Here the
   // frame must be accepted, since the session was set up without checksums, and its answer
   // carries 0 in that field as well.
   Send(s,
        Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, r.header.sessionId, ReplicaStartBody("l", 1, {"disk-1"}), true, 7));
   r = ReadResponse(s);
   EXPECT_EQ(r.header.code, 0u);
   EXPECT_EQ(r.header.checksum, 0u);
}

} // namespace

// ---- admission: broker login, session security, remote tunnel ----------

namespace {

std::string Slurp(const std::string& path)
{
   // A file that cannot be opened gives an empty string and no error, so a missing key shows up
   // only where the token is used.
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

std::vector<uint8_t> LoginBody(const std::string& token, uint32_t major = TavWire::kMajorVersion,
                               uint32_t versionWord = TavWire::kVersionWord)
{
   // Major version and version word can be set apart from each other, so that a test can spoil one
   // and keep the other right.
   TavWireLoginRequest r{};
   r.majorVersion = major;
   r.versionWord = versionWord;
   r.securityType = TAV_WIRE_SECURITY_JWT;
   // A token of three characters gets a length of 4, which matches the zero byte appended after
   // it. Record length and body must agree, as the verifier reads exactly this many bytes.
   r.tokenLength = static_cast<uint32_t>(token.size() + 1); // the verifier wants the terminating zero
   std::vector<uint8_t> out;
   Append(out, r);
   out.insert(out.end(), token.begin(), token.end());
   out.push_back(0);
   return out;
}

std::vector<uint8_t> TunnelBody(uint32_t destination)
{
   TavWireRemoteTunnelRequest r{};
   r.destination = destination;
   std::vector<uint8_t> out;
   Append(out, r);
   return out;
}

// Tokens of a broker the server trusts, for this host's certificate.
class LoginTest : public ConnectionTest {
protected:
   void SetUp() override
   {
      // Must come first: it sets _dir and _group, from which the key folder and the group lookup
      // are made.
      ConnectionTest::SetUp();
      _keys = _dir + "/keys";
      std::filesystem::create_directories(_keys);
      ASSERT_TRUE(DataPathTest::MakeCertificate(_keys, "host"));
      // Both key pairs are made the same way, but only the broker's public key is registered
      // below. A token signed with the other key is thus well formed and fails on its signature
      // alone.
      for (const char* k : {"broker", "rogue"}) {
         const std::string base = _keys + "/" + k;
         ASSERT_EQ(std::system(("openssl genrsa -out '" + base + ".key' 2048 >/dev/null 2>&1 && openssl rsa -in '" +
                                base + ".key' -pubout -out '" + base + ".pub' >/dev/null 2>&1")
                                  .c_str()),
                   0);
      }
      // The same certificate that Token puts into the audience field, so the tokens are addressed
      // to this host.
      TavSSL::SetIdentityPaths(_keys + "/host.crt", _keys + "/host.key");
      BrokerTokenManager::Create();
      ASSERT_OK(BrokerTokenManager::GetInstance()->SetBrokers({{"broker-1", Slurp(_keys + "/broker.pub")}}, true));
      // Copied into the lambda, because the lookup is kept for the whole process and must not
      // refer to the fixture.
      const std::string group = _group;
      BrokerTokenManager::SetGroupLookup([group](const std::string& g) { return g == group; });
   }
   void TearDown() override
   {
      // The lookup and the secure sessions rule are shared by the process. Left in place they
      // would decide the sessions of plain ConnectionTest cases that run later.
      BrokerTokenManager::SetGroupLookup(nullptr);
      ClientConnection::SetSecureSessionsRule(nullptr);
      ConnectionTest::TearDown();
   }

   static long Later() { return std::time(nullptr) + 600; }
   // A token of broker-1 for this host; by default valid for the group.
   std::string Token(long exp = Later(), const std::string& keyFile = "broker.key", jwt_alg_t alg = JWT_ALG_RS256,
                     std::string sub = "")
   {
      // A default argument cannot name a member such as _group, so a subject that was not given is
      // filled in here.
      if (sub.empty()) {
         sub = _group;
      }
      jwt_t* jwt = nullptr;
      jwt_new(&jwt);
      jwt_add_grant(jwt, "jti", "token-1");
      jwt_add_grant(jwt, "iss", "broker-1");
      jwt_add_grant(jwt, "sub", sub.c_str());
      jwt_add_grant(jwt, "aud", Slurp(_keys + "/host.crt").c_str());
      // With the default expiry the token is valid from ten minutes ago to ten minutes ahead. A
      // test that wants an expired token moves only the end, for example to 60 seconds ago, which
      // still leaves a proper interval.
      jwt_add_grant_int(jwt, "exp", exp);
      jwt_add_grant_int(jwt, "nbf", std::time(nullptr) - 600);
      const std::string key = Slurp(_keys + "/" + keyFile);
      // The key file is passed as raw text. For the HMAC case the text of the broker's public key
      // serves as the shared secret, and the verifier must refuse such a token although the key is
      // one it knows.
      jwt_set_alg(jwt, alg, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
      char* text = jwt_encode_str(jwt);
      // The encoder returns null on failure, which becomes an empty token here. Its text is
      // allocated for the caller and is freed separately from the token object.
      std::string out = text != nullptr ? text : "";
      free(text);
      jwt_free(jwt);
      return out;
   }
   // Handshake and LOGIN on a new connection; the LOGIN's answer.
   Response Login(Local::socket& s, const std::vector<uint8_t>& body)
   {
      Send(s, Handshake());
      EXPECT_EQ(ReadHandshake(s).result, 0u);
      Send(s, Frame(TAV_WIRE_PROTOCOL_LOGIN, 1, 0, body));
      return ReadResponse(s);
   }

   std::string _keys;
};

TEST_F(LoginTest, BrokerTokensAreVerifiedAndFailuresHideTheirDetail)
{
   ClientConnection::SetSecureSessionsRule([](const std::string&) { return true; });
   // Each token is wrong in one respect. The expired one and the unserved group keep a message of
   // their own, because their codes are among those WireLogin::Verify passes on. The bad
   // signatures and the malformed token get the same general denial, so the client cannot tell
   // them apart.
   struct Case {
      const char* name;
      std::vector<uint8_t> body;
      uint32_t result;
      const char* message; // exactly what the client is told
   } cases[] = {
      {"expired", LoginBody(Token(std::time(nullptr) - 60)), 18, "Broker or host clocks may be out of sync."},
      {"signed with another key", LoginBody(Token(Later(), "rogue.key")), 18, "Login request is denied."},
      {"HMAC signature", LoginBody(Token(Later(), "broker.pub", JWT_ALG_HS256)), 18, "Login request is denied."},
      {"group not served here", LoginBody(Token(Later(), "broker.key", JWT_ALG_RS256, "other-group")), 8,
       "The group was removed or failed-over."},
      {"not a token", LoginBody("a.b"), 18, "Login request is denied."},
      {"plaintext security type",
       [] {
          auto b = LoginBody("x");
          reinterpret_cast<TavWireLoginRequest*>(b.data())->securityType = TAV_WIRE_SECURITY_PLAINTEXT;
          return b;
       }(),
       17, "The requested login authorization information type is not supported."},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto& s = Connect(false, true);
      auto r = Login(s, c.body);
      EXPECT_EQ(r.header.code, c.result);
      // Compared for equality, not searched: a detail of the verifier added to the text would make
      // the test fail.
      EXPECT_EQ(r.Message(), c.message);
      EXPECT_TRUE(Closed(s));
   }

   // Tunnelled protocol versions are checked once the token is good.
   auto& v = Connect(false, true);
   // The login carries versions of its own, apart from those of the handshake, which was good
   // here. A wrong major and an unaccepted minor are both answered with 3, although a handshake
   // tells them apart as 3 and 4.
   EXPECT_EQ(Login(v, LoginBody(Token(), 19)).header.code, 3u);
   EXPECT_TRUE(Closed(v));
   auto& m = Connect(false, true);
   EXPECT_EQ(Login(m, LoginBody(Token(), 20, 4)).header.code, 3u);
   EXPECT_TRUE(Closed(m));

   // A good token on a secure stream admits a session of its group only.
   auto& s = Connect(false, true);
   auto r = Login(s, LoginBody(Token()));
   ASSERT_EQ(r.header.code, 0u) << r.Message();
   EXPECT_EQ(r.body.size(), 0u);
   Send(s, Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 2, 0, InitSessionBody(_group)));
   r = ReadResponse(s);
   ASSERT_EQ(r.header.code, 0u) << r.Message();
   EXPECT_NE(r.header.sessionId, 0u);

   auto& again = Connect(false, true);
   ASSERT_EQ(Login(again, LoginBody(Token())).header.code, 0u);
   // A login is allowed once per connection. The second is refused with 19 even though its token
   // is just as good, and the connection is closed.
   Send(again, Frame(TAV_WIRE_PROTOCOL_LOGIN, 2, 0, LoginBody(Token())));
   EXPECT_EQ(ReadResponse(again).header.code, 19u);
   EXPECT_TRUE(Closed(again));

   auto& other = Connect(false, true);
   ASSERT_EQ(Login(other, LoginBody(Token())).header.code, 0u);
   // The token names _group, so a session for another group has to fail, and the login does not
   // remain usable for a second try.
   Send(other, Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 2, 0, InitSessionBody("group-b")));
   EXPECT_NE(ReadResponse(other).header.code, 0u);
   EXPECT_TRUE(Closed(other));
}

TEST_F(LoginTest, SessionSecurityFollowsTheGroup)
{
   // Stream and group have to match. A group that requires login gets 18 until a login has been
   // made, on either kind of stream; a group that does not require it is refused with 1 on a TLS
   // stream. Only the two matching rows give a session.
   struct Case {
      const char* name;
      bool secureStream;
      bool groupRequiresLogin;
      bool login;
      uint32_t result;
   } cases[] = {
      {"plaintext stream, plaintext group", false, false, false, 0},
      {"plaintext stream, group requires login", false, true, false, 18},
      {"TLS stream, plaintext group", true, false, false, 1},
      {"TLS stream, no login", true, true, false, 18},
      {"TLS stream, logged in", true, true, true, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Copied to a local that the lambda captures by value, as the rule stays installed after
      // this loop step is over.
      const bool required = c.groupRequiresLogin;
      ClientConnection::SetSecureSessionsRule([required](const std::string&) { return required; });
      auto& s = Connect(false, c.secureStream);
      if (c.login) {
         ASSERT_EQ(Login(s, LoginBody(Token())).header.code, 0u);
      } else {
         Send(s, Handshake());
         ReadHandshake(s);
      }
      Send(s, Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 2, 0, InitSessionBody(_group)));
      auto r = ReadResponse(s);
      EXPECT_EQ(r.header.code, c.result) << r.Message();
      if (c.result != 0) {
         EXPECT_TRUE(Closed(s));
      }
   }
}

// The local agent: takes one descriptor from the server and acknowledges.
class FakeAgent {
public:
   FakeAgent()
   {
      const std::string path = LocalAgentSocketPath();
      ::unlink(path.c_str());
      // The socket is listening before the constructor returns, so a server that connects right
      // afterwards is queued even if the thread has not reached its accept.
      _listen = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a;
      EXPECT_EQ(Plat::MakeUnixSocketAddress(path, a), 0);
      EXPECT_EQ(::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      EXPECT_EQ(::listen(_listen, 1), 0);
      _thread = std::thread([this] { _fd = Receive(); });
   }
   ~FakeAgent()
   {
      ::shutdown(_listen, SHUT_RDWR);
      // The shutdown above wakes a thread still waiting in poll, so a test in which no server
      // connects does not sit out the full 20 seconds here.
      _thread.join();
      ::close(_listen);
      if (_fd >= 0) {
         ::close(_fd);
      }
      ::unlink(LocalAgentSocketPath().c_str());
   }
   // The descriptor received (-1 when none came).
   int Take()
   {
      // Joining makes the thread's write to _fd visible and final before it is read. An empty
      // thread then takes its place, because the destructor joins once more and joining a
      // finished, already joined thread is an error. The descriptor stays owned by this object.
      _thread.join();
      _thread = std::thread([] {});
      return _fd;
   }

private:
   int Receive()
   {
      pollfd p{_listen, POLLIN, 0};
      // Bounded, so that a server which never connects makes the test fail with -1 instead of
      // hanging it.
      if (::poll(&p, 1, 20000) != 1) {
         return -1;
      }
      int c = ::accept(_listen, nullptr, nullptr);
      if (c < 0) {
         return -1;
      }
      uint64_t word = 0;
      char control[CMSG_SPACE(sizeof(int))] = {};
      iovec io{&word, sizeof(word)};
      // A descriptor travels as control data beside the ordinary bytes: io takes the 8-byte word
      // and control has room for exactly one descriptor. The kernel puts a new descriptor for the
      // same socket into this process, which has to be closed on its own.
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof(control);
      int fd = -1;
      // The descriptor is taken only if the word arrived whole and holds 100; otherwise fd stays
      // -1 and Take reports that none came.
      if (::recvmsg(c, &m, 0) == sizeof(word) && word == 100) {
         if (cmsghdr* h = CMSG_FIRSTHDR(&m); h != nullptr && h->cmsg_type == SCM_RIGHTS) {
            std::memcpy(&fd, CMSG_DATA(h), sizeof(fd));
         }
      }
      char ack = 1;
      (void)::send(c, &ack, 1, MSG_NOSIGNAL);
      ::close(c);
      return fd;
   }

   int _listen = -1;
   int _fd = -1;
   std::thread _thread;
};

TEST_F(LoginTest, RemoteTunnelRefusals)
{
   ClientConnection::SetSecureSessionsRule([](const std::string&) { return true; });
   // The first three rows fail on the state of the connection and all give 1: there must be a
   // login, a tunnelled stream and a secure client. Only then does the destination count, 20 if it
   // is unknown, and last the agent, 21 because no FakeAgent exists in this test.
   struct Case {
      const char* name;
      bool tunnelled, secure, login;
      uint32_t destination;
      uint32_t result;
   } cases[] = {
      {"no login", true, true, false, 0, 1},
      {"not a tunnelled stream", false, true, true, 0, 1},
      {"tunnel of a plaintext client", true, false, true, 0, 1},
      {"unknown destination", true, true, true, 1, 20},
      {"no agent listening", true, true, true, 0, 21},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto& s = Connect(c.tunnelled, c.secure);
      if (c.login) {
         // A plaintext tunnelled client can log in; it just cannot tunnel.
         ASSERT_EQ(Login(s, LoginBody(Token())).header.code, 0u);
      } else {
         Send(s, Handshake());
         ReadHandshake(s);
      }
      Send(s, Frame(TAV_WIRE_PROTOCOL_REMOTE_TUNNEL, 2, 0, TunnelBody(c.destination)));
      auto r = ReadResponse(s);
      EXPECT_EQ(r.header.code, c.result) << r.Message();
      EXPECT_TRUE(Closed(s));
   }
}

TEST_F(LoginTest, RemoteTunnelHandsTheConnectedSocketToTheAgent)
{
   // Made before the request is sent, since the server connects to the agent while it handles the
   // tunnel command and refuses the tunnel if nobody listens.
   FakeAgent agent;
   auto& s = Connect(true, true);
   ASSERT_EQ(Login(s, LoginBody(Token())).header.code, 0u);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REMOTE_TUNNEL, 2, 0, TunnelBody(0)));
   auto r = ReadResponse(s);
   ASSERT_EQ(r.header.code, 0u) << r.Message();
   const int fd = agent.Take();
   ASSERT_GE(fd, 0);
   // The server reads nothing more and leaves the connection up: what the
   // client sends next reaches the agent, and the agent's answer the client.
   const char hello[] = "agent, are you there";
   // sizeof counts the terminating zero, so it is sent as well and the bytes collected in got form
   // a complete string for the comparison.
   Send(s, std::vector<uint8_t>(hello, hello + sizeof(hello)));
   char got[sizeof(hello)] = {};
   size_t n = 0;
   // A stream socket may deliver the message in pieces, so the loop reads until the whole length
   // is there. A result of 0 or less fails the test, which also catches a server that shut the
   // connection down.
   while (n < sizeof(got)) {
      ssize_t k = ::read(fd, got + n, sizeof(got) - n);
      ASSERT_GT(k, 0);
      n += static_cast<size_t>(k);
   }
   EXPECT_STREQ(got, hello);
   ASSERT_EQ(::write(fd, "ok", 2), 2);
   char ok[2];
   boost::asio::read(s, boost::asio::buffer(ok, 2));
   EXPECT_EQ(std::string(ok, 2), "ok");
}

// ---- pausing, IO memory, compression workers, file transfers -------------

// Waits (bounded) until pred holds; false when it never did.
template <class Pred>
bool Eventually(Pred pred)
{
   // Up to 2000 tries with 5 ms between them, about ten seconds, and one last try after the loop.
   for (int i = 0; i < 2000; ++i) {
      if (pred()) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return pred();
}

TEST_F(ConnectionTest, PausedReadsResumeOnceOnTheLastResume)
{
   auto& s = Connect();
   auto conn = _conns.back();
   uint64_t sid = Session(s);
   const std::string ds = "invented-ds-" + _group;
   // Pauses are counted: two requests need two resumes, and the first resume alone must not start
   // the reading again.
   conn->RequestPauseNetwork();
   conn->RequestPauseNetwork();
   auto data = Pattern(4096, 9);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("l", 1, {"disk-1"})));
   ASSERT_TRUE(Eventually([&] { return PausedConnections::Get().GetPausedCount(ds) == 1; }));
   conn->ResumeNetwork();
   EXPECT_EQ(PausedConnections::Get().GetPausedCount(ds), 1u); // still one pause outstanding
   conn->ResumeNetwork();
   EXPECT_EQ(PausedConnections::Get().GetPausedCount(ds), 0u);
   // The bytes read before the pause are used: the request is answered once.
   auto r = ReadResponse(s);
   EXPECT_EQ(r.header.code, 0u) << r.Message();
   EXPECT_EQ(r.header.commandId, 2u);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 3, sid, UpdateBody("disk-1", 0, data)));
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 4, sid, SnapshotBody("disk-1")));
   // The write and the snapshot run on different threads: both are
   // answered, in either order.
   std::set<uint32_t> answered{ReadResponse(s).header.commandId, ReadResponse(s).header.commandId};
   EXPECT_EQ(answered, (std::set<uint32_t>{3u, 4u}));
   conn->ResumeNetwork(); // one resume too many changes nothing
   EXPECT_EQ(ReadDisk(0, data.size()), std::string(data.begin(), data.end()));
}

TEST_F(ConnectionTest, UpdateForAnUnreachableDatastoreWaitsForItsReturn)
{
   auto& s = Connect();
   uint64_t sid = Session(s);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("l", 1, {"disk-1"})));
   ASSERT_EQ(ReadResponse(s).header.code, 0u);
   const std::string ds = "ds-" + _group;
   const std::string mounted = TavShared::HostLayout::VolumesDir() + "/" + ds;
   // Moving the folder away stands in for lost storage. The session is already running and the
   // update is valid, so the only thing in its way is that its disk cannot be reached.
   std::filesystem::rename(mounted, mounted + ".gone"); // the host no longer reaches it
   auto data = Pattern(8192, 5);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 3, sid, UpdateBody("disk-1", 0, data)));
   // Waits until the connection is really parked. If the folder came back sooner, the update could
   // be written without a pause and the test would prove nothing.
   ASSERT_TRUE(Eventually([&] { return PausedConnections::Get().GetPausedCount(ds) == 1; }));
   std::filesystem::rename(mounted + ".gone", mounted);
   // Comes after the folder is back in place, so that the payload finds its disk when reading
   // resumes. The client sends nothing again; the update already on its way is the one that is
   // answered.
   PausedConnections::Get().ResumeConnections({ds});
   auto r = ReadResponse(s);
   EXPECT_EQ(r.header.code, 0u) << r.Message();
   EXPECT_EQ(r.header.commandId, 3u);
   EXPECT_EQ(ReadDisk(0, data.size()), std::string(data.begin(), data.end()));
}

TEST_F(ConnectionTest, PayloadsComeFromTheIoMemoryBudgetAndGoBack)
{
   IoMemoryControl::Init(false);
   IoMemoryControl* memory = IoMemoryControl::GetInstance();
   ASSERT_NE(memory, nullptr);
   auto freeBytes = [memory] {
      auto c = memory->GetCounters();
      return c.cachedFree + c.uncachedFree;
   };
   // Taken before the connection is made and used as the mark to which the budget must return.
   // Cached and uncached blocks are added up, since a block may come from either.
   const uint64_t total = freeBytes();
   const auto before = memory->GetCounters();

   auto& s = Connect();
   uint64_t sid = Session(s);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("l", 1, {"disk-1"})));
   ASSERT_EQ(ReadResponse(s).header.code, 0u);
   auto a = Pattern(65536, 3);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 3, sid, UpdateBody("disk-1", 0, a, true)));
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, 4, sid,
                 BatchBody("disk-1", {{131072, Pattern(4096, 4)}, {262144, Pattern(8192, 5)}})));
   EXPECT_EQ(ReadResponse(s).header.code, 0u);
   EXPECT_EQ(ReadResponse(s).header.code, 0u);
   const auto after = memory->GetCounters();
   // At least one allocation for the update and one for the batch. Only the difference counts, as
   // the budget is shared by the process and earlier tests have used it.
   EXPECT_GE(after.allocsFromCache + after.allocsFromMem - before.allocsFromCache - before.allocsFromMem, 2u);
   // Polled, because an answer can reach the client shortly before the server has given the buffer
   // back.
   EXPECT_TRUE(Eventually([&] { return freeBytes() == total; }));
   EXPECT_EQ(ReadDisk(0, a.size()), std::string(a.begin(), a.end()));

   // A connection that goes away in the middle of a payload gives its
   // buffer back too.
   auto frame = Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 5, sid, UpdateBody("disk-1", 0, Pattern(65536, 6)));
   // The header and most of the payload arrive, but the last 1000 bytes never do, so the server
   // has taken a buffer and keeps waiting with it.
   frame.resize(frame.size() - 1000);
   Send(s, frame);
   // First shows that the buffer is held. Without this step the next check could pass before the
   // server had read the frame at all.
   EXPECT_TRUE(Eventually([&] { return freeBytes() < total; }));
   s.close();
   EXPECT_TRUE(Eventually([&] { return freeBytes() == total; }));
}

TEST_F(ConnectionTest, BatchAnswersOnceForAllItsExtents)
{
   auto& s = Connect();
   uint64_t sid = Session(s);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("l", 1, {"disk-1"})));
   ASSERT_EQ(ReadResponse(s).header.code, 0u);
   auto a = Pattern(4096, 1), b = Pattern(4096, 2), c = Pattern(4096, 3), d = Pattern(4096, 4);
   // The third extent lies past the end of the disk: the batch is answered
   // with its error once every extent is done, and the session goes on.
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, 3, sid,
                 BatchBody("disk-1", {{0, a}, {4096, b}, {kDiskSize, c}, {8192, d}})));
   auto r = ReadResponse(s);
   EXPECT_NE(r.header.code, 0u);
   EXPECT_EQ(r.header.commandId, 3u);
   EXPECT_EQ(r.body.size(), 264u);
   // The extents before the bad one are on the disk although the batch as a whole was answered
   // with an error: a batch is not undone when one of its parts fails.
   EXPECT_EQ(ReadDisk(0, 4096), std::string(a.begin(), a.end()));
   EXPECT_EQ(ReadDisk(4096, 4096), std::string(b.begin(), b.end()));

   // A full table of 512 extents is one request and one answer.
   std::vector<Extent> full;
   // 512 extents of 512 bytes fill the first 256 KiB without gaps. The seed is cut to a byte, so
   // extent 511 uses 255, the same as extent 255.
   for (uint32_t i = 0; i < TavWire::kMaxBatchExtents; ++i) {
      full.push_back({uint64_t{i} * 512, Pattern(512, static_cast<uint8_t>(i))});
   }
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, 4, sid, BatchBody("disk-1", full, true)));
   r = ReadResponse(s);
   EXPECT_EQ(r.header.code, 0u) << r.Message();
   EXPECT_EQ(r.header.commandId, 4u);
   auto last = Pattern(512, static_cast<uint8_t>(511));
   EXPECT_EQ(ReadDisk(511 * 512, 512), std::string(last.begin(), last.end()));
}

std::vector<uint8_t> TransferBody(uint32_t digestType, const std::vector<uint8_t>& digest, bool extended)
{
   TavWireTransferFileWithChecksumRequest r{};
   r.instanceSequence = 1;
   r.fileType = 0;
   r.endOfFile = 1;
   r.dataLength = 512;
   r.uncompressedLength = 512;
   TavWire::FillIdField(r.fileName, sizeof(r.fileName), "vm.qcf");
   r.digestType = digestType;
   std::vector<uint8_t> out;
   // Two layouts of one request. The extended form gives the digest's length in the record and
   // puts the digest between record and payload, so it may have any length. The plain form has a
   // fixed field inside the record, which limits what is copied.
   if (extended) {
      // The extended record is laid over the same bytes, so its length field has to be set before
      // Append copies the record out.
      auto* ex = reinterpret_cast<TavWireTransferFileWithChecksumRequestEx*>(&r);
      ex->extensionLength = static_cast<uint16_t>(digest.size());
      Append(out, r);
      out.insert(out.end(), digest.begin(), digest.end());
   } else {
      std::memcpy(r.digest, digest.data(), std::min(digest.size(), sizeof(r.digest)));
      Append(out, r);
   }
   auto payload = Pattern(512, 7);
   out.insert(out.end(), payload.begin(), payload.end());
   return out;
}

TEST_F(ConnectionTest, FileDigestsAreCheckedByTheClientsForm)
{
   // The client's minor version decides how the request is read: from 19 on it is the extended
   // form. Type 2 is SHA-512, whose 64 bytes do not go with the 16 sent here, and type 3 is
   // unknown. All four cases give 9, the same result as a bad frame checksum.
   struct Case {
      const char* name;
      uint32_t minor;
      uint32_t digestType;
      size_t digestLength;
      uint32_t result;
   } cases[] = {
      {"plain form, SHA-512", 18, 2, 16, 9},
      {"plain form, unknown digest", 18, 3, 16, 9},
      {"extended form, unknown digest", 24, 3, 16, 9},
      {"extended form, SHA-512 cut short", 24, 2, 16, 9},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto& s = Connect();
      Send(s, Handshake(c.minor));
      ReadHandshake(s);
      Send(s, Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody(_group)));
      auto r = ReadResponse(s);
      ASSERT_EQ(r.header.code, 0u);
      const uint64_t sid = r.header.sessionId;
      Send(s, Frame(TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM, 2, sid,
                    TransferBody(c.digestType, std::vector<uint8_t>(c.digestLength, 0xab), c.minor >= 19)));
      r = ReadResponse(s);
      EXPECT_EQ(r.header.code, c.result) << r.Message();
      // A refused digest leaves the connection usable.
      Send(s, Frame(TAV_WIRE_PROTOCOL_FIND_SERVER, 3, sid, std::vector<uint8_t>(96)));
      EXPECT_EQ(ReadResponse(s).header.code, 14u);
   }
}

} // namespace

TEST_F(ConnectionTest, ExhaustedPoolsRefuseWithoutLosingTheSession)
{
   // One request in use is the one reading the next header: the first
   // complete request finds no block for its successor. No response entry
   // leaves the answer nowhere to go. Both close the stream unanswered.
   struct Case {
      const char* name;
      ClientConnection::PoolLimits limits;
   } closing[] = {
      {"request pool", {1, LockedObjectPool<ResponseEntry>::kNoLimit, LockedObjectPool<DiskUpdateBuffer>::kNoLimit}},
      {"response pool", {LockedObjectPool<TavWireRequest>::kNoLimit, 0, LockedObjectPool<DiskUpdateBuffer>::kNoLimit}},
   };
   for (const auto& c : closing) {
      SCOPED_TRACE(c.name);
      auto& s = Connect(false, false, c.limits);
      Send(s, Handshake());
      EXPECT_EQ(ReadHandshake(s).result, 0u);
      Send(s, Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody(_group)));
      EXPECT_TRUE(Closed(s));
   }

   // Two requests and one update buffer: requests one after the other reuse
   // their blocks; a batch of two extents is refused whole, the single
   // update after it is written.
   auto& s = Connect(false, false, {2, 4, 1});
   uint64_t sid = Session(s);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("l", 1, {"disk-1"})));
   ASSERT_EQ(ReadResponse(s).header.code, 0u);
   auto a = Pattern(4096, 1), b = Pattern(4096, 2);
   // Kept to show that the refusal comes before any write: there is a buffer for the first of the
   // two extents, yet not even that one may reach the disk.
   const std::string before = ReadDisk(0, 4096);
   Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, 3, sid, BatchBody("disk-1", {{0, a}, {4096, b}})));
   auto r = ReadResponse(s);
   EXPECT_EQ(r.header.code, 1u);
   EXPECT_EQ(r.header.commandId, 3u);
   EXPECT_EQ(ReadDisk(0, 4096), before);
   // Three updates in turn through the single buffer, at 0, 4096 and 8192. The second and third
   // can only succeed if the one before gave its buffer back.
   for (uint32_t i = 0; i < 3; ++i) {
      Send(s, Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 4 + i, sid, UpdateBody("disk-1", 4096 * i, b)));
      r = ReadResponse(s);
      EXPECT_EQ(r.header.code, 0u) << r.Message();
   }
   EXPECT_EQ(ReadDisk(8192, 4096), std::string(b.begin(), b.end()));
}

TEST_F(ConnectionTest, StopFinishesOnceTheOutstandingReadIsBack)
{
   // Stopped while reading a header: the aborted read is ignored and lets
   // the close finish; a paused connection has no read and closes at once.
   for (bool paused : {false, true}) {
      SCOPED_TRACE(paused ? "paused" : "reading");
      auto& s = Connect();
      auto conn = _conns.back();
      std::promise<void> stopped;
      auto done = stopped.get_future();
      conn->SetStopped([&stopped](ClientConnection*) { stopped.set_value(); });
      uint64_t sid = Session(s);
      if (paused) {
         conn->RequestPauseNetwork();
         // Gives the read that is already waiting something to complete with, so that the
         // connection gets as far as its pause and has no read outstanding when it is stopped.
         Send(s, Frame(TAV_WIRE_PROTOCOL_GET_SERVER_STATE, 2, sid, std::vector<uint8_t>(4)));
         const std::string ds = "invented-ds-" + _group;
         ASSERT_TRUE(Eventually([&] { return PausedConnections::Get().GetPausedCount(ds) == 1; }));
      }
      conn->Stop();
      // The callback runs on another thread, so the end of the close is awaited here, with a
      // limit, before the flags in the name are checked.
      ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_NE(conn->ToString().find(" <shut> <clsd>"), std::string::npos) << conn->ToString();
      EXPECT_TRUE(Closed(s));
   }
}

// The listener server may stop a connection between its accept and its
// start, before the owner set its callback: the start still reports the
// stop, once, so that the server's wait for its connections ends.
TEST_F(ConnectionTest, AConnectionStoppedBeforeItStartsStillReportsItsStop)
{
   // Put together by hand because Connect starts the connection at once, and this test needs to
   // stop it first.
   Local::socket server(_io);
   Local::socket client(_clientIo);
   boost::asio::local::connect_pair(client, server);
   auto conn = std::make_shared<ClientConnection>(
      _io, std::make_unique<AsioWireServerStream<Local::socket>>(std::move(server), false, false));
   _conns.push_back(conn);
   conn->Stop();
   int reports = 0;
   conn->SetStopped([&reports](ClientConnection*) { ++reports; });
   conn->Start();
   // Checked without waiting: Start makes the report itself, on the calling thread, before it
   // returns. Callers must therefore not hold a lock that their callback takes.
   EXPECT_EQ(reports, 1);
   conn->Stop();
   EXPECT_EQ(reports, 1);
   EXPECT_TRUE(Closed(client));
}

TEST_F(ConnectionTest, DelayedCompletionPassesTheTooLongMark)
{
   Kernix::StressOption* delay = ClientConnectionOptions::delayWireRequestDelayCompletion.get();
   ASSERT_NE(delay, nullptr);
   const long tooLong = ClientConnectionOptions::mdvOpTooLongSec;
   auto& s = Connect();
   uint64_t sid = Session(s);
   // With a mark of 0 seconds the delayed request is sure to have taken too long. Both settings
   // are changed after the session is up, so that the set-up is not slowed, and put back before
   // the checks.
   ClientConnectionOptions::mdvOpTooLongSec = 0;
   delay->level = 1;
   const auto start = std::chrono::steady_clock::now();
   // The zeroed request names no disks, which is an error for this command. The result does not
   // matter here, so only the command id and the time are checked.
   Send(s,
        Frame(TAV_WIRE_PROTOCOL_GET_SERVER_STATE, 2, sid, std::vector<uint8_t>(sizeof(TavWireGetServerStateRequest))));
   auto r = ReadResponse(s);
   const auto took = std::chrono::steady_clock::now() - start;
   delay->level = 0;
   ClientConnectionOptions::mdvOpTooLongSec = tooLong;
   EXPECT_EQ(r.header.commandId, 2u);
   EXPECT_GE(took, std::chrono::seconds(1));
}

namespace {

// Traffic as the statistics see it, by direction.
class TrafficRecorder : public Kernix::ObjectImpl, public GroupStatsInt {
public:
   void UpdateCounter(uint32_t, int64_t) override {}
   void AddTraffic(uint32_t type, uint32_t direction, uint64_t bytes, uint32_t ops) override
   {
      std::lock_guard<std::mutex> g(lock);
      EXPECT_EQ(type, 0u);
      // The parameters hide the members of the same name; without this-> the sums would not
      // change.
      this->bytes[direction] += bytes;
      this->ops[direction] += ops;
   }
   uint64_t InProgressDeltaBytes() const override { return 0; }
   void ResetSyncTraffic() override {}
   uint64_t Bytes(uint32_t d)
   {
      std::lock_guard<std::mutex> g(lock);
      return bytes[d];
   }
   uint64_t Ops(uint32_t d)
   {
      std::lock_guard<std::mutex> g(lock);
      return ops[d];
   }

private:
   std::mutex lock;
   uint64_t bytes[3] = {};
   uint64_t ops[3] = {};
};

} // namespace

TEST_F(ConnectionTest, TrafficReachesTheServerAndTheSessionsGroup)
{
   // Both hooks are static and refer to this test's recorders. The destructor removes them also
   // when an ASSERT leaves the test early.
   struct Restore {
      ~Restore()
      {
         GroupStatsInt::SetMaker(nullptr);
         StatsEvents::SetServerCounters(nullptr);
      }
   } restore;
   auto server = Kernix::MakeRef<TrafficRecorder>();
   auto group = Kernix::MakeRef<TrafficRecorder>();
   StatsEvents::SetServerCounters(Kernix::Ref<StatsCounters>(server.get()));
   GroupStatsInt::SetMaker([group](const Tav_UUID&) { return Kernix::Ref<GroupStatsInt>(group.get()); });
   // SetUp loaded the group before the maker was installed, so it is loaded again to get the
   // recorder as its statistics.
   _served->Reload();
   auto& s = Connect();
   const uint64_t sid = Session(s);
   // The handshake counts on the server, both ways.
   EXPECT_EQ(server->Bytes(kTrafficInbound), 16u);
   EXPECT_EQ(server->Bytes(kTrafficInboundUncompressed), 16u);
   EXPECT_EQ(server->Bytes(kTrafficOutbound), 16u);
   const auto start = Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("label", 7, {"disk-1"}));
   const auto plain = Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 3, sid, UpdateBody("disk-1", 0, Pattern(8192, 1)));
   const auto packed =
      Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 4, sid, UpdateBody("disk-1", 65536, Pattern(8192, 2), true));
   Send(s, start);
   EXPECT_EQ(ReadResponse(s).header.code, 0u);
   Send(s, plain);
   Send(s, packed);
   for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(ReadResponse(s).header.code, 0u);
   }
   for (auto& c : _conns) {
      // The sums are read straight after this loop, so Stop must have passed them on by the time
      // it returns.
      c->Stop(); // flushes the connection's sums
   }
   const uint64_t initSession = Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody(_group)).size();
   const uint64_t in = 156 + initSession + start.size() + plain.size() + packed.size();
   EXPECT_EQ(group->Bytes(kTrafficInbound), in);
   EXPECT_EQ(group->Ops(kTrafficInbound), 4u + 1u); // the set-up counts as one
   // Makes sure that the pattern really shrinks. Otherwise the next check could not tell the
   // compressed count from the uncompressed one.
   ASSERT_LT(packed.size(), plain.size());
   // Before decompression the packed update is as large as the plain one.
   EXPECT_EQ(group->Bytes(kTrafficInboundUncompressed), in - packed.size() + plain.size());
   // The session answer is a 56-byte header with a 152-byte body, and the three later answers are
   // headers alone: 208 + 168 = 376 bytes in four operations. The 16 bytes of the handshake answer
   // are not among them; they were counted on the server.
   EXPECT_EQ(group->Bytes(kTrafficOutbound), (56u + 152u) + 3 * 56u);
   EXPECT_EQ(group->Ops(kTrafficOutbound), 4u);
}
