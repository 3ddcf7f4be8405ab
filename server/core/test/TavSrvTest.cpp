#include "server/core/TavSrv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/kernix/Stress.h"
#include "platform/kernix/Zetls.h"
#include "server/core/BoostKernixSocketOptions.h"
#include "server/core/BoostKernixStreamOptions.h"
#include "server/core/BoostTCPServerSocket.h"
#include "server/core/TavSSL.h"
#include "server/core/TavSrvOptions.h"
#include "server/core/test/DataPathTestSupport.h"
#include "platform/kernix/Logger.h"
#include "shared/LockRank.h"
#include "shared/TavLogger.h"

using namespace TavServer;
using namespace DataPathTest;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class DirectListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsurePool();
    TavSrvOptions::datapathTunnelEnabled = false;
    TavSrvOptions::failOnSocketBind = false;
    ASSERT_TRUE(MakeCertificate(_dir.path));
    TavSSL::SetIdentityPaths(_dir.path + "/kqe.crt", _dir.path + "/kqe.key");
    TavSrv::SetConnectionFactory(&_factory);
    if (getenv("TAV_TEST_TRACE")) {
      TavLogger::AsioLog()->SetLevel(7);
      TavLogger::MiscLog()->SetLevel(7);
    }
  }
  void TearDown() override {
    TavSrv::Shutdown();
    TavSrv::SetConnectionFactory(nullptr);
    TavSrvOptions::datapathTunnelEnabled = true;
    BoostKernixSocketOptions::mdvMaxStreamBacklogEntries = 128;
  }
  // Starts plain and TLS listeners on free ports; returns {plain, tls}.
  std::pair<int, int> Start() {
    EXPECT_FALSE(TavSrv::Create({"127.0.0.1"}, {0}, {0}));
    auto ports = TavSrv::GetInstance()->BoundPorts();
    EXPECT_EQ(ports.size(), 2u);
    return {ports.at(0), ports.at(1)};
  }

  TempDir _dir;
  RecordingFactory _factory;
  asio::io_context _client;
};

TEST_F(DirectListeners, PlainStreamCarriesBytesBothWays) {
  auto [plain, tls] = Start();
  tcp::socket s(_client);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain));
  auto conn = _factory.WaitFor(0);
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
  std::vector<Kernix::System::IoBuffer> parts{{"ab", 2}, {"cd", 2}};
  Completion w;
  conn->stream->AsyncWriteV(parts, [&](Kernix::System::Stream*, Kernix::Exception* e) { w.Set(e); });
  ASSERT_TRUE(w.Wait());
  EXPECT_FALSE(w.failed);
  char back[4];
  asio::read(s, asio::buffer(back, 4));
  EXPECT_EQ(std::string(back, 4), "abcd");
}

TEST_F(DirectListeners, TlsStreamCompletesHandshakeAndCarriesBytes) {
  auto [plain, tls] = Start();
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> s(_client, ctx);
  s.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls));
  s.handshake(asio::ssl::stream_base::client);
  auto conn = _factory.WaitFor(0);
  ASSERT_TRUE(conn);
  Completion w;
  conn->stream->AsyncWrite("secret", 6, [&](Kernix::System::Stream*, Kernix::Exception* e) { w.Set(e); });
  ASSERT_TRUE(w.Wait());
  EXPECT_FALSE(w.failed);
  char back[6];
  asio::read(s, asio::buffer(back, 6));
  EXPECT_EQ(std::string(back, 6), "secret");
}

TEST_F(DirectListeners, ClientsFailingTheTlsHandshakeAreDroppedAndGoodClientsStillServed) {
  std::mutex lock;
  std::condition_variable cond;
  int failures = 0;
  int sink = Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
    if (r.text.rfind("Cannot perform SSL handshake for ", 0) != 0) return;
    std::lock_guard<std::mutex> g(lock);
    ++failures;
    cond.notify_all();
  });
  if (TavLogger::AsioLog()->GetLevel() < 3) TavLogger::AsioLog()->SetLevel(3);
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
  {
    std::unique_lock<std::mutex> g(lock);
    EXPECT_TRUE(cond.wait_for(g, std::chrono::seconds(10), [&] { return failures >= 2; }));
  }
  EXPECT_EQ(_factory.Count(), 0u);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> good(_client, ctx);
  good.lowest_layer().connect(at);
  good.handshake(asio::ssl::stream_base::client);
  EXPECT_TRUE(_factory.WaitFor(0));
  EXPECT_EQ(_factory.Count(), 1u);
  Kernix::Service::LogManager::sInstance->RemoveSink(sink);
}

TEST_F(DirectListeners, MissingTlsIdentityLeavesPlainListenerWorking) {
  TavSSL::SetIdentityPaths(_dir.path + "/absent.crt", _dir.path + "/absent.key");
  std::shared_ptr<asio::ssl::context> ctx;
  EXPECT_TRUE(TavSSL::GetTlsContext(ctx));  // reported ...
  EXPECT_TRUE(TavSSL::GetTlsContext(ctx));  // ... every time, never cached
  EXPECT_FALSE(ctx);
  auto [plain, tls] = Start();
  tcp::socket t(_client);
  t.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls));
  char c;
  boost::system::error_code ec;
  asio::read(t, asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec);  // the TLS client is closed
  tcp::socket s(_client);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain));
  EXPECT_TRUE(_factory.WaitFor(0));
  EXPECT_EQ(_factory.Count(), 1u);
  // Once the files exist the next TLS client is served.
  TavSSL::SetIdentityPaths(_dir.path + "/kqe.crt", _dir.path + "/kqe.key");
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

TEST_F(DirectListeners, NoListenerAtAllIsAFailure) {
  EXPECT_TRUE(TavSrv::Create({}, {0}, {0}));
  EXPECT_FALSE(TavSrv::GetInstance());
  // An address that cannot be bound is skipped when another one works...
  EXPECT_FALSE(TavSrv::Create({"127.0.0.1", "192.0.2.123"}, {0}, {}));
  EXPECT_EQ(TavSrv::GetInstance()->BoundPorts().size(), 1u);
  TavSrv::Shutdown();
  // ... but not when it is the only one, nor with failOnSocketBind.
  EXPECT_TRUE(TavSrv::Create({"192.0.2.123"}, {0}, {}));
  TavSrvOptions::failOnSocketBind = true;
  EXPECT_TRUE(TavSrv::Create({"127.0.0.1", "192.0.2.123"}, {0}, {}));
  EXPECT_FALSE(TavSrv::GetInstance());
  TavSrvOptions::failOnSocketBind = false;
}

TEST_F(DirectListeners, ReadDeadlineCancelsThePendingWriteToo) {
  auto [plain, tls] = Start();
  tcp::socket s(_client);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain));
  auto conn = _factory.WaitFor(0);
  ASSERT_TRUE(conn);
  // The client reads nothing, so a large write stays pending.
  std::vector<char> big(64 << 20, 'x');
  Completion w, r;
  conn->stream->AsyncWrite(big.data(), static_cast<int>(big.size()),
                           [&](Kernix::System::Stream*, Kernix::Exception* e) { w.Set(e); });
  conn->stream->SetReadTimeout(200000, 3, "Timed-out sync-reading request");
  char buf[16];
  conn->stream->AsyncRead(buf, sizeof(buf), [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { r.Set(e, n); });
  ASSERT_TRUE(r.Wait());
  ASSERT_TRUE(w.Wait());
  EXPECT_TRUE(r.failed);
  EXPECT_TRUE(w.failed);
  EXPECT_EQ(r.error, "Operation was canceled");
  // The stream is not closed by the deadline: after a close operations fail
  // without touching the socket.
  conn->stream->Close();
  Completion late;
  conn->stream->AsyncRead(buf, sizeof(buf), [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { late.Set(e, n); });
  ASSERT_TRUE(late.Wait());
  EXPECT_TRUE(late.failed);
  EXPECT_EQ(late.count, 0);
}

TEST_F(DirectListeners, BacklogBoundHoldsFurtherClientsUntilOneIsTaken) {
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

TEST(IoServicePool, AcquireTakesTheLeastUsedContextAndThreadCountFollowsTheOption) {
  IoServicePool pool(3);
  auto& a = pool.Acquire();
  auto& b = pool.Acquire();
  auto& c = pool.Acquire();
  EXPECT_NE(&a, &b);
  EXPECT_NE(&b, &c);
  pool.Acquire();  // first again on ties
  EXPECT_EQ(pool.UseCount(0), 2u);
  pool.Release(a);
  pool.Release(a);
  EXPECT_EQ(&pool.Acquire(), &a);
  EXPECT_EQ(IoServicePool::ChooseThreadCount(4, 16), 4u);
  EXPECT_EQ(IoServicePool::ChooseThreadCount(0, 16), 16u);
  EXPECT_EQ(IoServicePool::ChooseThreadCount(-3, 16), 16u);
  EXPECT_EQ(IoServicePool::ChooseThreadCount(0, 0), 1u);
}

}  // namespace

namespace {

std::vector<int> WaitForPorts(bool wantOpen) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto ports = TavSrv::GetInstance()->BoundPorts();
    if (ports.empty() != wantOpen) return ports;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return TavSrv::GetInstance()->BoundPorts();
}

TEST_F(DirectListeners, HardAcceptFailureClosesTheListenersAndReopensThem) {
  ASSERT_TRUE(TavSrvOptions::errorsFailTavSrvAcceptHard);
  ASSERT_FALSE(TavSrv::Create({"127.0.0.1"}, {0}, {}));
  int port = TavSrv::GetInstance()->BoundPorts().at(0);
  TavSrvOptions::errorsFailTavSrvAcceptHard->level = 1;
  tcp::socket s(_client);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_TRUE(WaitForPorts(false).empty());  // closed after the failure
  TavSrvOptions::errorsFailTavSrvAcceptHard->level = 0;
  EXPECT_EQ(_factory.Count(), 0u);
  auto reopened = WaitForPorts(true);  // reopened about 5 s later
  ASSERT_EQ(reopened.size(), 1u);
  tcp::socket t(_client);
  t.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), reopened[0]));
  EXPECT_TRUE(_factory.WaitFor(0));
}

TEST_F(DirectListeners, SoftAcceptFailureKeepsTheListenerArmed) {
  ASSERT_TRUE(TavSrvOptions::errorsFailTavSrvAcceptSoft);
  ASSERT_FALSE(TavSrv::Create({"127.0.0.1"}, {0}, {}));
  int port = TavSrv::GetInstance()->BoundPorts().at(0);
  TavSrvOptions::errorsFailTavSrvAcceptSoft->level = 1;
  tcp::socket s(_client);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  char c;
  boost::system::error_code ec;
  asio::read(s, asio::buffer(&c, 1), ec);  // the refused stream is closed
  EXPECT_TRUE(ec);
  TavSrvOptions::errorsFailTavSrvAcceptSoft->level = 0;
  tcp::socket t(_client);
  t.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_TRUE(_factory.WaitFor(0));
  EXPECT_EQ(TavSrv::GetInstance()->BoundPorts().size(), 1u);
}

}  // namespace

namespace {

// Records the ranks held while the listener server makes a connection.
class RankRecordingFactory : public RecordingFactory {
 public:
  Kernix::Ref<TavServer::DataPathConnection> NewConnection(TavServer::TavSrv& server,
                                                           Kernix::System::Stream* stream) override {
    held = LockRank::HeldRanks();
    return RecordingFactory::NewConnection(server, stream);
  }
  std::vector<LockRank::LockRankNum> held;
};

TEST_F(DirectListeners, ListenerLocksAreRankedAndTakenInOrder) {
  std::atomic<int> violations{0};
  LockRank::SetViolationHandler([&](LockRank::LockRankNum, LockRank::LockRankNum) { ++violations; });
  RankRecordingFactory factory;
  TavSrv::SetConnectionFactory(&factory);
  auto [plain, tls] = Start();
  tcp::socket s(_client);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain));
  auto conn = factory.WaitFor(0);
  ASSERT_TRUE(conn);
  // The client-list lock and the server's own lock, both of the listener's rank.
  EXPECT_EQ(factory.held, (std::vector<LockRank::LockRankNum>{LockRank::NETWORK_LISTENER, LockRank::NETWORK_LISTENER}));
  // Stopping a group's connections and the shutdown take the same locks.
  TavSrv::StopClientForGroup("");
  TavSrv::Shutdown();
  EXPECT_EQ(violations.load(), 0);
  LockRank::SetViolationHandler(nullptr);
  TavSrv::SetConnectionFactory(&_factory);
}

}  // namespace

namespace {

TEST_F(DirectListeners, OverlongCongestionControlNameIsSkippedAndTheStreamDescribesBothEnds) {
  std::mutex lock;
  std::vector<std::string> lines;
  int sink = Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
    if (r.logger != TavLogger::AsioLog()) return;
    std::lock_guard<std::mutex> g(lock);
    lines.emplace_back(r.text);
  });
  TavLogger::AsioLog()->SetLevel(6);
  const std::string saved = BoostKernixStreamOptions::mdvTCPCCAlgo;
  BoostKernixStreamOptions::mdvTCPCCAlgo = "sixteen-chars-cc";
  auto [plain, tls] = Start();
  tcp::socket s(_client);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain));
  auto conn = _factory.WaitFor(0);
  BoostKernixStreamOptions::mdvTCPCCAlgo = saved;
  Kernix::Service::LogManager::sInstance->RemoveSink(sink);
  ASSERT_TRUE(conn);
  const std::string description = "<TCP '127.0.0.1 : " + std::to_string(s.local_endpoint().port()) +
                                  "'> -> <TCP '127.0.0.1 : " + std::to_string(plain) + "'> (plain text)";
  EXPECT_EQ(conn->stream->ToString(), description);
  bool skipped = false, started = false;
  for (const auto& l : lines) {
    skipped |= l == "Unable to set congestion control to 'sixteen-chars-cc' on " + description +
                        ": Algorithm name length 16 is longer than the max 15";
    started |= l.rfind("Starting MDV ASIO " + description + " [nodelay: enabled", 0) == 0;
  }
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(started);
  // A plain stream has no certificate binding; unknown kinds are refused.
  Kernix::Ref<Kernix::System::BindingInfo> local, peer;
  conn->stream->GetBindingInfo(Kernix::System::Stream::BINDING_SSL, local, peer);
  EXPECT_FALSE(local);
  EXPECT_FALSE(peer);
  EXPECT_THROW(conn->stream->GetBindingInfo(12345, local, peer), Kernix::Exception);
}

}  // namespace

namespace {

TEST_F(DirectListeners, TlsPeerCertificateThumbprintIsReadFromTheConnection) {
  auto [plain, tls] = Start();
  ASSERT_TRUE(MakeCertificate(_dir.path, "client"));
  struct Case {
    bool presentCertificate;
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.presentCertificate ? "with a self-signed client certificate" : "without a client certificate");
    _factory.Clear();
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    if (c.presentCertificate) {
      ctx.use_certificate_file(_dir.path + "/client.crt", asio::ssl::context::pem);
      ctx.use_private_key_file(_dir.path + "/client.key", asio::ssl::context::pem);
    }
    asio::ssl::stream<tcp::socket> s(_client, ctx);
    s.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls));
    s.handshake(asio::ssl::stream_base::client);  // any certificate is accepted
    auto conn = _factory.WaitFor(0);
    ASSERT_TRUE(conn);
    Kernix::Ref<Kernix::System::BindingInfo> local, peer;
    conn->stream->GetBindingInfo(Kernix::System::Stream::BINDING_SSL, local, peer);
    EXPECT_FALSE(local);
    auto* ssl = dynamic_cast<Kernix::System::SSLBindingInfo*>(peer.get());
    ASSERT_TRUE(ssl);
    std::string expected;
    if (c.presentCertificate) {
      FILE* f = fopen((_dir.path + "/client.crt").c_str(), "r");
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

}  // namespace

namespace {

TEST_F(DirectListeners, SilentTlsClientHoldsItsPlaceUntilTheHandshakeTimesOut) {
  std::mutex lock;
  std::vector<std::string> lines;
  int sink = Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
    if (r.logger != TavLogger::AsioLog()) return;
    std::lock_guard<std::mutex> g(lock);
    lines.emplace_back(r.text);
  });
  if (TavLogger::AsioLog()->GetLevel() < 3) TavLogger::AsioLog()->SetLevel(3);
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
  EXPECT_TRUE(ec);  // dropped
  Kernix::Service::LogManager::sInstance->RemoveSink(sink);
  BoostKernixStreamOptions::mdvSslHandshakeTimeoutSec = savedTimeout;
  std::lock_guard<std::mutex> g(lock);
  auto find = [&](const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  int timeout = find("SSL handshake timeout for " + silentEnd);
  int failed = find("Cannot perform SSL handshake for " + silentEnd);
  EXPECT_GE(timeout, 0);
  EXPECT_GT(failed, timeout);
}

}  // namespace

namespace {

TEST_F(DirectListeners, ListenRefusesNonNumericAddressesAndUnofferedOperationsThrow) {
  Kernix::Ref<BoostTCPServerSocket> sock(new BoostTCPServerSocket(false));
  for (const char* address : {"localhost", "127.0.0.1.5", ""}) {
    SCOPED_TRACE(address);
    EXPECT_THROW(sock->Listen(address, 0), Kernix::Exception);
  }
  sock->Listen("127.0.0.1", 0);
  EXPECT_THROW(sock->Accept(), Kernix::NotImplementedException);
  EXPECT_THROW(sock->AsyncAcceptEx([](Kernix::System::ServerSocket*, Kernix::Exception*, Kernix::System::Stream*) {}, 0),
               Kernix::NotImplementedException);
  int one = 1;
  EXPECT_THROW(sock->NativeSetSockOpt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), Kernix::NotImplementedException);
  sock->SetReceiveBufferSize(1 << 20);
  sock->Close();
}

}  // namespace

namespace {

TEST_F(DirectListeners, PlainReadsAreServedFromTheReadBufferBeforeTheSocket) {
  auto [plain, tls] = Start();
  tcp::socket s(_client);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain));
  auto conn = _factory.WaitFor(0);
  ASSERT_TRUE(conn);
  auto* stream = dynamic_cast<BoostStream*>(conn->stream.get());
  ASSERT_TRUE(stream);
  auto pending = [&] {
    int n = -1;
    ioctl(stream->Socket().native_handle(), FIONREAD, &n);
    return n;
  };
  auto waitPending = [&](int n) {
    for (int i = 0; i < 10000 && pending() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  EXPECT_EQ(pending(), 0);  // all 100 bytes went into the read buffer
  // More bytes on the socket do not join the 40 the buffer still holds.
  asio::write(s, asio::buffer(std::string(50, 'b')));
  ASSERT_TRUE(waitPending(50));
  EXPECT_EQ(read(60), 40);
  EXPECT_EQ(pending(), 50);
  // A read as large as the buffer takes what the socket has.
  EXPECT_EQ(read(BoostKernixStreamOptions::streamReadBufferSizeKB * 1024), 50);
}

}  // namespace
