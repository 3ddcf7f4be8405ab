// TestManagementService: the management service of an end-to-end test, doing
// what a site's management service does with a server: it holds the
// login-token key the server checks (written into the host folder at
// construction, so make it before the server starts), logs in over the
// managed-object endpoint's socket and loads the groups that lie unowned on
// the server's datastores. A server serves a group only once it is loaded
// (by such a call, or at start-up for the groups the host already owns).
//
// One service is used by one test thread. Not copyable.
#pragma once

#include <string>

#include "tests/support/SoapTestClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"

namespace TavTest {

class TestManagementService {
public:
   explicit TestManagementService(const TempHostLayout& host);
   TestManagementService(const TestManagementService&) = delete;
   TestManagementService& operator=(const TestManagementService&) = delete;

   // A login token for serviceId signed with the host's key, valid ten minutes.
   std::string Token(const std::string& serviceId = TempGroup::kServiceId) const;
   // Logs the client in as serviceId on the running server, in a new
   // session (each server process keeps its own sessions; a session logs in
   // once). False on a refusal.
   bool Login(const std::string& serviceId = TempGroup::kServiceId);
   // Logs in and loads the group from its datastore; "" once the server
   // logged the group loaded, otherwise what went wrong (the fault, or the
   // missing log line).
   std::string LoadGroup(TavdProcess& tavd, const std::string& groupId, const std::string& datastore);
   std::string LoadGroup(TavdProcess& tavd, const TempGroup& group)
   {
      return LoadGroup(tavd, group.GroupId(), group.Datastore());
   }

   // The group served by the running server: loaded through the API while
   // no host owns it, otherwise waited for (a restarted server loads the
   // groups its host owns by itself). "" or what went wrong.
   std::string Serve(TavdProcess& tavd, const TempGroup& group);

   SoapTestClient& Client() { return _client; }

private:
   // Logs in once per server process.
   bool LoginOn(const TavdProcess& tavd);

   std::string _secret;
   SoapTestClient _client;
   pid_t _loggedInto = -1;
};

// A login token for serviceId signed with secret, valid ten minutes. Throws
// std::runtime_error when it cannot be signed.
std::string SignLoginToken(const std::string& serviceId, const std::string& secret);

// Waits until the server logged the group loaded: a restarted server loads
// the groups its host owns by itself, after start-up completes.
bool WaitForGroupLoaded(TavdProcess& tavd, const std::string& groupId);

} // namespace TavTest
