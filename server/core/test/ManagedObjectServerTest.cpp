// The managed-object endpoint as an HTTP server: a request head it cannot
// parse is answered with 400 and the connection closed, and a connection
// that stays idle is closed after the idle time-out.
#include "server/core/ManagedObjectServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/helpers/UnixSocketAddress.h"
#include "platform/kernix/Config.h"
#include "platform/zulat/Session.h"
#include "server/core/ManagedObjectRequest.h"
#include "tests/support/DataPathTestSupport.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

// Everything the server sends until it closes; "<timeout>" appended when it
// did not close within the receive time-out.
std::string ReadToClose(int fd)
{
   std::string out;
   char buf[4096];
   for (;;) {
      ssize_t r = ::read(fd, buf, sizeof(buf));
      if (r == 0) {
         return out;
      }
      if (r < 0) {
         return out + "<timeout>";
      }
      out.append(buf, static_cast<size_t>(r));
   }
}

class ManagedObjectEndpoint : public ::testing::Test {
protected:
   void SetUp() override
   {
      _path = _dir.Path() + "/proxy-tav";
      ASSERT_OK(ManagedObjectServer::Start(_path, std::chrono::seconds(1)));
   }
   void TearDown() override { ManagedObjectServer::Stop(); }

   DataPathTest::TempDir _dir;
   std::string _path;
};

TEST(ManagedObjectEndpointPath, APathTooLongForAnAddressIsRefusedWithAnError)
{
   DataPathTest::TempDir dir;
   const std::string path = dir.Path() + "/" + std::string(Plat::kMaxUnixSocketPath, 'p');
   TavError err = ManagedObjectServer::Start(path, std::chrono::seconds(1));
   EXPECT_TAV_CODE(err, TavErrorClass::Errno, ENAMETOOLONG);
   EXPECT_NE(err.Summarize().find("Cannot create named pipe for " + path), std::string::npos) << err.Summarize();
   ManagedObjectServer::Stop();
}

TEST_F(ManagedObjectEndpoint, MalformedHeadsAreAnsweredWith400AndClosed)
{
   const char* heads[] = {
      "GARBAGE\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: nope\r\n\r\n",
      "POST / HTTP/9.x\r\n\r\n",
   };
   for (const char* head : heads) {
      SCOPED_TRACE(head);
      int fd = DataPathTest::ConnectUnix(_path);
      ASSERT_GE(fd, 0);
      const std::string h(head);
      ASSERT_EQ(::write(fd, h.data(), h.size()), static_cast<ssize_t>(h.size()));
      const std::string answer = ReadToClose(fd);
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
      EXPECT_EQ(answer.find("<timeout>"), std::string::npos) << answer;
      ::close(fd);
   }
}

TEST_F(ManagedObjectEndpoint, IdleConnectionsAreClosed)
{
   // Silent from the start.
   int idle = DataPathTest::ConnectUnix(_path);
   ASSERT_GE(idle, 0);
   // A kept-alive connection after one answered request.
   int kept = DataPathTest::ConnectUnix(_path);
   ASSERT_GE(kept, 0);
   const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
   ASSERT_EQ(::write(kept, get.data(), get.size()), static_cast<ssize_t>(get.size()));
   // Half a head, never finished.
   int slow = DataPathTest::ConnectUnix(_path);
   ASSERT_GE(slow, 0);
   ASSERT_EQ(::write(slow, "POST / HT", 9), 9);

   const auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(ReadToClose(idle), "");
   EXPECT_EQ(ReadToClose(kept).rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u);
   EXPECT_EQ(ReadToClose(slow), "");
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
   ::close(idle);
   ::close(kept);
   ::close(slow);
}

TEST(ManagedObjectRequestTest, ACallWithoutALoginKeepsNoSession)
{
   namespace http = boost::beast::http;
   ManagedObjectRequest::Request req(http::verb::post, "/", 11);
   req.body() = "<Envelope><Body><logoff><_this type=\"SessionManager\">TavSessionManager</_this></logoff>"
                "</Body></Envelope>";
   req.prepare_payload();
   const size_t before = Zulat::GetAdapterServer()->SessionCount();
   for (const char* cookie : {"", "tav_session=0123456789abcdef0123456789abcdef"}) {
      SCOPED_TRACE(cookie);
      if (*cookie != '\0')
         req.set(http::field::cookie, cookie);
      bool keepAlive = false;
      ManagedObjectRequest::Response answer = ManagedObjectRequest::Answer(
         {}, req, [](const Zulat::MoRef&) { return Kernix::Ref<Zulat::ManagedObject>(); }, keepAlive);
      EXPECT_EQ(answer.result_int(), 500);
      EXPECT_TRUE(keepAlive);
      EXPECT_EQ(answer.count(http::field::set_cookie), 0u);
      EXPECT_EQ(Zulat::GetAdapterServer()->SessionCount(), before);
   }
}

TEST(ManagedObjectRequestTest, SessionLimitsComeFromTheSoapSettings)
{
   const struct {
      const char* name;
      const char* xml; // the "kernix/soap" node
      size_t maxSessions;
      long idleMinutes;
   } cases[] = {
      {"none", "<soap/>", 4096, 30},
      {"both", "<soap><maxSessionCount>64</maxSessionCount><sessionTimeout>5</sessionTimeout></soap>", 64, 5},
      {"zero and negative", "<soap><maxSessionCount>0</maxSessionCount><sessionTimeout>-5</sessionTimeout></soap>",
       4096, 30},
      {"not numbers", "<soap><maxSessionCount>lots</maxSessionCount><sessionTimeout>1.5</sessionTimeout></soap>", 4096,
       30},
      {"beyond 32 bits", "<soap><maxSessionCount>99999999999</maxSessionCount></soap>", 4096, 30},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Kernix::Ref<Kernix::Service::Config> soap = Kernix::Service::CreateXmlStringConfig(c.xml);
      ManagedObjectRequest::ApplySessionLimits(soap.get());
      EXPECT_EQ(Zulat::GetAdapterServer()->GetMaxSessions(), c.maxSessions);
      EXPECT_EQ(Zulat::GetAdapterServer()->GetSessionIdleLimit(), std::chrono::minutes(c.idleMinutes));
   }
   ManagedObjectRequest::ApplySessionLimits(nullptr);
   EXPECT_EQ(Zulat::GetAdapterServer()->GetMaxSessions(), Zulat::kDefaultMaxSessions);
}

} // namespace
