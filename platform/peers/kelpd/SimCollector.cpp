// The property collector of the simulators: filters per session, update
// sets with versions (each version remembers what its client has seen, so a
// client may wait again from an older version), truncation at
// "maxObjectUpdates", missing objects, retrieval in batches of
// "maxRetrieveObjects", and RetrieveProperty of any object of the model.
#include <thread>

#include "platform/peers/kelpd/SimServer.h"
#include "platform/zulat/CorePropertyCollector.h"

namespace PeerSim {

namespace {

using Props = std::map<std::string, Zulat::SoapNode>;
using Zulat::Core::FilterSpec;

// Reads one whole-number limit from the inventory. An absent key, or a value that is not a 64-bit
// integer such as "5" or 2.5, gives 0, which the callers treat as no limit.
int64_t InventoryInt(Server& s, const char* key)
{
   // Holding the shared pointer keeps this document alive while it is read, even if another thread
   // reloads the file meanwhile.
   auto inv = s.Inventory();
   return inv->HasMember(key) && (*inv)[key].IsInt64() ? (*inv)[key].GetInt64() : 0;
}

// What one filter selects now: object id -> selected properties.
Server::Snapshot Select(const FilterSpec& spec, const ObjectModel& model)
{
   Server::Snapshot snap;
   // May hold an id twice, when it is listed and also reached by traversal; the map in the
   // snapshot folds such duplicates into one entry.
   std::vector<std::string> ids;
   for (const Zulat::Core::ObjectSpec& os : spec.objectSet) {
      if (!os.obj)
         continue;
      auto it = model.find(os.obj->GetId());
      // Only ids named directly in the filter can become missing. A dangling reference met during
      // traversal is dropped further down instead.
      if (it == model.end()) {
         snap.missing.insert(os.obj->GetId());
         continue;
      }
      // A skipped object stays out of the result but still serves as a starting point for its
      // traversals.
      if (!os.skip)
         ids.push_back(it->first);
      // Traversal goes one step: the objects it reaches are selected, but no selectSet is applied
      // to them in turn.
      for (const Zulat::Core::TraversalSpec& t : os.selectSet) {
         if (t.type != it->second.type)
            continue;
         auto p = it->second.props.find(t.path);
         if (p == it->second.props.end())
            continue;
         std::vector<const Zulat::SoapNode*> refs;
         // A property node with a type is taken as a reference itself, and its children are taken
         // as references too, so single references and lists of them go the same way.
         if (!p->second.type.empty())
            refs.push_back(&p->second);
         for (const Zulat::SoapNode& c : p->second.children)
            refs.push_back(&c);
         for (const Zulat::SoapNode* r : refs) {
            // Dropping ids the model does not have is what lets the lookup with at() below succeed
            // for every collected id.
            if (!t.skip && model.count(r->text))
               ids.push_back(r->text);
         }
      }
   }
   for (const std::string& id : ids) {
      const SimObject& o = model.at(id);
      Props selected;
      // Several property specs for the same type add up. Types and paths must match exactly; there
      // is no matching of base types or of parts of a path.
      for (const Zulat::Core::PropertySpec& ps : spec.propSet) {
         if (ps.type != o.type)
            continue;
         for (const auto& [name, val] : o.props) {
            bool wanted = ps.all;
            for (const std::string& path : ps.pathSet)
               wanted = wanted || path == name;
            if (wanted)
               selected[name] = val;
         }
      }
      // An object with no wanted property still gets an entry, so its arrival and departure are
      // reported even with nothing selected.
      snap.objects[id] = std::move(selected);
   }
   return snap;
}

// Compares two states of one object; a null side means the object was not there, and at most one
// side may be null. With before {a:1, b:2} and after {a:1, c:3} the result is a modify that
// assigns c and removes b.
Zulat::Core::ObjectUpdate Diff(const std::string& id, const std::string& type, const Props* before, const Props* after)
{
   Zulat::Core::ObjectUpdate u;
   u.obj = new Zulat::MoRef(type, id);
   if (!before) {
      u.kind = Zulat::Core::ObjectUpdate::Kind::enter;
   } else if (!after) {
      u.kind = Zulat::Core::ObjectUpdate::Kind::leave;
      // A leave carries no properties, and returning here keeps the null after from being
      // dereferenced below.
      return u;
   } else {
      u.kind = Zulat::Core::ObjectUpdate::Kind::modify;
   }
   for (const auto& [name, val] : *after) {
      // Without a before state this iterator is only a placeholder; the test of before comes first
      // in the condition so that it is never compared.
      auto b = before ? before->find(name) : Props::const_iterator();
      if (!before || b == before->end() || !(b->second == val))
         u.changeSet.push_back({name, Zulat::Core::PropertyChange::Op::assign, val});
   }
   if (before) {
      for (const auto& [name, val] : *before) {
         if (!after->count(name))
            u.changeSet.push_back({name, Zulat::Core::PropertyChange::Op::remove, std::nullopt});
      }
   }
   return u;
}

// The filter belongs to the calling session, and only that session's waits evaluate it. Its number
// comes from a counter shared with the retrieve tokens, so filter ids can have gaps.
const Registrar kCreateFilter("CreateFilter", [](CallContext& ctx) {
   const Zulat::SoapNode* spec = ctx.Arg("spec");
   if (!spec)
      Throw("InvalidArgument", "spec");
   std::lock_guard<std::mutex> g(ctx.server.collectorLock);
   std::string id = "filter-" + std::to_string(ctx.server.nextFilter++);
   ctx.server.filters[id] = {ctx.sessionId, Zulat::Core::FilterSpecFromNode(*spec)};
   ctx.server.Log("filter " + id);
   return Zulat::SoapNode("returnval", id, "PropertyFilter");
});

const Registrar kDestroyFilter("DestroyPropertyFilter", [](CallContext& ctx) {
   std::lock_guard<std::mutex> g(ctx.server.collectorLock);
   if (!ctx.server.filters.erase(ctx.call.self->GetId()))
      Throw("ManagedObjectNotFound", "No filter " + ctx.call.self->GetId());
   return Zulat::SoapNode();
});

// Sets a flag that the session's wait consumes at the top of its loop. All sessions share one
// condition variable, so the others wake as well, find nothing new and wait on.
const Registrar kCancelWait("CancelWaitForUpdates", [](CallContext& ctx) {
   std::lock_guard<std::mutex> g(ctx.server.collectorLock);
   ctx.server.collectorSessions[ctx.sessionId].cancel = true;
   ctx.server.collectorChanged.notify_all();
   return Zulat::SoapNode();
});

// Repeats a full comparison of the model with what the given version had seen until there is
// something to report, the time runs out or the wait is cancelled. Without maxWaitSeconds there is
// no time limit.
const Registrar kWait("WaitForUpdatesEx", [](CallContext& ctx) {
   Server& s = ctx.server;
   const std::string version = ctx.ArgText("version");
   std::optional<std::chrono::steady_clock::time_point> deadline;
   if (const Zulat::SoapNode* o = ctx.Arg("options"); o && o->Find("maxWaitSeconds"))
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o->GetInt("maxWaitSeconds"));
   std::unique_lock<std::mutex> lock(s.collectorLock);
   // Clears a cancel left over from before this wait, so a cancel ends only a wait that is already
   // running.
   s.collectorSessions[ctx.sessionId].cancel = false;
   for (;;) {
      Server::CollectorSession& cs = s.collectorSessions[ctx.sessionId];
      if (cs.cancel) {
         cs.cancel = false;
         Throw("RequestCanceled", "The wait was cancelled");
      }
      // Building the model may read the inventory file and runs the program's model function, so
      // the lock is released for it. Other handlers can change filters or set the cancel flag
      // meanwhile, so collector state is read only after locking again.
      lock.unlock();
      ObjectModel model = s.Model();
      int64_t max = InventoryInt(s, "maxObjectUpdates");
      lock.lock();
      Server::CollectorSession& cur = s.collectorSessions[ctx.sessionId];
      std::map<std::string, Server::Snapshot> empty;
      // An empty version, or one not stored for this session, starts from nothing, so every
      // selected object is reported as an enter.
      auto base = version.empty() ? empty : cur.versions.count(version) ? cur.versions[version] : empty;
      // Begins as what the client had seen and takes over only the changes actually sent. An
      // object held back by truncation keeps its old state here and is found again by the next
      // wait.
      std::map<std::string, Server::Snapshot> next = base;
      auto filterSet = std::make_shared<Zulat::Core::FilterUpdateArray>();
      int64_t count = 0;
      bool truncated = false;
      for (const auto& [fid, filter] : s.filters) {
         if (filter.session != ctx.sessionId)
            continue;
         Server::Snapshot now = Select(filter.spec, model);
         // For a filter created after the base version this adds an empty snapshot. The base is a
         // local copy, so the stored version is not altered.
         Server::Snapshot& was = base[fid];
         Server::Snapshot& upd = next[fid];
         Zulat::Core::FilterUpdate fu;
         fu.filter = new Zulat::MoRef("PropertyFilter", fid);
         auto objects = std::make_shared<Zulat::Core::ObjectUpdateArray>();
         std::set<std::string> ids;
         for (const auto& [id, p] : now.objects)
            ids.insert(id);
         for (const auto& [id, p] : was.objects)
            ids.insert(id);
         for (const std::string& id : ids) {
            auto b = was.objects.find(id);
            auto a = now.objects.find(id);
            const Props* before = b == was.objects.end() ? nullptr : &b->second;
            const Props* after = a == now.objects.end() ? nullptr : &a->second;
            if (before && after && *before == *after)
               continue;
            // The count runs across all filters of the set. With a limit of 2 and 5 changed
            // objects, successive waits return 2 and 2, both marked truncated, then 1.
            if (max > 0 && count >= max) {
               truncated = true;
               continue;
            }
            // An object gone from the model has no type to look up, so its leave is reported with
            // a general one.
            std::string type = model.count(id) ? model.at(id).type : "ManagedEntity";
            objects->push_back(Diff(id, type, before, after));
            ++count;
            if (after)
               upd.objects[id] = *after;
            else
               upd.objects.erase(id);
         }
         if (filter.spec.reportMissingObjectsInResults) {
            // Only ids that were not missing in the base version are reported, so each is told
            // once and not at every wait.
            for (const std::string& m : now.missing) {
               if (!was.missing.count(m))
                  fu.missingSet.push_back({new Zulat::MoRef("ManagedEntity", m)});
            }
         }
         upd.missing = now.missing;
         if (!objects->empty())
            fu.objectSet = objects;
         if (fu.objectSet || !fu.missingSet.empty())
            filterSet->push_back(std::move(fu));
      }
      if (!filterSet->empty()) {
         std::string v = std::to_string(cur.nextVersion++);
         cur.versions[v] = next;
         while (cur.versions.size() > 64)
            cur.versions.erase(cur.versions.begin());
         Zulat::Core::UpdateSet set;
         set.version = v;
         set.truncated = truncated;
         set.filterSet = filterSet;
         s.Log("updates " + v + (truncated ? " truncated" : ""));
         return Zulat::Core::UpdateSetToNode("returnval", set);
      }
      // Tested after a full comparison, so a maxWaitSeconds of 0 still looks once. The empty node
      // makes a void result, meaning no updates.
      if (deadline && std::chrono::steady_clock::now() >= *deadline)
         return Zulat::SoapNode();
      // A rewritten inventory file notifies nobody, so the loop looks again at least about every
      // 50 ms; the notification only makes a cancel quicker.
      s.collectorChanged.wait_for(lock, std::chrono::milliseconds(50));
   }
});

// Merges the selections of all specs by object, so two specs that pick different properties of one
// object give a single entry. Ids the model lacks are left out without a fault.
std::vector<Zulat::Core::ObjectContent> Contents(const std::vector<FilterSpec>& specs, const ObjectModel& model)
{
   std::map<std::string, Props> all;
   for (const FilterSpec& spec : specs) {
      Server::Snapshot snap = Select(spec, model);
      for (auto& [id, props] : snap.objects)
         all[id].insert(props.begin(), props.end());
   }
   std::vector<Zulat::Core::ObjectContent> out;
   for (auto& [id, props] : all) {
      Zulat::Core::ObjectContent c;
      c.obj = new Zulat::MoRef(model.at(id).type, id);
      for (auto& [name, val] : props)
         c.propSet.push_back({name, val});
      out.push_back(std::move(c));
   }
   return out;
}

// Returns the first part and keeps the rest under a new token. With a limit of 2, five objects
// come as 2 with a token, 2 with another token and 1 without. It takes the collector lock itself,
// so callers must not hold it.
Zulat::SoapNode Batch(Server& s, std::vector<Zulat::Core::ObjectContent> rest)
{
   int64_t max = InventoryInt(s, "maxRetrieveObjects");
   Zulat::Core::RetrieveResult r;
   if (max > 0 && static_cast<int64_t>(rest.size()) > max) {
      r.objects.assign(rest.begin(), rest.begin() + max);
      rest.erase(rest.begin(), rest.begin() + max);
      std::lock_guard<std::mutex> g(s.collectorLock);
      r.token = "token-" + std::to_string(s.nextFilter++);
      s.retrieveTokens[r.token] = std::move(rest);
   } else {
      r.objects = std::move(rest);
   }
   return Zulat::Core::RetrieveResultToNode("returnval", r);
}

const Registrar kRetrieve("RetrievePropertiesEx", [](CallContext& ctx) {
   std::vector<FilterSpec> specs;
   for (const Zulat::SoapNode& a : ctx.call.args) {
      if (a.name == "specSet")
         specs.push_back(Zulat::Core::FilterSpecFromNode(a));
   }
   return Batch(ctx.server, Contents(specs, ctx.server.Model()));
});

// A token works once: its entry is removed before the next batch is cut. The objects are those
// gathered by the first call, so later inventory changes do not show in them.
const Registrar kContinue("ContinueRetrievePropertiesEx", [](CallContext& ctx) {
   std::vector<Zulat::Core::ObjectContent> rest;
   {
      // The lock ends with this block because Batch may take the same non-recursive mutex.
      std::lock_guard<std::mutex> g(ctx.server.collectorLock);
      auto it = ctx.server.retrieveTokens.find(ctx.ArgText("token"));
      if (it == ctx.server.retrieveTokens.end())
         Throw("InvalidArgument", "token");
      rest = std::move(it->second);
      ctx.server.retrieveTokens.erase(it);
   }
   return Batch(ctx.server, std::move(rest));
});

const Registrar kRetrieveProperty("RetrieveProperty", [](CallContext& ctx) {
   ObjectModel model = ctx.server.Model();
   auto it = model.find(ctx.call.self->GetId());
   if (it == model.end()) {
      // Built by hand because Throw leaves the detail empty, while this fault names the object in
      // it.
      Fault f{"ManagedObjectNotFound", "The object has already been deleted or has not been completely created",
              Zulat::SoapNode("ManagedObjectNotFound")};
      f.members.AddRef("obj", *ctx.call.self);
      throw f;
   }
   auto p = it->second.props.find(ctx.ArgText("name"));
   // A property the object does not have is answered with a void result, not a fault.
   if (p == it->second.props.end())
      return Zulat::SoapNode();
   return p->second;
});

} // namespace
} // namespace PeerSim
