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
