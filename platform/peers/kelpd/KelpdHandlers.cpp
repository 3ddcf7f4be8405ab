// The kelpd simulator's service root, sessions, host systems, reverse proxy,
// file-copy service and tasks.
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <random>

#include "platform/peers/kelpd/Kelpd.h"

namespace Kelpd {

namespace {

using PeerSim::CallContext;
using PeerSim::Registrar;
using Zulat::SoapNode;

std::string InventoryText(PeerSim::Server& s, const char* key, const std::string& def)
{
   auto inv = s.Inventory();
   return inv->HasMember(key) && (*inv)[key].IsString() ? (*inv)[key].GetString() : def;
}

SoapNode Session(CallContext& ctx, const std::string& user)
{
   ctx.setCookie = ctx.server.NewSession();
   SoapNode r("returnval", "", "UserSession");
   r.Add("key", ctx.setCookie);
   r.Add("userName", user);
   return r;
}

std::mutex gLock;
std::map<std::string, std::string> gTickets; // user -> one-time password
std::vector<SoapNode> gEndpoints;
int gTicketCounter = 0;

const Registrar kContent(
   "RetrieveServiceContent",
   [](CallContext&) {
      SoapNode r("returnval", "", "ServiceContent");
      r.Add("sessionManager", "SessionManager", "SessionManager");
      r.Add("propertyCollector", "propertyCollector", "PropertyCollector");
      r.Add("rootFolder", "group-d1", "Folder");
      r.Add("virtualDiskManager", "virtualDiskManager", "VirtualDiskManager");
      r.Add("fileManager", "FileManager", "FileManager");
      r.Add("taskManager", "TaskManager", "TaskManager");
      r.Add("searchIndex", "SearchIndex", "SearchIndex");
      r.Add("eventManager", "EventManager", "EventManager");
      return r;
   },
   false);

const Registrar kInternal(
   "RetrieveInternalContent",
   [](CallContext&) {
      SoapNode r("returnval", "", "InternalServiceContent");
      r.Add("proxyService", "proxyService", "ProxyService");
      r.Add("oltService", "oltService", "OltService");
      return r;
   },
   false);

const Registrar kTime("CurrentTime", [](CallContext&) {
   return SoapNode("returnval", std::to_string(std::time(nullptr)), "dateTime");
});

// A peer logs in by the certificate it reached over TLS.
const Registrar kThumbprintLogin(
   "LoginBySSLThumbprint",
   [](CallContext& ctx) {
      if (!ctx.overTls)
         PeerSim::Throw("InvalidLogin", "Thumbprint login needs TLS");
      return Session(ctx, "tavd-peer");
   },
   false);

const Registrar kLocalTicket(
   "AcquireLocalTicket",
   [](CallContext& ctx) {
      std::string user = InventoryText(ctx.server, "localUser", "zfruser-ticket");
      std::random_device rd;
      std::string password = "ticket-" + std::to_string(rd()) + std::to_string(rd());
      ::mkdir(ctx.server.GetOptions().stateDir.c_str(), 0700);
      std::string path;
      {
         std::lock_guard<std::mutex> g(gLock);
         path = ctx.server.GetOptions().stateDir + "/ticket-" + std::to_string(++gTicketCounter);
         gTickets[user] = password;
      }
      std::ofstream(path) << password;
      ctx.server.Log("ticket for " + ctx.ArgText("userName"));
      SoapNode r("returnval", "", "LocalTicket");
      r.Add("userName", user);
      r.Add("passwordFilePath", path);
      return r;
   },
   false);

const Registrar kLogin(
   "Login",
   [](CallContext& ctx) {
      std::string user = ctx.ArgText("userName");
      {
         std::lock_guard<std::mutex> g(gLock);
         auto it = gTickets.find(user);
         if (it == gTickets.end() || it->second != ctx.ArgText("password"))
            PeerSim::Throw("InvalidLogin", "Cannot complete login due to an incorrect user name or password.");
         gTickets.erase(it);
      }
      return Session(ctx, user);
   },
   false);

const Registrar kQarn("QueryText", [](CallContext& ctx) {
   return SoapNode("returnval", InventoryText(ctx.server, "qarnText", "qarn-local-host"));
});

const Registrar kEndpoints("GetEndpointList", [](CallContext&) {
   std::lock_guard<std::mutex> g(gLock);
   SoapNode r("returnval");
   for (const SoapNode& e : gEndpoints) {
      SoapNode c = e;
      c.name = "endpoint";
      r.Add(c);
   }
   return r;
});

const Registrar kAddEndpoint("AddEndpoint", [](CallContext& ctx) {
   const SoapNode* spec = ctx.Arg("spec");
   if (!spec)
      PeerSim::Throw("InvalidArgument", "spec");
   std::lock_guard<std::mutex> g(gLock);
   for (const SoapNode& e : gEndpoints) {
      if (e.Get("serverNamespace") == spec->Get("serverNamespace"))
         PeerSim::Throw("AlreadyExists", "Endpoint exists");
   }
   gEndpoints.push_back(*spec);
   ctx.server.Log("endpoint added " + spec->Get("serverNamespace") + " " + spec->Get("pipeName"));
   return SoapNode();
});

const Registrar kRemoveEndpoint("RemoveEndpoint", [](CallContext& ctx) {
   const SoapNode* spec = ctx.Arg("spec");
   std::lock_guard<std::mutex> g(gLock);
   for (auto it = gEndpoints.begin(); it != gEndpoints.end(); ++it) {
      if (spec && it->Get("serverNamespace") == spec->Get("serverNamespace")) {
         gEndpoints.erase(it);
         ctx.server.Log("endpoint removed " + spec->Get("serverNamespace"));
         return SoapNode();
      }
   }
   PeerSim::Throw("NotFound", "No such endpoint");
});

const Registrar kOltVersion("GetServerVersion", [](CallContext& ctx) {
   return SoapNode("returnval", InventoryText(ctx.server, "oltServerVersion", "olt-7.0"));
});

const Registrar kCancelTask("CancelTask", [](CallContext& ctx) {
   PeerSim::ObjectModel model = ctx.server.Model();
   if (!model.count(ctx.call.self->GetId())) {
      PeerSim::Fault f{"ManagedObjectNotFound", "No such task", SoapNode("ManagedObjectNotFound")};
      f.members.AddRef("obj", *ctx.call.self);
      throw f;
   }
   ctx.server.Log("cancelled " + ctx.call.self->GetId());
   return SoapNode();
});

} // namespace
} // namespace Kelpd
