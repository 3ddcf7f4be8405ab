#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "shared/TavStream.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TunnelAgentSim.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// The simulator on a socket in a fresh folder, the path streams connect
// through while it lives.
class AgentProcess {
public:
   explicit AgentProcess(std::vector<std::string> extra = {})
      : _sim(_dir.Path() + "/tavagent-http-tunnel", "", std::move(extra))
   {
      PlainOrSecureSocket::SetTunnelAgentPath(_sim.Path());
   }
   ~AgentProcess() { PlainOrSecureSocket::SetTunnelAgentPath(""); }
   AgentProcess(const AgentProcess&) = delete;
   AgentProcess& operator=(const AgentProcess&) = delete;

private:
   TavTest::TempDir _dir{"tunnel-agent"};
   TavTest::TunnelAgentSim _sim;
};

class TunnelAgentTest : public testing::Test {
protected:
   void SetUp() override
   {
      _acceptor.open(tcp::v4());
      _acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      _acceptor.listen();
      _server = std::thread([this] {
         boost::system::error_code ec;
         tcp::socket s(_serverIo);
         _acceptor.accept(s, ec);
         char buf[4096];
         for (;;) {
            size_t n = s.read_some(boost::asio::buffer(buf), ec);
            if (ec) {
               return;
            }
            boost::asio::write(s, boost::asio::buffer(buf, n), ec);
         }
      });
      _ioThread = std::thread([this] { _io.run(); });
   }
   void TearDown() override
   {
      ::shutdown(_acceptor.native_handle(), SHUT_RDWR);
      boost::system::error_code ec;
      _acceptor.close(ec);
      _server.join();
      _work.reset();
      _ioThread.join();
   }

   TavError Connect(TavStream* s)
   {
      TavWireTCPEndpoint ep;
      EXPECT_OK(StringToTavWireTCPEndpoint("127.0.0.1", _acceptor.local_endpoint().port(), ep));
      std::promise<TavError> p;
      s->AsyncConnect(ep, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
                      [&p](TavError err) { p.set_value(err); });
      auto f = p.get_future();
      EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
      return f.get();
   }

   boost::asio::io_context _io;
   std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work{
      new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(_io.get_executor())};
   std::thread _ioThread;
   boost::asio::io_context _serverIo;
   tcp::acceptor _acceptor{_serverIo};
   std::thread _server;
};

TEST_F(TunnelAgentTest, RelaysTheWireStream)
{
   AgentProcess agent;
   Kernix::Ref<TavStream> s(new TavStream(_io, TavStreamConfig{0, 10000000}, "group-9"));
   ASSERT_OK(Connect(s.get()));
   const std::string text(100000, 'r');
   std::promise<size_t> wrote;
   s->AsyncWrite({boost::asio::buffer(text)}, [&](TavError err, size_t n) {
      EXPECT_OK(err);
      wrote.set_value(n);
   });
   EXPECT_EQ(wrote.get_future().get(), text.size());
   std::string back(text.size(), '\0');
   std::promise<size_t> read;
   s->AsyncRead(back.data(), back.size(), [&](TavError err, size_t n) {
      EXPECT_OK(err);
      read.set_value(n);
   });
   EXPECT_EQ(read.get_future().get(), text.size());
   EXPECT_EQ(back, text);
   std::promise<TavError> closed;
   s->AsyncShutdownAndClose([&](TavError err) { closed.set_value(err); });
   EXPECT_OK(closed.get_future().get());
}

TEST_F(TunnelAgentTest, RefusalReachesTheConnect)
{
   AgentProcess agent({"--status", "403"});
   Kernix::Ref<TavStream> s(new TavStream(_io, TavStreamConfig{0, 10000000}, "group-9"));
   TavError err = Connect(s.get());
   EXPECT_NE(err.Summarize().find("Boost error 71"), std::string::npos) << err.Summarize();
   // Unblock the loopback server, which never saw a connection.
   boost::asio::io_context io;
   tcp::socket poke(io);
   poke.connect(_acceptor.local_endpoint());
}

} // namespace
