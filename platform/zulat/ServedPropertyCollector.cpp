#include "platform/zulat/ServedPropertyCollector.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/zulat/CorePropertyCollector.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/PropertyProvider.h"
#include "platform/zulat/Stub.h"

namespace Zulat::Core {

namespace {

constexpr const char* kCollectorType = "PropertyCollector";
constexpr const char* kFilterType = "PropertyFilter";

struct Filter {
   std::string session;
   std::map<std::string, Kernix::Ref<MoRef>> objects; // by id
   std::set<std::string> properties;
   bool all = false;

   bool Follows(const std::string& property) const { return all || properties.count(property) != 0; }
};

struct SessionState {
   uint64_t version = 0;
   // filter id -> object id -> properties changed since the last answer
   std::map<std::string, std::map<std::string, std::set<std::string>>> pending;
   uint64_t cancels = 0;
};

struct State {
   std::mutex lock;
   std::condition_variable changed;
   std::map<std::string, Filter> filters;
   uint64_t nextFilter = 1;
   std::map<std::string, SessionState> sessions;
   bool listening = false;
};

// Never destroyed: a wait's thread may still use it while the process ends.
State& TheState()
{
   static State* state = new State();
   return *state;
}

// "info.progress" and "replicationGroups[]" are changes of "info" and
// "replicationGroups".
std::string PropertyOf(const std::string& path)
{
   const size_t end = path.find_first_of(".[");
   return end == std::string::npos ? path : path.substr(0, end);
}

void OnPublished(const PropertyUpdate& update)
{
   State& s = TheState();
   bool any = false;
   {
      std::lock_guard<std::mutex> g(s.lock);
      for (const auto& [id, filter] : s.filters) {
         if (filter.objects.count(update.moId) == 0) {
            continue;
         }
         for (const Zulat::PropertyChange& change : update.changes) {
            const std::string property = PropertyOf(change.path);
            if (filter.Follows(property)) {
               s.sessions[filter.session].pending[id][update.moId].insert(property);
               any = true;
            }
         }
      }
   }
   if (any) {
      s.changed.notify_all();
   }
}

// Every property of the object's interface, its bases' included.
std::vector<std::string> AllProperties(const ManagedObjectType* type)
{
   std::vector<std::string> out;
   for (; type != nullptr; type = type->GetBase()) {
      for (const auto& p : type->GetOwnProperties()) {
         out.emplace_back(p->GetName());
      }
   }
   return out;
}

std::optional<SoapNode> ReadProperty(const Soap::Resolver& resolve, const MoRef& ref, const std::string& name)
{
   try {
      Kernix::Ref<ManagedObject> obj = resolve(ref);
      const ManagedObjectType* type = obj ? obj->_GetType() : nullptr;
      const ManagedMethod* m = type != nullptr ? type->FindMethod(name) : nullptr;
      if (m == nullptr || !m->IsProperty()) {
         return std::nullopt;
      }
      Kernix::Ref<Any> value;
      InvokeMethod(obj.get(), m, {}, value);
      SoapNode node = value ? ParseSoapNode(SerializeObjectToSoap(value.get(), nullptr)) : SoapNode();
      node.name = "val";
      return node;
   } catch (const std::exception&) {
      return std::nullopt;
   }
}

ObjectUpdate MakeUpdate(ObjectUpdate::Kind kind, const Kernix::Ref<MoRef>& obj,
                        const std::vector<std::string>& properties, const Soap::Resolver& resolve)
{
   ObjectUpdate u;
   u.kind = kind;
   u.obj = obj;
   for (const std::string& p : properties) {
      PropertyChange c;
      c.name = p;
      c.op = PropertyChange::Op::assign;
      c.val = ReadProperty(resolve, *obj, p);
      u.changeSet.push_back(std::move(c));
   }
   return u;
}

std::string Fault(const char* type, const std::string& message)
{
   return WriteSoapFault(type, message, SoapNode(type));
}

// What a wait reports, gathered under the lock; values are read after.
struct Gathered {
   std::string version;
   // filter ref -> (kind, object ref, properties)
   struct Object {
      ObjectUpdate::Kind kind;
      Kernix::Ref<MoRef> obj;
      std::vector<std::string> properties;
   };
   std::vector<std::pair<Kernix::Ref<MoRef>, std::vector<Object>>> filters;
};

// The session's first answer: everything its filters follow.
Gathered GatherAllLocked(State& s, const std::string& session, const Soap::Resolver& resolve)
{
   Gathered out;
   SessionState& ss = s.sessions[session];
   ss.pending.clear();
   out.version = std::to_string(++ss.version);
   for (const auto& [id, filter] : s.filters) {
      if (filter.session != session) {
         continue;
      }
      std::vector<Gathered::Object> objects;
      for (const auto& [moId, ref] : filter.objects) {
         std::vector<std::string> properties(filter.properties.begin(), filter.properties.end());
         if (filter.all) {
            Kernix::Ref<ManagedObject> obj = resolve(*ref);
            properties = AllProperties(obj ? obj->_GetType() : nullptr);
         }
         objects.push_back({ObjectUpdate::Kind::enter, ref, std::move(properties)});
      }
      out.filters.emplace_back(Kernix::Ref<MoRef>(new MoRef(kFilterType, id)), std::move(objects));
   }
   return out;
}

Gathered GatherPendingLocked(State& s, const std::string& session)
{
   Gathered out;
   SessionState& ss = s.sessions[session];
   for (auto& [id, objects] : ss.pending) {
      auto f = s.filters.find(id);
      if (f == s.filters.end()) {
         continue;
      }
      std::vector<Gathered::Object> changed;
      for (auto& [moId, properties] : objects) {
         changed.push_back({ObjectUpdate::Kind::modify, f->second.objects.at(moId),
                            std::vector<std::string>(properties.begin(), properties.end())});
      }
      out.filters.emplace_back(Kernix::Ref<MoRef>(new MoRef(kFilterType, id)), std::move(changed));
   }
   ss.pending.clear();
   if (!out.filters.empty()) {
      out.version = std::to_string(++ss.version);
   }
   return out;
}

std::string Answer(const Gathered& g, const Soap::Resolver& resolve)
{
   if (g.filters.empty() && g.version.empty()) {
      return WriteSoapResult("WaitForUpdatesEx", nullptr);
   }
   UpdateSet set;
   set.version = g.version;
   auto filters = std::make_shared<FilterUpdateArray>();
   for (const auto& [ref, objects] : g.filters) {
      FilterUpdate f;
      f.filter = ref;
      auto updates = std::make_shared<ObjectUpdateArray>();
      for (const Gathered::Object& o : objects) {
         updates->push_back(MakeUpdate(o.kind, o.obj, o.properties, resolve));
      }
      f.objectSet = std::move(updates);
      filters->push_back(std::move(f));
   }
   set.filterSet = std::move(filters);
   const SoapNode node = UpdateSetToNode("returnval", set);
   return WriteSoapResult("WaitForUpdatesEx", &node);
}

void CreateFilter(const SoapCall& call, const std::string& session, const CollectorAnswer& answer)
{
   const SoapNode* specNode = nullptr;
   for (const SoapNode& a : call.args) {
      if (a.name == "spec") {
         specNode = &a;
      }
   }
   if (specNode == nullptr) {
      answer(Fault("InvalidArgument", "CreateFilter needs a spec"), 500);
      return;
   }
   const FilterSpec spec = FilterSpecFromNode(*specNode);
   Filter filter;
   filter.session = session;
   for (const ObjectSpec& o : spec.objectSet) {
      if (o.obj) {
         filter.objects[o.obj->GetId()] = o.obj;
      }
   }
   for (const PropertySpec& p : spec.propSet) {
      filter.all = filter.all || p.all;
      filter.properties.insert(p.pathSet.begin(), p.pathSet.end());
   }
   State& s = TheState();
   std::string id;
   {
      std::lock_guard<std::mutex> g(s.lock);
      if (!s.listening) {
         Zulat::PropertyCollector::Get().AddListener(&OnPublished);
         s.listening = true;
      }
      id = "filter-" + std::to_string(s.nextFilter++);
      s.filters[id] = std::move(filter);
   }
   const SoapNode ref("returnval", id, kFilterType);
   answer(WriteSoapResult("CreateFilter", &ref), 200);
}

void Wait(const SoapCall& call, const std::string& session, const Soap::Resolver& resolve, CollectorAnswer answer)
{
   std::string version;
   int64_t maxWait = kMaxWaitSeconds;
   for (const SoapNode& a : call.args) {
      if (a.name == "version") {
         version = a.text;
      } else if (a.name == "options" && a.Find("maxWaitSeconds") != nullptr) {
         maxWait = std::clamp<int64_t>(a.GetInt("maxWaitSeconds"), 0, kMaxWaitSeconds);
      }
   }
   State& s = TheState();
   Gathered g;
   uint64_t cancels = 0;
   {
      std::lock_guard<std::mutex> lock(s.lock);
      g = version.empty() ? GatherAllLocked(s, session, resolve) : GatherPendingLocked(s, session);
      cancels = s.sessions[session].cancels;
   }
   if (version.empty() || !g.filters.empty() || maxWait == 0) {
      answer(Answer(g, resolve), 200);
      return;
   }
   // The endpoint's thread must not wait: the answer comes from a thread
   // of the wait's own.
   std::thread([session, resolve, answer = std::move(answer), cancels, maxWait] {
      State& s = TheState();
      Gathered g;
      bool canceled = false;
      {
         std::unique_lock<std::mutex> lock(s.lock);
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxWait);
         s.changed.wait_until(lock, deadline, [&] {
            const SessionState& ss = s.sessions[session];
            return !ss.pending.empty() || ss.cancels != cancels;
         });
         canceled = s.sessions[session].cancels != cancels;
         if (!canceled) {
            g = GatherPendingLocked(s, session);
         }
      }
      if (canceled) {
         answer(Fault("RequestCanceled", "The wait for updates was canceled"), 500);
         return;
      }
      answer(Answer(g, resolve), 200);
   }).detach();
}

} // namespace

bool IsCollectorCall(const SoapCall& call)
{
   return call.self && (call.self->GetTypeName() == kCollectorType || call.self->GetTypeName() == kFilterType);
}

const ManagedMethod* CollectorMethod(const SoapCall& call)
{
   const auto* type = dynamic_cast<const ManagedObjectType*>(FindTypeByWsdlName(call.self->GetTypeName()));
   return type != nullptr ? type->FindMethodByWsdlName(call.method) : nullptr;
}

void ServeCollectorCall(const SoapCall& call, Session* session, const Soap::Resolver& resolve, CollectorAnswer answer)
{
   const std::string sessionId = session != nullptr ? session->GetId() : std::string();
   State& s = TheState();
   try {
      if (call.self->GetTypeName() == kFilterType) {
         if (call.method != "DestroyPropertyFilter") {
            answer(Fault("InvalidArgument", "PropertyFilter has no operation " + call.method), 500);
            return;
         }
         std::lock_guard<std::mutex> g(s.lock);
         auto it = s.filters.find(call.self->GetId());
         if (it == s.filters.end() || it->second.session != sessionId) {
            answer(Fault("ManagedObjectNotFound", "No filter " + call.self->GetId()), 500);
            return;
         }
         s.filters.erase(it);
         answer(WriteSoapResult(call.method, nullptr), 200);
         return;
      }
      if (call.method == "CreateFilter") {
         CreateFilter(call, sessionId, answer);
      } else if (call.method == "WaitForUpdatesEx") {
         Wait(call, sessionId, resolve, std::move(answer));
      } else if (call.method == "CancelWaitForUpdates") {
         {
            std::lock_guard<std::mutex> g(s.lock);
            ++s.sessions[sessionId].cancels;
         }
         s.changed.notify_all();
         answer(WriteSoapResult(call.method, nullptr), 200);
      } else {
         answer(Fault("InvalidArgument", "PropertyCollector has no operation " + call.method), 500);
      }
   } catch (const std::exception& e) {
      if (answer) {
         answer(Fault("InvalidArgument", e.what()), 500);
      }
   }
}

} // namespace Zulat::Core
