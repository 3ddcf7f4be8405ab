// The kelpd simulator's search index and event manager.
//
// FindByUuid finds a virtual machine of the model by its property
// "config.instanceUuid" (with instanceUuid true) or "config.uuid"; the answer
// is its reference, or an empty result when none matches. PostEvent records
// the event in the call log as "event <objectId> <objectName>".
#include "platform/peers/kelpd/Kelpd.h"

namespace Kelpd {
namespace {

const PeerSim::Registrar sFindByUuid("FindByUuid", [](PeerSim::CallContext& ctx) {
   const std::string uuid = ctx.ArgText("uuid");
   const std::string key = ctx.ArgText("instanceUuid") == "true" ? "config.instanceUuid" : "config.uuid";
   for (const auto& [id, object] : ctx.server.Model()) {
      if (object.type != "VirtualMachine")
         continue;
      auto it = object.props.find(key);
      if (it != object.props.end() && it->second.text == uuid)
         return Zulat::SoapNode("returnval", id, "VirtualMachine");
   }
   return Zulat::SoapNode("returnval");
});

const PeerSim::Registrar sPostEvent("PostEvent", [](PeerSim::CallContext& ctx) {
   const Zulat::SoapNode* event = ctx.Arg("evt");
   ctx.server.Log("event " + (event ? event->Get("objectId") + " " + event->Get("objectName") : std::string("<none>")));
   return Zulat::SoapNode("returnval");
});

} // namespace
} // namespace Kelpd

namespace Kelpd {
namespace {

// Tickets of the network file copy service: "oltTicket" of the inventory
// ({"host": ..., "port": n, "sslThumbprint": ...}) with a fresh session id.
// A datastore ticket is refused for a datastore the model does not hold.
// Without "oltTicket" a ticket names this agent's own loopback address,
// port and certificate, where its copy service listens.
Zulat::SoapNode Ticket(PeerSim::CallContext& ctx, const std::optional<std::string>& folder)
{
   Zulat::SoapNode ticket("returnval", std::string(), "OltTicket");
   auto inv = ctx.server.Inventory();
   if (inv->HasMember("oltTicket") && (*inv)["oltTicket"].IsObject()) {
      for (const auto& m : (*inv)["oltTicket"].GetObject())
         ticket.Add(PeerSim::FromJson(m.name.GetString(), m.value));
   } else {
      ticket.Add("host", "127.0.0.1");
      ticket.AddInt("port", ctx.server.ListenPort());
      ticket.Add("sslThumbprint", OwnThumbprint());
   }
   const std::string id = "olt-session-" + ctx.server.NewSession();
   RecordTicket(id, folder);
   ticket.Add("sessionId", id);
   ctx.server.Log("olt ticket " + ctx.call.method);
   return ticket;
}

const PeerSim::Registrar sSystemTicket("AcquireSystemTicket",
                                       [](PeerSim::CallContext& ctx) { return Ticket(ctx, std::nullopt); });

const PeerSim::Registrar sDatastoreTicket("AcquireDatastoreTicket", [](PeerSim::CallContext& ctx) {
   const std::string ds = ctx.ArgText("datastore");
   if (ctx.server.Model().count(ds) == 0)
      PeerSim::Throw("InvalidDatastore", "No datastore " + ds);
   // A ticket for one datastore never opens another one.
   return Ticket(ctx, DatastoreFolder(ds));
});

} // namespace
} // namespace Kelpd
