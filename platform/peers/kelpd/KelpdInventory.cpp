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
Zulat::SoapNode Ticket(PeerSim::CallContext& ctx)
{
   Zulat::SoapNode ticket("returnval", std::string(), "OltTicket");
   auto inv = ctx.server.Inventory();
   if (inv->HasMember("oltTicket") && (*inv)["oltTicket"].IsObject()) {
      for (const auto& m : (*inv)["oltTicket"].GetObject())
         ticket.Add(PeerSim::FromJson(m.name.GetString(), m.value));
   }
   ticket.Add("sessionId", "olt-session-" + ctx.server.NewSession());
   ctx.server.Log("olt ticket " + ctx.call.method);
   return ticket;
}

const PeerSim::Registrar sSystemTicket("AcquireSystemTicket", [](PeerSim::CallContext& ctx) { return Ticket(ctx); });

const PeerSim::Registrar sDatastoreTicket("AcquireDatastoreTicket", [](PeerSim::CallContext& ctx) {
   const std::string ds = ctx.ArgText("datastore");
   if (ctx.server.Model().count(ds) == 0)
      PeerSim::Throw("InvalidDatastore", "No datastore " + ds);
   return Ticket(ctx);
});

} // namespace
} // namespace Kelpd
