// One logged-in management session that opens far more waits for updates
// and filters than the property collector serves: the server keeps its
// threads, answers what is beyond the caps with a fault saying so, and gives
// the memory back once the session logs off. The figures are printed. Then
// waits against the endpoint's own life: a restart with waits pending, a
// client that closes its waits' connections or holds its share of them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/zulat/CorePropertyCollector.h"
#include "platform/zulat/Remote.h"
#include "platform/zulat/ServedPropertyCollector.h"
#include "platform/zulat/Soap.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TempHostLayout.h"
#include "tests/support/TestManagementService.h"
#include "types/TavReplica.h"

using namespace TavTest;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;

constexpr int kWaits = 2000;
constexpr int kFilters = 20000;

const Zulat::MoRef kCollector{"PropertyCollector", "PropertyCollectorID"};

// Raw HTTP on the endpoint with the session's cookie.
class Session {
public:
   explicit Session(std::string path)
      : _path(std::move(path))
   {}

   http::request<http::string_body> Request(const std::string& body, bool keepAlive = false) const
   {
      http::request<http::string_body> req(http::verb::post, "/tav", 11);
      req.set(http::field::host, "localhost");
      req.set(http::field::content_type, "text/xml");
      if (!_cookie.empty())
         req.set(http::field::cookie, _cookie);
      req.body() = body;
      req.keep_alive(keepAlive);
      req.prepare_payload();
      return req;
   }
   std::unique_ptr<local::socket> Connect()
   {
      auto s = std::make_unique<local::socket>(_io);
      s->connect(local::endpoint(_path));
      return s;
   }
   http::response<http::string_body> Post(const std::string& body)
   {
      std::unique_ptr<local::socket> s = Connect();
      http::write(*s, Request(body));
      return Read(*s);
   }
   http::response<http::string_body> Read(local::socket& s)
   {
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(s, buffer, res);
      const auto cookie = res[http::field::set_cookie];
      if (!cookie.empty()) {
         const std::string c(cookie.data(), cookie.size());
         _cookie = c.substr(0, c.find(';'));
      }
      return res;
   }
   // The session manager's method with string arguments: "" or the fault text.
   std::string Manager(const char* method, const std::vector<std::string>& args)
   {
      Zulat::ManagedObjectType* type = Zulat::GetMoType<Tav::Replica::SessionManager>();
      Kernix::Ref<Zulat::MoRef> self(Zulat::MakeMoRef(type->GetName(), "TavSessionManager"));
      Zulat::ArgVector v;
      for (const std::string& a : args)
         v.push_back(Zulat::Box::Of(a));
      http::response<http::string_body> res = Post(Zulat::Soap::SerializeRequest(*self, type->FindMethod(method), v));
      return res.result_int() == 200 ? "" : res.body();
   }

private:
   asio::io_context _io;
   const std::string _path;
   std::string _cookie;
};

std::string WaitBody(const std::string& version, int maxWait)
{
   Zulat::SoapNode options("options");
   options.AddInt("maxWaitSeconds", maxWait);
   return Zulat::WriteSoapCall(kCollector, "WaitForUpdatesEx", {Zulat::SoapNode("version", version), options});
}

std::string FilterBody()
{
   Zulat::Core::FilterSpec spec;
   spec.propSet.push_back({"", false, {"serverStats"}});
   spec.objectSet.push_back({Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("ManagedObject", "TavServer")), false, {}});
   return Zulat::WriteSoapCall(
      kCollector, "CreateFilter",
      {Zulat::Core::FilterSpecToNode("spec", spec), Zulat::SoapNode("partialUpdates", "false")});
}

// Whether the answer (or the end) of the connection arrived within d.
bool Answered(local::socket& s, std::chrono::milliseconds d)
{
   pollfd p{s.native_handle(), POLLIN, 0};
   return ::poll(&p, 1, static_cast<int>(d.count())) > 0;
}

// The answer's fault text, "200" for an answer, "none" when the connection
// ended without one or none came within 30 s.
std::string Outcome(Session& session, local::socket& s)
{
   if (!Answered(s, 30s))
      return "none";
   try {
      http::response<http::string_body> res = session.Read(s);
      return res.result_int() == 200 ? "200" : res.body();
   } catch (const std::exception&) {
      return "none";
   }
}

void RaiseDescriptorLimit(size_t needed)
{
   rlimit files{};
   ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
   if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed)
      GTEST_SKIP() << "the descriptor limit " << files.rlim_max << " is below " << needed;
   files.rlim_cur = files.rlim_max;
   ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
}

size_t Threads(pid_t pid)
{
   size_t n = 0;
   for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
      ++n;
   return n;
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

TEST(CollectorLimitsE2E, OneSessionsManyWaitsAndFiltersStayWithinTheServersBounds)
{
   // Both ends keep a descriptor per wait.
   rlimit files{};
   ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
   if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kWaits + 512)
      GTEST_SKIP() << "the descriptor limit " << files.rlim_max << " is below " << kWaits + 512;
   files.rlim_cur = files.rlim_max;
   ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

   TempHostLayout host;
   TestManagementService mgmt(host);
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   Session session(host.Path("/var/run/korvan/proxy-tav"));
   ASSERT_EQ(session.Manager("loginByJWT", {TempGroup::kServiceId, "1", mgmt.Token()}), "");

   // What the collector makes once is made before the start is measured.
   const std::string version = [&] {
      session.Post(FilterBody());
      http::response<http::string_body> first = session.Post(WaitBody("", 0));
      EXPECT_EQ(first.result_int(), 200) << first.body();
      return Zulat::Core::UpdateSetFromNode(Zulat::ParseSoapAnswer(first.body(), "WaitForUpdatesEx")).version;
   }();
   std::this_thread::sleep_for(2s);
   const size_t threads0 = Threads(tavd.Pid());
   const uint64_t rss0 = tavd.ResidentBytes();

   // The waits, all at once, each on a connection of its own.
   std::vector<std::unique_ptr<local::socket>> waits;
   for (int i = 0; i < kWaits; ++i) {
      waits.push_back(session.Connect());
      http::write(*waits.back(), session.Request(WaitBody(version, 20)));
   }
   std::this_thread::sleep_for(1s);
   const size_t threadsWaiting = Threads(tavd.Pid());
   const uint64_t rssWaiting = tavd.ResidentBytes();
   ASSERT_EQ(session.Post(Zulat::WriteSoapCall(kCollector, "CancelWaitForUpdates", {})).result_int(), 200);
   int refused = 0;
   int canceled = 0;
   for (auto& w : waits) {
      http::response<http::string_body> res = session.Read(*w);
      refused += res.body().find("Too many waits for updates") != std::string::npos ? 1 : 0;
      canceled += res.body().find("RequestCanceled") != std::string::npos ? 1 : 0;
   }
   waits.clear();
   EXPECT_EQ(canceled, static_cast<int>(Zulat::Core::kMaxSessionWaits));
   EXPECT_EQ(refused, kWaits - static_cast<int>(Zulat::Core::kMaxSessionWaits));

   // The filters, one after another on one connection.
   int created = 1; // the one made before
   int refusedFilters = 0;
   {
      std::unique_ptr<local::socket> c = session.Connect();
      const std::string body = FilterBody();
      for (int i = 1; i < kFilters; ++i) {
         http::write(*c, session.Request(body, true));
         http::response<http::string_body> res = session.Read(*c);
         created += res.result_int() == 200 ? 1 : 0;
         refusedFilters += res.body().find("Too many property filters") != std::string::npos ? 1 : 0;
      }
   }
   const size_t threadsFilters = Threads(tavd.Pid());
   const uint64_t rssFilters = tavd.ResidentBytes();
   EXPECT_EQ(created, static_cast<int>(Zulat::Core::kMaxSessionFilters));
   EXPECT_EQ(refusedFilters, kFilters - static_cast<int>(Zulat::Core::kMaxSessionFilters));

   // Logoff releases them; the freed memory is given back within seconds.
   ASSERT_EQ(session.Manager("logoff", {}), "");
   uint64_t rssAfter = tavd.ResidentBytes();
   for (int i = 0; i < 20 && rssAfter > rss0 + (1 << 20); ++i) {
      std::this_thread::sleep_for(500ms);
      rssAfter = tavd.ResidentBytes();
   }
   const size_t threadsAfter = Threads(tavd.Pid());
   std::cout << "threads: " << threads0 << " at the start, " << threadsWaiting << " with " << kWaits << " waits asked, "
             << threadsFilters << " after " << kFilters << " filters asked, " << threadsAfter << " after logoff\n"
             << "VmRSS MiB: " << MiB(rss0) << " at the start, " << MiB(rssWaiting) << " with the waits, "
             << MiB(rssFilters) << " with " << created << " filters, " << MiB(rssAfter) << " after logoff\n"
             << "faults: " << refused << " waits beyond the cap, " << refusedFilters << " filters beyond the cap\n";
   // A pending wait holds no thread: the pool's workers may come and go
   // with the server's other work (the issue saw one thread per wait).
   EXPECT_LE(threadsWaiting, threads0 + 8);
   EXPECT_LE(threadsFilters, threads0 + 8);
   EXPECT_LE(rssAfter, rss0 + (1 << 20)) << "VmRSS " << MiB(rss0) << " MiB before, " << MiB(rssAfter) << " after";

   // The filters went with the login: logged in again, none is left.
   ASSERT_EQ(session.Manager("loginByJWT", {TempGroup::kServiceId, "1", mgmt.Token()}), "");
   http::response<http::string_body> all = session.Post(WaitBody("", 0));
   ASSERT_EQ(all.result_int(), 200) << all.body();
   const Zulat::Core::UpdateSet set =
      Zulat::Core::UpdateSetFromNode(Zulat::ParseSoapAnswer(all.body(), "WaitForUpdatesEx"));
   EXPECT_TRUE(!set.filterSet || set.filterSet->empty());
   ExpectCleanStop(tavd);
}

// A started server and logged-in sessions of it that follow an object that
// publishes nothing, so that their waits pend.
class CollectorWaitsE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      host.SetConfig("tavd/datapathTunnelEnabled", "false");
      tavd.emplace(host, std::vector<std::string>{"--mdvport", std::to_string(FreeLocalPort())});
      ASSERT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
   }
   // A new logged-in session with one filter, and the version to wait with.
   std::pair<Session*, std::string> Follower()
   {
      sessions.push_back(std::make_unique<Session>(Path()));
      Session& s = *sessions.back();
      EXPECT_EQ(s.Manager("loginByJWT", {TempGroup::kServiceId, "1", mgmt.Token()}), "");
      EXPECT_EQ(s.Post(FollowNothingBody()).result_int(), 200);
      http::response<http::string_body> first = s.Post(WaitBody("", 0));
      EXPECT_EQ(first.result_int(), 200) << first.body();
      return {&s, Zulat::Core::UpdateSetFromNode(Zulat::ParseSoapAnswer(first.body(), "WaitForUpdatesEx")).version};
   }
   // A wait sent on a connection of its own.
   std::unique_ptr<local::socket> SendWait(Session& s, const std::string& version, int seconds)
   {
      std::unique_ptr<local::socket> c = s.Connect();
      http::write(*c, s.Request(WaitBody(version, seconds)));
      return c;
   }
   std::string Path() const { return host.Path("/var/run/korvan/proxy-tav"); }
   static std::string FollowNothingBody()
   {
      Zulat::Core::FilterSpec spec;
      spec.propSet.push_back({"", false, {"info"}});
      spec.objectSet.push_back(
         {Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("ManagedObject", "Tav.Replica.Task.none")), false, {}});
      return Zulat::WriteSoapCall(
         kCollector, "CreateFilter",
         {Zulat::Core::FilterSpecToNode("spec", spec), Zulat::SoapNode("partialUpdates", "false")});
   }

   TempHostLayout host;
   TestManagementService mgmt{host};
   std::optional<TavdProcess> tavd;
   std::vector<std::unique_ptr<Session>> sessions;
};

TEST_F(CollectorWaitsE2E, ARestartWithWaitsPendingAnswersThemAndTheServerServesOn)
{
   for (size_t n : {size_t{1}, Zulat::Core::kMaxSessionWaits}) {
      SCOPED_TRACE(n);
      auto [session, version] = Follower();
      std::vector<std::unique_ptr<local::socket>> waits;
      for (size_t i = 0; i < n; ++i)
         waits.push_back(SendWait(*session, version, 5));
      const auto asked = std::chrono::steady_clock::now();
      ASSERT_EQ(session->Manager("restartSirexServer", {}), "");
      for (auto& w : waits) {
         const std::string outcome = Outcome(*session, *w);
         EXPECT_TRUE(outcome == "200" || outcome.find("RequestCanceled") != std::string::npos) << outcome;
      }
      // Past the waits' own end the server still serves the session.
      std::this_thread::sleep_until(asked + 6s);
      std::string again = "not tried";
      for (int i = 0; i < 100 && !again.empty(); ++i) {
         try {
            again = session->Manager("logoff", {});
         } catch (const std::exception& e) {
            again = e.what();
            std::this_thread::sleep_for(50ms);
         }
      }
      EXPECT_EQ(again, "");
      ASSERT_FALSE(tavd->Wait(0ms)) << tavd->Stderr();
   }
   ExpectCleanStop(*tavd);
}

TEST_F(CollectorWaitsE2E, AClosedConnectionFreesItsWaitAndSessionsWithoutWaitsKeepTheirShare)
{
   using Zulat::Core::kMaxSessionWaits;
   using Zulat::Core::kMaxWaits;
   using Zulat::Core::kWaitsKeptForIdleSessions;
   RaiseDescriptorLimit(2 * kMaxWaits + 512);
   if (IsSkipped())
      return;
   struct Waiter {
      Session* session;
      std::string version;
      std::vector<std::unique_ptr<local::socket>> waits;
   };
   // A wait whose connection closes gives its slot back at once, long
   // before its 60 s are over: its session may wait again (a wait of 2 s,
   // which ends without an update set).
   std::vector<Waiter> busy;
   auto fill = [&] {
      auto [session, version] = Follower();
      busy.push_back({session, version, {}});
      for (size_t k = 0; k < kMaxSessionWaits; ++k)
         busy.back().waits.push_back(SendWait(*session, version, Zulat::Core::kMaxWaitSeconds));
   };
   fill();
   Waiter& first = busy.front();
   first.waits.erase(first.waits.begin());
   std::string outcome;
   for (auto start = std::chrono::steady_clock::now();
        outcome != "200" && std::chrono::steady_clock::now() - start < 20s;) {
      std::unique_ptr<local::socket> c = SendWait(*first.session, first.version, 2);
      outcome = Outcome(*first.session, *c);
      if (outcome != "200") {
         ASSERT_NE(outcome.find("this session has " + std::to_string(kMaxSessionWaits) + " pending"), std::string::npos)
            << outcome;
         std::this_thread::sleep_for(200ms);
      }
   }
   ASSERT_EQ(outcome, "200") << "the closed connection's wait kept its slot";

   // One client asks for every slot: its sessions together get what is not
   // kept, and those that came after that one kept wait each, as sessions
   // that held none; the rest of their waits are refused.
   constexpr size_t kSessions = kMaxWaits / kMaxSessionWaits;
   constexpr size_t kLate = kSessions - (kMaxWaits - kWaitsKeptForIdleSessions) / kMaxSessionWaits;
   while (busy.size() < kSessions)
      fill();

   // Sessions that hold no wait are served from the kept share, one wait each.
   std::vector<Waiter> idle;
   for (int i = 0; i < 2; ++i) {
      auto [session, version] = Follower();
      idle.push_back({session, version, {}});
      idle.back().waits.push_back(SendWait(*session, version, Zulat::Core::kMaxWaitSeconds));
   }
   std::unique_ptr<local::socket> second =
      SendWait(*idle.front().session, idle.front().version, Zulat::Core::kMaxWaitSeconds);
   const std::string share = Outcome(*idle.front().session, *second);
   EXPECT_NE(share.find("the other " + std::to_string(kWaitsKeptForIdleSessions) +
                        " are kept for sessions that wait for none"),
             std::string::npos)
      << share;

   // Every session cancels: what was pending says so, the rest was refused.
   size_t canceled = 0;
   size_t refused = 0;
   for (std::vector<Waiter>* group : {&busy, &idle}) {
      for (Waiter& w : *group) {
         ASSERT_EQ(w.session->Post(Zulat::WriteSoapCall(kCollector, "CancelWaitForUpdates", {})).result_int(), 200);
         for (auto& c : w.waits) {
            const std::string outcome = Outcome(*w.session, *c);
            canceled += outcome.find("RequestCanceled") != std::string::npos ? 1 : 0;
            refused += outcome.find("are kept for sessions that wait for none") != std::string::npos ? 1 : 0;
         }
      }
   }
   for (const Waiter& w : idle)
      EXPECT_EQ(w.waits.size(), 1u);
   EXPECT_EQ(canceled, kMaxWaits - kWaitsKeptForIdleSessions + kLate - 1 + idle.size());
   EXPECT_EQ(refused, kLate * (kMaxSessionWaits - 1));
   ASSERT_FALSE(tavd->Wait(0ms)) << tavd->Stderr();
   ExpectCleanStop(*tavd);
}

} // namespace
