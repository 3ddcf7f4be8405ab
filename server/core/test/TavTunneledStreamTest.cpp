#include "server/core/TavTunneledStream.h"
#include "server/core/TavTunneledServerSocket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include "platform/helpers/UnixSocketAddress.h"
#include "server/core/TavSrvOptions.h"
#include "server/core/TavTunneledStreamOptions.h"
#include "tests/support/DataPathTestSupport.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/SysCallCheck.h"

using namespace TavServer;
using namespace DataPathTest;

namespace {

std::string Head(const std::string& requestLine, const std::vector<std::string>& headers)
{
   std::string h = requestLine + "\r\n";
   for (const auto& x : headers)
      h += x + "\r\n";
   return h + "\r\n";
}

TEST(TunnelRequest, ParsesAndRefusesHeads)
{
   struct Case {
      std::string head;
      bool ok;
      std::string error;
      std::string address;
      int port;
      bool tls;
   };
   std::vector<std::string> seventeen;
   for (int i = 0; i < 15; ++i)
      seventeen.push_back("x-filler-" + std::to_string(i) + ": v");
   seventeen.push_back("x-forwarded-for: 10.0.0.1");
   seventeen.push_back("x-korvan-remote-port: 5");
   const Case cases[] = {
      {Head("connect host:1 HTTP/1.0", {"X-Forwarded-For: 10.1.2.3", "X-Korvan-Remote-PORT: 4000"}), true, "",
       "10.1.2.3", 4000, false},
      {Head("CONNECT h:1 HTTP/1.1",
            {"x-forwarded-for: ::1", "x-korvan-remote-port: 70000", "x-korvan-client-tls-version: whatever"}),
       true, "", "::1", 70000, true},
      {Head("CONNECT h:1 HTTP/1.1", {"x-forwarded-for: a", "x-korvan-remote-port: 42abc"}), true, "", "a", 42, false},
      {Head("CONNECT h:1 HTTP/1.1", {"x-forwarded-for: a", "x-forwarded-for: b", "x-korvan-remote-port: 1"}), true, "",
       "b", 1, false},
      {Head("CONNECT h:1 HTTP/1.1", {"x-forwarded-for: a"}), false,
       "Tunnel request missing required elements Source-Port", "", 0, false},
      {Head("CONNECT h:1 HTTP/1.1", {"Host: h"}), false,
       "Tunnel request missing required elements Source-Address Source-Port", "", 0, false},
      {Head("GET / HTTP/1.1", {"x-forwarded-for: a", "x-korvan-remote-port: 1"}), false, "Got non-CONNECT request", "",
       0, false},
      {Head("CONNECT h:1 HTTP/1.1", seventeen), false, "Failed to parse request.", "", 0, false},
      {"garbage\r\n\r\n", false, "Failed to parse request.", "", 0, false},
      {Head("CONNECT h:1 HTTP/1.1", {"x-forwarded-for: a", "x-korvan-remote-port: 99999999999"}), false,
       "Invalid remote port '99999999999'", "", 0, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.head);
      TavTunneledStream::TunnelRequest r;
      std::string error;
      ASSERT_EQ(TavTunneledStream::ParseTunnelRequest(c.head, 16, r, error), c.ok) << error;
      if (c.ok) {
         EXPECT_EQ(r.address, c.address);
         EXPECT_EQ(r.port, c.port);
         EXPECT_EQ(r.clientTls, c.tls);
      } else {
         EXPECT_EQ(error, c.error);
      }
   }
}

class TunnelListener : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TavTest::TempHostRootTest::SetUp();
      EnsurePool();
      TavSrvOptions::datapathTunnelEnabled = true;
      // A host path: the listener opens it below the host root.
      TavSrvOptions::datapathTunnelUnixSocketPath = "/var/run/korvan/tavd-data-tunnel";
      _path = HostPath(TavSrvOptions::datapathTunnelUnixSocketPath);
      TavSrv::SetConnectionFactory(&_factory);
      ASSERT_OK(TavSrv::Create({"127.0.0.1"}, {31031}, {32032}));
   }
   void TearDown() override
   {
      TavSrv::Shutdown();
      TavSrv::SetConnectionFactory(nullptr);
      TavTunneledStreamOptions::mdvTunnelHandshakeTimeoutSec = 20;
   }
   std::string _path;
   RecordingFactory _factory;
};

TEST_F(TunnelListener, AnswersConnectAndHandsTheStreamOnWithThePeerAddress)
{
   int fd = ConnectUnix(_path);
   ASSERT_GE(fd, 0);
   std::string head = Head("CONNECT x:1 HTTP/1.1", {"x-forwarded-for: 192.0.2.7", "x-korvan-remote-port: 4711",
                                                    "x-korvan-client-tls-version: TLSv1.3"});
   ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
   EXPECT_EQ(ReadUpTo(fd, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
   auto conn = _factory.WaitFor(0);
   ASSERT_TRUE(conn);
   Kernix::Ref<Kernix::System::BindingInfo> local, peer;
   conn->stream->GetBindingInfo(TavTunneledStream::BINDING_TUNNELED, local, peer);
   auto* p = dynamic_cast<TavTunneledPeerBindingInfo*>(peer.get());
   ASSERT_TRUE(p);
   EXPECT_EQ(p->GetAddress(), "192.0.2.7");
   EXPECT_EQ(p->GetPort(), 4711);
   EXPECT_EQ(p->ToString(), "<Tunneled Secure TCP '192.0.2.7:4711'>");

   // Tunnel data flows both ways after the answer.
   ASSERT_EQ(write(fd, "ping", 4), 4);
   char buf[8] = {};
   Completion r;
   conn->stream->AsyncRead(buf, sizeof(buf),
                           [&](Kernix::System::Stream*, Kernix::Exception* e, int n) { r.Set(e, n); });
   ASSERT_TRUE(r.Wait());
   ASSERT_FALSE(r.failed) << r.error;
   EXPECT_EQ(std::string(buf, r.count), "ping");
   Completion w;
   conn->stream->AsyncWrite("pong", 4, [&](Kernix::System::Stream*, Kernix::Exception* e) { w.Set(e); });
   ASSERT_TRUE(w.Wait());
   EXPECT_FALSE(w.failed);
   EXPECT_EQ(ReadUpTo(fd, 4), "pong");
   close(fd);
}

TEST_F(TunnelListener, RefusedHeadsGetNoAnswerAndReachNoConnection)
{
   for (const std::string& head : {Head("GET / HTTP/1.1", {"x-forwarded-for: a", "x-korvan-remote-port: 1"}),
                                   Head("CONNECT x:1 HTTP/1.1", {"x-forwarded-for: a"})}) {
      int fd = ConnectUnix(_path);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      EXPECT_EQ(ReadUpTo(fd, 39), ""); // closed without a byte
      close(fd);
   }
   EXPECT_EQ(_factory.Count(), 0u);
}

TEST_F(TunnelListener, PeerThatIsNotRootInGroupZeroIsRefused)
{
   // Everything the child needs is made before the fork: other threads of
   // this process may hold the allocator's lock at that moment.
   std::string head = Head("CONNECT x:1 HTTP/1.1", {"x-forwarded-for: a", "x-korvan-remote-port: 1"});
   sockaddr_un addr;
   ASSERT_EQ(Plat::MakeUnixSocketAddress(_path, addr), 0);
   pid_t child = fork();
   if (child == 0) {
      signal(SIGPIPE, SIG_IGN); // the server may close before the head is written
      if (setgid(100) != 0)
         _exit(2);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
         _exit(3);
      (void)!write(fd, head.data(), head.size());
      char c;
      _exit(read(fd, &c, 1) <= 0 ? 0 : 1);
   }
   int status = 0;
   waitpid(child, &status, 0);
   ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
   EXPECT_EQ(WEXITSTATUS(status), 0);
   EXPECT_EQ(_factory.Count(), 0u);
}

TEST_F(TunnelListener, SilentProxyTimesOutAndIsClosed)
{
   TavTunneledStreamOptions::mdvTunnelHandshakeTimeoutSec = 1;
   int fd = ConnectUnix(_path);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(ReadUpTo(fd, 39), "");
   close(fd);
   EXPECT_EQ(_factory.Count(), 0u);
}

TEST(TunnelListenerPath, RefusesOverlongPathAndAnExistingFile)
{
   EnsurePool();
   TempDir dir;
   Kernix::Ref<TavTunneledServerSocket> s;
   TavTunneledServerSocket::Create(s);
   try {
      s->Listen("/" + std::string(107, 'a'));
      FAIL();
   } catch (const Kernix::SystemException& e) {
      EXPECT_EQ(e.GetErrno(), ENAMETOOLONG);
   }
   std::string path = dir.Path() + "/sock";
   FILE* f = fopen(path.c_str(), "w");
   fclose(f);
   TavTunneledServerSocket::Create(s);
   EXPECT_THROW(s->Listen(path), Kernix::SystemException);
}


TEST(TunnelListenerPath, CloseRemovesOnlyTheSocketFileItMade)
{
   EnsurePool();
   TempDir dir;
   const std::string path = dir.Path() + "/sock";
   struct stat st;
   Kernix::Ref<TavTunneledServerSocket> s;
   TavTunneledServerSocket::Create(s);
   s->Listen(path);
   s->Close();
   EXPECT_NE(lstat(path.c_str(), &st), 0); // the listeners can be opened again

   // A file that took the place of ours (someone removed it and made their
   // own) is not ours to remove.
   TavTunneledServerSocket::Create(s);
   s->Listen(path);
   ASSERT_SYS_OK(unlink(path.c_str()), path);
   FILE* f = fopen(path.c_str(), "w");
   ASSERT_NE(f, nullptr);
   fclose(f);
   s->Close();
   EXPECT_EQ(lstat(path.c_str(), &st), 0);
}
} // namespace
