#include "shared/TavStream.h"
#include "platform/helpers/UnixSocketAddress.h"
#include "tests/support/TavTestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

constexpr auto kWait = 20s; // generous: only a hang reaches it

// Polls until done() holds; false at the deadline.
template <class F>
bool Eventually(F done, std::chrono::milliseconds deadline)
{
   const auto end = std::chrono::steady_clock::now() + deadline;
   while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(10ms);
   }
   return true;
}

// Reads from a blocking descriptor until `delim` arrives; returns what came.
std::string ReadUntilDelim(int fd, const std::string& delim)
{
   std::string got;
   char c;
   while (got.find(delim) == std::string::npos && ::read(fd, &c, 1) == 1) {
      got.push_back(c);
   }
   return got;
}

void WriteAll(int fd, const std::string& text)
{
   size_t done = 0;
   while (done < text.size()) {
      ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
         return;
      }
      done += size_t(n);
   }
}

// Echoes every byte back until the peer closes.
void Echo(int fd)
{
   char buf[4096];
   for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
         return;
      }
      WriteAll(fd, std::string(buf, size_t(n)));
   }
}

// A loopback TCP server that accepts connections one after another and
// either echoes or stays silent (holding the connection) until stopped.
class LoopbackServer {
public:
   enum Mode { kEcho, kSilent };
   explicit LoopbackServer(Mode mode, const char* address = "127.0.0.1")
      : _mode(mode)
   {
      _acceptor.open(tcp::endpoint(boost::asio::ip::make_address(address), 0).protocol());
      _acceptor.set_option(tcp::acceptor::reuse_address(true));
      _acceptor.bind(tcp::endpoint(boost::asio::ip::make_address(address), 0));
      _acceptor.listen();
      _listenFd = _acceptor.native_handle();
      _thread = std::thread([this] { Run(); });
   }
   ~LoopbackServer()
   {
      _stop = true;
      ::shutdown(_listenFd, SHUT_RDWR);
      {
         std::lock_guard<std::mutex> g(_mutex);
         for (int fd : _fds) {
            ::shutdown(fd, SHUT_RDWR);
         }
      }
      _thread.join();
      for (auto& t : _workers) {
         t.join();
      }
      for (int fd : _fds) {
         ::close(fd);
      }
      boost::system::error_code ec;
      _acceptor.close(ec);
   }
   uint16_t Port() const { return _acceptor.local_endpoint().port(); }

private:
   void Run()
   {
      while (!_stop) {
         int fd = ::accept(_listenFd, nullptr, nullptr);
         if (fd < 0) {
            return;
         }
         std::lock_guard<std::mutex> g(_mutex);
         _fds.push_back(fd);
         if (_mode == kEcho) {
            _workers.emplace_back([fd] { Echo(fd); });
         }
      }
   }
   Mode _mode;
   boost::asio::io_context _io;
   tcp::acceptor _acceptor{_io};
   int _listenFd = -1;
   std::atomic<bool> _stop{false};
   std::mutex _mutex;
   std::vector<int> _fds;
   std::vector<std::thread> _workers;
   std::thread _thread;
};

// A stand-in for the host's tunnel agent on a unix socket: it reads one
// CONNECT head, keeps it, answers as told and, after a 200, echoes the
// relayed bytes (as an agent in front of an echo server would).
class FakeTunnelAgent {
public:
   enum Mode { kAccept, kBareStatus, kForbidden, kOversize, kGarbage, kCloseBeforeReply, kSilent };

   explicit FakeTunnelAgent(Mode mode)
      : _mode(mode)
   {
      _dir = _dirTmp.Path();
      _path = _dir + "/tavagent-http-tunnel";
      _fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr;
      EXPECT_EQ(Plat::MakeUnixSocketAddress(_path, addr), 0);
      EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      EXPECT_EQ(::listen(_fd, 4), 0);
      PlainOrSecureSocket::SetTunnelAgentPath(_path);
      _thread = std::thread([this] { Run(); });
   }
   ~FakeTunnelAgent()
   {
      ::shutdown(_fd, SHUT_RDWR);
      {
         std::lock_guard<std::mutex> g(_mutex);
         if (_client >= 0) {
            ::shutdown(_client, SHUT_RDWR);
         }
      }
      _thread.join();
      ::close(_fd);
      if (_client >= 0) {
         ::close(_client);
      }
      ::unlink(_path.c_str());
      PlainOrSecureSocket::SetTunnelAgentPath("");
   }
   // The request head, once it has arrived.
   std::string Request() { return _request.get_future().get(); }

private:
   void Run()
   {
      int c = ::accept(_fd, nullptr, nullptr);
      if (c < 0) {
         _request.set_value("");
         return;
      }
      {
         std::lock_guard<std::mutex> g(_mutex);
         _client = c;
      }
      _request.set_value(ReadUntilDelim(c, "\r\n\r\n"));
      switch (_mode) {
         case kAccept:
            WriteAll(c, "HTTP/1.1 200 Connection Established\r\n\r\n");
            Echo(c);
            break;
         case kBareStatus:
            WriteAll(c, "HTTP/1.0 200\r\n\r\n");
            Echo(c);
            break;
         case kForbidden: WriteAll(c, "HTTP/1.1 403 Nope\r\nContent-Length: 0\r\n\r\n"); break;
         case kOversize: WriteAll(c, "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(250, 'p') + "\r\n\r\n"); break;
         case kGarbage: WriteAll(c, "SSH-2.0-OpenSSH\r\n\r\n"); break;
         case kCloseBeforeReply: ::shutdown(c, SHUT_RDWR); break;
         case kSilent:
            Echo(c); // reads until the stream goes away, never answers
            break;
      }
   }
   Mode _mode;
   TavTest::TempDir _dirTmp{"tavstream"};
   std::string _dir, _path;
   int _fd = -1;
   std::mutex _mutex;
   int _client = -1;
   std::promise<std::string> _request;
   std::thread _thread;
};

// Collects one callback and counts how often it was called.
struct Outcome {
   std::promise<std::pair<TavError, size_t>> promise;
   std::atomic<int> calls{0};
   std::atomic<bool> onIoThread{false};
   std::future<std::pair<TavError, size_t>> future = promise.get_future();
};

class TavStreamTest : public testing::Test {
protected:
   void SetUp() override
   {
      for (int i = 0; i < 2; ++i) {
         _threads.emplace_back([this] {
            {
               std::lock_guard<std::mutex> g(_idsMutex);
               _ioThreads.insert(std::this_thread::get_id());
            }
            _io.run();
         });
      }
   }
   void TearDown() override
   {
      _work.reset();
      for (auto& t : _threads) {
         t.join();
      }
   }

   Kernix::Ref<TavStream> NewStream(uint32_t readTimeoutUs = 0, uint32_t writeTimeoutUs = 10000000)
   {
      TavStreamConfig config;
      config.readTimeoutUs = readTimeoutUs;
      config.writeTimeoutUs = writeTimeoutUs;
      return Kernix::Ref<TavStream>(new TavStream(_io, config, "grp-1"));
   }

   bool OnIoThread()
   {
      std::lock_guard<std::mutex> g(_idsMutex);
      return _ioThreads.count(std::this_thread::get_id()) != 0;
   }

   TavWireProtocolClientStream::Callback Done(std::shared_ptr<Outcome> o)
   {
      return [this, o](TavError err) {
         o->onIoThread = OnIoThread();
         if (o->calls.fetch_add(1) == 0) {
            o->promise.set_value({err, 0});
         }
      };
   }
   TavWireProtocolClientStream::IoCallback IoDone(std::shared_ptr<Outcome> o)
   {
      return [this, o](TavError err, size_t n) {
         o->onIoThread = OnIoThread();
         if (o->calls.fetch_add(1) == 0) {
            o->promise.set_value({err, n});
         }
      };
   }
   static std::pair<TavError, size_t> Wait(const std::shared_ptr<Outcome>& o)
   {
      EXPECT_EQ(o->future.wait_for(kWait), std::future_status::ready) << "callback never came";
      return o->future.valid() ? o->future.get() : std::make_pair(TavError::New(), size_t(0));
   }

   TavError Connect(TavStream* s, uint16_t port, std::string_view cert = "", const char* host = "127.0.0.1")
   {
      TavWireTCPEndpoint ep;
      EXPECT_OK(StringToTavWireTCPEndpoint(host, port, ep));
      auto o = std::make_shared<Outcome>();
      s->AsyncConnect(ep, cert, Done(o));
      auto r = Wait(o);
      EXPECT_FALSE(o->onIoThread) << "connect callbacks run on the platform pool";
      return r.first;
   }
   TavError Shutdown(TavStream* s)
   {
      auto o = std::make_shared<Outcome>();
      s->AsyncShutdownAndClose(Done(o));
      auto r = Wait(o);
      EXPECT_EQ(o->calls, 1);
      return r.first;
   }
   std::pair<TavError, size_t> Write(TavStream* s, const std::string& text)
   {
      auto o = std::make_shared<Outcome>();
      s->AsyncWrite({boost::asio::buffer(text.data(), text.size() / 2),
                     boost::asio::buffer(text.data() + text.size() / 2, text.size() - text.size() / 2)},
                    IoDone(o));
      return Wait(o);
   }
   std::pair<TavError, size_t> Read(TavStream* s, char* dst, size_t len)
   {
      auto o = std::make_shared<Outcome>();
      s->AsyncRead(dst, len, IoDone(o));
      auto r = Wait(o);
      EXPECT_TRUE(o->onIoThread || r.first.IsError()) << "read callbacks run on the io threads";
      return r;
   }

   static bool Mentions(const TavError& err, const std::string& text)
   {
      return err.Summarize().find(text) != std::string::npos;
   }

   boost::asio::io_context _io;
   std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work{
      new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(_io.get_executor())};
   std::vector<std::thread> _threads;
   std::mutex _idsMutex;
   std::set<std::thread::id> _ioThreads;
};

TEST_F(TavStreamTest, PlainRoundTripAndCounters)
{
   LoopbackServer server(LoopbackServer::kEcho);
   auto s = NewStream();
   EXPECT_EQ(s->GetPerfStatsText(), "ReaderStats[readcompletion]: None,ReaderStats[writecompletion]: None");
   ASSERT_OK(Connect(s.get(), server.Port()));

   const std::string text(140, 'x');
   auto w = Write(s.get(), text);
   EXPECT_OK(w.first);
   EXPECT_EQ(w.second, 140u);
   char buf[200] = {};
   auto r1 = Read(s.get(), buf, 40);
   EXPECT_OK(r1.first);
   EXPECT_EQ(r1.second, 40u);
   auto r2 = Read(s.get(), buf + 40, 100);
   EXPECT_EQ(r2.second, 100u);
   EXPECT_EQ(std::string(buf, 140), text);
   EXPECT_EQ(s->ResetCounter(TavWireProtocolClientStream::kBytesRead), 140u);
   EXPECT_EQ(s->ResetCounter(TavWireProtocolClientStream::kBytesRead), 0u);
   EXPECT_EQ(s->ResetCounter(TavWireProtocolClientStream::kBytesWritten), 140u);
   EXPECT_EQ(s->ResetCounter(TavWireProtocolClientStream::StatCounter(7)), 0u);

   // Read-ahead fills the cache, which ReadCache then hands out.
   Write(s.get(), "0123456789");
   size_t cached = 0;
   while (cached < 10) {
      auto o = std::make_shared<Outcome>();
      s->AsyncReadAhead(IoDone(o));
      auto ra = Wait(o);
      ASSERT_OK(ra.first);
      cached += ra.second;
      EXPECT_EQ(s->GetCachedBytes(), cached);
   }
   EXPECT_OK(s->ReadCache(buf, 0));
   EXPECT_EQ(s->GetCachedBytes(), 10u);
   EXPECT_OK(s->ReadCache(buf, 10));
   EXPECT_EQ(std::string(buf, 10), "0123456789");
   EXPECT_EQ(s->GetCachedBytes(), 0u);
   EXPECT_NE(s->GetPerfStatsText().find("[readcompletion(2)]: "), std::string::npos);

   // A connect that comes before the shutdown has completed is refused.
   auto shut = std::make_shared<Outcome>();
   auto early = std::make_shared<Outcome>();
   TavWireTCPEndpoint ep;
   ASSERT_OK(StringToTavWireTCPEndpoint("127.0.0.1", server.Port(), ep));
   // Both calls from a write's callback, which runs on the stream's strand, so
   // the connect surely comes before the shutdown's completion.
   auto w2 = std::make_shared<Outcome>();
   const std::string ping = "p";
   s->AsyncWrite({boost::asio::buffer(ping)}, [&, w2](TavError err, size_t n) {
      s->AsyncShutdownAndClose(Done(shut));
      s->AsyncConnect(ep, "", Done(early));
      IoDone(w2)(err, n);
   });
   Wait(w2);
   EXPECT_OK(Wait(shut).first);
   EXPECT_TRUE(Mentions(Wait(early).first, "AsyncConnect: Illegal attempt to reconnect"));
   // A shut-down stream may connect again.
   EXPECT_OK(Connect(s.get(), server.Port()));
   EXPECT_OK(Shutdown(s.get()));
}

TEST_F(TavStreamTest, CancelAbortsThePendingRead)
{
   LoopbackServer server(LoopbackServer::kSilent);
   auto s = NewStream(); // no read deadline
   ASSERT_OK(Connect(s.get(), server.Port()));
   char buf[8];
   auto read = std::make_shared<Outcome>();
   s->AsyncRead(buf, sizeof buf, IoDone(read));
   s->Cancel();
   auto r = Wait(read);
   EXPECT_TRUE(Mentions(r.first, "Boost error 125")) << r.first.Summarize();
   EXPECT_EQ(r.second, 0u);
   // Still connected: the client decides.
   EXPECT_EQ(Write(s.get(), "more").second, 4u);
   EXPECT_OK(Shutdown(s.get()));
}

TEST_F(TavStreamTest, PeerClosedSeesTheServerOrItsTunnelGo)
{
   {
      auto s = NewStream();
      EXPECT_TRUE(s->PeerClosed()) << "never connected";
      auto server = std::make_unique<LoopbackServer>(LoopbackServer::kEcho);
      ASSERT_OK(Connect(s.get(), server->Port()));
      EXPECT_FALSE(s->PeerClosed());
      // Bytes waiting to be read are no end of stream.
      EXPECT_EQ(Write(s.get(), "ping").second, 4u);
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(s->PeerClosed());
      server.reset();
      EXPECT_TRUE(Eventually([&] { return s->PeerClosed(); }, kWait));
      EXPECT_OK(Shutdown(s.get()));
      EXPECT_TRUE(s->PeerClosed()) << "shut down";
   }
   auto agent = std::make_unique<FakeTunnelAgent>(FakeTunnelAgent::kAccept);
   auto s = NewStream();
   ASSERT_OK(Connect(s.get(), 31031, "cert"));
   EXPECT_FALSE(s->PeerClosed());
   agent.reset();
   EXPECT_TRUE(Eventually([&] { return s->PeerClosed(); }, kWait));
   EXPECT_OK(Shutdown(s.get()));
}

TEST_F(TavStreamTest, IllegalCallsAnswerThroughTheCallback)
{
   auto s = NewStream();
   char buf[4];
   auto o = std::make_shared<Outcome>();
   s->AsyncRead(buf, 4, IoDone(o));
   auto r = Wait(o);
   EXPECT_TRUE(Mentions(r.first, "AsyncRead: Illegal attempt to read"));
   EXPECT_EQ(r.second, 0u);
   EXPECT_FALSE(o->onIoThread);

   auto ra = std::make_shared<Outcome>();
   s->AsyncReadAhead(IoDone(ra));
   EXPECT_TRUE(Mentions(Wait(ra).first, "AsyncRead: Illegal attempt to read"));
   auto w = std::make_shared<Outcome>();
   s->AsyncWrite({boost::asio::buffer(buf, 4)}, IoDone(w));
   EXPECT_TRUE(Mentions(Wait(w).first, "AsyncWrite: Illegal attempt to write"));
   EXPECT_TRUE(Mentions(Shutdown(s.get()), "AsyncShutdownAndClose: Illegal attempt to shut down"));
   s->Cleanup(); // nothing to clean: no callback, no crash
   EXPECT_ERR(s->ReadCache(buf, 4));
}

TEST_F(TavStreamTest, RefusedConnectLeavesTheStreamIdle)
{
   uint16_t closedPort;
   {
      boost::asio::io_context io;
      tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      closedPort = a.local_endpoint().port();
   }
   auto s = NewStream();
   TavError err = Connect(s.get(), closedPort);
   ASSERT_ERR(err);
   EXPECT_TRUE(Mentions(err, "AsyncConnect: error from async_connect"));
   EXPECT_TRUE(Mentions(err, "Boost error 111")) << err.Summarize(); // ECONNREFUSED

   LoopbackServer server(LoopbackServer::kEcho);
   EXPECT_OK(Connect(s.get(), server.Port()));
   s->Cleanup();
}

TEST_F(TavStreamTest, ReadDeadlineSurvivesWrites)
{
   LoopbackServer server(LoopbackServer::kSilent);
   auto s = NewStream(300000 /* read 0.3 s */, 10000000 /* write 10 s */);
   ASSERT_OK(Connect(s.get(), server.Port()));
   char buf[16];
   auto read = std::make_shared<Outcome>();
   s->AsyncRead(buf, sizeof buf, IoDone(read));
   // A write that starts and completes while the read waits must not take
   // the read's deadline with it.
   auto w = Write(s.get(), "ping");
   EXPECT_OK(w.first);
   auto r = Wait(read);
   ASSERT_ERR(r.first);
   EXPECT_TRUE(Mentions(r.first, "AsyncRead: error from async_read"));
   EXPECT_TRUE(Mentions(r.first, "Boost error 125")) << r.first.Summarize(); // ECANCELED
   EXPECT_EQ(read->calls, 1);

   // The stream stays connected after a read error; a read-ahead also times out.
   auto ra = std::make_shared<Outcome>();
   s->AsyncReadAhead(IoDone(ra));
   TavError raErr = Wait(ra).first;
   EXPECT_TRUE(Mentions(raErr, "AsyncRead: error from async_read_ahead"));
   EXPECT_TRUE(Mentions(raErr, "Boost error 125"));
   EXPECT_OK(Shutdown(s.get()));
}

TEST_F(TavStreamTest, TunnelRequestAndRelay)
{
   for (const char* host : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(host);
      FakeTunnelAgent agent(FakeTunnelAgent::kAccept);
      auto s = NewStream();
      const std::string cert = "-----BEGIN-----\r\nAAAA\nBBBB\rCCCC\r\n";
      ASSERT_OK(Connect(s.get(), 31031, cert, host));
      const std::string hostText = std::string(host) == "::1" ? "[::1]:31031" : "127.0.0.1:31031";
      EXPECT_EQ(agent.Request(), "CONNECT " + hostText + " HTTP/1.1\r\nHost: " + hostText +
                                    "\r\nx-korvan-group-id: grp-1\r\nx-korvan-certificate: "
                                    "-----BEGIN----- ~AAAA~BBBB~CCCC ~\r\n\r\n");
      // The same socket now carries the protocol.
      EXPECT_EQ(Write(s.get(), "abcdef").second, 6u);
      char buf[6];
      auto r = Read(s.get(), buf, 6);
      EXPECT_OK(r.first);
      EXPECT_EQ(std::string(buf, 6), "abcdef");
      EXPECT_OK(Shutdown(s.get()));
   }
}

TEST_F(TavStreamTest, TunnelFailures)
{
   struct Case {
      FakeTunnelAgent::Mode mode;
      const char* expected;
   };
   const Case cases[] = {
      {FakeTunnelAgent::kForbidden, "Boost error 71"},   // EPROTO
      {FakeTunnelAgent::kGarbage, "Boost error 71"},     // not an HTTP reply
      {FakeTunnelAgent::kOversize, "Element not found"}, // more than 200 bytes
      {FakeTunnelAgent::kCloseBeforeReply, "End of file"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.mode);
      FakeTunnelAgent agent(c.mode);
      auto s = NewStream(0, 500000);
      TavError err = Connect(s.get(), 31031, "cert");
      ASSERT_ERR(err);
      EXPECT_TRUE(Mentions(err, c.expected)) << err.Summarize();
      EXPECT_TRUE(Mentions(err, "AsyncConnect: error from async_connect"));
      // Idle again: another attempt is accepted (and fails at the agent).
      EXPECT_FALSE(Mentions(Connect(s.get(), 31031, "cert"), "Illegal attempt"));
   }
   // No agent listening.
   const TavTest::TempDir none("tavstream-none");
   PlainOrSecureSocket::SetTunnelAgentPath(none.Join("tavagent-http-tunnel"));
   auto s = NewStream();
   TavError err = Connect(s.get(), 31031, "cert");
   EXPECT_TRUE(Mentions(err, "No such file or directory")) << err.Summarize();
   PlainOrSecureSocket::SetTunnelAgentPath("");
}

TEST_F(TavStreamTest, TunnelReplyWithoutReasonPhrase)
{
   FakeTunnelAgent agent(FakeTunnelAgent::kBareStatus);
   auto s = NewStream();
   TavError err = Connect(s.get(), 31031, "cert");
   EXPECT_OK(err);
   EXPECT_OK(Shutdown(s.get()));
}

TEST_F(TavStreamTest, TunnelReplyDeadline)
{
   FakeTunnelAgent agent(FakeTunnelAgent::kSilent);
   auto s = NewStream(0, 300000);
   TavError err = Connect(s.get(), 31031, "cert");
   EXPECT_TRUE(Mentions(err, "Boost error 125")) << err.Summarize();
}

TEST_F(TavStreamTest, ShutdownDuringConnectCompletesEachCallbackOnce)
{
   FakeTunnelAgent agent(FakeTunnelAgent::kSilent);
   auto s = NewStream();
   TavWireTCPEndpoint ep;
   ASSERT_OK(StringToTavWireTCPEndpoint("127.0.0.1", 31031, ep));
   auto connect = std::make_shared<Outcome>();
   s->AsyncConnect(ep, "cert", Done(connect));
   agent.Request(); // the connect now waits for the agent's reply

   auto again = std::make_shared<Outcome>();
   s->AsyncConnect(ep, "cert", Done(again));
   EXPECT_TRUE(Mentions(Wait(again).first, "AsyncConnect: Illegal attempt to reconnect"));
   auto read = std::make_shared<Outcome>();
   char buf[4];
   s->AsyncRead(buf, 4, IoDone(read));
   EXPECT_TRUE(Mentions(Wait(read).first, "AsyncRead: Illegal attempt to read"));

   auto shutdown1 = std::make_shared<Outcome>();
   auto shutdown2 = std::make_shared<Outcome>();
   s->AsyncShutdownAndClose(Done(shutdown1));
   s->AsyncShutdownAndClose(Done(shutdown2));
   TavError connectErr = Wait(connect).first;
   EXPECT_TRUE(Mentions(connectErr, "Boost error 125")) << connectErr.Summarize();
   EXPECT_TRUE(Mentions(Wait(shutdown1).first, "AsyncShutdownAndClose: Illegal attempt to shut down"));
   EXPECT_TRUE(Mentions(Wait(shutdown2).first, "AsyncShutdownAndClose: Illegal attempt to shut down"));
   s.Reset();
   // Let everything queued drain before counting.
   _work.reset();
   for (auto& t : _threads) {
      t.join();
   }
   _threads.clear();
   EXPECT_EQ(connect->calls, 1);
   EXPECT_EQ(shutdown1->calls, 1);
   EXPECT_EQ(shutdown2->calls, 1);
}

TEST(TavStreamFold, Certificate)
{
   const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"}, {"a\r\nb\n", "a ~b~"}, {"a\rb", "a~b"}, {"\r\n\r\n", " ~ ~"}, {"", ""}};
   for (const auto& [in, out] : cases) {
      TavShared::SecureBytes folded;
      TavStream::FoldCertificate(in, folded);
      EXPECT_EQ(std::string(folded.begin(), folded.end()), out);
   }
}

} // namespace
