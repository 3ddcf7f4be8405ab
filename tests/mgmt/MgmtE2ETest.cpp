/*
 * Runs tavd on a temporary host layout and checks its management side from outside, through SOAP
 * calls on its local socket, its log and its exit, and through command-line runs of tavd and the
 * token tool. In the tests that talk to a server, the settings go into the layout first, then the
 * process is created, and calls start once the log says start-up is complete. Logins use tokens
 * from the test management service, and the session that follows decides whether later calls are
 * answered or refused. Strings packs the arguments of a call and Text unpacks a string result,
 * while MgmtSessionsE2E holds the start and login steps its tests share.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/zulat/MoRef.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/UnixSocketClient.h"
#include "types/TavReplica.h"

using namespace TavTest;

namespace {

// String arguments, one per declared parameter.
Zulat::ArgVector Strings(std::initializer_list<std::string> args)
{
   Zulat::ArgVector v;
   for (const std::string& a : args)
      v.push_back(Zulat::Box::Of(a));
   return v;
}

// A result that is null or of another type gives the marker "(no text)", so a comparison fails
// with readable output instead of dereferencing null.
std::string Text(const SoapTestClient::Answer& a)
{
   auto* p = dynamic_cast<Zulat::Primitive<std::string>*>(a.result.get());
   return p != nullptr ? p->value : std::string("(no text)");
}

// Follows one session through its life: refused before login and after a login with a wrong key,
// answered once logged in, still valid after the endpoint restarts, and refused again after
// logoff. The steps share one client, so their order matters.
TEST(MgmtE2E, SoapCallsLogInAndAnswer)
{
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   TestManagementService mgmt(host);
   // Created after the layout and its setting, and therefore destroyed before the objects it was
   // built on.
   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();

   using Tav::Replica::ServerManager;
   using Tav::Replica::SessionManager;
   SoapTestClient& client = mgmt.Client();
   EXPECT_EQ(client.Call<ServerManager>("TavServerManager", "getBootOption", Strings({"loginTokenKeyFile"})).fault,
             "sirex.fault.SecurityError");
   // This token names the right service but is signed with a key of forty 'w' characters, not
   // taken from mgmt.Token, so the signature alone must make the login fail.
   EXPECT_EQ(client
                .Call<SessionManager>("TavSessionManager", "loginByJWT",
                                      Strings({"svc", "1", SignLoginToken("svc", std::string(40, 'w'))}))
                .fault,
             "tav.replica.fault.InvalidLogin");
   // The same call again shows that the failed login did not leave the session logged in.
   EXPECT_EQ(client.Call<ServerManager>("TavServerManager", "getBootOption", Strings({"loginTokenKeyFile"})).fault,
             "sirex.fault.SecurityError");

   SoapTestClient::Answer login =
      client.Call<SessionManager>("TavSessionManager", "loginByJWT", Strings({"svc", "1", mgmt.Token("svc")}));
   ASSERT_EQ(login.fault, "") << tavd.Stderr();
   SoapTestClient::Answer option =
      client.Call<ServerManager>("TavServerManager", "getBootOption", Strings({"loginTokenKeyFile"}));
   EXPECT_EQ(option.status, 200);
   EXPECT_EQ(Text(option), "/etc/korvan/ssl/tavd-login-token.key");
   // The option just read as a boot option is refused as a runtime option, so the two getters do
   // not answer for each other's names.
   EXPECT_EQ(client.Call<ServerManager>("TavServerManager", "getRuntimeOption", Strings({"loginTokenKeyFile"})).fault,
             "sirex.fault.InvalidArgument");
   // A count past its kind's range is refused, and the count stays.
   const std::string tasks =
      Text(client.Call<ServerManager>("TavServerManager", "getRuntimeOption", Strings({"maxCompletedTasks"})));
   // The first two values are 2^32 and 2^32 + 1. Cut down to 32 bits they would become 0 and 1,
   // which look like ordinary counts, and -1 would wrap to 4294967295 if read as unsigned. Refusal
   // must therefore come from a range check before any narrowing.
   for (const char* past : {"4294967296", "4294967297", "-1"}) {
      SCOPED_TRACE(past);
      EXPECT_EQ(
         client.Call<ServerManager>("TavServerManager", "setRuntimeOption", Strings({"maxCompletedTasks", past})).fault,
         "sirex.fault.InvalidArgument");
      EXPECT_EQ(
         Text(client.Call<ServerManager>("TavServerManager", "getRuntimeOption", Strings({"maxCompletedTasks"}))),
         tasks);
   }

   // The storage manager lists the local host it made at start.
   SoapTestClient::Answer sm = client.Call<SessionManager>("TavSessionManager", "storageManager");
   ASSERT_EQ(sm.fault, "");
   auto* smRef = dynamic_cast<Zulat::MoRef*>(sm.result.get());
   ASSERT_NE(smRef, nullptr);
   EXPECT_EQ(smRef->GetId(), "TavStorageManager");
   SoapTestClient::Answer hosts = client.Call<Tav::Replica::StorageManager>("TavStorageManager", "enabledHostsList");
   ASSERT_EQ(hosts.fault, "");
   auto* list = dynamic_cast<Zulat::DataArray<Zulat::MoRef>*>(hosts.result.get());
   ASSERT_NE(list, nullptr);
   ASSERT_EQ(list->items.size(), 1u);
   EXPECT_EQ(list->items[0]->GetId(), "Tav.Replica.Host.local-host");

   // The endpoint restarts; the session outlives it. The new endpoint holds
   // the path once the restart is answered (the file there is a new one),
   // and the old one closes the connections it held.
   const std::string endpoint = host.Path("/var/run/korvan/proxy-tav");
   struct stat before {};
   ASSERT_EQ(stat(endpoint.c_str(), &before), 0);
   // Opened before the restart and left unused, so that the old endpoint holds a connection whose
   // end can be observed below.
   const int idle = ConnectUnix(endpoint);
   ASSERT_GE(idle, 0);
   EXPECT_EQ(client.Call<SessionManager>("TavSessionManager", "restartSirexServer").fault, "");
   struct stat after {};
   ASSERT_EQ(stat(endpoint.c_str(), &after), 0);
   EXPECT_NE(after.st_ino, before.st_ino);
   // No login comes between the restart and this call, so an answer means that the session was
   // kept.
   SoapTestClient::Answer again =
      client.Call<ServerManager>("TavServerManager", "getBootOption", Strings({"loginTokenKeyFile"}));
   EXPECT_EQ(again.status, 200);
   EXPECT_EQ(Text(again), "/etc/korvan/ssl/tavd-login-token.key");
   char byte = 0;
   // Blocks until the other side closes or sends something. A return of 0 is an orderly close, and
   // ECONNRESET also counts as closed.
   const ssize_t got = read(idle, &byte, 1);
   // Saved at once, because close() may overwrite errno before the check reads it.
   const int readErrno = errno;
   close(idle);
   ASSERT_TRUE(got == 0 || (got < 0 && readErrno == ECONNRESET)) << "the old endpoint did not close its connection";
   ASSERT_TRUE(tavd.WaitForLog("Restarted the managed-object endpoint on " + endpoint)) << tavd.Stderr();

   // Another client's session is not logged in.
   SoapTestClient other(host.Path("/var/run/korvan/proxy-tav"));
   EXPECT_EQ(other.Call<ServerManager>("TavServerManager", "getBootOption", Strings({"loginTokenKeyFile"})).fault,
             "sirex.fault.SecurityError");

   EXPECT_EQ(client.Call<SessionManager>("TavSessionManager", "logoff").fault, "");
   EXPECT_EQ(client.Call<ServerManager>("TavServerManager", "getBootOption", Strings({"loginTokenKeyFile"})).fault,
             "sirex.fault.SecurityError");

   ExpectCleanStop(tavd);
}

TEST(MgmtE2E, DumpConfigListsTheKeyFileOption)
{
   TempHostLayout host;
   const std::string dump = host.Path("/dump.txt");
   auto run = RunTavd(host, {"--dumpconfig", dump});
   EXPECT_EQ(run.status.code, 0) << run.err;
   std::ifstream in(dump);
   std::string line;
   // Stays true once a line matches. The match is on the whole line, so a longer option name that
   // contains this one does not count.
   bool found = false;
   while (std::getline(in, line))
      found = found || line == "loginTokenKeyFile";
   EXPECT_TRUE(found);
}

TEST(MgmtE2E, TokenToolSignsWithTheKeyFile)
{
   TempHostLayout host;
   const std::string key = host.Path("/login.key");
   const std::string tool = std::string(TAV_BINARY_DIR) + "/bin/tavd-login-token";
   ASSERT_EQ(std::system((tool + " --new-key " + key).c_str()), 0);
   // A second key file is never written over an existing one.
   EXPECT_NE(std::system((tool + " --new-key " + key + " 2>/dev/null").c_str()), 0);
   // Signs with the key file made above, which also shows that the refused second run left a
   // usable key behind.
   FILE* p = popen((tool + " --key " + key + " --service svc --lifetime 60").c_str(), "r");
   ASSERT_NE(p, nullptr);
   char buf[4096] = {};
   // Asks for one byte less than the buffer holds, at most 4095, and n gives the token its length.
   // Anything the tool prints besides the token is part of the text checked below.
   const size_t n = fread(buf, 1, sizeof(buf) - 1, p);
   EXPECT_EQ(pclose(p), 0);
   const std::string token(buf, n);
   // A JWT in compact form is header.payload.signature, so it has exactly two dots.
   EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
}

// A method that starts a long-running operation hands back its task at
// once; the task is an object of the endpoint that the client follows to
// its result, and the server still stops cleanly afterwards.
TEST(MgmtE2E, TaskOfALongRunningCallIsFollowedToItsResult)
{
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   TestManagementService mgmt(host);
   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();

   using Tav::Replica::ServerManager;
   using Tav::Replica::TaskInfo;
   SoapTestClient& client = mgmt.Client();
   ASSERT_EQ(client
                .Call<Tav::Replica::SessionManager>("TavSessionManager", "loginByJWT",
                                                    Strings({"svc", "1", mgmt.Token("svc")}))
                .fault,
             "");
   // The operation runs under the id the client gave its call.
   client.requestContext = new Zulat::RequestContext();
   client.requestContext->Set("operationID", "e2e-op-4711");
   SoapTestClient::Answer started = client.Call<ServerManager>("TavServerManager", "getConfigOptions");
   // Cleared right after the call, so that the later calls, such as those that follow the task, do
   // not carry the same operation id.
   client.requestContext = nullptr;
   ASSERT_EQ(started.fault, "") << tavd.Stderr();
   auto* task = dynamic_cast<Zulat::MoRef*>(started.result.get());
   ASSERT_NE(task, nullptr);
   // rfind with position 0 can match only at the start, so this is a prefix test.
   EXPECT_EQ(task->GetId().rfind("Tav.Replica.Task.", 0), 0u) << task->GetId();

   Kernix::Ref<TaskInfo> info = client.WaitTask(task->GetId());
   ASSERT_TRUE(info);
   EXPECT_EQ(info->state, TaskInfo::State::success) << tavd.Stderr();
   EXPECT_EQ(info->operation, "getConfigOptions");
   EXPECT_EQ(info->progress.GetValue(), 100);
   EXPECT_TRUE(info->result);
   // It cannot be cancelled once done.
   EXPECT_EQ(client.Call<Tav::Replica::Task>(task->GetId(), "cancel").fault, "tav.replica.fault.InvalidState");

   ExpectCleanStop(tavd);
   EXPECT_NE(tavd.Stderr().find("Done waiting for all LROs to complete"), std::string::npos);
   // Taken after the stop, so it covers the shutdown as well as the task's completion.
   const std::string log = tavd.Stderr();
   // The prefix "Tav.Replica.Task." is 17 characters long, so an id "Tav.Replica.Task.abc" is
   // searched for as "Completing Replica::Task abc".
   const size_t completed = log.find("Completing Replica::Task " + task->GetId().substr(17));
   ASSERT_NE(completed, std::string::npos) << log;
   // Goes back to the newline before the message, so that the operation id must stand on the same
   // log line, ahead of the message, and not just somewhere in the log.
   const size_t lineStart = log.rfind('\n', completed);
   EXPECT_NE(log.substr(lineStart, completed - lineStart).find("opID=e2e-op-4711"), std::string::npos)
      << log.substr(lineStart, completed - lineStart);
}

// A started server whose management service may log in; Start takes the
// settings to apply first.
class MgmtSessionsE2E : public ::testing::Test {
protected:
   // A failed ASSERT here returns from Start only, not from the test. Callers wrap it in
   // ASSERT_NO_FATAL_FAILURE to stop as well.
   void Start(const std::vector<std::pair<std::string, std::string>>& settings = {})
   {
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      for (const auto& [key, value] : settings)
         _host.SetConfig(key, value);
      // The process is created here and not with the fixture, so that the settings are in place
      // before it reads them. Until then _tavd is empty and must not be dereferenced.
      _tavd.emplace(_host, std::vector<std::string>{"--mdvport", std::to_string(FreeLocalPort())});
      ASSERT_TRUE(_tavd->WaitForLog("Start-up complete.")) << _tavd->Stderr();
   }
   // Returns the fault name, which is empty when the login succeeded. The token is signed for the
   // same service name that is passed as the first argument.
   std::string LogIn(SoapTestClient& client, const std::string& service = "svc")
   {
      return client
         .Call<Tav::Replica::SessionManager>("TavSessionManager", "loginByJWT",
                                             Strings({service, "1", _mgmt.Token(service)}))
         .fault;
   }
   // Probes whether a client's session is logged in: the option comes back if it is, and a
   // SecurityError fault if not.
   SoapTestClient::Answer KeyFileOption(SoapTestClient& client)
   {
      return client.Call<Tav::Replica::ServerManager>("TavServerManager", "getBootOption",
                                                      Strings({"loginTokenKeyFile"}));
   }
   std::string SocketPath() const { return _host.Path("/var/run/korvan/proxy-tav"); }

   TempHostLayout _host;
   // Built from _host, so it must stay declared after it. Members are destroyed in reverse order,
   // which ends the process before the layout goes away.
   TestManagementService _mgmt{_host};
   std::optional<TavdProcess> _tavd;
};

// Strangers on the endpoint: calls that carry no session cookie and do not
// log in keep no session, so no number of them pushes out the session of a
// service that logged in (the table holds 4096).
TEST_F(MgmtSessionsE2E, StrangersCannotEndALoggedInSession)
{
   namespace asio = boost::asio;
   namespace http = boost::beast::http;
   ASSERT_NO_FATAL_FAILURE(Start());
   SoapTestClient& client = _mgmt.Client();
   ASSERT_EQ(LogIn(client), "") << _tavd->Stderr();

   Zulat::ManagedObjectType* type = Zulat::GetMoType<Tav::Replica::SessionManager>();
   Kernix::Ref<Zulat::MoRef> self(Zulat::MakeMoRef(type->GetName(), "TavSessionManager"));
   http::request<http::string_body> req(http::verb::post, "/tav", 11);
   req.set(http::field::host, "localhost");
   req.set(http::field::content_type, "text/xml");
   // The body is a logoff call, which reaches the session manager without logging in. The request
   // is built by hand so that it never carries a cookie, even if an answer were to set one.
   req.body() = Zulat::Soap::SerializeRequest(*self, type->FindMethod("logoff"), {});
   req.keep_alive(true);
   // Sets the Content-Length from the body, so it has to follow the body's assignment.
   req.prepare_payload();
   asio::io_context io;
   asio::local::stream_protocol::socket stranger(io);
   stranger.connect(asio::local::stream_protocol::endpoint(SocketPath()));
   // Kept across the loop, since a read may leave bytes in it that belong to the next response.
   boost::beast::flat_buffer buffer;
   int answered = 0;
   int cookies = 0;
   // 5000 calls are 904 more than the table holds. If each had kept a session, the one logged in
   // before the loop would have been pushed out.
   for (int i = 0; i < 5000; ++i) {
      http::write(stranger, req);
      // Made anew for every answer, so a header from an earlier one cannot be counted again.
      http::response<http::string_body> res;
      http::read(stranger, buffer, res);
      answered += res.result_int() == 200 ? 1 : 0;
      cookies += res.count(http::field::set_cookie) != 0 ? 1 : 0;
   }
   EXPECT_EQ(answered, 5000);
   EXPECT_EQ(cookies, 0) << "a session was kept for a caller that did not log in";

   SoapTestClient::Answer option = KeyFileOption(client);
   EXPECT_EQ(option.fault, "") << "the logged-in session was pushed out";
   EXPECT_EQ(Text(option), "/etc/korvan/ssl/tavd-login-token.key");
   ExpectCleanStop(*_tavd);
}

// The session table's size comes from "kernix/soap/maxSessionCount": with
// room for one, a second service's login pushes the first one's out.
TEST_F(MgmtSessionsE2E, TheSessionTableTakesItsSizeFromTheSoapSettings)
{
   ASSERT_NO_FATAL_FAILURE(Start({{"kernix/soap/maxSessionCount", "1"}}));
   SoapTestClient first(SocketPath());
   SoapTestClient second(SocketPath());
   // The first login takes the single place and the second, from its own client, takes it over.
   // The first client's next call is then refused like one that never logged in, while the second
   // is answered.
   ASSERT_EQ(LogIn(first), "");
   ASSERT_EQ(LogIn(second, "svc2"), "");
   EXPECT_EQ(KeyFileOption(first).fault, "sirex.fault.SecurityError");
   EXPECT_EQ(KeyFileOption(second).fault, "");
   ExpectCleanStop(*_tavd);
}

} // namespace
