// wyd simulator: the protection service (UqProtectionService): snapshots,
// syncs, retirements, cancellations and persistent data, each answered with
// a task of the daemon (platform/uq/ProtectionService.h has the wire form).
//
// Inventory keys:
//   "taskDurationMs": n   how long every protection task runs (0: done at
//        once); its progress moves with the time
//   "taskFaults": {"<method>": {"type": "PeBusy", "message": "...",
//        "members": {...}}}   the method's tasks fail with that fault
//   "syncResults": {"<key>": "<value>"}   the transport provider's results
//        of every sync (default: "tav.error.detailed" empty)
//   "syncStatus": 2   syncs fail with SnapshotTransportFault carrying them
//   "transportBridgeDir": "<folder>"   syncs are handed to the provider
//        itself, through the transport library's socket in that folder
//        (platform/uqtransport/UqTransportBridge.h): the task runs until the
//        provider completes the sync and ends with its results (status 2:
//        SnapshotTransportFault carrying them); while it runs its progress
//        is the provider's own percentage; cancelling the task cancels
//        the provider's sync. "syncResults" and "syncStatus" are then unused.
//   "syncDisks": {"<diskId>": {"imagePath": "...", "extentSize": n,
//        "changed": [extent, ...], "readDelayMs": n}}   the snapshot each
//        bridged disk serves (no "changed", or a full sync: every extent); a slow disk waits
//        readDelayMs before each extent it reads
// Persistent data lives in "<inventory>.persistent", so it survives a
// restart of the simulator.
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/peers/kelpd/SimServer.h"
#include "platform/uqtransport/UqTransportBridge.h"
#include "platform/peers/wyd/WydSim.h"

namespace WydSim {

namespace {

using ModelHook = std::function<void(PeerSim::ObjectModel&, const rapidjson::Document&)>;
using CancelHook = std::function<void(const std::string&)>;

std::vector<ModelHook>& ModelHooks()
{
   static std::vector<ModelHook> hooks;
   return hooks;
}
std::vector<CancelHook>& CancelHooks()
{
   static std::vector<CancelHook> hooks;
   return hooks;
}

} // namespace

void AddModelHook(ModelHook hook) { ModelHooks().push_back(std::move(hook)); }
void RunModelHooks(PeerSim::ObjectModel& model, const rapidjson::Document& inventory)
{
   for (const ModelHook& h : ModelHooks())
      h(model, inventory);
}
void AddCancelHook(CancelHook hook) { CancelHooks().push_back(std::move(hook)); }
void RunCancelHooks(const std::string& taskId)
{
   for (const CancelHook& h : CancelHooks())
      h(taskId);
}

} // namespace WydSim

namespace {

using PeerSim::CallContext;
using PeerSim::Registrar;
using Zulat::SoapNode;
using Clock = std::chrono::steady_clock;

// A sync handed to the provider: it ends when the provider completes it.
struct Bridged {
   std::mutex lock;
   bool done = false; // under lock, with the two below
   std::optional<SoapNode> result;
   std::optional<SoapNode> error;
   std::atomic<bool> cancel{false};
   // The provider's percentage so far (the bridge passes on only rises, up
   // to 100).
   std::atomic<uint32_t> progress{0};
};

struct Task {
   std::string method;
   Clock::time_point start;
   int64_t durationMs = 0;
   std::optional<SoapNode> result;
   std::optional<SoapNode> error;
   bool cancelled = false;
   std::shared_ptr<Bridged> bridged;
};

std::mutex gLock;
uint64_t gNextTask = 1;
uint64_t gNextSnapshot = 1;
std::map<std::string, Task> gTasks;
std::map<std::string, std::string> gActiveSnapshot; // entity id -> snapshot id
// entity id -> device key -> key -> value
using Persistent = std::map<std::string, std::map<int64_t, std::map<std::string, std::string>>>;
std::optional<Persistent> gPersistent;

std::string PersistentPath(CallContext& ctx) { return ctx.server.GetOptions().inventoryPath + ".persistent"; }

// REQUIRES: gLock.
Persistent& LoadPersistent(CallContext& ctx)
{
   if (!gPersistent) {
      gPersistent.emplace();
      std::ifstream in(PersistentPath(ctx));
      std::string line;
      while (std::getline(in, line)) {
         std::istringstream s(line);
         std::string entity, key, value, device;
         if (std::getline(s, entity, '\t') && std::getline(s, device, '\t') && std::getline(s, key, '\t')) {
            std::getline(s, value);
            (*gPersistent)[entity][std::stoll(device)][key] = value;
         }
      }
   }
   return *gPersistent;
}

// REQUIRES: gLock.
void SavePersistent(CallContext& ctx)
{
   const std::string path = PersistentPath(ctx);
   {
      std::ofstream out(path + ".tmp", std::ios::trunc);
      for (const auto& [entity, devices] : *gPersistent)
         for (const auto& [device, items] : devices)
            for (const auto& [key, value] : items)
               out << entity << '\t' << device << '\t' << key << '\t' << value << '\n';
   }
   std::rename((path + ".tmp").c_str(), path.c_str());
}

const rapidjson::Value* Member(const rapidjson::Document& inv, const char* name)
{
   return inv.IsObject() && inv.HasMember(name) ? &inv[name] : nullptr;
}

SoapNode ErrorNode(const std::string& type, const std::string& message, const SoapNode* members)
{
   SoapNode e("error", "", type);
   if (members)
      for (const SoapNode& c : members->children)
         e.Add(c);
   e.Add("msg", message);
   return e;
}

// Starts a task of the method: it ends after taskDurationMs with result, or
// with the method's configured fault, or with error when given.
SoapNode StartTask(CallContext& ctx, const std::string& method, std::optional<SoapNode> result,
                   std::optional<SoapNode> error = std::nullopt, std::shared_ptr<Bridged> bridged = nullptr)
{
   auto inv = ctx.server.Inventory();
   Task t;
   t.method = method;
   t.start = Clock::now();
   if (const rapidjson::Value* d = Member(*inv, "taskDurationMs"); d && d->IsInt64())
      t.durationMs = d->GetInt64();
   if (const rapidjson::Value* f = Member(*inv, "taskFaults"); f && f->IsObject() && f->HasMember(method.c_str())) {
      const rapidjson::Value& fault = (*f)[method.c_str()];
      SoapNode members = fault.HasMember("members") ? PeerSim::FromJson("members", fault["members"]) : SoapNode();
      error = ErrorNode(fault.HasMember("type") ? fault["type"].GetString() : "PeBusy",
                        fault.HasMember("message") ? fault["message"].GetString() : "", &members);
   }
   if (error)
      t.error = std::move(error);
   else
      t.result = std::move(result);
   t.bridged = std::move(bridged);
   std::string id;
   {
      std::lock_guard<std::mutex> g(gLock);
      id = "uq-task-" + std::to_string(gNextTask++);
      gTasks[id] = std::move(t);
   }
   ctx.server.Log("task " + id + " " + method);
   return SoapNode("task", id, "Task");
}

std::string EntityId(CallContext& ctx)
{
   const SoapNode* e = ctx.Arg("entity");
   std::string id = e ? e->Get("id") : "";
   if (id.empty())
      PeerSim::Throw("PeNotFound", "No protected entity given");
   return id;
}

SoapNode Returnval(SoapNode task)
{
   SoapNode r("returnval");
   r.Add(std::move(task));
   return r;
}

const Registrar kSnapshot("Snapshot", [](CallContext& ctx) {
   const std::string entity = EntityId(ctx);
   const std::string asActive = ctx.ArgText("activeSnapshotId");
   std::string snapshot;
   {
      std::lock_guard<std::mutex> g(gLock);
      auto it = gActiveSnapshot.find(entity);
      if (it != gActiveSnapshot.end() && it->second != asActive) {
         PeerSim::Fault f{"SnapshotInProgress", "A snapshot is in progress", SoapNode("SnapshotInProgress")};
         f.members.Add("activeId", it->second);
         throw f;
      }
      snapshot = "snapshot-" + std::to_string(gNextSnapshot++);
      gActiveSnapshot[entity] = snapshot;
   }
   ctx.server.Log("snapshot " + entity + " " + snapshot);
   SoapNode r = Returnval(StartTask(ctx, "Snapshot", SoapNode("result")));
   r.Add("snapshotId", snapshot);
   return r;
});

// Retire and cancel both end the entity's snapshot of that id.
SoapNode EndSnapshot(CallContext& ctx, const char* method, const char* verb)
{
   const std::string entity = EntityId(ctx);
   const std::string snapshot = ctx.ArgText("snapshotId");
   {
      std::lock_guard<std::mutex> g(gLock);
      auto it = gActiveSnapshot.find(entity);
      if (it == gActiveSnapshot.end() || it->second != snapshot)
         PeerSim::Throw("SnapshotNotFound", "No snapshot '" + snapshot + "'");
      gActiveSnapshot.erase(it);
   }
   ctx.server.Log(std::string(verb) + " " + entity + " " + snapshot);
   return Returnval(StartTask(ctx, method, SoapNode("result")));
}

const Registrar kRetire("RetireSnapshot",
                        [](CallContext& ctx) { return EndSnapshot(ctx, "RetireSnapshot", "retire"); });
const Registrar kCancelSnapshot("CancelSnapshot",
                                [](CallContext& ctx) { return EndSnapshot(ctx, "CancelSnapshot", "cancel"); });

// The provider's results as the sync task's result, or as the members of
// its SnapshotTransportFault.
SoapNode ResultsNode(const std::vector<std::pair<std::string, std::string>>& results, bool asFault)
{
   SoapNode node(asFault ? "results" : "result");
   for (const auto& [key, value] : results) {
      SoapNode& kv = node.Add(SoapNode(asFault ? "entry" : "transportProviderResults"));
      kv.Add("key", key);
      kv.Add("value", value);
   }
   return node;
}

// A disk's key for the library: the device key in the last bytes of a UUID.
std::string DiskKeyText(int64_t deviceKey)
{
   char text[37];
   std::snprintf(text, sizeof(text), "00000000-0000-0000-0000-%012llx",
                 static_cast<unsigned long long>(deviceKey) & 0xffffffffffffULL);
   return text;
}

SoapNode StartBridgedSync(CallContext& ctx, const rapidjson::Document& inv, const std::string& dir)
{
   UqTransportBridge::Request request;
   request.provider = ctx.ArgText("transportProvider");
   request.syncType = ctx.ArgText("syncType") == "1" ? 1 : 0;
   if (const SoapNode* e = ctx.Arg("entity"))
      request.pe = e->Get("instanceUuid");
   for (const SoapNode& a : ctx.call.args)
      if (a.name == "options")
         request.options.emplace_back(a.Get("key"), a.Get("value"));
   const rapidjson::Value* disks = Member(inv, "syncDisks");
   if (const SoapNode* b = ctx.Arg("binding")) {
      for (const SoapNode* d : b->FindAll("disk")) {
         UqTransportBridge::Disk disk;
         disk.diskKey = DiskKeyText(d->GetInt("deviceKey"));
         disk.diskId = d->Get("diskId");
         if (disks && disks->IsObject() && disks->HasMember(disk.diskId.c_str())) {
            const rapidjson::Value& s = (*disks)[disk.diskId.c_str()];
            if (s.HasMember("imagePath") && s["imagePath"].IsString())
               disk.imagePath = s["imagePath"].GetString();
            if (s.HasMember("extentSize") && s["extentSize"].IsUint64())
               disk.extentSize = s["extentSize"].GetUint64();
            if (s.HasMember("readDelayMs") && s["readDelayMs"].IsUint())
               disk.readDelayMs = s["readDelayMs"].GetUint();
            // Changed-block tracking serves a delta; a full sync reads every
            // extent of the snapshot, whatever changed since the last one.
            if (request.syncType == 1 && s.HasMember("changed") && s["changed"].IsArray()) {
               disk.allChanged = false;
               for (const auto& x : s["changed"].GetArray())
                  if (x.IsUint64())
                     disk.changed.push_back(x.GetUint64());
            }
         }
         request.disks.push_back(std::move(disk));
      }
   }
   auto bridged = std::make_shared<Bridged>();
   const std::string socket = UqTransportBridge::SocketPath(dir, request.provider);
   PeerSim::Server* server = &ctx.server;
   std::thread([bridged, socket, request, server] {
      UqTransportBridge::Reply reply;
      const bool answered = UqTransportBridge::RunSync(
         socket, request, [bridged] { return bridged->cancel.load(); }, reply,
         [bridged](uint32_t percent) { bridged->progress = percent; });
      server->Log("bridged sync " + request.provider + " status=" +
                  (answered ? std::to_string(reply.status) : std::string("unanswered")) + " pe=" + request.pe);
      std::lock_guard<std::mutex> g(bridged->lock);
      if (answered && reply.status == 0) {
         bridged->result = ResultsNode(reply.results, false);
      } else {
         SoapNode members;
         members.Add(ResultsNode(reply.results, true));
         bridged->error =
            ErrorNode("SnapshotTransportFault",
                      answered ? "The transport failed the sync" : "The transport provider is not reachable", &members);
      }
      bridged->done = true;
   }).detach();
   return StartTask(ctx, "Sync", std::nullopt, std::nullopt, bridged);
}

const Registrar kSync("Sync", [](CallContext& ctx) {
   const std::string entity = EntityId(ctx);
   const std::string type = ctx.ArgText("syncType");
   const std::string snapshot = ctx.ArgText("snapshotId");
   if (type == "1") {
      std::lock_guard<std::mutex> g(gLock);
      auto it = gActiveSnapshot.find(entity);
      if (it == gActiveSnapshot.end() || it->second != snapshot)
         PeerSim::Throw("SnapshotNotFound", "No snapshot '" + snapshot + "' to sync");
   }
   // The log line shows the sync as the provider would get it.
   std::string line = "sync " + entity + " type=" + type + " provider=" + ctx.ArgText("transportProvider") +
                      " snapshot=" + snapshot + " options=";
   for (const SoapNode& a : ctx.call.args)
      if (a.name == "options")
         line += a.Get("key") + "=" + a.Get("value") + ";";
   line += " disks=";
   if (const SoapNode* b = ctx.Arg("binding"))
      for (const SoapNode* d : b->FindAll("disk"))
         line += d->Get("deviceKey") + ":" + d->Get("diskId") + ",";
   ctx.server.Log(line);

   auto inv = ctx.server.Inventory();
   if (const rapidjson::Value* dir = Member(*inv, "transportBridgeDir"); dir && dir->IsString())
      return Returnval(StartBridgedSync(ctx, *inv, dir->GetString()));
   SoapNode result("result");
   SoapNode entries("results");
   bool any = false;
   if (const rapidjson::Value* r = Member(*inv, "syncResults"); r && r->IsObject()) {
      for (auto m = r->MemberBegin(); m != r->MemberEnd(); ++m) {
         const std::string value = m->value.IsString() ? m->value.GetString() : "";
         SoapNode& kv = result.Add(SoapNode("transportProviderResults"));
         kv.Add("key", m->name.GetString());
         kv.Add("value", value);
         SoapNode& e = entries.Add(SoapNode("entry"));
         e.Add("key", m->name.GetString());
         e.Add("value", value);
         any = true;
      }
   }
   if (!any) {
      SoapNode& kv = result.Add(SoapNode("transportProviderResults"));
      kv.Add("key", "tav.error.detailed");
      kv.Add("value", "");
   }
   const rapidjson::Value* status = Member(*inv, "syncStatus");
   if (status && status->IsInt() && status->GetInt() != 0) {
      SoapNode members;
      members.Add(std::move(entries));
      return Returnval(StartTask(ctx, "Sync", std::nullopt,
                                 ErrorNode("SnapshotTransportFault", "The transport failed the sync", &members)));
   }
   return Returnval(StartTask(ctx, "Sync", std::move(result)));
});

const Registrar kPersistent("PersistentData", [](CallContext& ctx) {
   const std::string entity = EntityId(ctx);
   const bool update = ctx.ArgText("mode") == "update";
   SoapNode result("result");
   SoapNode& options = result.Add(SoapNode("persistentOptions"));
   {
      std::lock_guard<std::mutex> g(gLock);
      Persistent& p = LoadPersistent(ctx);
      for (const SoapNode& o : ctx.call.args) {
         if (o.name != "persistentOptions")
            continue;
         for (const SoapNode* item : o.FindAll("item")) {
            const int64_t device = item->GetInt("deviceKey");
            SoapNode& out = options.Add(SoapNode("item"));
            out.AddInt("deviceKey", device);
            for (const SoapNode* kv : item->FindAll("kv")) {
               const std::string key = kv->Get("key");
               if (update)
                  p[entity][device][key] = kv->Get("value");
               SoapNode& r = out.Add(SoapNode("kv"));
               r.Add("key", key);
               r.Add("value", p[entity][device][key]);
               ctx.server.Log(std::string(update ? "store " : "read ") + entity + " " + std::to_string(device) + " " +
                              key + "=" + p[entity][device][key]);
            }
         }
      }
      if (update)
         SavePersistent(ctx);
   }
   return Returnval(StartTask(ctx, "PersistentData", std::move(result)));
});

const bool sHooks = [] {
   WydSim::AddModelHook([](PeerSim::ObjectModel& m, const rapidjson::Document&) {
      std::lock_guard<std::mutex> g(gLock);
      const Clock::time_point now = Clock::now();
      for (const auto& [id, t] : gTasks) {
         SoapNode info("info", "", "TaskInfo");
         info.Add("key", id);
         info.Add("descriptionId", "uq." + t.method);
         const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.start).count();
         if (t.bridged) {
            std::lock_guard<std::mutex> b(t.bridged->lock);
            if (!t.bridged->done) {
               info.AddInt("state", 1);
               info.AddInt("progress", t.bridged->progress.load());
               info.AddBool("cancelable", true);
            } else if (t.cancelled) {
               info.AddInt("state", 3);
               info.Add(ErrorNode("OperationInterrupted", "The task was cancelled", nullptr));
            } else if (t.bridged->error) {
               info.AddInt("state", 3);
               info.Add(*t.bridged->error);
            } else {
               info.AddInt("state", 2);
               info.AddInt("progress", 100);
               info.Add(*t.bridged->result);
            }
         } else if (t.cancelled) {
            info.AddInt("state", 3);
            info.Add(ErrorNode("OperationInterrupted", "The task was cancelled", nullptr));
         } else if (elapsed < t.durationMs) {
            info.AddInt("state", 1);
            info.AddInt("progress", elapsed * 100 / t.durationMs);
            info.AddBool("cancelable", true);
         } else if (t.error) {
            info.AddInt("state", 3);
            info.Add(*t.error);
         } else {
            info.AddInt("state", 2);
            info.AddInt("progress", 100);
            if (t.result)
               info.Add(*t.result);
         }
         PeerSim::SimObject& o = m[id];
         o.type = "Task";
         o.props["info"] = info;
      }
   });
   WydSim::AddCancelHook([](const std::string& id) {
      std::lock_guard<std::mutex> g(gLock);
      auto it = gTasks.find(id);
      if (it == gTasks.end())
         return;
      const int64_t elapsed =
         std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - it->second.start).count();
      // A task that has ended stays as it ended.
      if (it->second.bridged) {
         std::lock_guard<std::mutex> b(it->second.bridged->lock);
         if (!it->second.bridged->done) {
            it->second.cancelled = true;
            it->second.bridged->cancel = true;
         }
      } else if (elapsed < it->second.durationMs) {
         it->second.cancelled = true;
      }
   });
   return true;
}();

} // namespace
