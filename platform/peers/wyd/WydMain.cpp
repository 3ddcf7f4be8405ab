// wyd simulator: the data-protection daemon's SOAP service ("/wyd") on a
// unix-domain socket, for tests and the demo.
//
//   wyd --socket S --ready-file F --inventory I [--log L]
//
// Inventory keys (besides those of ../kelpd/SimServer.h):
//   "loginText": "..."   the text Login must carry (any non-empty when unset)
//   "tasks": [{"id": "task-1", "info": {"state": 1, "progress": 5}}]
//        the daemon's tasks (Task objects); a task missing from the list is
//        gone (ManagedObjectNotFound)
#include <unistd.h>

#include <fstream>
#include <thread>
#include <iostream>
#include <string>

#include "platform/peers/kelpd/SimServer.h"
#include "platform/peers/wyd/WydSim.h"

namespace {

using PeerSim::CallContext;
using PeerSim::Registrar;
using Zulat::SoapNode;

PeerSim::ObjectModel Model(const rapidjson::Document& inv)
{
   PeerSim::ObjectModel m;
   m["uq-session-manager"].type = "UqSessionManager";
   m["uq-service-instance"].type = "UqServiceInstance";
   m["uq-property-collector"].type = "PropertyCollector";
   m["uq-protection-service"].type = "UqProtectionService";
   if (inv.HasMember("tasks") && inv["tasks"].IsArray()) {
      for (const auto& t : inv["tasks"].GetArray()) {
         if (!t.IsObject() || !t.HasMember("id"))
            continue;
         PeerSim::SimObject& o = m[t["id"].GetString()];
         o.type = "Task";
         if (t.HasMember("info"))
            o.props["info"] = PeerSim::FromJson("info", t["info"]);
      }
   }
   WydSim::RunModelHooks(m, inv);
   return m;
}

const Registrar kLogin(
   "Login",
   [](CallContext& ctx) {
      auto inv = ctx.server.Inventory();
      std::string want =
         inv->HasMember("loginText") && (*inv)["loginText"].IsString() ? (*inv)["loginText"].GetString() : "";
      std::string text = ctx.ArgText("text");
      if (text.empty() || (!want.empty() && text != want))
         PeerSim::Throw("InvalidLogin", "Login refused");
      ctx.setCookie = ctx.server.NewSession();
      return SoapNode();
   },
   false);

const Registrar kVersion("QueryVersion", [](CallContext&) { return SoapNode("returnval", "wyd-sim-1.0"); });

const Registrar kCancel("CancelTask", [](CallContext& ctx) {
   PeerSim::ObjectModel model = ctx.server.Model();
   if (!model.count(ctx.call.self->GetId())) {
      PeerSim::Fault f{"ManagedObjectNotFound", "No such task", SoapNode("ManagedObjectNotFound")};
      f.members.AddRef("obj", *ctx.call.self);
      throw f;
   }
   ctx.server.Log("cancelled " + ctx.call.self->GetId());
   WydSim::RunCancelHooks(ctx.call.self->GetId());
   return SoapNode();
});

} // namespace

int main(int argc, char** argv)
{
   PeerSim::Options o;
   std::string socket, ready;
   for (int i = 1; i + 1 < argc; i += 2) {
      std::string a = argv[i];
      std::string v = argv[i + 1];
      if (a == "--socket")
         socket = v;
      else if (a == "--ready-file")
         ready = v;
      else if (a == "--inventory")
         o.inventoryPath = v;
      else if (a == "--log")
         o.logPath = v;
      else {
         std::cerr << "wyd: unknown option " << a << "\n";
         return 2;
      }
   }
   if (socket.empty() || o.inventoryPath.empty()) {
      std::cerr << "usage: wyd --socket S --ready-file F --inventory I [--log L]\n";
      return 2;
   }
   o.model = Model;
   o.versions = [](const rapidjson::Document&, const std::string& ns) {
      return ns == "uq" ? std::vector<std::string>{"uq.version.version3"} : std::vector<std::string>{};
   };
   try {
      ::unlink(socket.c_str());
      PeerSim::Server server(o);
      std::thread([&] {
         // The socket exists once the acceptor is made; tell the test then.
         for (int i = 0; i < 2000; ++i) {
            if (::access(socket.c_str(), F_OK) == 0)
               break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         if (!ready.empty())
            std::ofstream(ready) << "ready\n";
      }).detach();
      server.ServeUnix(socket);
   } catch (const std::exception& e) {
      std::cerr << "wyd: " << e.what() << "\n";
      return 1;
   }
   return 0;
}
