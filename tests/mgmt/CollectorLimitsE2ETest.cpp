// One logged-in management session that opens far more waits for updates
// and filters than the property collector serves: the server keeps its
// threads, answers what is beyond the caps with a fault saying so, and gives
// the memory back once the session logs off. The figures are printed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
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

} // namespace
