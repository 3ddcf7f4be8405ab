/*
 * Builds the object model the simulator answers from out of the inventory JSON, and names the API
 * versions it offers. BuildModel first takes in the objects the inventory lists, then lays a fixed
 * skeleton of managers, folders and one host over them, and last runs the registered hooks.
 * SetServer must run before the first GetServer, which hands the one server to the rest of the
 * simulator.
 */
#include "platform/peers/kelpd/Kelpd.h"

namespace Kelpd {

namespace {

// Null until SetServer; nothing here deletes it.
PeerSim::Server* gServer = nullptr;

std::vector<std::function<void(PeerSim::ObjectModel&)>>& Hooks()
{
   // Built on first use, so AddModelHook also works from static initializers of other source
   // files, whatever their order.
   static std::vector<std::function<void(PeerSim::ObjectModel&)>> h;
   return h;
}

// The id becomes the node's text, so the last two arguments swap places here.
Zulat::SoapNode Ref(const std::string& name, const std::string& type, const std::string& id)
{
   return Zulat::SoapNode(name, id, type);
}

// Each child is named after its type; with no ids the node stays but has no children.
Zulat::SoapNode RefList(const std::string& name, const std::string& type, const std::vector<std::string>& ids)
{
   Zulat::SoapNode n(name);
   for (const std::string& id : ids)
      n.Add(Ref(type, type, id));
   return n;
}

void AddProps(PeerSim::SimObject& o, const rapidjson::Value& v)
{
   if (!v.IsObject())
      return;
   // Dotted names stay flat: "config.uuid" is one key, the one FindByUuid looks up, not a path.
   for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      std::string key = it->name.GetString();
      if (key == "id" || key == "type")
         continue;
      o.props[key] = PeerSim::FromJson(key, it->value);
   }
}

// The default stands in only for a missing key or a non-array. An empty array gives an empty list,
// and ["a", 5] gives just "a".
std::vector<std::string> Strings(const rapidjson::Document& inv, const char* key, std::vector<std::string> def)
{
   if (!inv.HasMember(key) || !inv[key].IsArray())
      return def;
   std::vector<std::string> out;
   for (const auto& v : inv[key].GetArray()) {
      if (v.IsString())
         out.push_back(v.GetString());
   }
   return out;
}

} // namespace

void SetServer(PeerSim::Server* server) { gServer = server; }

void AddModelHook(std::function<void(PeerSim::ObjectModel&)> hook) { Hooks().push_back(std::move(hook)); }

PeerSim::Server& GetServer() { return *gServer; }

std::vector<std::string> Versions(const rapidjson::Document& inv, const std::string& ns)
{
   if (ns == "orv")
      return Strings(inv, "apiVersions", {"orv.version.version27"});
   if (ns == "nfc")
      return Strings(inv, "oltVersions", {"nfc.version.version13"});
   return {};
}

PeerSim::ObjectModel BuildModel(const rapidjson::Document& inv)
{
   PeerSim::ObjectModel m;
   // An id already in the model keeps its properties and only has its type replaced.
   auto add = [&](const std::string& id, const std::string& type) -> PeerSim::SimObject& {
      PeerSim::SimObject& o = m[id];
      o.type = type;
      return o;
   };
   // Ids in inventory order, for the reference lists below; an id listed twice is one object but
   // two references.
   std::vector<std::string> datastores, vms;
   if (inv.HasMember("datastores") && inv["datastores"].IsArray()) {
      for (const auto& d : inv["datastores"].GetArray()) {
         if (!d.IsObject() || !d.HasMember("id"))
            continue;
         PeerSim::SimObject& o = add(d["id"].GetString(), "Datastore");
         AddProps(o, d);
         datastores.push_back(d["id"].GetString());
      }
   }
   if (inv.HasMember("vms") && inv["vms"].IsArray()) {
      for (const auto& v : inv["vms"].GetArray()) {
         if (!v.IsObject() || !v.HasMember("id"))
            continue;
         PeerSim::SimObject& o = add(v["id"].GetString(), "VirtualMachine");
         AddProps(o, v);
         vms.push_back(v["id"].GetString());
      }
   }
   if (inv.HasMember("tasks") && inv["tasks"].IsArray()) {
      for (const auto& t : inv["tasks"].GetArray()) {
         if (t.IsObject() && t.HasMember("id"))
            AddProps(add(t["id"].GetString(), "Task"), t);
      }
   }
   // A "VirtualMachine" given here is found by FindByUuid but is not among the children of
   // group-v1, which come from "vms".
   if (inv.HasMember("objects") && inv["objects"].IsArray()) {
      for (const auto& t : inv["objects"].GetArray()) {
         if (t.IsObject() && t.HasMember("id") && t.HasMember("type"))
            AddProps(add(t["id"].GetString(), t["type"].GetString()), t);
      }
   }

   // Coming after the inventory, these types and the properties assigned below win over entries
   // with the same id.
   add("ServiceInstance", "ServiceInstance");
   add("SessionManager", "SessionManager");
   add("propertyCollector", "PropertyCollector");
   add("FileManager", "FileManager");
   add("virtualDiskManager", "VirtualDiskManager");
   add("TaskManager", "TaskManager");
   add("SearchIndex", "SearchIndex");
   add("EventManager", "EventManager");
   add("proxyService", "ProxyService");
   add("oltService", "OltService");
   add("ha-olt-manager", "OltManager");
   // The path down to the host is group-d1, datacenter-1, group-h1, cr-1, host-1.
   add("group-d1", "Folder").props["childEntity"] = RefList("childEntity", "Datacenter", {"datacenter-1"});
   PeerSim::SimObject& dc = add("datacenter-1", "Datacenter");
   dc.props["vmFolder"] = Ref("vmFolder", "Folder", "group-v1");
   dc.props["hostFolder"] = Ref("hostFolder", "Folder", "group-h1");
   add("group-v1", "Folder").props["childEntity"] = RefList("childEntity", "VirtualMachine", vms);
   add("group-h1", "Folder").props["childEntity"] = RefList("childEntity", "ComputeResource", {"cr-1"});
   add("cr-1", "ComputeResource").props["host"] = RefList("host", "HostSystem", {"host-1"});

   // This reference is used again after further add calls, so the model's container must not move
   // its elements on insertion.
   PeerSim::SimObject& host = add("host-1", "HostSystem");
   Zulat::SoapNode cm("configManager");
   cm.Add(Ref("datastoreSystem", "HostDatastoreSystem", "datastoreSystem-1"));
   cm.Add(Ref("serviceSystem", "HostServiceSystem", "serviceSystem-1"));
   cm.Add(Ref("virtualNicManager", "HostVirtualNicManager", "vnicManager-1"));
   cm.Add(Ref("qarnSystem", "HostQarnSystem", "qarnSystem-1"));
   host.props["configManager"] = cm;
   host.props["datastore"] = RefList("datastore", "Datastore", datastores);
   host.props["runtime.inMaintenanceMode"] = Zulat::SoapNode("runtime.inMaintenanceMode", "false");
   host.props["summary.config.name"] = Zulat::SoapNode("summary.config.name", "host-1");
   // Applied after the defaults above, so the inventory can replace them, for instance the host's
   // name.
   if (inv.HasMember("host"))
      AddProps(host, inv["host"]);
   add("datastoreSystem-1", "HostDatastoreSystem").props["datastore"] = RefList("datastore", "Datastore", datastores);
   add("serviceSystem-1", "HostServiceSystem");
   PeerSim::SimObject& vnic = add("vnicManager-1", "HostVirtualNicManager");
   auto netConfig = host.props.find("config.virtualNicManagerInfo.netConfig");
   if (netConfig != host.props.end()) {
      // A copy, renamed to match its new key; the host keeps its own. The lookup has to follow the
      // host's inventory properties, which supply this one.
      Zulat::SoapNode info = netConfig->second;
      info.name = "info.netConfig";
      vnic.props["info.netConfig"] = info;
   }
   add("qarnSystem-1", "HostQarnSystem");
   // Last, in order of registration, so a hook sees the finished model and can change it.
   for (const auto& hook : Hooks())
      hook(m);
   return m;
}

} // namespace Kelpd
