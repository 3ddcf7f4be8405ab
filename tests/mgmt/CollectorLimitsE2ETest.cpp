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
#include <cstring>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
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
      http::response<http::string_body> res = Post(ManagerBody(method, args));
      return res.result_int() == 200 ? "" : res.body();
   }
   static std::string ManagerBody(const char* method, const std::vector<std::string>& args)
   {
      Zulat::ManagedObjectType* type = Zulat::GetMoType<Tav::Replica::SessionManager>();
      Kernix::Ref<Zulat::MoRef> self(Zulat::MakeMoRef(type->GetName(), "TavSessionManager"));
      Zulat::ArgVector v;
      for (const std::string& a : args)
         v.push_back(Zulat::Box::Of(a));
      return Zulat::Soap::SerializeRequest(*self, type->FindMethod(method), v);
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

// A filter of 1000 objects with ids of the longest length a filter may
// name, some 2 MB held; n keeps the ids of each filter apart.
std::string WideFilterBody(int n)
{
   Zulat::Core::FilterSpec spec;
   spec.propSet.push_back({"", false, {"info"}});
   for (int i = 0; i < 1000; ++i) {
      std::string id = std::to_string(n) + "/" + std::to_string(i) + "/";
      id += std::string(Zulat::Core::kMaxNameBytes - id.size(), 'x');
      spec.objectSet.push_back({Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("ManagedObject", id)), false, {}});
   }
   return Zulat::WriteSoapCall(
      kCollector, "CreateFilter",
      {Zulat::Core::FilterSpecToNode("spec", spec), Zulat::SoapNode("partialUpdates", "false")});
}

// The bytes of a request as it goes on the wire.
template <class Message>
std::string Wire(const Message& m)
{
   std::ostringstream out;
   out << m;
   return out.str();
}

// Threads and memory of a process, as /proc/<pid>/status gives them.
std::string Status(pid_t pid)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/status");
   std::string line;
   std::string out;
   while (std::getline(in, line)) {
      for (const char* field : {"Threads:", "VmRSS:", "VmHWM:"}) {
         if (line.rfind(field, 0) == 0) {
            std::string value = line.substr(std::strlen(field));
            value.erase(0, value.find_first_not_of(" \t"));
            out += (out.empty() ? "" : ", ") + std::string(field) + " " + value;
         }
      }
   }
   return out;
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
   // A new logged-in session with one filter, and the version to wait with;
   // each is a user of its own (a service id of its own).
   std::pair<Session*, std::string> Follower()
   {
      sessions.push_back(std::make_unique<Session>(Path()));
      Session& s = *sessions.back();
      const std::string service = "follower-" + std::to_string(sessions.size());
      EXPECT_EQ(s.Manager("loginByJWT", {service, "1", mgmt.Token(service)}), "");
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

   // Users, a session each, ask for every slot: together they get what is
   // not kept, and those that came after that one kept wait each, as users
   // that held none; the rest of their waits are refused.
   constexpr size_t kSessions = kMaxWaits / kMaxSessionWaits;
   constexpr size_t kLate = kSessions - (kMaxWaits - kWaitsKeptForIdleSessions) / kMaxSessionWaits;
   while (busy.size() < kSessions)
      fill();

   // Users that hold no wait are served from the kept share, one wait each.
   std::vector<Waiter> idle;
   for (int i = 0; i < 2; ++i) {
      auto [session, version] = Follower();
      idle.push_back({session, version, {}});
      idle.back().waits.push_back(SendWait(*session, version, Zulat::Core::kMaxWaitSeconds));
   }
   std::unique_ptr<local::socket> second =
      SendWait(*idle.front().session, idle.front().version, Zulat::Core::kMaxWaitSeconds);
   const std::string share = Outcome(*idle.front().session, *second);
   EXPECT_NE(
      share.find("the other " + std::to_string(kWaitsKeptForIdleSessions) + " are kept for users that wait for none"),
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
            refused += outcome.find("are kept for users that wait for none") != std::string::npos ? 1 : 0;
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

// Requests sent in one write, each answered in its order with its own
// result; one that arrives while a wait is pending is answered after it.
TEST_F(CollectorWaitsE2E, PipelinedRequestsAreEachAnsweredInTheirOrder)
{
   auto [session, version] = Follower();
   const std::string filter = Wire(session->Request(FollowNothingBody(), true));
   const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
   const std::string everything = Wire(session->Request(WaitBody("", 0), true));
   const std::string wait = Wire(session->Request(WaitBody(version, 2), true));
   const struct {
      const char* name;
      std::vector<std::string> requests;
      // Per answer: its status and a text its body holds.
      std::vector<std::pair<unsigned, std::string>> answers;
   } cases[] = {
      // First: a filter made later would answer the wait at once.
      {"a wait and a GET", {wait, get}, {{200, "WaitForUpdatesExResponse"}, {405, ""}}},
      {"two", {filter, get}, {{200, "CreateFilterResponse"}, {405, ""}}},
      {"three", {get, filter, everything}, {{405, ""}, {200, "CreateFilterResponse"}, {200, "returnval"}}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<local::socket> conn = session->Connect();
      std::string all;
      for (const std::string& r : c.requests)
         all += r;
      asio::write(*conn, asio::buffer(all));
      boost::beast::flat_buffer buffer;
      for (size_t i = 0; i < c.answers.size(); ++i) {
         // (An answer may have come with the one before it.)
         if (buffer.size() == 0) {
            ASSERT_TRUE(Answered(*conn, 10s)) << "answer " << i << " never came";
         }
         http::response<http::string_body> res;
         boost::system::error_code ec;
         http::read(*conn, buffer, res, ec);
         ASSERT_FALSE(ec) << "answer " << i << ": " << ec.message();
         EXPECT_EQ(res.result_int(), c.answers[i].first) << "answer " << i << ": " << res.body();
         EXPECT_NE(res.body().find(c.answers[i].second), std::string::npos) << "answer " << i << ": " << res.body();
      }
   }
   ASSERT_FALSE(tavd->Wait(0ms)) << tavd->Stderr();
}

// A peer gone both ways frees its wait's slot at once, also when its next
// request was already sent; one that only half-closed still gets the answer.
TEST_F(CollectorWaitsE2E, OnlyAPeerGoneBothWaysEndsItsWait)
{
   using Zulat::Core::kMaxSessionWaits;
   auto [session, version] = Follower();
   {
      std::unique_ptr<local::socket> c = session->Connect();
      http::write(*c, session->Request(WaitBody(version, 2), false));
      c->shutdown(local::socket::shutdown_send);
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(Outcome(*session, *c), "200");
      EXPECT_GE(std::chrono::steady_clock::now() - asked, 1500ms) << "the half-closed wait was ended early";
   }
   std::vector<std::unique_ptr<local::socket>> waits;
   for (size_t i = 0; i < kMaxSessionWaits; ++i) {
      std::unique_ptr<local::socket> c = session->Connect();
      std::string bytes = Wire(session->Request(WaitBody(version, Zulat::Core::kMaxWaitSeconds), true));
      if (i == 0)
         bytes += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
      asio::write(*c, asio::buffer(bytes));
      waits.push_back(std::move(c));
   }
   std::this_thread::sleep_for(300ms);
   waits.front()->close();
   std::string outcome;
   for (auto start = std::chrono::steady_clock::now();
        outcome != "200" && std::chrono::steady_clock::now() - start < 5s;) {
      std::unique_ptr<local::socket> c = SendWait(*session, version, 1);
      outcome = Outcome(*session, *c);
      if (outcome != "200")
         std::this_thread::sleep_for(100ms);
   }
   EXPECT_EQ(outcome, "200") << "the closed connection's wait kept its slot";
   ASSERT_EQ(session->Post(Zulat::WriteSoapCall(kCollector, "CancelWaitForUpdates", {})).result_int(), 200);
   ASSERT_FALSE(tavd->Wait(0ms)) << tavd->Stderr();
}

// One user with many sessions gets a part of the waits, of the filters'
// bytes and of the session table; another user keeps its own.
TEST_F(CollectorWaitsE2E, OneUsersSessionsLeaveAnotherUserItsShare)
{
   using Zulat::Core::kMaxSessionWaits;
   using Zulat::Core::kMaxUserWaits;
   constexpr size_t kSessions = 256;
   constexpr int kLogins = 4100;
   RaiseDescriptorLimit(2 * kSessions + 512);
   if (IsSkipped())
      return;
   const pid_t pid = tavd->Pid();
   std::cout << "before: " << Status(pid) << "\n";
   auto login = [this](const std::string& service) {
      sessions.push_back(std::make_unique<Session>(Path()));
      Session& s = *sessions.back();
      return std::make_pair(&s, s.Manager("loginByJWT", {service, "1", mgmt.Token(service)}));
   };
   auto follow = [](Session& s) {
      EXPECT_EQ(s.Post(FollowNothingBody()).result_int(), 200);
      http::response<http::string_body> first = s.Post(WaitBody("", 0));
      return Zulat::Core::UpdateSetFromNode(Zulat::ParseSoapAnswer(first.body(), "WaitForUpdatesEx")).version;
   };

   // Waits: the first user's sessions hold its share together.
   std::vector<std::unique_ptr<local::socket>> first;
   for (size_t i = 0; i < kSessions; ++i) {
      auto [s, fault] = login("svc-one");
      ASSERT_EQ(fault, "") << i;
      first.push_back(SendWait(*s, follow(*s), Zulat::Core::kMaxWaitSeconds));
   }
   std::this_thread::sleep_for(500ms);
   size_t refused = 0;
   std::string refusal;
   for (auto& c : first) {
      if (Answered(*c, 0ms)) {
         refusal = Outcome(*sessions.front(), *c);
         refused +=
            refusal.find("this user's sessions have " + std::to_string(kMaxUserWaits) + " pending") != std::string::npos
               ? 1
               : 0;
      }
   }
   EXPECT_EQ(refused, kSessions - kMaxUserWaits) << refusal;
   auto [other, otherFault] = login("svc-two");
   ASSERT_EQ(otherFault, "");
   const std::string otherVersion = follow(*other);
   std::vector<std::unique_ptr<local::socket>> second;
   for (size_t i = 0; i < kMaxSessionWaits; ++i)
      second.push_back(SendWait(*other, otherVersion, Zulat::Core::kMaxWaitSeconds));
   std::this_thread::sleep_for(500ms);
   for (auto& c : second)
      EXPECT_FALSE(Answered(*c, 0ms)) << "a wait of the second user was not left pending";
   std::cout << "with " << kSessions << " sessions of one user waiting: " << Status(pid) << "\n";

   // Filters: the first user's bytes end at its share, the second user's
   // filter is made.
   std::string bound;
   Session* a = sessions[0].get();
   Session* b = sessions[1].get();
   for (int n = 0; bound.empty() && n < 64; ++n) {
      http::response<http::string_body> res = (n % 2 == 0 ? a : b)->Post(WideFilterBody(n));
      if (res.result_int() != 200)
         bound = res.body();
   }
   EXPECT_NE(bound.find("above the " + std::to_string(Zulat::Core::kMaxUserBytes) +
                        " the sessions of one user may hold together"),
             std::string::npos)
      << bound;
   EXPECT_EQ(other->Post(WideFilterBody(1000)).result_int(), 200);
   std::cout << "with the first user's filters at its bound: " << Status(pid) << "\n";

   // Sessions: the first user's logins past its part of the table are
   // refused; the second user's session stays.
   int loginsRefused = 0;
   std::string loginRefusal;
   for (int i = 0; i < kLogins; ++i) {
      Session s(Path());
      const std::string fault = s.Manager("loginByJWT", {"svc-one", "1", mgmt.Token("svc-one")});
      if (fault.find("Too many sessions: this user keeps") != std::string::npos) {
         ++loginsRefused;
         loginRefusal = fault;
      } else {
         ASSERT_EQ(fault, "") << i;
      }
   }
   EXPECT_NE(loginRefusal.find("the most one user may keep (1024 of the 4096"), std::string::npos) << loginRefusal;
   // The first user kept its 256 sessions already.
   EXPECT_EQ(loginsRefused, kLogins - static_cast<int>(1024 - kSessions));
   EXPECT_EQ(other->Post(FollowNothingBody()).result_int(), 200) << "the second user's session was pushed out";
   std::cout << "after " << kLogins << " logins of the first user: " << Status(pid) << "\n";
   for (auto& s : sessions)
      s->Post(Zulat::WriteSoapCall(kCollector, "CancelWaitForUpdates", {}));
   first.clear();
   second.clear();
   std::this_thread::sleep_for(1s);
   std::cout << "after the waits were canceled: " << Status(pid) << "\n";
   ASSERT_FALSE(tavd->Wait(0ms)) << tavd->Stderr();
   ExpectCleanStop(*tavd);
}

// Large answers that their clients never read: what the server holds for
// them stays within its bounds, and another user is answered meanwhile.
TEST_F(CollectorWaitsE2E, UnreadLargeAnswersAreBoundedInMemory)
{
   constexpr int kUsers = 4;
   constexpr int kFiltersEach = 1000;
   constexpr int kConnections = 96;
   RaiseDescriptorLimit(2 * kConnections + 512);
   if (IsSkipped())
      return;
   const pid_t pid = tavd->Pid();
   std::vector<Session*> askers;
   for (int u = 0; u < kUsers; ++u) {
      sessions.push_back(std::make_unique<Session>(Path()));
      Session& s = *sessions.back();
      const std::string service = "svc-" + std::to_string(u);
      ASSERT_EQ(s.Manager("loginByJWT", {service, "1", mgmt.Token(service)}), "");
      std::unique_ptr<local::socket> c = s.Connect();
      const std::string body = FilterBody();
      for (int i = 0; i < kFiltersEach; ++i) {
         http::write(*c, s.Request(body, true));
         ASSERT_EQ(s.Read(*c).result_int(), 200);
      }
      askers.push_back(&s);
   }
   auto [reader, version] = Follower();
   std::this_thread::sleep_for(1s);
   const uint64_t rss0 = tavd->ResidentBytes();
   std::cout << "before: " << Status(pid) << "\n";
   std::vector<std::pair<Session*, std::unique_ptr<local::socket>>> unread;
   for (int i = 0; i < kConnections; ++i) {
      Session* s = askers[static_cast<size_t>(i % kUsers)];
      unread.emplace_back(s, s->Connect());
      http::write(*unread.back().second, s->Request(WaitBody("", 0), true));
   }
   // Another user is answered while the answers are built.
   const auto asked = std::chrono::steady_clock::now();
   EXPECT_EQ(reader->Post(WaitBody(version, 0)).result_int(), 200);
   const auto answeredIn = std::chrono::steady_clock::now() - asked;
   std::this_thread::sleep_for(5s);
   const uint64_t rssHeld = tavd->ResidentBytes();
   std::cout << "with " << kConnections << " unread answers: " << Status(pid) << "; another user answered in "
             << std::chrono::duration_cast<std::chrono::milliseconds>(answeredIn).count() << " ms\n";
   int full = 0;
   int refused = 0;
   for (auto& [s, c] : unread) {
      const std::string outcome = Outcome(*s, *c);
      full += outcome == "200" ? 1 : 0;
      refused += outcome.find("Too many bytes of answers not yet read") != std::string::npos ? 1 : 0;
   }
   unread.clear();
   std::cout << full << " answered in full, " << refused << " refused; after: " << Status(pid) << "\n";
   EXPECT_EQ(full + refused, kConnections);
   EXPECT_GT(refused, 0);
   EXPECT_GT(full, 0);
   // The bound on what is owed, with room for the answers being built and
   // what the allocator keeps.
   EXPECT_LT(rssHeld, rss0 + (size_t{112} << 20)) << "VmRSS " << MiB(rss0) << " MiB before, " << MiB(rssHeld);
   ASSERT_FALSE(tavd->Wait(0ms)) << tavd->Stderr();
   ExpectCleanStop(*tavd);
}

// Restarts, each after an answer its client never reads: the replaced
// servers do not pile up, and a stop then ends within a few seconds.
TEST_F(CollectorWaitsE2E, RestartsAfterUnreadAnswersLeaveAStopQuick)
{
   constexpr int kRestarts = 60;
   const pid_t pid = tavd->Pid();
   sessions.push_back(std::make_unique<Session>(Path()));
   Session& s = *sessions.back();
   ASSERT_EQ(s.Manager("loginByJWT", {TempGroup::kServiceId, "1", mgmt.Token()}), "");
   {
      std::unique_ptr<local::socket> c = s.Connect();
      const std::string body = FilterBody();
      for (int i = 0; i < 1000; ++i) {
         http::write(*c, s.Request(body, true));
         ASSERT_EQ(s.Read(*c).result_int(), 200);
      }
   }
   std::this_thread::sleep_for(1s);
   const size_t threads0 = Threads(pid);
   std::cout << "before: " << Status(pid) << "\n";
   size_t mostThreads = 0;
   std::vector<std::unique_ptr<local::socket>> unread;
   for (int i = 0; i < kRestarts; ++i) {
      unread.push_back(s.Connect());
      http::write(*unread.back(), s.Request(WaitBody("", 0), true));
      std::this_thread::sleep_for(50ms);
      std::string fault = "not asked";
      for (int tries = 0; tries < 20 && !fault.empty(); ++tries) {
         fault = s.Manager("restartSirexServer", {});
         if (!fault.empty())
            std::this_thread::sleep_for(20ms);
      }
      ASSERT_EQ(fault, "") << "restart " << i;
      mostThreads = std::max(mostThreads, Threads(pid));
      if (i == kRestarts / 2)
         std::cout << "during: " << Status(pid) << "\n";
   }
   std::cout << "after " << kRestarts << " restarts: " << Status(pid) << "; most threads " << mostThreads << "\n";
   EXPECT_LE(mostThreads, threads0 + 12);
   const auto stop = std::chrono::steady_clock::now();
   tavd->Signal(SIGTERM);
   std::optional<ExitStatus> exit = tavd->Wait(60s);
   const auto took = std::chrono::steady_clock::now() - stop;
   std::cout << "stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
   ASSERT_TRUE(exit.has_value());
   EXPECT_TRUE(exit->exited && exit->code == 0) << exit->code << " " << exit->signal;
   EXPECT_LT(took, 10s);
}

// A restart asked while the server has no room for a thread or a
// descriptor fails with the reason, or works; the server serves on.
TEST_F(CollectorWaitsE2E, ARestartWithoutRoomForItsThreadsOrDescriptorsFailsWithItsReason)
{
   const pid_t pid = tavd->Pid();
   const std::string proc = "/proc/" + std::to_string(pid);
   sessions.push_back(std::make_unique<Session>(Path()));
   Session& s = *sessions.back();
   ASSERT_EQ(s.Manager("loginByJWT", {TempGroup::kServiceId, "1", mgmt.Token()}), "");
   // The server in a task group of its own, for its task limit.
   const std::string group = "/sys/fs/cgroup/pids/tavd-test-" + std::to_string(pid);
   auto put = [](const std::string& file, const std::string& value) {
      std::ofstream out(file);
      out << value;
      out.flush();
      return static_cast<bool>(out);
   };
   std::error_code made;
   const bool grouped =
      std::filesystem::create_directory(group, made) && put(group + "/cgroup.procs", std::to_string(pid));
   // However the test ends, the server leaves the group and the group goes.
   struct Ungroup {
      std::string group;
      pid_t pid;
      ~Ungroup()
      {
         std::ofstream("/sys/fs/cgroup/pids/cgroup.procs") << pid;
         std::error_code ignored;
         std::filesystem::remove(group, ignored);
      }
   } ungroup{made ? std::string() : group, pid};
   struct Limit {
      const char* name;
      std::function<bool()> lower;
      std::function<void()> restore;
   };
   rlimit files{};
   ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &files), 0);
   std::vector<Limit> limits;
   if (grouped) {
      limits.push_back({"no task to spare",
                        [&] {
                           std::ifstream in(group + "/pids.current");
                           std::string current;
                           in >> current;
                           return put(group + "/pids.max", current);
                        },
                        [&] { put(group + "/pids.max", "max"); }});
   }
   limits.push_back({"no descriptor to spare",
                     [&] {
                        // The lowest free number is the next descriptor's.
                        rlim_t lowest = 0;
                        while (std::filesystem::exists(proc + "/fd/" + std::to_string(lowest)))
                           ++lowest;
                        rlimit low = files;
                        low.rlim_cur = lowest;
                        return ::prlimit(pid, RLIMIT_NOFILE, &low, nullptr) == 0;
                     },
                     [&] { ::prlimit(pid, RLIMIT_NOFILE, &files, nullptr); }});
   // Once more, now that the first restarts made every thread they keep.
   if (grouped)
      limits.push_back(limits.front());
   for (const Limit& limit : limits) {
      SCOPED_TRACE(limit.name);
      // Accepted while there is room; the restart is asked on it.
      std::unique_ptr<local::socket> conn = s.Connect();
      http::write(*conn, s.Request(Session::ManagerBody("readGuestInfoKeys", {}), true));
      ASSERT_EQ(s.Read(*conn).result_int(), 200);
      ASSERT_TRUE(limit.lower());
      http::write(*conn, s.Request(Session::ManagerBody("restartSirexServer", {}), true));
      const bool answered = Answered(*conn, 30s);
      std::this_thread::sleep_for(500ms);
      limit.restore();
      ASSERT_TRUE(answered);
      http::response<http::string_body> res;
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      http::read(*conn, buffer, res, ec);
      ASSERT_FALSE(ec) << ec.message() << "\n" << tavd->Stderr();
      std::cout << limit.name << ": " << res.result_int() << " " << res.body().substr(0, 600) << "\n";
      if (res.result_int() != 200) {
         EXPECT_NE(res.body().find("Cannot "), std::string::npos) << res.body();
         EXPECT_TRUE(tavd->WaitForLog("Restarting the managed-object endpoint failed, it serves on: ", 5s));
      }
      ASSERT_FALSE(tavd->Wait(0ms)) << tavd->Stderr();
      // With room again, it restarts.
      std::string fault = "not asked";
      for (int tries = 0; tries < 50 && !fault.empty(); ++tries) {
         fault = s.Manager("restartSirexServer", {});
         if (!fault.empty())
            std::this_thread::sleep_for(100ms);
      }
      EXPECT_EQ(fault, "");
   }
   ExpectCleanStop(*tavd);
   if (!grouped)
      GTEST_SKIP() << "no task group could be made for the server: only the descriptor limit was tried";
}

} // namespace
