/*
 * Drives the proxy controller against a simulated kproxyd and checks the exact order of the HTTP
 * requests it sends, along with the document the simulator holds afterwards. One test compares the
 * generated document with golden files and needs no simulator. The others share a fixture that
 * starts the simulator, hands its ports to the controller through an environment variable, and
 * returns the requests logged since the previous look. A test therefore goes in steps: change the
 * controller, take the fresh requests, compare. The options are process-wide variables, so they
 * are saved before a test and put back after it.
 */
#include "server/host/ProxyCtrl.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/core/BoostKernixSocketOptions.h"
#include "server/core/TavSrvOptions.h"
#include "server/host/ProxyCtrlOptions.h"
#include "shared/HostLayout.h"
#include "tests/support/KproxydSim.h"
#include "tests/support/TavTestSupport.h"

namespace {

using TavServer::ProxyCtrl;
namespace Opt = TavServer::ProxyCtrlOptions;
namespace SrvOpt = TavServer::TavSrvOptions;

// The document names the tunnel socket below the host root.
const std::string& kHostRoot = TavTest::UseTempHostRoot();

// BuildConfig gets these ports directly and the fixture's controller gets them through its
// constructor, so the golden files and the expected documents have to agree with them.
constexpr int32_t kPlain = 9000;
constexpr int32_t kSecure = 9001;
// The simulator logs a request as method, path and the status it answered, so these strings check
// the outcome too. A DELETE gets 204 when there was a document to remove and 404 when there was
// none.
const std::string kPut = "PUT /kproxyd/config/json/tavd-endpoints.json 204";
const std::string kDelete = "DELETE /kproxyd/config/json/tavd-endpoints.json 204";
const std::string kDeleteNone = "DELETE /kproxyd/config/json/tavd-endpoints.json 404";

// A missing golden file reads as an empty string here, so it shows up as a failed comparison in
// the caller and not as an exception.
std::string Golden(const std::string& name)
{
   std::ifstream in(std::string(TAV_SOURCE_DIR) + "/server/host/test/golden/" + name);
   std::ostringstream text;
   text << in.rdbuf();
   std::string out = text.str();
   // The socket path depends on the host root in use, so the golden files carry a placeholder and
   // the real path is put in here.
   const std::string pipe = TavShared::HostLayout::Resolve(SrvOpt::datapathTunnelUnixSocketPath);
   const size_t at = out.find("@PIPE@");
   // One occurrence is replaced, the first; 6 is the length of the placeholder.
   if (at != std::string::npos)
      out.replace(at, 6, pipe);
   // The document is sent without a final newline.
   if (!out.empty() && out.back() == '\n')
      out.pop_back();
   return out;
}

// The options this unit reads, at their defaults; each test sets its own.
class ProxyOptions {
public:
   // The current values are copied before the test body changes them.
   ProxyOptions()
      : _tunnel(SrvOpt::datapathTunnelEnabled),
        _maxConn(SrvOpt::maxDatapathClientConnections),
        _down(Opt::proxyMaxDownstreamBufferBytes),
        _up(Opt::proxyMaxUpstreamBufferBytes),
        _retry(Opt::proxyConfigCommitRetryDelaySec),
        _maxWait(Opt::proxyConfigUpdateMaxWaitSec)
   {}
   // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
   ~ProxyOptions()
   {
      SrvOpt::datapathTunnelEnabled = _tunnel;
      SrvOpt::maxDatapathClientConnections = _maxConn;
      Opt::proxyMaxDownstreamBufferBytes = _down;
      Opt::proxyMaxUpstreamBufferBytes = _up;
      Opt::proxyConfigCommitRetryDelaySec = _retry;
      Opt::proxyConfigUpdateMaxWaitSec = _maxWait;
   }

private:
   bool _tunnel;
   int _maxConn;
   long _down, _up, _retry, _maxWait;
};

// The whole text is compared, so a change in key order or spacing fails as well as a wrong value.
TEST(ProxyCtrlConfig, TheDocumentForOneAndSeveralAddressesIsTheGoldenOne)
{
   ProxyOptions keep;
   struct Case {
      const char* golden;
      bool plain;
      bool tls;
      std::vector<std::string> addresses;
      long down;
      long up;
      int maxConnections;
   };
   // The rows cover one plain listener, both listeners with three addresses (one of them IPv6) and
   // nonzero buffer sizes, and TLS alone with a connection maximum of 0.
   const Case cases[] = {
      {"proxy-plain-one-address.json", true, false, {"10.0.0.5"}, 0, 0, 300},
      {"proxy-both-three-addresses.json", true, true, {"10.0.0.5", "10.0.0.6", "fd00::7"}, 65536, 131072, 300},
      {"proxy-tls-only-no-limit.json", false, true, {"10.0.0.5"}, 0, 0, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.golden);
      // BuildConfig takes no limits as arguments, so a case passes them through the option
      // variables, which have to be set before the call.
      Opt::proxyMaxDownstreamBufferBytes = c.down;
      Opt::proxyMaxUpstreamBufferBytes = c.up;
      SrvOpt::maxDatapathClientConnections = c.maxConnections;
      EXPECT_EQ(ProxyCtrl::BuildConfig(c.plain, kPlain, c.tls, kSecure, c.addresses), Golden(c.golden));
   }
}

class ProxyCtrlTest : public TavTest::TempDirTest {
protected:
   // The order counts: the options are set first, then the simulator starts, then its ports go
   // into the environment, and the controller is built last.
   void SetUp() override
   {
      SrvOpt::datapathTunnelEnabled = true;
      // One second is the retry delay that the sleeps and waits in the tests below are measured
      // against.
      Opt::proxyConfigCommitRetryDelaySec = 1;
      _sim = std::make_unique<TavTest::KproxydSim>(Join("kproxyd"));
      ::setenv("TAVD_LOCAL_PORTS", _sim->LocalPorts().c_str(), 1);
      _proxy = Kernix::Ref<ProxyCtrl>(new ProxyCtrl(kPlain, kSecure));
   }
   // The variable belongs to the whole process, so it is removed before another test can pick up
   // ports of a simulator that is gone.
   void TearDown() override { ::unsetenv("TAVD_LOCAL_PORTS"); }

   // The requests since the last look.
   std::vector<std::string> Take()
   {
      // The min keeps the start inside the list if the log became shorter: with 3 seen and 2
      // logged, the range starts at the end and is empty.
      std::vector<std::string> all = _sim->Requests();
      std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(_seen, all.size())), all.end());
      _seen = all.size();
      return fresh;
   }

   // Members are destroyed in reverse order, so the controller reference goes first, then the
   // simulator, and the options are restored last.
   ProxyOptions _keep;
   std::unique_ptr<TavTest::KproxydSim> _sim;
   Kernix::Ref<ProxyCtrl> _proxy;
   size_t _seen = 0;
};

using Requests = std::vector<std::string>;

// Follows both reference counts through a full cycle: collected while stunned, published together,
// withdrawn one kind at a time.
TEST_F(ProxyCtrlTest, ReferencesWhileStunnedArePublishedAtOnceByUnstun)
{
   _proxy->Stun();
   EXPECT_EQ(Take(), Requests{kDeleteNone}) << "the stun removes a document an earlier run left";
   _proxy->SetAddresses({"10.0.0.5"});
   _proxy->AddPortRef(false);
   _proxy->AddPortRef(true);
   EXPECT_EQ(Take(), Requests{});

   _proxy->Unstun();
   // Two references and one address list collected during the stun come out as a single PUT.
   EXPECT_EQ(Take(), Requests{kPut});
   const auto doc = _sim->Document();
   ASSERT_TRUE(doc.has_value());
   EXPECT_EQ(*doc, ProxyCtrl::BuildConfig(true, kPlain, true, kSecure, {"10.0.0.5"}));

   // Only the first and the last reference of a kind commit.
   _proxy->AddPortRef(true);
   // The TLS count goes from 1 to 2 and back to 1, so the published state is unchanged and nothing
   // is sent.
   _proxy->ReleasePortRef(true);
   EXPECT_EQ(Take(), Requests{});
   // The plain count reaches 0 while the TLS count is still 1, so the document is replaced by one
   // without the plain listener, not deleted.
   _proxy->ReleasePortRef(false);
   EXPECT_EQ(Take(), Requests{kPut});
   EXPECT_EQ(*_sim->Document(), ProxyCtrl::BuildConfig(false, kPlain, true, kSecure, {"10.0.0.5"}));
   _proxy->ReleasePortRef(true);
   EXPECT_EQ(Take(), Requests{kDelete});
   EXPECT_FALSE(_sim->Document().has_value());

   // New addresses republish while running.
   _proxy->AddPortRef(true);
   // The first PUT comes from the new reference with the old address, the second from the new
   // address list.
   _proxy->SetAddresses({"10.0.0.6", "10.0.0.7"});
   EXPECT_EQ(Take(), (Requests{kPut, kPut}));
   EXPECT_EQ(*_sim->Document(), ProxyCtrl::BuildConfig(false, kPlain, true, kSecure, {"10.0.0.6", "10.0.0.7"}));
   // A TLS reference is still held here, yet the stun withdraws the document.
   _proxy->Stun();
   EXPECT_EQ(Take(), Requests{kDelete});
}

TEST_F(ProxyCtrlTest, APutAnsweredOtherThan204IsRetriedUntilItSucceeds)
{
   _proxy->SetAddresses({"10.0.0.5"});
   EXPECT_EQ(Take(), Requests{kDeleteNone}) << "running without references: no listener";
   // Even a 200 counts as a failure; 204 is the answer that ends a PUT.
   _sim->SetControl("PUT 200\n");
   _proxy->AddPortRef(true);
   // The wait takes a total, not a difference: one request was seen, so it waits for three, the
   // first PUT and one retry.
   ASSERT_TRUE(_sim->WaitForRequests(_seen + 2)) << "the failed PUT is retried";
   EXPECT_EQ(Take(), (Requests{"PUT /kproxyd/config/json/tavd-endpoints.json 200",
                               "PUT /kproxyd/config/json/tavd-endpoints.json 200"}));
   _sim->SetControl("");
   ASSERT_TRUE(_sim->WaitForRequests(_seen + 1));
   EXPECT_EQ(Take(), Requests{kPut});
   EXPECT_TRUE(_sim->Document().has_value());
   // Success ends the retries.
   std::this_thread::sleep_for(std::chrono::milliseconds(1500));
   // The sleep is longer than the one second retry delay, so a retry still pending would have been
   // logged by now.
   EXPECT_EQ(Take(), Requests{});
   _proxy->ReleasePortRef(true);
}

// The withdrawal has to survive an outage, or the proxy would come back still holding a listener
// nobody references.
TEST_F(ProxyCtrlTest, TheLastReleaseWhileTheProxyIsDownIsRetriedUntilTheDeleteSucceeds)
{
   _proxy->SetAddresses({"10.0.0.5"});
   _proxy->AddPortRef(false);
   EXPECT_EQ(Take(), (Requests{kDeleteNone, kPut}));

   _sim->Stop();
   _proxy->ReleasePortRef(false); // nothing listens: the DELETE fails at once
   // This outlasts the one second delay, so a retry also falls into the outage and has to lead to
   // another.
   std::this_thread::sleep_for(std::chrono::milliseconds(1200));
   _sim->Start();
   ASSERT_TRUE(_sim->WaitForRequests(_seen + 1));
   EXPECT_EQ(Take(), Requests{kDelete});
   EXPECT_FALSE(_sim->Document().has_value());
   std::this_thread::sleep_for(std::chrono::milliseconds(1500));
   EXPECT_EQ(Take(), Requests{}) << "a 204 ends the retries";
}

// Covers the two ways a DELETE stops being repeated: an answer that counts as success, and a newer
// change.
TEST_F(ProxyCtrlTest, ADeleteAnswered404IsSuccessAndALaterChangeReplacesAPendingRetry)
{
   _proxy->Stun();
   EXPECT_EQ(Take(), Requests{kDeleteNone});
   std::this_thread::sleep_for(std::chrono::milliseconds(1500));
   EXPECT_EQ(Take(), Requests{}) << "404 is not retried";

   // A failing DELETE leaves a retry; the unstun's PUT replaces it, and no
   // outdated DELETE follows.
   _sim->SetControl("DELETE 500\n");
   // Stunning an already stunned controller sends the DELETE again, which gives this test a
   // request that fails.
   _proxy->Stun();
   EXPECT_EQ(Take(), Requests{"DELETE /kproxyd/config/json/tavd-endpoints.json 500"});
   _sim->SetControl("");
   _proxy->SetAddresses({"10.0.0.5"});
   _proxy->AddPortRef(true);
   _proxy->Unstun();
   // The addresses and the reference were added during the stun, so the unstun's PUT is the one
   // request since the failed DELETE.
   EXPECT_EQ(Take(), Requests{kPut});
   std::this_thread::sleep_for(std::chrono::milliseconds(1500));
   EXPECT_EQ(Take(), Requests{});
   EXPECT_TRUE(_sim->Document().has_value());
   _proxy->ReleasePortRef(true);
}

// The requests go out without the controller's lock: a caller waits at most
// proxyConfigUpdateMaxWaitSec for the proxy, a change made while a request is
// out is published right after it, and nothing outdated is sent last.
TEST_F(ProxyCtrlTest, AProxySlowToAnswerHoldsUpNoCallerAndTheLastStateWins)
{
   _proxy->SetAddresses({"10.0.0.5"});
   EXPECT_EQ(Take(), Requests{kDeleteNone});
   // Two calls wait about one second each, which stays below the four seconds the simulator holds
   // back its answer.
   Opt::proxyConfigUpdateMaxWaitSec = 1;
   _sim->SetControl("delay 4000\n");
   _proxy->AddPortRef(true);
   _proxy->ReleasePortRef(true);
   EXPECT_EQ(Take(), Requests{}) << "both calls returned before the proxy answered the first request";
   _sim->SetControl("");
   ASSERT_TRUE(_sim->WaitForRequests(_seen + 2));
   // The release came while the PUT was out, so its DELETE follows once the PUT has been answered.
   EXPECT_EQ(Take(), (Requests{kPut, kDelete}));
   EXPECT_FALSE(_sim->Document().has_value());
   std::this_thread::sleep_for(std::chrono::milliseconds(1500));
   EXPECT_EQ(Take(), Requests{});
}

// A retry delay of 0 (refused when configured, but set here directly) never
// makes a failing request repeat without a pause.
TEST_F(ProxyCtrlTest, AZeroRetryDelayStillPausesBetweenRetries)
{
   Opt::proxyConfigCommitRetryDelaySec = 0;
   _proxy->SetAddresses({"10.0.0.5"});
   Take();
   _sim->SetControl("PUT 500\n");
   _proxy->AddPortRef(true);
   EXPECT_EQ(Take(), Requests{"PUT /kproxyd/config/json/tavd-endpoints.json 500"});
   std::this_thread::sleep_for(std::chrono::milliseconds(500));
   // The first PUT failed at once, so half a second without another request shows that a pause is
   // kept even at delay 0.
   EXPECT_EQ(Take(), Requests{}) << "retried without a pause";
   _sim->SetControl("");
   ASSERT_TRUE(_sim->WaitForRequests(_seen + 1));
   EXPECT_EQ(Take(), Requests{kPut});
   _proxy->ReleasePortRef(true);
}

TEST_F(ProxyCtrlTest, NoListenerIsPublishedWithoutAddresses)
{
   _proxy->AddPortRef(true);
   EXPECT_EQ(Take(), Requests{kDeleteNone}) << "no addresses yet: the document is withdrawn, not half made";
   _proxy->SetAddresses({"10.0.0.5"});
   EXPECT_EQ(Take(), Requests{kPut});
   // The TLS reference is still held, but an empty address list withdraws the document all the
   // same.
   _proxy->SetAddresses({});
   EXPECT_EQ(Take(), Requests{kDelete});
   _proxy->ReleasePortRef(true);
   // Whatever the release sent is taken and dropped without being checked.
   Take();
}

TEST_F(ProxyCtrlTest, AReleaseAtZeroIsRefused)
{
   _proxy->SetAddresses({"10.0.0.5"});
   Take();
   _proxy->ReleasePortRef(true);
   EXPECT_EQ(Take(), Requests{});
   // The count did not wrap: the next reference is the first again.
   _proxy->AddPortRef(true);
   EXPECT_EQ(Take(), Requests{kPut});
   _proxy->ReleasePortRef(true);
   // One release is enough to delete again, which shows that the refused release left no debt in
   // the count.
   EXPECT_EQ(Take(), Requests{kDelete});
}

TEST_F(ProxyCtrlTest, WithTheDirectDataPathTheProxyIsNeverAsked)
{
   // Set after the fixture built the controller with the tunnel enabled, so the option has to be
   // read when a call is made, not at construction.
   SrvOpt::datapathTunnelEnabled = false;
   _proxy->SetAddresses({"10.0.0.5"});
   _proxy->AddPortRef(true);
   _proxy->Stun();
   _proxy->Unstun();
   _proxy->ReleasePortRef(true);
   EXPECT_EQ(Take(), Requests{});
}

} // namespace
