// The managed-object endpoint as an HTTP server: a request head it cannot
// parse is answered with 400 and the connection closed, a connection that
// stays idle is closed after the idle time-out, a restart moves serving to a
// new listener at the same path, and accepting pauses while descriptors are
// short.
#include "server/core/ManagedObjectServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/helpers/UnixSocketAddress.h"
#include "platform/kernix/Config.h"
#include "platform/zulat/Dispatch.h"
#include "platform/zulat/ManagedObject.h"
#include "platform/zulat/Session.h"
#include "platform/zulat/Type.h"
#include "server/core/AcceptBackoff.h"
#include "server/core/ManagedObjectRequest.h"
#include "tests/support/DataPathTestSupport.h"
#include "tests/support/LogCapture.h"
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

const char kGet[] = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The answer to a GET on a connection of its own (405: only POST is served).
std::string Get(const std::string& path)
{
   int fd = DataPathTest::ConnectUnix(path);
   if (fd < 0)
      return "<no connection>";
   const std::string get(kGet);
   std::string answer =
      ::write(fd, get.data(), get.size()) == static_cast<ssize_t>(get.size()) ? ReadToClose(fd) : "<not sent>";
   ::close(fd);
   return answer;
}

ino_t Inode(const std::string& path)
{
   struct stat st;
   return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool IsAnswer405(const std::string& answer) { return answer.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0) == 0; }

// A managed object of one method, "Run", that does what the test gives it.
constexpr const char* kVersion = "sirex.version.version0";
const Zulat::TypeInfo kRunnerInfo = {Zulat::KIND_MANAGED, "test.Runner", "TestRunner", kVersion};
const Zulat::PropertyInfo kNoProperties[] = {{nullptr, 0, nullptr, nullptr, nullptr}};
const Zulat::TypeInfo* const kNoFaults[] = {nullptr};
const Zulat::MethodInfo kRunnerMethods[] = {{"run",
                                             "Run",
                                             nullptr,
                                             nullptr,
                                             {nullptr, 0, nullptr, nullptr, nullptr},
                                             kNoProperties,
                                             kNoFaults,
                                             kVersion,
                                             nullptr,
                                             0,
                                             0,
                                             0},
                                            {nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             {nullptr, 0, nullptr, nullptr, nullptr},
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             0,
                                             0,
                                             0}};
Zulat::ManagedMethod* gRunnerMethods[2];
std::function<void()> gRun;

class Runner : public Zulat::ManagedObject, public Kernix::ObjectImpl {
public:
   Zulat::ManagedObjectType* _GetType() const override;
   Kernix::Ref<Zulat::MoRef> _GetRef() const override { return new Zulat::MoRef("TestRunner", "runner"); }
};

int32_t NoProperty(const char*, size_t) { return -1; }

void InvokeRunner(Zulat::ManagedObject*, int32_t, const std::vector<Kernix::Ref<Zulat::Any>>&,
                  Kernix::Ref<Zulat::Any>& result)
{
   result = nullptr;
   gRun();
}

Zulat::ManagedObject* NoStub(Zulat::MoRef*, Zulat::StubAdapter*, Zulat::RequestContext*) { return nullptr; }

Zulat::ManagedObjectType* Runner::_GetType() const
{
   static const Zulat::ManagedTypeInfo desc = {&kRunnerInfo,  &Zulat::gSirexManagedObjectTypeInfo,
                                               kNoProperties, kRunnerMethods,
                                               NoProperty,    InvokeRunner,
                                               NoStub,        gRunnerMethods};
   static Zulat::ManagedObjectType* type = Zulat::CreateManagedObjectType(&desc);
   return type;
}

const char kRun[] = "<Envelope><Body><Run><_this type=\"TestRunner\">runner</_this></Run></Body></Envelope>";

std::string PostRun()
{
   return "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(sizeof(kRun) - 1) +
          "\r\n\r\n" + kRun;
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

TEST_F(ManagedObjectEndpoint, RestartsMoveServingToANewListenerAtThePath)
{
   for (int i = 0; i < 50; ++i) {
      SCOPED_TRACE(i);
      const ino_t before = Inode(_path);
      int idle = DataPathTest::ConnectUnix(_path);
      ASSERT_GE(idle, 0);
      ASSERT_OK(ManagedObjectServer::Restart());
      // The old server closes what it held (a connection it had not accepted
      // yet is reset); the new one serves at the path.
      char byte = 0;
      const ssize_t got = ::read(idle, &byte, 1);
      const int readErrno = errno;
      ::close(idle);
      EXPECT_TRUE(got == 0 || (got < 0 && readErrno == ECONNRESET)) << got << " " << readErrno;
      EXPECT_NE(Inode(_path), before);
      const std::string answer = Get(_path);
      EXPECT_TRUE(IsAnswer405(answer)) << answer;
   }
   // The file the last restart made goes with the stop.
   ManagedObjectServer::Stop();
   EXPECT_EQ(Inode(_path), 0u);
}

TEST_F(ManagedObjectEndpoint, ARestartThatCannotListenFailsAndTheServerGoesOn)
{
   // The name the new listener is made at before it takes the path over.
   const std::string beside = _dir.Path() + "/.roxy-tav";
   std::ofstream(beside) << "not a socket";
   const ino_t before = Inode(_path);
   TavError err = ManagedObjectServer::Restart();
   EXPECT_TAV_CODE(err, TavErrorClass::Errno, EEXIST);
   EXPECT_NE(err.Summarize().find("Cannot create named pipe for " + _path), std::string::npos) << err.Summarize();
   EXPECT_EQ(Inode(_path), before);
   const std::string answer = Get(_path);
   EXPECT_TRUE(IsAnswer405(answer)) << answer;
   ::unlink(beside.c_str());
   EXPECT_OK(ManagedObjectServer::Restart());
   EXPECT_NE(Inode(_path), before);
}

TEST_F(ManagedObjectEndpoint, AcceptingPausesWhileDescriptorsAreShort)
{
   TavTest::LogCapture log;
   // The client's socket is made first: only the server's accept lacks a
   // descriptor once the limit is down to the lowest free one.
   int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(client, 0);
   timeval tv{10, 0};
   ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
   sockaddr_un addr;
   ASSERT_EQ(Plat::MakeUnixSocketAddress(_path, addr), 0);
   rlimit saved{};
   ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
   const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
   ASSERT_GE(lowestFree, 0);
   ::close(lowestFree);
   rlimit low = saved;
   low.rlim_cur = static_cast<rlim_t>(lowestFree);
   ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
   const auto short0 = std::chrono::steady_clock::now();
   const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
   const int connectErrno = errno;
   const char* failed = "Accepting a management connection failed with";
   for (int i = 0; i < 100 && log.Count(failed) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   // Held a while: the accepts that fail meanwhile are a handful, not a spin.
   std::this_thread::sleep_for(std::chrono::seconds(1));
   ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
   const auto shortFor = std::chrono::steady_clock::now() - short0;
   ASSERT_EQ(connected, 0) << connectErrno;
   EXPECT_EQ(log.Count(failed), 1u);

   const std::string get(kGet);
   ASSERT_EQ(::write(client, get.data(), get.size()), static_cast<ssize_t>(get.size()));
   const std::string answer = ReadToClose(client);
   ::close(client);
   EXPECT_TRUE(IsAnswer405(answer)) << answer;
   const std::vector<std::string> again = log.Matching("Accepting management connections again after ");
   ASSERT_EQ(again.size(), 1u);
   // One accept when the shortage began, one per pause while it lasted, and
   // the pause in which it ended.
   const unsigned long failures = std::stoul(again[0].substr(again[0].find(" after ") + 7));
   const auto pauses = static_cast<unsigned long>(shortFor / AcceptBackoff::kPause);
   EXPECT_GE(failures, 1u);
   EXPECT_LE(failures, pauses + 3) << again[0];
}

// A call that restarts the endpoint holds the restart until its answer is
// written: another restart asked meanwhile is refused, and one asked after
// the answer runs.
TEST_F(ManagedObjectEndpoint, ARestartAskedWhileAnotherWaitsForItsAnswerIsRefused)
{
   Kernix::Ref<Runner> runner(new Runner());
   runner->_GetType();
   ManagedObjectServer::RegisterObject(runner.get());
   std::promise<void> restarted;
   std::promise<void> go;
   std::shared_future<void> goFuture = go.get_future().share();
   TavError inCall;
   gRun = [&] {
      inCall = ManagedObjectServer::Restart();
      restarted.set_value();
      goFuture.wait();
   };
   int fd = DataPathTest::ConnectUnix(_path);
   ASSERT_GE(fd, 0);
   const std::string post = PostRun();
   ASSERT_EQ(::write(fd, post.data(), post.size()), static_cast<ssize_t>(post.size()));
   ASSERT_EQ(restarted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
   TavError meanwhile = ManagedObjectServer::Restart();
   go.set_value();
   const std::string answer = ReadToClose(fd);
   ::close(fd);
   EXPECT_OK(inCall);
   EXPECT_TAV_CODE(meanwhile, TavErrorClass::Errno, EBUSY);
   EXPECT_NE(meanwhile.Summarize().find("already under way"), std::string::npos) << meanwhile.Summarize();
   EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
   TavError after = TavError::NewErrno(EBUSY);
   for (int i = 0; i < 100 && after; ++i) {
      after = ManagedObjectServer::Restart();
      if (after)
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   EXPECT_OK(after);
   ManagedObjectServer::UnregisterObject(runner.get());
   gRun = nullptr;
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
