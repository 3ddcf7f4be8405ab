#include "tests/support/TestManagementService.h"

#include <ctime>
#include <stdexcept>

#include "tools/login-token/LoginToken.h"
#include "types/TavReplica.h"

namespace TavTest {

namespace {

// The login-token key of test hosts; the server reads it from the host's
// SSL folder.
const char* kSecret = "0123456789abcdef0123456789abcdef-test-management";

} // namespace

TestManagementService::TestManagementService(const TempHostLayout& host)
   : _secret(kSecret),
     _client(host.Path("/var/run/korvan/proxy-tav"))
{
   host.WriteLoginTokenKey(_secret);
}

std::string TestManagementService::Token(const std::string& serviceId) const
{
   return SignLoginToken(serviceId, _secret);
}

std::string SignLoginToken(const std::string& serviceId, const std::string& secret)
{
   TavTools::LoginToken::Spec spec;
   spec.serviceId = serviceId;
   spec.expiresAt = std::time(nullptr) + 600;
   std::string token;
   std::string err = TavTools::LoginToken::Sign(spec, secret, token);
   if (!err.empty()) {
      throw std::runtime_error("cannot sign a login token: " + err);
   }
   return token;
}

bool TestManagementService::Login(const std::string& serviceId)
{
   _client.ResetSession();
   return _client.Login(serviceId, Token(serviceId));
}

bool TestManagementService::LoginOn(const TavdProcess& tavd)
{
   if (_loggedInto == tavd.Pid()) {
      return true;
   }
   if (!Login()) {
      return false;
   }
   _loggedInto = tavd.Pid();
   return true;
}

std::string TestManagementService::LoadGroup(TavdProcess& tavd, const std::string& groupId,
                                             const std::string& datastore)
{
   if (!LoginOn(tavd)) {
      return "login refused";
   }
   SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationManager>(
      "TavServer", "loadGroup", {Zulat::Box::Of(groupId), Zulat::Box::Of(datastore), Zulat::Box::Of(false)});
   if (!a.fault.empty()) {
      return "loadGroup " + groupId + " failed: " + a.fault;
   }
   if (!WaitForGroupLoaded(tavd, groupId)) {
      return "group " + groupId + " was not loaded";
   }
   return "";
}

std::string TestManagementService::Serve(TavdProcess& tavd, const TempGroup& group)
{
   if (group.MappingOwner().empty()) {
      return LoadGroup(tavd, group);
   }
   return WaitForGroupLoaded(tavd, group.GroupId()) ? "" : "group " + group.GroupId() + " was not loaded";
}

bool WaitForGroupLoaded(TavdProcess& tavd, const std::string& groupId)
{
   return tavd.WaitForLog("Group " + groupId + " loaded");
}

} // namespace TavTest
