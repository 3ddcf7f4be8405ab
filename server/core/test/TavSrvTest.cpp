#include "server/core/TavSrv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "platform/kernix/Stress.h"
#include "platform/kernix/Zetls.h"
#include "server/core/BoostKernixSocketOptions.h"
#include "server/core/BoostKernixStreamOptions.h"
#include "server/core/BoostTCPServerSocket.h"
#include "server/core/TavSSL.h"
#include "server/core/TavSrvOptions.h"
#include "server/core/TimedAsioStream.h"
#include "platform/kernix/Logger.h"
#include "shared/LockRank.h"
#include "shared/TavLogger.h"
#include "tests/support/DataPathTestSupport.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;
using namespace DataPathTest;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class DirectListeners : public ::testing::Test {
protected:
   void SetUp() override
   {
      EnsurePool();
      TavSrvOptions::datapathTunnelEnabled = false;
      TavSrvOptions::failOnSocketBind = false;
      ASSERT_TRUE(MakeCertificate(_dir.Path()));
      TavSSL::SetIdentityPaths(_dir.Path() + "/kqe.crt", _dir.Path() + "/kqe.key");
      TavSrv::SetConnectionFactory(&_factory);
      if (getenv("TAVD_TEST_TRACE")) {
         TavLogger::AsioLog()->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
         TavLogger::MiscLog()->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
      }
   }
   void TearDown() override
   {
      TavSrv::Shutdown();
      TavSrv::SetConnectionFactory(nullptr);
      TavSrvOptions::datapathTunnelEnabled = true;
      BoostKernixSocketOptions::mdvMaxStreamBacklogEntries = 128;
   }
   // Starts plain and TLS listeners on free ports; returns {plain, tls}.
   std::pair<int, int> Start()
   {
      EXPECT_OK(TavSrv::Create({"127.0.0.1"}, {0}, {0}));
      auto ports = TavSrv::GetInstance()->BoundPorts();
      EXPECT_EQ(ports.size(), 2u);
      return {ports.at(0), ports.at(1)};
   }

   // A client connected to a loopback port and the connection it made (null
   // after 10 s).
   Kernix::Ref<RecordingFactory::Connection> ConnectPlain(tcp::socket& s, int port)
   {
      const size_t n = _factory.Count();
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      return _factory.WaitFor(n);
   }
   Kernix::Ref<RecordingFactory::Connection> ConnectTls(asio::ssl::stream<tcp::socket>& s, int port)
   {
      const size_t n = _factory.Count();
      s.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      s.handshake(asio::ssl::stream_base::client); // any client certificate is accepted
      return _factory.WaitFor(n);
   }
   // Writes through the stream and reads the bytes on the client.
   template <class Client>
   std::string WriteThrough(Kernix::System::Stream* stream, const std::vector<Kernix::System::IoBuffer>& parts,
                            Client& client)
   {
      Completion w;
      stream->AsyncWriteV(parts, [&](Kernix::System::Stream*, Kernix::Exception* e) { w.Set(e); });
      EXPECT_TRUE(w.Wait());
      EXPECT_FALSE(w.failed) << w.error;
      size_t total = 0;
      for (const auto& p : parts)
         total += p.length;
      std::string back(total, '\0');
      asio::read(client, asio::buffer(back));
      return back;
   }

   TempDir _dir;
   RecordingFactory _factory;
   asio::io_context _client;
};

TEST_F(DirectListeners, PlainStreamCarriesBytesBothWays)
{
   auto [plain, tls] = Start();
   tcp::socket s(_client);
   auto conn = ConnectPlain(s, plain);
   ASSERT_TRUE(conn);
   Kernix::Ref<Kernix::System::BindingInfo> local, peer;
   conn->stream->GetBindingInfo(Kernix::System::Stream::BINDING_TCP, local, peer);
   auto* p = dynamic_cast<Kernix::System::TCPBindingInfo*>(peer.get());
   ASSERT_TRUE(p);
   EXPECT_EQ(p->GetPort(), s.local_endpoint().port());
   EXPECT_EQ(local->ToString(), "<TCP '127.0.0.1 : " + std::to_string(plain) + "'>");

   asio::write(s, asio::buffer("hello", 5));
   char buf[5];
   Completion r;
   conn->stream->AsyncRead(buf, 5, [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { r.Set(e, n); });
   ASSERT_TRUE(r.Wait());
   ASSERT_FALSE(r.failed) << r.error;
   EXPECT_EQ(std::string(buf, r.count), std::string("hello").substr(0, r.count));
   EXPECT_EQ(WriteThrough(conn->stream.get(), {{"ab", 2}, {"cd", 2}}, s), "abcd");
}

TEST_F(DirectListeners, TlsStreamCompletesHandshakeAndCarriesBytes)
{
   auto [plain, tls] = Start();
   asio::ssl::context ctx(asio::ssl::context::tls_client);
   ctx.set_verify_mode(asio::ssl::verify_none);
   asio::ssl::stream<tcp::socket> s(_client, ctx);
   auto conn = ConnectTls(s, tls);
   ASSERT_TRUE(conn);
   EXPECT_EQ(WriteThrough(conn->stream.get(), {{"secret", 6}}, s), "secret");
}

// More than the socket takes at once, both ways: a gathered write of small
// and large pieces arrives whole and in order, and the reads gather what the
// peer sent; then the peer's close notification ends the reads and the
// stream's close answers it.
TEST_F(DirectListeners, TlsStreamCarriesMoreThanTheSocketHoldsBothWays)
{
   auto [plain, tls] = Start();
   asio::ssl::context ctx(asio::ssl::context::tls_client);
   asio::ssl::stream<tcp::socket> s(_client, ctx);
   auto conn = ConnectTls(s, tls);
   ASSERT_TRUE(conn);
   auto pattern = [](size_t n, char seed) {
      std::string out(n, '\0');
      for (size_t i = 0; i < n; ++i)
         out[i] = static_cast<char>(seed + i % 251);
      return out;
   };
   const std::vector<std::string> parts = {"hdr", pattern(3 << 20, 'a'), pattern(10, 'b'),     pattern(5000, 'c'),
                                           "",    pattern(100, 'd'),     pattern(2 << 20, 'e')};
   std::vector<Kernix::System::IoBuffer> io;
   std::string want;
   for (const auto& p : parts) {
      io.push_back({p.data(), p.size()});
      want += p;
   }
   Completion w;
   conn->stream->AsyncWriteV(io, [&](Kernix::System::Stream*, Kernix::Exception* e) { w.Set(e); });
   std::string got(want.size(), '\0');
   asio::read(s, asio::buffer(got));
   ASSERT_TRUE(w.Wait());
   EXPECT_FALSE(w.failed) << w.error;
   EXPECT_TRUE(got == want) << "the gathered write arrived changed";

   const std::string sent = pattern(4 << 20, 'f');
   std::thread client([&] {
      asio::write(s, asio::buffer(sent));
      // Returns once the server's close notification came back.
      boost::system::error_code ignored;
      s.shutdown(ignored);
   });
   std::string received;
   std::vector<char> buf(100000);
   std::string end;
   for (;;) {
      Completion r;
      conn->stream->AsyncRead(buf.data(), static_cast<int>(buf.size()),
                              [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { r.Set(e, n); });
      ASSERT_TRUE(r.Wait()) << received.size() << " bytes read";
      if (r.failed) {
         end = r.error;
         break;
      }
      ASSERT_GT(r.count, 0);
      received.append(buf.data(), static_cast<size_t>(r.count));
   }
   EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
   EXPECT_NE(end.find("End of file"), std::string::npos) << end;
   Completion closed;
   auto* stream = dynamic_cast<BoostStream*>(conn->stream.get());
   ASSERT_TRUE(stream);
   stream->Close([&] { closed.Set(nullptr); }, true);
   EXPECT_TRUE(closed.Wait());
   client.join();
}

TEST_F(DirectListeners, ClientsFailingTheTlsHandshakeAreDroppedAndGoodClientsStillServed)
{
   LogLines log(TavLogger::AsioLog(), 3);
   // With room for one stream, a failed client that kept its place would
   // stop the listener.
   BoostKernixSocketOptions::mdvMaxStreamBacklogEntries = 1;
   auto [plain, tls] = Start();
   const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), tls);
   {
      // Aborts before sending anything.
      tcp::socket s(_client);
      s.connect(at);
   }
   {
      // Sends bytes that are no TLS record and waits to be dropped.
      tcp::socket s(_client);
      s.connect(at);
      asio::write(s, asio::buffer("GET / HTTP/1.1\r\n\r\n", 18));
      char c;
      boost::system::error_code ec;
      asio::read(s, asio::buffer(&c, 1), ec);
      EXPECT_TRUE(ec);
   }
   EXPECT_TRUE(log.WaitFor("Cannot perform SSL handshake for ", 2));
   EXPECT_EQ(_factory.Count(), 0u);
   asio::ssl::context ctx(asio::ssl::context::tls_client);
   asio::ssl::stream<tcp::socket> good(_client, ctx);
   good.lowest_layer().connect(at);
   good.handshake(asio::ssl::stream_base::client);
   EXPECT_TRUE(_factory.WaitFor(0));
   EXPECT_EQ(_factory.Count(), 1u);
}

TEST_F(DirectListeners, MissingTlsIdentityLeavesPlainListenerWorking)
{
   TavSSL::SetIdentityPaths(_dir.Path() + "/absent.crt", _dir.Path() + "/absent.key");
   std::shared_ptr<asio::ssl::context> ctx;
   EXPECT_ERR(TavSSL::GetTlsContext(ctx)); // reported ...
   EXPECT_ERR(TavSSL::GetTlsContext(ctx)); // ... every time, never cached
   EXPECT_FALSE(ctx);
   auto [plain, tls] = Start();
   tcp::socket t(_client);
   t.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls));
   char c;
   boost::system::error_code ec;
   asio::read(t, asio::buffer(&c, 1), ec);
   EXPECT_TRUE(ec); // the TLS client is closed
   tcp::socket s(_client);
   s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain));
   EXPECT_TRUE(_factory.WaitFor(0));
   EXPECT_EQ(_factory.Count(), 1u);
   // Once the files exist the next TLS client is served.
   TavSSL::SetIdentityPaths(_dir.Path() + "/kqe.crt", _dir.Path() + "/kqe.key");
   tcp::socket t2(_client);
   t2.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls));
   // The first accept after the change may still have been armed without a
   // context; a further client is served.
   asio::ssl::context cctx(asio::ssl::context::tls_client);
   asio::ssl::stream<tcp::socket> s3(_client, cctx);
   s3.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls));
   s3.handshake(asio::ssl::stream_base::client);
   EXPECT_TRUE(_factory.WaitFor(1));
}

TEST_F(DirectListeners, NoListenerAtAllIsAFailure)
{
   EXPECT_ERR(TavSrv::Create({}, {0}, {0}));
   EXPECT_FALSE(TavSrv::GetInstance());
   // An address that cannot be bound is skipped when another one works...
   EXPECT_OK(TavSrv::Create({"127.0.0.1", "192.0.2.123"}, {0}, {}));
   EXPECT_EQ(TavSrv::GetInstance()->BoundPorts().size(), 1u);
   TavSrv::Shutdown();
   // ... but not when it is the only one, nor with failOnSocketBind.
   EXPECT_ERR(TavSrv::Create({"192.0.2.123"}, {0}, {}));
   TavSrvOptions::failOnSocketBind = true;
   EXPECT_ERR(TavSrv::Create({"127.0.0.1", "192.0.2.123"}, {0}, {}));
   EXPECT_FALSE(TavSrv::GetInstance());
   TavSrvOptions::failOnSocketBind = false;
}

TEST_F(DirectListeners, ReadDeadlineCancelsThePendingWriteToo)
{
   auto [plain, tls] = Start();
   tcp::socket s(_client);
   auto conn = ConnectPlain(s, plain);
   ASSERT_TRUE(conn);
   // The client reads nothing, so a large write stays pending.
   std::vector<char> big(64 << 20, 'x');
   Completion w, r;
   conn->stream->AsyncWrite(big.data(), static_cast<int>(big.size()),
                            [&](Kernix::System::Stream*, Kernix::Exception* e) { w.Set(e); });
   conn->stream->SetReadTimeout(200000, Kernix::Service::Logger::LEVEL_ERROR, "Timed-out sync-reading request");
   char buf[16];
   conn->stream->AsyncRead(buf, sizeof(buf),
                           [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { r.Set(e, n); });
   ASSERT_TRUE(r.Wait());
   ASSERT_TRUE(w.Wait());
   EXPECT_TRUE(r.failed);
   EXPECT_TRUE(w.failed);
   EXPECT_EQ(r.error, "Operation was canceled");
   // The stream is not closed by the deadline: after a close operations fail
   // without touching the socket.
   EXPECT_EQ(r.type, "CanceledException");
   conn->stream->Close();
   // ... and with a plain Exception, not the cancellation of a started one.
   Completion late, lateWrite;
   conn->stream->AsyncRead(buf, sizeof(buf),
                           [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { late.Set(e, n); });
   conn->stream->AsyncWrite("abc", 3, [&](Kernix::System::Stream*, Kernix::Exception* e) { lateWrite.Set(e); });
   ASSERT_TRUE(late.Wait());
   ASSERT_TRUE(lateWrite.Wait());
   EXPECT_EQ(late.count, 0);
   EXPECT_EQ(late.type, "Exception");
   EXPECT_EQ(late.error, std::string("Failed to read: ") + strerror(ECANCELED));
   EXPECT_EQ(lateWrite.type, "Exception");
   EXPECT_EQ(lateWrite.error, std::string("Failed to write 3 bytes. Written: 0. Error: ") + strerror(ECANCELED));
}

TEST_F(DirectListeners, EveryReadHasItsWholeDeadlineWhateverTheReadsBeforeIt)
{
   auto [plain, tls] = Start();
   tcp::socket s(_client);
   auto conn = ConnectPlain(s, plain);
   ASSERT_TRUE(conn);
   constexpr auto kDeadline = std::chrono::milliseconds(400);
   conn->stream->SetReadTimeout(std::chrono::microseconds(kDeadline).count(), Kernix::Service::Logger::LEVEL_VERBOSE,
                                "Timed-out sync-reading request");
   // Reads each answered within its time, for longer than one deadline.
   char buf[1];
   for (int i = 0; i < 6; ++i) {
      Completion r;
      conn->stream->AsyncRead(buf, 1, [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { r.Set(e, n); });
      std::this_thread::sleep_for(kDeadline / 4);
      asio::write(s, asio::buffer("x", 1));
      ASSERT_TRUE(r.Wait());
      EXPECT_FALSE(r.failed) << "read " << i << ": " << r.error;
   }
   // A read that gets nothing is cancelled once its own time is up.
   Completion idle;
   const auto started = std::chrono::steady_clock::now();
   conn->stream->AsyncRead(buf, 1, [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { idle.Set(e, n); });
   ASSERT_TRUE(idle.Wait());
   EXPECT_GE(std::chrono::steady_clock::now() - started, kDeadline);
   EXPECT_TRUE(idle.failed);
   EXPECT_EQ(idle.type, "CanceledException");
}

TEST_F(DirectListeners, EveryWriteHasItsWholeDeadlineWhateverTheWritesBeforeIt)
{
   auto [plain, tls] = Start();
   tcp::socket s(_client);
   auto conn = ConnectPlain(s, plain);
   ASSERT_TRUE(conn);
   constexpr auto kDeadline = std::chrono::milliseconds(400);
   conn->stream->SetWriteTimeout(std::chrono::microseconds(kDeadline).count(), Kernix::Service::Logger::LEVEL_VERBOSE,
                                 "Timed-out writing reply");
   // Writes that each end at once, for longer than one deadline.
   for (int i = 0; i < 6; ++i) {
      Completion w;
      conn->stream->AsyncWrite("x", 1, [&](Kernix::System::Stream*, Kernix::Exception* e) { w.Set(e); });
      ASSERT_TRUE(w.Wait());
      EXPECT_FALSE(w.failed) << "write " << i << ": " << w.error;
      std::this_thread::sleep_for(kDeadline / 4);
   }
   // A write the peer does not take is cancelled once its own time is up,
   // not at the deadline of a write before it.
   std::vector<char> big(64 << 20, 'y');
   Completion stalled;
   const auto started = std::chrono::steady_clock::now();
   conn->stream->AsyncWrite(big.data(), static_cast<int>(big.size()),
                            [&](Kernix::System::Stream*, Kernix::Exception* e) { stalled.Set(e); });
   ASSERT_TRUE(stalled.Wait());
   EXPECT_GE(std::chrono::steady_clock::now() - started, kDeadline);
   EXPECT_TRUE(stalled.failed);
   EXPECT_EQ(stalled.type, "CanceledException") << stalled.error;
}

TEST_F(DirectListeners, BytesLeftByAReceiveAreTakenAtOnceAndOnlyWhole)
{
   auto [plain, tls] = Start();
   tcp::socket s(_client);
   auto conn = ConnectPlain(s, plain);
   ASSERT_TRUE(conn);
   auto* timed = dynamic_cast<TimedAsioStream*>(conn->stream.get());
   ASSERT_NE(timed, nullptr);
   char buf[16] = {};
   EXPECT_FALSE(timed->TakeBuffered(buf, 1)); // nothing received yet
   asio::write(s, asio::buffer("abcdefghij", 10));
   std::this_thread::sleep_for(std::chrono::milliseconds(50)); // all ten in the socket
   auto read = [&](size_t len) {
      Completion r;
      conn->stream->AsyncRead(buf, static_cast<int>(len),
                              [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { r.Set(e, n); });
      EXPECT_TRUE(r.Wait());
      EXPECT_FALSE(r.failed) << r.error;
      return std::string(buf, static_cast<size_t>(std::max(r.count, 0)));
   };
   EXPECT_EQ(read(2), "ab"); // the receive took all ten
   EXPECT_FALSE(timed->TakeBuffered(buf, 9)) << "more than it holds";
   ASSERT_TRUE(timed->TakeBuffered(buf, 3));
   EXPECT_EQ(std::string(buf, 3), "cde");
   ASSERT_TRUE(timed->TakeBuffered(buf, 5));
   EXPECT_EQ(std::string(buf, 5), "fghij");
   EXPECT_FALSE(timed->TakeBuffered(buf, 1)) << "all served";
   // Later reads go to the socket again; a closed stream gives nothing.
   asio::write(s, asio::buffer("klm", 3));
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_EQ(read(1), "k");
   EXPECT_FALSE(timed->OnIoThread());
   timed->Close(nullptr, true);
   EXPECT_FALSE(timed->TakeBuffered(buf, 1));
}

// A payload-sized read is received into the reader's memory, with only a
// short tail (the next header) left in the read-ahead buffer; bytes the
// buffer already held come first, whichever path delivers the rest.
TEST_F(DirectListeners, LargeReadsTakeTheBufferedBytesThenReceiveStraightWithAShortTail)
{
   auto [plain, tls] = Start();
   tcp::socket s(_client);
   auto conn = ConnectPlain(s, plain);
   ASSERT_TRUE(conn);
   auto* timed = dynamic_cast<TimedAsioStream*>(conn->stream.get());
   ASSERT_NE(timed, nullptr);
   std::string wire(3 * 65536, '\0');
   for (size_t i = 0; i < wire.size(); ++i) {
      wire[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
   }
   std::vector<char> buf(wire.size());
   auto read = [&](size_t at, size_t len) {
      Completion r;
      conn->stream->AsyncRead(buf.data() + at, static_cast<int>(len),
                              [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { r.Set(e, n); });
      EXPECT_TRUE(r.Wait());
      EXPECT_FALSE(r.failed) << r.error;
      return static_cast<size_t>(std::max(r.count, 0));
   };
   auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
   const size_t tail = TimedAsioStream::kTailBytes;

   // A header with 1000 payload bytes behind it: the small read buffers all.
   asio::write(s, asio::buffer(wire.data(), 10 + 1000));
   settle();
   EXPECT_EQ(read(0, 10), 10u);
   // The payload's rest and the next header arrive; one read delivers the
   // 1000 buffered bytes and receives the rest straight, leaving no more
   // than the tail behind.
   const size_t payload = 65536;
   const size_t next = 10 + payload + 1000;
   asio::write(s, asio::buffer(wire.data() + 1010, next - 1010 + 2 * tail));
   settle();
   EXPECT_EQ(read(10, payload), payload);
   EXPECT_FALSE(timed->TakeBuffered(buf.data() + 10 + payload, tail + 1)) << "holds at most the tail";
   ASSERT_TRUE(timed->TakeBuffered(buf.data() + 10 + payload, tail));
   // The rest is still in the socket, in order.
   const size_t done = 10 + payload + tail;
   EXPECT_EQ(read(done, next + 2 * tail - done), next + 2 * tail - done);
   EXPECT_EQ(std::string(buf.data(), next + 2 * tail), wire.substr(0, next + 2 * tail)) << "bytes out of order";

   // A large read on an idle connection waits without the buffer and
   // delivers the bytes as they come.
   std::thread late([&] {
      settle();
      asio::write(s, asio::buffer(wire.data() + next + 2 * tail, payload));
   });
   size_t got = 0;
   while (got < payload) {
      const size_t n = read(next + 2 * tail + got, payload - got);
      ASSERT_GT(n, 0u);
      got += n;
   }
   late.join();
   EXPECT_EQ(std::string(buf.data(), next + 2 * tail + payload), wire.substr(0, next + 2 * tail + payload));
   EXPECT_FALSE(timed->TakeBuffered(buf.data(), 1)) << "nothing left behind";
   timed->Close(nullptr, true);
}

// Requests whose payloads are of several sizes, under and over 16 KiB, some
// split across receives, read stage by stage as the wire server reads them
// (a read for a stage's whole rest each time): each payload arrives whole
// and in order, and once it is read the buffer holds no more than a tail,
// so its bytes went straight into the reader's memory rather than through
// the buffer.
TEST_F(DirectListeners, PayloadsOfEverySizeArriveWholeWithOnlyATailBuffered)
{
   auto [plain, tls] = Start();
   tcp::socket s(_client);
   auto conn = ConnectPlain(s, plain);
   ASSERT_TRUE(conn);
   auto* timed = dynamic_cast<TimedAsioStream*>(conn->stream.get());
   ASSERT_NE(timed, nullptr);
   constexpr size_t kHead = 164; // a header and an update's record
   struct Case {
      size_t payload;
      size_t splitAt; // 0: arrives with the requests before it
   };
   const std::vector<Case> cases = {{4096, 0},     {6000, 0},      {12288, 0}, {16384, 0}, {5000, 4000},
                                    {20000, 9000}, {65536, 40000}, {4096, 0},  {8192, 100}};
   std::string wire;
   std::vector<size_t> starts;
   for (size_t i = 0; i < cases.size(); ++i) {
      starts.push_back(wire.size());
      for (size_t k = 0; k < kHead + cases[i].payload; ++k) {
         wire.push_back(static_cast<char>('a' + (k * 7 + i * 3 + k / 251) % 26));
      }
   }
   starts.push_back(wire.size());
   // The sender stops after the first head (nothing is buffered ahead of
   // the first payload) and inside each split payload, and sends on a while
   // after the reader asked for bytes it has not sent: the read then finds
   // only part of them.
   std::vector<size_t> pauses = {kHead};
   for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].splitAt != 0) {
         pauses.push_back(starts[i] + kHead + cases[i].splitAt);
      }
   }
   pauses.push_back(wire.size());
   std::mutex m;
   std::condition_variable cv;
   size_t asked = 1; // chunks the reader asked for
   std::atomic<size_t> sent{0};
   std::thread sender([&] {
      for (size_t k = 0; k < pauses.size(); ++k) {
         {
            std::unique_lock<std::mutex> g(m);
            if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return asked > k; })) {
               return;
            }
         }
         if (k > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
         const size_t from = k == 0 ? 0 : pauses[k - 1];
         asio::write(s, asio::buffer(wire.data() + from, pauses[k] - from));
         sent = pauses[k];
      }
   });
   std::vector<char> got(wire.size());
   auto readFully = [&](size_t at, size_t len) {
      while (len > 0) {
         {
            std::lock_guard<std::mutex> g(m);
            while (asked < pauses.size() && pauses[asked - 1] < at + len) {
               ++asked;
            }
         }
         cv.notify_all();
         Completion r;
         conn->stream->AsyncRead(got.data() + at, static_cast<int>(len),
                                 [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { r.Set(e, n); });
         if (!r.Wait() || r.failed || r.count <= 0) {
            return false;
         }
         at += static_cast<size_t>(r.count);
         len -= static_cast<size_t>(r.count);
      }
      return true;
   };
   const size_t tail = TimedAsioStream::kTailBytes;
   for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE("payload of " + std::to_string(cases[i].payload) + " bytes");
      ASSERT_TRUE(readFully(starts[i], kHead));
      ASSERT_TRUE(readFully(starts[i] + kHead, cases[i].payload));
      EXPECT_EQ(std::string(got.data() + starts[i], starts[i + 1] - starts[i]),
                wire.substr(starts[i], starts[i + 1] - starts[i]));
      EXPECT_FALSE(timed->TakeBuffered(got.data() + starts[i + 1], tail + 1)) << "more than a tail buffered";
   }
   sender.join();
   EXPECT_EQ(sent.load(), wire.size());
   timed->Close(nullptr, true);
}

TEST_F(DirectListeners, BacklogBoundHoldsFurtherClientsUntilOneIsTaken)
{
   BoostKernixSocketOptions::mdvMaxStreamBacklogEntries = 1;
   Kernix::Ref<BoostTCPServerSocket> sock(new BoostTCPServerSocket(false));
   sock->Listen("127.0.0.1", 0);
   int port = sock->GetTCPBindingInfo()->GetPort();
   tcp::socket a(_client), b(_client);
   a.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
   b.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
   // No consumer yet: nothing is accepted.
   Completion first;
   sock->AsyncAccept([&](Kernix::System::ServerSocket*, Kernix::Exception* e, Kernix::System::Stream* st) {
      first.Set(e, st ? 1 : 0);
   });
   ASSERT_TRUE(first.Wait());
   EXPECT_EQ(first.count, 1);
   Completion second;
   sock->AsyncAccept([&](Kernix::System::ServerSocket*, Kernix::Exception* e, Kernix::System::Stream* st) {
      second.Set(e, st ? 1 : 0);
   });
   ASSERT_TRUE(second.Wait());
   EXPECT_EQ(second.count, 1);
   Completion third;
   sock->AsyncAccept([&](Kernix::System::ServerSocket*, Kernix::Exception* e, Kernix::System::Stream* st) {
      third.Set(e, st ? 1 : 0);
   });
   sock->Close();
   ASSERT_TRUE(third.Wait());
   EXPECT_TRUE(third.failed);
}

TEST(IoServicePool, AcquireTakesTheLeastUsedContextAndThreadCountFollowsTheOption)
{
   IoServicePool pool(3);
   auto& a = pool.Acquire();
   auto& b = pool.Acquire();
   auto& c = pool.Acquire();
   EXPECT_NE(&a, &b);
   EXPECT_NE(&b, &c);
   pool.Acquire(); // first again on ties
   EXPECT_EQ(pool.UseCount(0), 2u);
   pool.Release(a);
   pool.Release(a);
   EXPECT_EQ(&pool.Acquire(), &a);
   EXPECT_EQ(IoServicePool::ChooseThreadCount(4, 16), 4u);
   EXPECT_EQ(IoServicePool::ChooseThreadCount(0, 16), 16u);
   EXPECT_EQ(IoServicePool::ChooseThreadCount(-3, 16), 16u);
   EXPECT_EQ(IoServicePool::ChooseThreadCount(0, 0), 1u);
}

} // namespace

namespace {

std::vector<int> WaitForPorts(bool wantOpen)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (std::chrono::steady_clock::now() < deadline) {
      auto ports = TavSrv::GetInstance()->BoundPorts();
      if (ports.empty() != wantOpen)
         return ports;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return TavSrv::GetInstance()->BoundPorts();
}

TEST_F(DirectListeners, HardAcceptFailureClosesTheListenersAndReopensThem)
{
   ASSERT_TRUE(TavSrvOptions::errorsFailTavSrvAcceptHard);
   ASSERT_OK(TavSrv::Create({"127.0.0.1"}, {0}, {}));
   int port = TavSrv::GetInstance()->BoundPorts().at(0);
   TavSrvOptions::errorsFailTavSrvAcceptHard->level = 1;
   tcp::socket s(_client);
   s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
   EXPECT_TRUE(WaitForPorts(false).empty()); // closed after the failure
   TavSrvOptions::errorsFailTavSrvAcceptHard->level = 0;
   EXPECT_EQ(_factory.Count(), 0u);
   auto reopened = WaitForPorts(true); // reopened about 5 s later
   ASSERT_EQ(reopened.size(), 1u);
   tcp::socket t(_client);
   t.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), reopened[0]));
   EXPECT_TRUE(_factory.WaitFor(0));
}

TEST_F(DirectListeners, SoftAcceptFailureKeepsTheListenerArmed)
{
   ASSERT_TRUE(TavSrvOptions::errorsFailTavSrvAcceptSoft);
   ASSERT_OK(TavSrv::Create({"127.0.0.1"}, {0}, {}));
   int port = TavSrv::GetInstance()->BoundPorts().at(0);
   TavSrvOptions::errorsFailTavSrvAcceptSoft->level = 1;
   tcp::socket s(_client);
   s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
   char c;
   boost::system::error_code ec;
   asio::read(s, asio::buffer(&c, 1), ec); // the refused stream is closed
   EXPECT_TRUE(ec);
   TavSrvOptions::errorsFailTavSrvAcceptSoft->level = 0;
   tcp::socket t(_client);
   t.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
   EXPECT_TRUE(_factory.WaitFor(0));
   EXPECT_EQ(TavSrv::GetInstance()->BoundPorts().size(), 1u);
}

} // namespace

namespace {

// Records the ranks held while the listener server makes a connection.
class RankRecordingFactory : public RecordingFactory {
public:
   Kernix::Ref<TavServer::DataPathConnection> NewConnection(TavServer::TavSrv& server,
                                                            Kernix::System::Stream* stream) override
   {
      held = LockRank::HeldRanks();
      return RecordingFactory::NewConnection(server, stream);
   }
   std::vector<LockRank::LockRankNum> held;
};

TEST_F(DirectListeners, ListenerLocksAreRankedAndTakenInOrder)
{
   std::atomic<int> violations{0};
   LockRank::SetChecking(true);
   LockRank::SetViolationHandler([&](LockRank::LockRankNum, LockRank::LockRankNum) { ++violations; });
   RankRecordingFactory factory;
   TavSrv::SetConnectionFactory(&factory);
   auto [plain, tls] = Start();
   tcp::socket s(_client);
   s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain));
   auto conn = factory.WaitFor(0);
   ASSERT_TRUE(conn);
   // The client-list lock and the server's own lock, both of the listener's rank.
   EXPECT_EQ(factory.held,
             (std::vector<LockRank::LockRankNum>{LockRank::NETWORK_LISTENER, LockRank::NETWORK_LISTENER}));
   // Stopping a group's connections and the shutdown take the same locks.
   TavSrv::StopClientForGroup("");
   TavSrv::Shutdown();
   EXPECT_EQ(violations.load(), 0);
   LockRank::SetViolationHandler(nullptr);
   TavSrv::SetConnectionFactory(&_factory);
}

} // namespace

namespace {

TEST_F(DirectListeners, OverlongCongestionControlNameIsSkippedAndTheStreamDescribesBothEnds)
{
   LogLines log(TavLogger::AsioLog(), 6);
   const std::string saved = BoostKernixStreamOptions::mdvTCPCCAlgo;
   BoostKernixStreamOptions::mdvTCPCCAlgo = "sixteen-chars-cc";
   auto [plain, tls] = Start();
   tcp::socket s(_client);
   auto conn = ConnectPlain(s, plain);
   BoostKernixStreamOptions::mdvTCPCCAlgo = saved;
   ASSERT_TRUE(conn);
   const std::string description = "<TCP '127.0.0.1 : " + std::to_string(s.local_endpoint().port()) +
                                   "'> -> <TCP '127.0.0.1 : " + std::to_string(plain) + "'> (plain text)";
   EXPECT_EQ(conn->stream->ToString(), description);
   EXPECT_GE(log.Find("Unable to set congestion control to 'sixteen-chars-cc' on " + description +
                      ": Algorithm name length 16 is longer than the max 15"),
             0);
   EXPECT_GE(log.Find("Starting MDV ASIO " + description + " [nodelay: enabled"), 0);
   // A plain stream has no certificate binding; unknown kinds are refused.
   Kernix::Ref<Kernix::System::BindingInfo> local, peer;
   conn->stream->GetBindingInfo(Kernix::System::Stream::BINDING_SSL, local, peer);
   EXPECT_FALSE(local);
   EXPECT_FALSE(peer);
   EXPECT_THROW(conn->stream->GetBindingInfo(12345, local, peer), Kernix::Exception);
}

} // namespace

namespace {

TEST_F(DirectListeners, TlsPeerCertificateThumbprintIsReadFromTheConnection)
{
   auto [plain, tls] = Start();
   ASSERT_TRUE(MakeCertificate(_dir.Path(), "client"));
   struct Case {
      bool presentCertificate;
   };
   for (Case c : {Case{true}, Case{false}}) {
      SCOPED_TRACE(c.presentCertificate ? "with a self-signed client certificate" : "without a client certificate");
      _factory.Clear();
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      if (c.presentCertificate) {
         ctx.use_certificate_file(_dir.Path() + "/client.crt", asio::ssl::context::pem);
         ctx.use_private_key_file(_dir.Path() + "/client.key", asio::ssl::context::pem);
      }
      asio::ssl::stream<tcp::socket> s(_client, ctx);
      auto conn = ConnectTls(s, tls);
      ASSERT_TRUE(conn);
      Kernix::Ref<Kernix::System::BindingInfo> local, peer;
      conn->stream->GetBindingInfo(Kernix::System::Stream::BINDING_SSL, local, peer);
      EXPECT_FALSE(local);
      auto* ssl = dynamic_cast<Kernix::System::SSLBindingInfo*>(peer.get());
      ASSERT_TRUE(ssl);
      std::string expected;
      if (c.presentCertificate) {
         FILE* f = fopen((_dir.Path() + "/client.crt").c_str(), "r");
         X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
         fclose(f);
         char text[192];
         ASSERT_EQ(Zetls_CertThumbprintByName(cert, "sha256", text, sizeof text), 0);
         expected = text;
         X509_free(cert);
         EXPECT_EQ(expected.size(), 32u * 3 - 1);
      }
      EXPECT_EQ(ssl->GetPeerCertificate()->GetThumbprintByName("sha256"), expected);
      EXPECT_THROW(ssl->GetSubjectName(), Kernix::Exception);
   }
}

} // namespace

namespace {

TEST_F(DirectListeners, SilentTlsClientHoldsItsPlaceUntilTheHandshakeTimesOut)
{
   LogLines log(TavLogger::AsioLog(), 3);
   const long savedTimeout = BoostKernixStreamOptions::mdvSslHandshakeTimeoutSec;
   BoostKernixStreamOptions::mdvSslHandshakeTimeoutSec = 1;
   BoostKernixSocketOptions::mdvMaxStreamBacklogEntries = 1;
   auto [plain, tls] = Start();
   const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), tls);
   tcp::socket silent(_client);
   silent.connect(at);
   const std::string silentEnd = "<TCP '127.0.0.1 : " + std::to_string(silent.local_endpoint().port()) + "'>";
   // Served only once the silent client's place is free again.
   asio::ssl::context ctx(asio::ssl::context::tls_client);
   asio::ssl::stream<tcp::socket> good(_client, ctx);
   good.lowest_layer().connect(at);
   good.handshake(asio::ssl::stream_base::client);
   EXPECT_TRUE(_factory.WaitFor(0));
   EXPECT_EQ(_factory.Count(), 1u);
   char c;
   boost::system::error_code ec;
   asio::read(silent, asio::buffer(&c, 1), ec);
   EXPECT_TRUE(ec); // dropped
   BoostKernixStreamOptions::mdvSslHandshakeTimeoutSec = savedTimeout;
   int timeout = log.Find("SSL handshake timeout for " + silentEnd);
   int failed = log.Find("Cannot perform SSL handshake for " + silentEnd);
   EXPECT_GE(timeout, 0);
   EXPECT_GT(failed, timeout);
}

} // namespace

namespace {

TEST_F(DirectListeners, ListenRefusesNonNumericAddressesAndUnofferedOperationsThrow)
{
   Kernix::Ref<BoostTCPServerSocket> sock(new BoostTCPServerSocket(false));
   for (const char* address : {"localhost", "127.0.0.1.5", ""}) {
      SCOPED_TRACE(address);
      EXPECT_THROW(sock->Listen(address, 0), Kernix::Exception);
   }
   sock->Listen("127.0.0.1", 0);
   EXPECT_THROW(sock->Accept(), Kernix::NotImplementedException);
   EXPECT_THROW(
      sock->AsyncAcceptEx([](Kernix::System::ServerSocket*, Kernix::Exception*, Kernix::System::Stream*) {}, 0),
      Kernix::NotImplementedException);
   int one = 1;
   EXPECT_THROW(sock->NativeSetSockOpt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), Kernix::NotImplementedException);
   sock->SetReceiveBufferSize(1 << 20);
   sock->Close();
}

} // namespace

namespace {

TEST_F(DirectListeners, PlainReadsAreServedFromTheReadBufferBeforeTheSocket)
{
   auto [plain, tls] = Start();
   tcp::socket s(_client);
   auto conn = ConnectPlain(s, plain);
   ASSERT_TRUE(conn);
   auto* stream = dynamic_cast<BoostStream*>(conn->stream.get());
   ASSERT_TRUE(stream);
   auto pending = [&] {
      int n = -1;
      ioctl(stream->Socket().native_handle(), FIONREAD, &n);
      return n;
   };
   auto waitPending = [&](int n) {
      for (int i = 0; i < 10000 && pending() != n; ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return pending() == n;
   };
   std::string hundred(100, 'a');
   asio::write(s, asio::buffer(hundred));
   ASSERT_TRUE(waitPending(100));
   auto read = [&](size_t len) {
      std::vector<char> buf(len);
      Completion r;
      conn->stream->AsyncRead(buf.data(), static_cast<int>(len),
                              [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { r.Set(e, n); });
      EXPECT_TRUE(r.Wait());
      EXPECT_FALSE(r.failed) << r.error;
      return r.count;
   };
   EXPECT_EQ(read(60), 60);
   EXPECT_EQ(pending(), 0); // all 100 bytes went into the read buffer
   // More bytes on the socket do not join the 40 the buffer still holds.
   asio::write(s, asio::buffer(std::string(50, 'b')));
   ASSERT_TRUE(waitPending(50));
   EXPECT_EQ(read(60), 40);
   EXPECT_EQ(pending(), 50);
   // A read as large as the buffer takes what the socket has.
   EXPECT_EQ(read(BoostKernixStreamOptions::streamReadBufferSizeKB * 1024), 50);
}

} // namespace

namespace {

uint64_t ContextsInUse()
{
   auto* pool = IoServicePool::GetInstance();
   uint64_t n = 0;
   for (size_t i = 0; i < pool->Size(); ++i)
      n += pool->UseCount(i);
   return n;
}

TEST_F(DirectListeners, TlsCloseNeedsNothingFromThePeerRunsOnceAndGivesTheContextBack)
{
   LogLines log(TavLogger::AsioLog(), 5);
   auto [plain, tls] = Start();
   asio::ssl::context ctx(asio::ssl::context::tls_client);
   asio::ssl::stream<tcp::socket> s(_client, ctx);
   auto conn = ConnectTls(s, tls);
   ASSERT_TRUE(conn);
   auto* stream = dynamic_cast<BoostStream*>(conn->stream.get());
   ASSERT_TRUE(stream);
   const std::string name = stream->ToString();
   const uint64_t inUse = ContextsInUse();
   // The client reads nothing while the stream closes.
   Completion first, second;
   stream->Close([&] { first.Set(nullptr); }, true);
   stream->Close([&] { second.Set(nullptr); }, true);
   ASSERT_TRUE(first.Wait());
   ASSERT_TRUE(second.Wait());
   ASSERT_TRUE(log.WaitFor("Shutdown of SSL stream on " + name + " completed."));
   // Given back at the close, while the connection still holds the stream.
   for (int i = 0; i < 10000 && ContextsInUse() != inUse - 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   EXPECT_EQ(ContextsInUse(), inUse - 1);
   // The connection ends without a close notification.
   char c;
   boost::system::error_code ec;
   s.read_some(asio::buffer(&c, 1), ec);
   EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
   const std::vector<std::string> steps = {"Closing MDV ASIO " + name, "Canceling operations for SSL stream on " + name,
                                           "Shutting down SSL on " + name, "Closing SSL stream on " + name,
                                           "Closing of SSL stream complete on " + name};
   for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i]);
      EXPECT_EQ(log.Count(steps[i]), 1);
      if (i > 0) {
         EXPECT_GT(log.Find(steps[i]), log.Find(steps[i - 1]));
      }
   }
   EXPECT_EQ(log.Count("Shutdown of SSL stream on " + name + " completed."), 1);
   EXPECT_GT(log.Find("Shutdown of SSL stream on " + name), log.Find("Shutting down SSL on " + name));
}

// Close does not wait for a client that sends nothing, or part of its
// ClientHello, up to the handshake's deadline (a minute here): it ends the
// handshakes under way, and delivers no stream.
TEST_F(DirectListeners, CloseEndsTheHandshakesInProgressAndDeliversNoStream)
{
   LogLines log(TavLogger::AsioLog(), 7);
   const long savedTimeout = BoostKernixStreamOptions::mdvSslHandshakeTimeoutSec;
   BoostKernixStreamOptions::mdvSslHandshakeTimeoutSec = 60;
   Kernix::Ref<BoostTCPServerSocket> sock(new BoostTCPServerSocket(true));
   sock->Listen("127.0.0.1", 0);
   const int port = sock->GetTCPBindingInfo()->GetPort();
   Completion armed;
   sock->AsyncAccept([&](Kernix::System::ServerSocket*, Kernix::Exception* e, Kernix::System::Stream* st) {
      armed.Set(e, st ? 1 : 0);
   });
   tcp::socket silent(_client);
   silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
   ASSERT_TRUE(log.WaitFor("Accept ops in progress increased: 1"));
   tcp::socket partial(_client);
   partial.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
   asio::write(partial, asio::buffer(std::string("\x16\x03\x01\x00\xc8\x01", 6)));
   ASSERT_TRUE(log.WaitFor("Accept ops in progress increased: 2"));
   sock->Close();
   BoostKernixStreamOptions::mdvSslHandshakeTimeoutSec = savedTimeout;
   // Both handshakes had ended, by the close, before Close returned.
   int ended = 0;
   for (const std::string& line : log.Lines()) {
      ended += line.rfind("Cannot perform SSL handshake for ", 0) == 0 &&
               line.find("(the listener is closing)") != std::string::npos;
   }
   EXPECT_EQ(ended, 2);
   EXPECT_LT(log.Find("SSL handshake timeout for "), 0);
   ASSERT_TRUE(armed.Wait());
   EXPECT_TRUE(armed.failed);
   EXPECT_EQ(armed.count, 0);
   for (tcp::socket* client : {&silent, &partial}) {
      char c;
      boost::system::error_code ec;
      asio::read(*client, asio::buffer(&c, 1), ec);
      EXPECT_TRUE(ec); // the stream was closed
   }
}

} // namespace
