#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/helpers/UnixSocketAddress.h"
#include "shared/Digest.h"
#include "tests/support/KproxydSim.h"
#include "tests/support/RawWireClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"
#include "tests/support/UnixSocketClient.h"
#include "tests/support/WireFrames.h"
#include "tests/support/SysCallCheck.h"

using namespace TavTest;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

TEST(FrontendE2E, TunnelSocketAnswersConnectAndHandsTheStreamOn)
{
   TempHostLayout host;
   host.SetConfig("log/level", "trivia");
   TavdProcess tavd(host, {});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();

   int fd = ConnectUnix(host.Path("/var/run/korvan/tavd-data-tunnel"));
   ASSERT_GE(fd, 0) << tavd.Stderr();
   std::string head = "CONNECT tavd:1 HTTP/1.1\r\nx-forwarded-for: 192.0.2.7\r\nx-korvan-remote-port: 4711\r\n\r\n";
   ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
   EXPECT_EQ(ReadUpTo(fd, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
   EXPECT_TRUE(tavd.WaitForLog("Accepted data-path connection [192.0.2.7]:4711")) << tavd.Stderr();
   close(fd);

   // A request that is not a CONNECT gets no answer at all.
   fd = ConnectUnix(host.Path("/var/run/korvan/tavd-data-tunnel"));
   ASSERT_GE(fd, 0);
   std::string get = "GET / HTTP/1.1\r\nx-forwarded-for: a\r\nx-korvan-remote-port: 1\r\n\r\n";
   ASSERT_EQ(write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
   EXPECT_EQ(ReadUpTo(fd, 39), "");
   close(fd);

   ExpectCleanStop(tavd);
}

// A connection to the tunnel socket that sends nothing is still in its
// handshake: a stop closes it at once instead of waiting for the
// handshake's deadline (ten minutes here, far beyond the stop's wait).
TEST(FrontendE2E, AStopClosesATunnelConnectionStillInItsHandshake)
{
   TempHostLayout host;
   host.SetConfig("log/level", "verbose");
   host.SetConfig("tavd/mdvTunnelHandshakeTimeoutSec", "600");
   TavdProcess tavd(host, {});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   const int fd = ConnectUnix(host.Path("/var/run/korvan/tavd-data-tunnel"));
   ASSERT_GE(fd, 0) << tavd.Stderr();
   ASSERT_TRUE(tavd.WaitForLog("Starting MDV ASIO")) << tavd.Stderr();
   ExpectCleanStop(tavd);
   EXPECT_EQ(ReadUpTo(fd, 1), "") << "the server closed the connection";
   close(fd);
}

// How often text stands in the server's log.
size_t CountInLog(const TavdProcess& tavd, const std::string& text)
{
   const std::string log = tavd.Stderr();
   size_t n = 0;
   for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
      ++n;
   return n;
}

// Waits until text stands at least n times in the server's log.
bool WaitForLogCount(const TavdProcess& tavd, const std::string& text, size_t n)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (CountInLog(tavd, text) < n) {
      if (std::chrono::steady_clock::now() >= deadline)
         return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return true;
}

// The first bytes of a TLS ClientHello: a handshake record of 200 bytes of
// which only the message type came.
const std::string kPartOfAClientHello("\x16\x03\x01\x00\xc8\x01", 6);

// A stop closes every data-path connection at once, whatever phase it is
// in: waiting in the listen queue behind a full stream backlog, in its TLS
// or tunnel handshake (having sent nothing, or part of it), or handed to the
// wire server and waiting to log in. The handshakes' deadlines are ten
// minutes here, so this is no test of speed: a stop that waited for any of
// them would not end within ExpectCleanStop's wait, long before the
// deadline.
TEST(FrontendE2E, AStopClosesTheDataPathConnectionsOfEveryPhaseAtOnce)
{
   for (const bool tunnel : {false, true}) {
      SCOPED_TRACE(tunnel ? "tunnel socket" : "plain and TLS ports");
      TempHostLayout host;
      host.SetConfig("log/level", "trivia");
      host.SetConfig("tavd/datapathTunnelEnabled", tunnel ? "true" : "false");
      host.SetConfig("tavd/mdvSslHandshakeTimeoutSec", "600");
      host.SetConfig("tavd/mdvTunnelHandshakeTimeoutSec", "600");
      // Two handshakes under way fill a listener's backlog: the next client
      // waits in the listen queue.
      host.SetConfig("tavd/mdvMaxStreamBacklogEntries", "2");
      host.SetConfig("tavd/mdvMaxTunneledStreamBacklogEntries", "2");
      const int plain = FreeLocalPort();
      const int tls = FreeLocalPort();
      TavdProcess tavd(host, {"--mdvport", std::to_string(plain), "--mdvsport", std::to_string(tls)});
      ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();

      asio::io_context io;
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.set_verify_mode(asio::ssl::verify_none);
      std::vector<std::unique_ptr<tcp::socket>> tcpClients;
      std::vector<int> unixClients;
      std::optional<asio::ssl::stream<tcp::socket>> loggedOut;
      const std::string tunnelPath = host.Path("/var/run/korvan/tavd-data-tunnel");
      auto connectTcp = [&](int port) -> tcp::socket& {
         tcpClients.push_back(std::make_unique<tcp::socket>(io));
         tcpClients.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
         return *tcpClients.back();
      };
      auto connectTunnel = [&](const std::string& send) {
         const int fd = ConnectUnix(tunnelPath);
         EXPECT_GE(fd, 0);
         if (fd >= 0) {
            EXPECT_EQ(write(fd, send.data(), send.size()), static_cast<ssize_t>(send.size()));
            unixClients.push_back(fd);
         }
         return fd;
      };

      if (!tunnel) {
         // Waiting for its wire login: a plain client, and a TLS one whose
         // handshake is done.
         const int plainPort = connectTcp(plain).local_endpoint().port();
         ASSERT_TRUE(tavd.WaitForLog("Accepted data-path connection [127.0.0.1]:" + std::to_string(plainPort)))
            << tavd.Stderr();
         loggedOut.emplace(io, ctx);
         loggedOut->lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls));
         boost::system::error_code ec;
         loggedOut->handshake(asio::ssl::stream_base::client, ec);
         ASSERT_FALSE(ec) << ec.message();
         const int tlsPort = loggedOut->lowest_layer().local_endpoint().port();
         ASSERT_TRUE(tavd.WaitForLog("Accepted data-path connection [127.0.0.1]:" + std::to_string(tlsPort)))
            << tavd.Stderr();
         // In their TLS handshake: one has sent nothing, one part of its
         // ClientHello.
         const size_t full = CountInLog(tavd, "Stream backlog is full");
         for (const std::string& sent : {std::string(), kPartOfAClientHello}) {
            tcp::socket& s = connectTcp(tls);
            if (!sent.empty())
               asio::write(s, asio::buffer(sent));
            ASSERT_TRUE(tavd.WaitForLog(
               "Starting MDV ASIO <TCP '127.0.0.1 : " + std::to_string(s.local_endpoint().port()) + "'>"))
               << tavd.Stderr();
         }
         ASSERT_TRUE(WaitForLogCount(tavd, "Stream backlog is full", full + 1)) << tavd.Stderr();
         connectTcp(tls); // in the listen queue
      } else {
         const std::string head =
            "CONNECT tavd:1 HTTP/1.1\r\nx-forwarded-for: 192.0.2.9\r\nx-korvan-remote-port: 4713\r\n\r\n";
         const int connected = connectTunnel(head);
         ASSERT_GE(connected, 0);
         ASSERT_EQ(ReadUpTo(connected, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
         ASSERT_TRUE(tavd.WaitForLog("Accepted data-path connection [192.0.2.9]:4713")) << tavd.Stderr();
         const size_t started = CountInLog(tavd, "Starting MDV ASIO");
         const size_t full = CountInLog(tavd, "Stream backlog is full");
         ASSERT_GE(connectTunnel(""), 0);
         ASSERT_GE(connectTunnel(head.substr(0, 20)), 0);
         ASSERT_TRUE(WaitForLogCount(tavd, "Starting MDV ASIO", started + 2)) << tavd.Stderr();
         ASSERT_TRUE(WaitForLogCount(tavd, "Stream backlog is full", full + 1)) << tavd.Stderr();
         ASSERT_GE(connectTunnel(""), 0); // in the listen queue
      }

      ExpectCleanStop(tavd);
      for (const int fd : unixClients)
         close(fd);
   }
}

// One SOAP question on the managed-object endpoint; "" when nobody answers.
std::string AskSoap(const std::string& socketPath)
{
   int fd = ConnectUnix(socketPath);
   if (fd < 0) {
      return "";
   }
   std::string body =
      "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns=\"urn:tav\"><soapenv:Body><RetrieveProperty><_this type=\"TavServerManager\">nobody</_this>"
      "<name>x</name></RetrieveProperty></soapenv:Body></soapenv:Envelope>";
   std::string req = "POST /sdk HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
   std::string answer;
   if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      answer = ReadUpTo(fd, 1 << 20);
   }
   close(fd);
   return answer;
}

// No object of that id is registered: a live endpoint answers with a fault.
void ExpectSoapFault(const std::string& answer)
{
   EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << answer;
   EXPECT_NE(answer.find("Fault"), std::string::npos) << answer;
}

// Connects to the plain data-path port and waits until the server names the
// connection.
void ExpectPlainConnectionAccepted(TavdProcess& tavd, int port)
{
   asio::io_context io;
   tcp::socket s(io);
   boost::system::error_code ec;
   s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
   ASSERT_FALSE(ec) << ec.message();
   EXPECT_TRUE(
      tavd.WaitForLog("Accepted data-path connection [127.0.0.1]:" + std::to_string(s.local_endpoint().port())))
      << tavd.Stderr();
}

// Connects to the tunnel socket and expects the CONNECT to be answered.
void ExpectTunnelAnswers(const std::string& path)
{
   int fd = ConnectUnix(path);
   ASSERT_GE(fd, 0);
   std::string head = "CONNECT tavd:1 HTTP/1.1\r\nx-forwarded-for: 192.0.2.8\r\nx-korvan-remote-port: 4712\r\n\r\n";
   ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
   EXPECT_EQ(ReadUpTo(fd, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
   close(fd);
}

TEST(FrontendE2E, ManagedObjectEndpointAnswersSoap)
{
   TempHostLayout host;
   TavdProcess tavd(host, {});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ExpectSoapFault(AskSoap(host.Path("/var/run/korvan/proxy-tav")));
   ExpectCleanStop(tavd);
}

// What a second server on the same host folder says: the first one holds
// the folder's lock, named by its process id.
std::string LockRefusal(const TempHostLayout& host, const TavdProcess& first)
{
   return "Another server is serving this host folder: '" + host.Path("/var/run/korvan/tavd.lock") +
          "' is locked (by process " + std::to_string(first.Pid()) + ")";
}

TEST(FrontendE2E, ASecondServerOnTheSameHostRefusesToStartAndTheFirstServesOn)
{
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   const std::string endpoint = host.Path("/var/run/korvan/proxy-tav");
   const int port = FreeLocalPort();
   TavdProcess first(host, {"--mdvport", std::to_string(port)});
   ASSERT_TRUE(first.WaitForLog("Start-up complete.")) << first.Stderr();

   // Whether its own port is free or the first one's, it stops at the lock.
   for (const int secondPort : {FreeLocalPort(), port}) {
      SCOPED_TRACE(secondPort);
      auto second = RunTavd(host, {"--mdvport", std::to_string(secondPort)});
      EXPECT_TRUE(second.status.exited);
      EXPECT_EQ(second.status.code, 18);
      EXPECT_NE(second.err.find(LockRefusal(host, first)), std::string::npos) << second.err;
      ExpectSoapFault(AskSoap(endpoint));
      ExpectPlainConnectionAccepted(first, port);
   }
   ExpectCleanStop(first);
   struct stat st;
   EXPECT_NE(lstat(endpoint.c_str(), &st), 0); // the first server's own socket file went with it
}

// A process of another user that holds the host folder's abstract name
// (computable from the folder's path on every host, and open to any user)
// does not keep the server from starting: only the lock file, which that
// user cannot lock, and a name held by a server of this user decide.
TEST(FrontendE2E, AnotherUsersHoldOfTheFolderNameDoesNotStopTheStart)
{
   for (const bool listens : {false, true}) {
      SCOPED_TRACE(listens ? "the other process listens" : "the other process only binds");
      TempHostLayout host;
      host.SetConfig("tavd/datapathTunnelEnabled", "false");
      char real[PATH_MAX];
      ASSERT_NE(realpath(host.Path("/var/run/korvan").c_str(), real), nullptr);
      const std::string name = "tavd-host-folder " + TavShared::Sha512Hex(real).substr(0, 64);
      int ready[2];
      ASSERT_SYS_OK(pipe(ready), "pipe");
      const pid_t squatter = fork();
      ASSERT_GE(squatter, 0);
      if (squatter == 0) {
         close(ready[0]);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::memcpy(addr.sun_path + 1, name.data(), name.size());
         const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         const bool held = setgid(65534) == 0 && setuid(65534) == 0 && fd >= 0 &&
                           bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0 &&
                           (!listens || listen(fd, 4) == 0);
         const char answer = held ? '1' : '0';
         if (write(ready[1], &answer, 1) != 1 || !held)
            _exit(1);
         for (;;)
            pause();
      }
      close(ready[1]);
      char answer = 0;
      ASSERT_EQ(read(ready[0], &answer, 1), 1);
      close(ready[0]);
      ASSERT_EQ(answer, '1') << "the other user's process could not hold the name";

      const int port = FreeLocalPort();
      TavdProcess tavd(host, {"--mdvport", std::to_string(port)});
      EXPECT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
      if (listens) {
         EXPECT_NE(tavd.Stderr().find("The name of this host folder is held by process " + std::to_string(squatter) +
                                      " of user 65534"),
                   std::string::npos)
            << tavd.Stderr();
      }
      // And it still keeps a second server of its own user out.
      auto second = RunTavd(host, {"--mdvport", std::to_string(FreeLocalPort())});
      EXPECT_EQ(second.status.code, 18);
      EXPECT_NE(second.err.find(LockRefusal(host, tavd)), std::string::npos) << second.err;
      ExpectCleanStop(tavd);
      kill(squatter, SIGKILL);
      waitpid(squatter, nullptr, 0);
   }
}

// A data-path port another program listens on stops the start as well.
TEST(FrontendE2E, ADataPathPortAnotherProgramHoldsStopsTheStart)
{
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   asio::io_context io;
   tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
   const int port = taken.local_endpoint().port();
   auto run = RunTavd(host, {"--mdvport", std::to_string(port)});
   EXPECT_TRUE(run.status.exited);
   EXPECT_EQ(run.status.code, 18);
   EXPECT_NE(run.err.find("TavSrv failed to bind 127.0.0.1:" + std::to_string(port)), std::string::npos) << run.err;
}

TEST(FrontendE2E, ASecondServerLeavesTheFirstServersTunnelSocket)
{
   TempHostLayout host;
   const std::string tunnel = host.Path("/var/run/korvan/tavd-data-tunnel");
   TavdProcess first(host, {});
   ASSERT_TRUE(first.WaitForLog("Start-up complete.")) << first.Stderr();
   auto second = RunTavd(host, {});
   EXPECT_TRUE(second.status.exited);
   EXPECT_EQ(second.status.code, 18);
   EXPECT_NE(second.err.find(LockRefusal(host, first)), std::string::npos) << second.err;
   ExpectTunnelAnswers(tunnel);
   ExpectSoapFault(AskSoap(host.Path("/var/run/korvan/proxy-tav")));
   ExpectCleanStop(first);
}

// Each socket file the server listens on: one left by a server that is gone
// is replaced, anything else at its path is left alone and stops the start.
TEST(FrontendE2E, AStaleSocketIsReplacedAndAnythingElseIsLeftAlone)
{
   const struct {
      const char* what;
      const char* path;
      bool tunnel;
   } cases[] = {
      {"the managed-object endpoint", "/var/run/korvan/proxy-tav", false},
      {"the tunnel socket", "/var/run/korvan/tavd-data-tunnel", true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      TempHostLayout host;
      host.SetConfig("tavd/datapathTunnelEnabled", c.tunnel ? "true" : "false");
      const std::string file = host.Path(c.path);
      const std::vector<std::string> args = {"--mdvport", std::to_string(FreeLocalPort())};

      // Not a socket: the start fails and the file stays as it was.
      ASSERT_TRUE(WriteFile(file, "not mine"));
      auto refused = RunTavd(host, args);
      EXPECT_EQ(refused.status.code, 18);
      EXPECT_NE(refused.err.find("'" + file + "' exists and is not a socket"), std::string::npos) << refused.err;
      EXPECT_EQ(ReadFile(file), "not mine");
      ASSERT_SYS_OK(unlink(file.c_str()), file);

      // A socket another program listens on: the start fails and leaves it.
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a;
      ASSERT_EQ(Plat::MakeUnixSocketAddress(file, a), 0);
      ASSERT_SYS_OK(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), file);
      ASSERT_SYS_OK(listen(fd, 4), file);
      auto busy = RunTavd(host, args);
      EXPECT_EQ(busy.status.code, 18);
      EXPECT_NE(busy.err.find("Another process is serving on '" + file + "'"), std::string::npos) << busy.err;
      // What the refused start opened closed with it: no port stays open.
      const std::string rules = ReadFile(host.Path("/var/run/kexfw/rulesets"));
      EXPECT_EQ(rules.find("rule "), std::string::npos) << rules;
      const int probe = ConnectUnix(file);
      EXPECT_GE(probe, 0) << "the other program's socket stays";
      if (probe >= 0)
         close(probe);

      // A socket nobody listens on any more, as a crashed server leaves it.
      close(fd);
      TavdProcess tavd(host, args);
      ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
      if (c.tunnel) {
         ExpectTunnelAnswers(file);
      }
      ExpectSoapFault(AskSoap(host.Path("/var/run/korvan/proxy-tav")));
      ExpectCleanStop(tavd);
   }
}

// Two servers started at the same moment on a host folder whose socket
// files a crash left: both would judge them stale, but only the one that
// holds the folder's lock replaces them and serves; the other exits 18.
TEST(FrontendE2E, OfTwoServersStartedAtOnceOnOneHostFolderOneServes)
{
   TempHostLayout host;
   const std::string tunnel = host.Path("/var/run/korvan/tavd-data-tunnel");
   const std::string endpoint = host.Path("/var/run/korvan/proxy-tav");
   for (const std::string& file : {tunnel, endpoint}) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a;
      ASSERT_EQ(Plat::MakeUnixSocketAddress(file, a), 0);
      ASSERT_SYS_OK(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), file);
      close(fd);
   }
   TavdProcess a(host, {});
   TavdProcess b(host, {});
   TavdProcess* refused = nullptr;
   TavdProcess* serving = nullptr;
   for (int i = 0; i < 600 && refused == nullptr; ++i) {
      for (auto [one, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
         if (refused == nullptr && one->Wait(std::chrono::milliseconds(25))) {
            refused = one;
            serving = other;
         }
      }
   }
   ASSERT_NE(refused, nullptr) << "neither server stopped\n" << a.Stderr() << b.Stderr();
   const std::optional<ExitStatus> status = refused->Wait(std::chrono::milliseconds(0));
   ASSERT_TRUE(status);
   EXPECT_TRUE(status->exited);
   EXPECT_EQ(status->code, 18) << refused->Stderr();
   // The holder may not have written its process id yet.
   EXPECT_NE(refused->Stderr().find("Another server is serving this host folder: '" +
                                    host.Path("/var/run/korvan/tavd.lock") + "' is locked"),
             std::string::npos)
      << refused->Stderr();
   ASSERT_TRUE(serving->WaitForLog("Start-up complete.")) << serving->Stderr();
   ExpectTunnelAnswers(tunnel);
   ExpectSoapFault(AskSoap(endpoint));
   ExpectCleanStop(*serving);
}

// A server killed with its tunnel on leaves both its socket files; started
// again on the same host it serves on both.
TEST(FrontendE2E, ARestartAfterACrashServesOnTheSocketsTheCrashLeft)
{
   TempHostLayout host;
   const std::string tunnel = host.Path("/var/run/korvan/tavd-data-tunnel");
   const std::string endpoint = host.Path("/var/run/korvan/proxy-tav");
   {
      TavdProcess crashed(host, {});
      ASSERT_TRUE(crashed.WaitForLog("Start-up complete.")) << crashed.Stderr();
      crashed.Signal(SIGKILL);
      ASSERT_TRUE(crashed.Wait());
   }
   struct stat st;
   ASSERT_SYS_OK(lstat(tunnel.c_str(), &st), tunnel);
   ASSERT_SYS_OK(lstat(endpoint.c_str(), &st), endpoint);
   TavdProcess tavd(host, {});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ExpectTunnelAnswers(tunnel);
   ExpectSoapFault(AskSoap(endpoint));
   ExpectCleanStop(tavd);
}

TEST(FrontendE2E, DirectModeAcceptsPlainAndTlsStreams)
{
   TempHostLayout host;
   host.SetConfig("log/level", "trivia");
   host.SetConfig("tavd/datapathTunnelEnabled", "false"); // the host's own TLS identity serves the TLS port
   int plain = FreeLocalPort();
   int tls = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(plain), "--mdvsport", std::to_string(tls)});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   EXPECT_TRUE(
      tavd.WaitForLog("Listening for MDV connections on: " + std::to_string(plain) + "," + std::to_string(tls)));

   asio::io_context io;
   tcp::socket s(io);
   s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain));
   std::string name = "[127.0.0.1]:" + std::to_string(s.local_endpoint().port());
   EXPECT_TRUE(tavd.WaitForLog("Accepted data-path connection " + name)) << tavd.Stderr();

   asio::ssl::context ctx(asio::ssl::context::tls_client);
   ctx.set_verify_mode(asio::ssl::verify_none);
   asio::ssl::stream<tcp::socket> t(io, ctx);
   t.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls));
   boost::system::error_code ec;
   t.handshake(asio::ssl::stream_base::client, ec);
   EXPECT_FALSE(ec) << ec.message();
   std::string tlsName = "[127.0.0.1]:" + std::to_string(t.lowest_layer().local_endpoint().port());
   EXPECT_TRUE(tavd.WaitForLog("Accepted data-path connection " + tlsName)) << tavd.Stderr();

   // A client that sends no TLS record is dropped before the wire server
   // sees it, and the next good client is still served.
   tcp::socket bad(io);
   bad.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls));
   std::string badName = "[127.0.0.1]:" + std::to_string(bad.local_endpoint().port());
   asio::write(bad, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
   char c;
   asio::read(bad, asio::buffer(&c, 1), ec);
   EXPECT_TRUE(ec);
   EXPECT_TRUE(tavd.WaitForLog("Cannot perform SSL handshake for <TCP '127.0.0.1 : " +
                               std::to_string(bad.local_endpoint().port())))
      << tavd.Stderr();
   asio::ssl::stream<tcp::socket> t2(io, ctx);
   t2.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls));
   t2.handshake(asio::ssl::stream_base::client, ec);
   EXPECT_FALSE(ec) << ec.message();
   std::string goodName = "[127.0.0.1]:" + std::to_string(t2.lowest_layer().local_endpoint().port());
   EXPECT_TRUE(tavd.WaitForLog("Accepted data-path connection " + goodName)) << tavd.Stderr();
   EXPECT_EQ(tavd.Stderr().find("Accepted data-path connection " + badName), std::string::npos);

   // SIGHUP drops the cached identity; the next TLS client gets a rebuilt one.
   tavd.Signal(SIGHUP);
   EXPECT_TRUE(tavd.WaitForLog("Resetting cached SSL context.")) << tavd.Stderr();
   asio::ssl::stream<tcp::socket> t3(io, ctx);
   t3.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls));
   t3.handshake(asio::ssl::stream_base::client, ec);
   EXPECT_FALSE(ec) << ec.message();
   std::string thirdName = "[127.0.0.1]:" + std::to_string(t3.lowest_layer().local_endpoint().port());
   EXPECT_TRUE(tavd.WaitForLog("Accepted data-path connection " + thirdName)) << tavd.Stderr();
   const std::string log = tavd.Stderr();
   EXPECT_NE(log.find("Creating new SSL server context", log.find("Resetting cached SSL context.")), std::string::npos);
   ExpectCleanStop(tavd);
}

// The PEM text of the certificate a TLS client of port is shown.
std::string PresentedCertificate(asio::io_context& io, int port)
{
   asio::ssl::context ctx(asio::ssl::context::tls_client);
   ctx.set_verify_mode(asio::ssl::verify_none);
   asio::ssl::stream<tcp::socket> t(io, ctx);
   t.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
   boost::system::error_code ec;
   t.handshake(asio::ssl::stream_base::client, ec);
   EXPECT_FALSE(ec) << ec.message();
   X509* cert = SSL_get1_peer_certificate(t.native_handle());
   if (!cert)
      return "";
   BIO* bio = BIO_new(BIO_s_mem());
   PEM_write_bio_X509(bio, cert);
   char* data = nullptr;
   long len = BIO_get_mem_data(bio, &data);
   std::string pem(data, static_cast<size_t>(len));
   BIO_free(bio);
   X509_free(cert);
   return pem;
}

// An identity replaced and announced with SIGHUP is the one the very next TLS
// client is shown, although the listener queued that client's accept before.
TEST(FrontendE2E, TheFirstTlsClientAfterSighupIsShownTheNewIdentity)
{
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   int plain = FreeLocalPort();
   int tls = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(plain), "--mdvsport", std::to_string(tls)});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   const std::string certPath = host.Path("/etc/korvan/ssl/kqe.crt");
   const std::string keyPath = host.Path("/etc/korvan/ssl/kqe.key");
   asio::io_context io;
   EXPECT_EQ(PresentedCertificate(io, tls), ReadFile(certPath));

   const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=replaced -keyout '" + keyPath +
                           ".new' -out '" + certPath + ".new' >/dev/null 2>&1";
   ASSERT_EQ(std::system(cmd.c_str()), 0);
   ASSERT_SYS_OK(rename((keyPath + ".new").c_str(), keyPath.c_str()), keyPath);
   ASSERT_SYS_OK(rename((certPath + ".new").c_str(), certPath.c_str()), certPath);
   const std::string replaced = ReadFile(certPath);
   tavd.Signal(SIGHUP);
   ASSERT_TRUE(tavd.WaitForLog("Resetting cached SSL context.")) << tavd.Stderr();

   EXPECT_EQ(PresentedCertificate(io, tls), replaced);
   EXPECT_EQ(PresentedCertificate(io, tls), replaced);
   ExpectCleanStop(tavd);
}

// The lines of log after the first that holds from whose level is error or
// warning.
std::vector<std::string> FaultLinesAfter(const std::string& log, const std::string& from)
{
   std::vector<std::string> lines;
   size_t at = log.find(from);
   if (at == std::string::npos)
      return {"no line holds '" + from + "'"};
   while (at < log.size()) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos)
         end = log.size();
      std::string line = log.substr(at, end - at);
      if (line.find(" error ") != std::string::npos || line.find(" warning ") != std::string::npos)
         lines.push_back(line);
      at = end + 1;
   }
   return lines;
}

// A peer that ends its wire session with a reset once its answers are in,
// and a stop with clients of both listeners connected, are orderly: they
// write no error or warning, only verbose lines.
TEST(FrontendE2E, APeersResetAndACleanStopWriteNoErrorLine)
{
   TempHostLayout host;
   host.SetConfig("log/level", "verbose");
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   TempDir simDir("kproxyd");
   KproxydSim proxy(simDir.Path());
   int plain = FreeLocalPort();
   int tls = FreeLocalPort();
   TavdProcess tavd(host, {"--mdvport", std::to_string(plain), "--mdvsport", std::to_string(tls)},
                    {"TAVD_LOCAL_PORTS=" + proxy.LocalPorts()});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();

   {
      RawWireClient reset(plain, 10);
      const std::vector<uint8_t> hello = WireTest::Handshake();
      ASSERT_TRUE(reset.Send(hello.data(), hello.size()));
      TavWireHandshakeResponse answer{};
      ASSERT_TRUE(reset.Read(&answer, sizeof answer));
      reset.ResetOnClose();
   }
   ASSERT_TRUE(tavd.WaitForLog("closed its connection (reset)")) << tavd.Stderr();

   asio::io_context io;
   tcp::socket idle(io);
   idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain));
   std::string name = "[127.0.0.1]:" + std::to_string(idle.local_endpoint().port());
   ASSERT_TRUE(tavd.WaitForLog("Accepted data-path connection " + name)) << tavd.Stderr();
   EXPECT_FALSE(PresentedCertificate(io, tls).empty());

   ExpectCleanStop(tavd);
   for (const std::string& line : FaultLinesAfter(tavd.Stderr(), "Start-up complete."))
      ADD_FAILURE() << line;
}

} // namespace
