/*
 * Serves the property collector's SOAP calls: sessions make filters over objects and properties,
 * and waits answer with what changed since a version. OnPublished records followed changes under
 * the next number of one shared counter and takes the affected sessions' waits out of the tables.
 * Complete then gathers the changes under the lock and reads the values after releasing it. A wait
 * with nothing to report stays parked until a change, its timer, a cancel, or the end of its
 * connection or session. Whoever takes it out of the tables answers it, so no two answer the same
 * one. Functions named Locked need State::lock held.
 */
#include "platform/zulat/ServedPropertyCollector.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/kernix/ThreadPool.h"
#include "platform/zulat/CorePropertyCollector.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/PropertyProvider.h"
#include "platform/zulat/Stub.h"

namespace Zulat::Core {

namespace {

constexpr const char* kCollectorType = "PropertyCollector";
constexpr const char* kFilterType = "PropertyFilter";
// Answers of waits are built here, a few at a time, on pool threads.
constexpr int kAnswerConcurrency = 4;
// What the tables spend on an entry besides its names: tree nodes, the
// reference object, the copies of the id in the index by object.
constexpr size_t kFilterBytes = 256;
constexpr size_t kObjectBytes = 400;
constexpr size_t kPropertyBytes = 80;
constexpr size_t kChangeBytes = 208;

// What one CreateFilter call asked for, owned by one session and keyed by its id in
// State::filters. It must not change once entered there, since RemoveFilterLocked gives back the
// weight and bytes it finds in it.
struct Filter {
   std::string session;
   std::map<std::string, Kernix::Ref<MoRef>> objects; // by id
   std::set<std::string> properties;
   bool all = false;
   // The version it was made after: an answer from before it enters it.
   uint64_t made = 0;
   size_t bytes = 0; // its own, without its changes

   bool Follows(const std::string& property) const { return all || properties.count(property) != 0; }
   // Counts names, not pairs: 3 objects and 2 properties weigh 5. The all flag adds nothing.
   size_t Weight() const { return objects.size() + properties.size(); }
};

// One followed property of one object of one filter.
struct ChangeKey {
   // The filter id is compared first, so one filter's changes lie side by side in
   // SessionState::changed and can be removed as one range.
   std::string filter;
   std::string object;
   std::string property;
   auto operator<=>(const ChangeKey&) const = default;

   // For "filter-1", "vm-12" and "info" this is 208 + 8 + 5 + 4 = 225.
   size_t Bytes() const { return kChangeBytes + filter.size() + object.size() + property.size(); }
};

// A WaitForUpdatesEx call that is parked or on its way to Complete. A call with something to
// report at once uses this type too, but never enters State::waits and has no timer or connection.
struct PendingWait {
   std::string session;
   std::string user;
   bool all = false;  // answers everything the session's filters follow
   uint64_t from = 0; // else the changes after this version
   uint64_t connection = 0;
   Soap::Resolver resolve;
   CollectorAnswer answer;
   Kernix::Ref<Kernix::System::ScheduledItem> timer;
};

struct SessionState {
   // Who logged in on it: what the collector holds is shared by user.
   std::string user;
   // The versions this state can answer from: base (when it was made) up
   // to the newest one it gave.
   uint64_t base = 0;
   uint64_t given = 0;
   std::set<std::string> filters;
   size_t followed = 0; // the filters' weights
   size_t bytes = 0;    // the filters' and their changes'
   // The last change of each followed property that changed, and the same
   // by change: what an answer from any version this state gave needs. One
   // entry per followed property at most, released with its filter.
   std::map<ChangeKey, uint64_t> changed;
   // Ordered by version, so a wait reads only the part after its own. Each pointer leads to a key
   // inside changed, whose nodes stay in place, so an entry here must go before its node there
   // does.
   std::set<std::pair<uint64_t, const ChangeKey*>> bySeq;
   std::set<uint64_t> waits;
};

// The tables refer to each other by id, so an entry has to leave all of them within one locked
// step: the gathering code looks filters up with at(), which throws on an id left behind.
struct State {
   std::mutex lock;
   std::map<std::string, Filter> filters;
   // object id -> the filters that name it
   std::map<std::string, std::set<std::string>> following;
   uint64_t nextFilter = 1;
   // Counts every recorded change of every session: versions are values
   // of it, so a version is never given twice, also across a session's
   // release.
   uint64_t seq = 0;
   std::map<std::string, SessionState> sessions;
   std::map<uint64_t, PendingWait> waits;
   uint64_t nextWait = 1;
   // Starts at 1, as 0 marks a wait that belongs to no connection.
   uint64_t nextConnection = 1;
   size_t bytes = 0; // every session's
   // By user: the waits its sessions hold, and the bytes of their filters.
   std::map<std::string, size_t> userWaits;
   std::map<std::string, size_t> userBytes;
   void (*released)() = nullptr;
   bool listening = false;
   Kernix::Ref<Kernix::System::WorkQueue> answers;
};

// Never destroyed: a wait's timer may still fire while the process ends.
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

// A fault without members of its own: the members node is empty and only carries the type name.
std::string Fault(const char* type, const std::string& message)
{
   return WriteSoapFault(type, message, SoapNode(type));
}

// The answer when a bound would be passed. The text goes out twice, as the fault string and as the
// member "reason".
std::string LimitFault(const std::string& message)
{
   SoapNode members("SystemError");
   members.Add("reason", message);
   return WriteSoapFault("SystemError", message, members);
}

// Finds the session's state or makes it. A new state starts with base and given at the present
// counter, so a version from before it is refused. The user is stored only when the state is made.
// The reference holds until the session is erased.
SessionState& SessionLocked(State& s, const std::string& session, const std::string* user = nullptr)
{
   auto it = s.sessions.find(session);
   if (it == s.sessions.end()) {
      it = s.sessions.emplace(session, SessionState()).first;
      it->second.base = s.seq;
      it->second.given = s.seq;
      if (user != nullptr)
         it->second.user = *user;
   }
   return it->second;
}

// Looks up without operator[], which would add an entry for each user asked about.
size_t Get(const std::map<std::string, size_t>& counts, const std::string& user)
{
   auto it = counts.find(user);
   return it == counts.end() ? 0 : it->second;
}

// Stops at zero, as the counts are unsigned and would wrap. An entry that reaches zero is erased,
// so the map holds only users with something counted: 3 less 1 leaves 2, 1 less 1 removes the
// user.
void Drop(std::map<std::string, size_t>& counts, const std::string& user, size_t n)
{
   auto it = counts.find(user);
   if (it == counts.end())
      return;
   it->second -= std::min(it->second, n);
   if (it->second == 0)
      counts.erase(it);
}

// The totals of the session, the server and the user move together here and in RefundLocked. The
// session's user must stay the same while it holds bytes, or the refund would go to another user's
// total.
void ChargeLocked(State& s, SessionState& ss, size_t bytes)
{
   ss.bytes += bytes;
   s.bytes += bytes;
   s.userBytes[ss.user] += bytes;
}

void RefundLocked(State& s, SessionState& ss, size_t bytes)
{
   // The user's part goes first, while ss.bytes still has the old value that limits it.
   Drop(s.userBytes, ss.user, std::min(ss.bytes, bytes));
   ss.bytes -= std::min(ss.bytes, bytes);
   s.bytes -= std::min(s.bytes, bytes);
}

// Both the refund and the entry in bySeq use the key inside the node of changed, so that node is
// erased last.
void ForgetChangeLocked(State& s, SessionState& ss, std::map<ChangeKey, uint64_t>::iterator it)
{
   RefundLocked(s, ss, it->first.Bytes());
   ss.bySeq.erase({it->second, &it->first});
   ss.changed.erase(it);
}

// Keeps only the last change of a property, charged once. A property recorded at 5 and again at 9
// moves in bySeq from 5 to 9: a wait from version 7 reports it once, a wait from 9 does not.
void RecordLocked(State& s, SessionState& ss, ChangeKey key, uint64_t seq)
{
   auto [it, added] = ss.changed.try_emplace(std::move(key), seq);
   if (added) {
      ChargeLocked(s, ss, it->first.Bytes());
   } else {
      // The old entry can be found only by its old number, so it goes before the number is
      // overwritten.
      ss.bySeq.erase({it->second, &it->first});
      it->second = seq;
   }
   ss.bySeq.insert({seq, &it->first});
}

// Takes the wait out of the tables; its timer is cancelled.
PendingWait TakeWaitLocked(State& s, std::map<uint64_t, PendingWait>::iterator it)
{
   PendingWait w = std::move(it->second);
   auto ss = s.sessions.find(w.session);
   if (ss != s.sessions.end()) {
      ss->second.waits.erase(it->first);
   }
   Drop(s.userWaits, w.user, 1);
   s.waits.erase(it);
   // The cancel may come too late for a timer that is already firing. That does no harm: OnTimer
   // looks the id up under the lock and finds nothing.
   if (w.timer) {
      w.timer->Cancel();
   }
   return w;
}

std::vector<PendingWait> TakeSessionWaitsLocked(State& s, const std::string& session)
{
   std::vector<PendingWait> out;
   auto ss = s.sessions.find(session);
   if (ss == s.sessions.end()) {
      return out;
   }
   // A copy, because TakeWaitLocked erases from the session's own set during the loop.
   const std::set<uint64_t> ids = ss->second.waits;
   for (uint64_t id : ids) {
      auto it = s.waits.find(id);
      if (it != s.waits.end()) {
         out.push_back(TakeWaitLocked(s, it));
      }
   }
   return out;
}

// Undoes what CreateFilter entered and drops the changes recorded for the filter, with their
// bytes. The session's waits stay parked.
void RemoveFilterLocked(State& s, std::map<std::string, Filter>::iterator it)
{
   const std::string& id = it->first;
   const Filter& filter = it->second;
   for (const auto& [moId, ref] : filter.objects) {
      auto f = s.following.find(moId);
      if (f != s.following.end()) {
         f->second.erase(id);
         if (f->second.empty()) {
            s.following.erase(f);
         }
      }
   }
   auto ss = s.sessions.find(filter.session);
   if (ss != s.sessions.end()) {
      SessionState& st = ss->second;
      st.filters.erase(id);
      st.followed -= std::min(st.followed, filter.Weight());
      RefundLocked(s, st, filter.bytes);
      // Empty names sort before any others, so this starts at the filter's first change. The test
      // on the id ends the walk at the next filter, for example at "filter-10" after "filter-1".
      for (auto c = st.changed.lower_bound(ChangeKey{id, "", ""}); c != st.changed.end() && c->first.filter == id;) {
         auto next = std::next(c);
         ForgetChangeLocked(s, st, c);
         c = next;
      }
   }
   // Both id and filter refer into this entry, so it is erased last.
   s.filters.erase(it);
}

// What a wait reports, gathered under the lock; values are read after.
struct Gathered {
   std::string version;
   struct Object {
      ObjectUpdate::Kind kind;
      Kernix::Ref<MoRef> obj;
      std::vector<std::string> properties;
      bool all = false; // every property of the object's type
   };
   // filter id -> its objects
   std::vector<std::pair<std::string, std::vector<Object>>> filters;
};

// Everything the filter follows, as it enters an answer.
std::vector<Gathered::Object> EnterAll(const Filter& filter)
{
   std::vector<Gathered::Object> objects;
   for (const auto& [moId, ref] : filter.objects) {
      objects.push_back({ObjectUpdate::Kind::enter, ref,
                         std::vector<std::string>(filter.properties.begin(), filter.properties.end()), filter.all});
   }
   return objects;
}

// The session's first answer: everything its filters follow.
Gathered GatherAllLocked(State& s, SessionState& ss)
{
   Gathered out;
   // Raised with the version handed out, so that ParseVersion accepts it from the next call. The
   // values are read later than this number: a change in between may already show in them, and is
   // reported again to the next wait.
   ss.given = std::max(ss.given, s.seq);
   out.version = std::to_string(s.seq);
   for (const std::string& id : ss.filters) {
      out.filters.emplace_back(id, EnterAll(s.filters.at(id)));
   }
   return out;
}

// The changes after version from, and everything of the filters made since;
// nothing (no version) when there are none.
Gathered GatherSinceLocked(State& s, SessionState& ss, uint64_t from)
{
   Gathered out;
   // filter id -> its changes (none for a filter that enters)
   std::map<std::string, std::optional<std::map<std::string, std::vector<std::string>>>> changes;
   // A filter made after from enters whole. With from 7, a filter made at 9 enters, while one made
   // at 5 with properties last changed at 6 and 8 reports only the one at 8.
   for (const std::string& id : ss.filters) {
      if (s.filters.at(id).made > from) {
         changes[id];
      }
   }
   for (auto it = ss.bySeq.lower_bound({from + 1, nullptr}); it != ss.bySeq.end(); ++it) {
      const ChangeKey& key = *it->second;
      // For a filter that enters, the entry is already there with an empty optional and stays so.
      // Its single changes are skipped, as all it follows is read anyway.
      auto [entry, added] = changes.try_emplace(key.filter, std::in_place);
      if (entry->second) {
         (*entry->second)[key.object].push_back(key.property);
      }
   }
   // The empty version tells Wait that nothing is due and Answer to write a void result. Since
   // given is not raised, the client simply waits again with the version it has.
   if (changes.empty()) {
      return out;
   }
   for (auto& [id, objects] : changes) {
      const Filter& filter = s.filters.at(id);
      if (!objects) {
         out.filters.emplace_back(id, EnterAll(filter));
         continue;
      }
      std::vector<Gathered::Object> changed;
      for (auto& [moId, properties] : *objects) {
         // Changes of one publication share a number and come out of bySeq by address. Sorting by
         // name makes the order steady.
         std::sort(properties.begin(), properties.end());
         changed.push_back({ObjectUpdate::Kind::modify, filter.objects.at(moId), std::move(properties)});
      }
      out.filters.emplace_back(id, std::move(changed));
   }
   ss.given = std::max(ss.given, s.seq);
   out.version = std::to_string(s.seq);
   return out;
}

// Every property of the object's interface, its bases' included.
std::vector<std::string> AllProperties(const ManagedObjectType* type)
{
   // Own properties come first, then those of each base in turn. A null type gives an empty list.
   std::vector<std::string> out;
   for (; type != nullptr; type = type->GetBase()) {
      for (const auto& p : type->GetOwnProperties()) {
         out.emplace_back(p->GetName());
      }
   }
   return out;
}

// A lookup that throws counts as an object that is gone, so the other objects of the answer still
// get their values.
Kernix::Ref<ManagedObject> Resolve(const Soap::Resolver& resolve, const MoRef& ref)
{
   try {
      return resolve(ref);
   } catch (const std::exception&) {
      return nullptr;
   }
}

// Finds the property by name, invokes it and turns the value into a node by way of its SOAP text.
// An unset value gives an empty "val" node. An unknown name, a method that is no property or a
// call that throws gives no node at all, which keeps one unreadable property from failing the
// whole answer.
std::optional<SoapNode> ReadProperty(ManagedObject* obj, const std::string& name)
{
   try {
      const ManagedObjectType* type = obj != nullptr ? obj->_GetType() : nullptr;
      const ManagedMethod* m = type != nullptr ? type->FindMethod(name) : nullptr;
      if (m == nullptr || !m->IsProperty()) {
         return std::nullopt;
      }
      Kernix::Ref<Any> value;
      InvokeMethod(obj, m, {}, value);
      SoapNode node = value ? ParseSoapNode(SerializeObjectToSoap(value.get(), nullptr)) : SoapNode();
      node.name = "val";
      return node;
   } catch (const std::exception&) {
      return std::nullopt;
   }
}

ObjectUpdate MakeUpdate(const Gathered::Object& o, const Soap::Resolver& resolve)
{
   ObjectUpdate u;
   u.kind = o.kind;
   u.obj = o.obj;
   Kernix::Ref<ManagedObject> obj = Resolve(resolve, *o.obj);
   // When the object did not resolve, properties the filter names are still listed, each without a
   // value, while a filter on all properties gives an empty change set.
   const std::vector<std::string> properties = o.all ? AllProperties(obj ? obj->_GetType() : nullptr) : o.properties;
   for (const std::string& p : properties) {
      PropertyChange c;
      c.name = p;
      c.op = PropertyChange::Op::assign;
      c.val = ReadProperty(obj.get(), p);
      u.changeSet.push_back(std::move(c));
   }
   return u;
}

std::string Answer(const Gathered& g, const Soap::Resolver& resolve)
{
   // There is no version when the time ran out without a change, or when the session was released
   // before the answer was built. Both give a void result.
   if (g.version.empty()) {
      return WriteSoapResult("WaitForUpdatesEx", nullptr);
   }
   UpdateSet set;
   set.version = g.version;
   auto filters = std::make_shared<FilterUpdateArray>();
   for (const auto& [id, objects] : g.filters) {
      FilterUpdate f;
      f.filter = new MoRef(kFilterType, id);
      auto updates = std::make_shared<ObjectUpdateArray>();
      for (const Gathered::Object& o : objects) {
         updates->push_back(MakeUpdate(o, resolve));
      }
      f.objectSet = std::move(updates);
      filters->push_back(std::move(f));
   }
   set.filterSet = std::move(filters);
   const SoapNode node = UpdateSetToNode("returnval", set);
   return WriteSoapResult("WaitForUpdatesEx", &node);
}

// Answers a wait taken out of the tables with the changes after its version.
void Complete(PendingWait w)
{
   State& s = TheState();
   Gathered g;
   {
      // The lock covers the gathering only. Reading values runs the objects' own code, and a
      // property that published a change while being read would block in OnPublished on this same
      // mutex.
      std::lock_guard<std::mutex> lock(s.lock);
      auto ss = s.sessions.find(w.session);
      if (ss != s.sessions.end()) {
         g = w.all ? GatherAllLocked(s, ss->second) : GatherSinceLocked(s, ss->second, w.from);
      }
   }
   w.answer(Answer(g, w.resolve), 200);
}

// Gets an id and no pointer, because the wait may be gone when the timer fires. A wait still
// parked goes through Complete like any other, which normally finds no changes and answers with a
// void result.
void OnTimer(uint64_t id)
{
   State& s = TheState();
   std::optional<PendingWait> w;
   {
      std::lock_guard<std::mutex> lock(s.lock);
      auto it = s.waits.find(id);
      if (it != s.waits.end()) {
         w = TakeWaitLocked(s, it);
      }
   }
   if (w) {
      Complete(std::move(*w));
   }
}

// Runs on the publisher's thread. All followed changes of one publication share one number, and
// the number is used up only when some filter follows one of them. With the counter at 41, changes
// of "info.progress" and "info.state" both become "info" at 42, a single entry per filter. An
// update nobody follows leaves the counter at 41.
void OnPublished(const PropertyUpdate& update)
{
   State& s = TheState();
   std::vector<PendingWait> woken;
   {
      std::lock_guard<std::mutex> g(s.lock);
      auto following = s.following.find(update.moId);
      if (following == s.following.end()) {
         return;
      }
      const uint64_t seq = s.seq + 1;
      // Collects the sessions first, so that each one's waits are taken once, after all its
      // filters have recorded their changes.
      std::set<std::string> sessions;
      for (const std::string& id : following->second) {
         const Filter& filter = s.filters.at(id);
         SessionState& ss = SessionLocked(s, filter.session);
         for (const Zulat::PropertyChange& change : update.changes) {
            std::string property = PropertyOf(change.path);
            if (filter.Follows(property)) {
               RecordLocked(s, ss, ChangeKey{id, update.moId, std::move(property)}, seq);
               sessions.insert(filter.session);
            }
         }
      }
      if (sessions.empty()) {
         return;
      }
      s.seq = seq;
      for (const std::string& session : sessions) {
         for (PendingWait& w : TakeSessionWaitsLocked(s, session)) {
            woken.push_back(std::move(w));
         }
      }
   }
   // The publisher's thread reads no values: the answers are built on the
   // collector's queue.
   for (PendingWait& w : woken) {
      s.answers->Queue([w = std::make_shared<PendingWait>(std::move(w))]() mutable { Complete(std::move(*w)); });
   }
}

// REQUIRES: s.lock held.
void ListenLocked(State& s)
{
   // Set up once, by the first filter or wait. The queue is made before the listeners are added,
   // since OnPublished uses it without a check.
   if (s.listening) {
      return;
   }
   s.answers = Kernix::System::GetThreadPool()->CreateWorkQueue("PropertyCollector", kAnswerConcurrency,
                                                                "Answers of the property collector's waits");
   Zulat::PropertyCollector::Get().AddListener(&OnPublished);
   GetAdapterServer()->AddSessionEndListener(&ReleaseCollectorSession);
   s.listening = true;
}

// Reads and measures the filter before taking the lock, then checks the bounds and enters it in
// one locked step. Two calls at once therefore cannot both take the last room under a bound.
void CreateFilter(const SoapCall& call, const std::string& session, const std::string& user,
                  const CollectorAnswer& answer)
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
   std::optional<std::string> tooLong;
   // Remembers only the first name that is too long, and quotes just its first 64 bytes to keep
   // the fault short.
   auto checkName = [&tooLong](const char* what, const std::string& name) {
      if (!tooLong && name.size() > kMaxNameBytes) {
         tooLong = std::string(what) + " '" + name.substr(0, 64) + "...' of " + std::to_string(name.size()) +
                   " bytes is longer than the " + std::to_string(kMaxNameBytes) + " a filter may name";
      }
   };
   for (const ObjectSpec& o : spec.objectSet) {
      if (o.obj) {
         checkName("Object id", o.obj->GetId());
         checkName("Object type", o.obj->GetTypeName());
         // Keyed by id, so an object named twice is held and charged once.
         filter.objects[o.obj->GetId()] = o.obj;
      }
   }
   for (const PropertySpec& p : spec.propSet) {
      // The property specs are merged into one set: each property is followed on every object of
      // the filter, and a single spec with all makes the whole filter follow everything.
      filter.all = filter.all || p.all;
      for (const std::string& path : p.pathSet) {
         checkName("Property path", path);
      }
      filter.properties.insert(p.pathSet.begin(), p.pathSet.end());
   }
   if (tooLong) {
      SoapNode members("InvalidArgument");
      members.Add("invalidProperty", "spec");
      answer(WriteSoapFault("InvalidArgument", *tooLong, members), 500);
      return;
   }
   // For example, one object with id "vm-12" and type "Folder" and one property "info" give 256 +
   // (400 + 3 * 5 + 6) + (80 + 4) = 761. Later changes are charged apart, as they are recorded.
   filter.bytes = kFilterBytes;
   for (const auto& [moId, ref] : filter.objects) {
      filter.bytes += kObjectBytes + 3 * moId.size() + ref->GetTypeName().size();
   }
   for (const std::string& p : filter.properties) {
      filter.bytes += kPropertyBytes + p.size();
   }
   State& s = TheState();
   std::string id;
   std::optional<std::string> refused;
   std::vector<PendingWait> woken;
   {
      std::lock_guard<std::mutex> g(s.lock);
      ListenLocked(s);
      SessionState& ss = SessionLocked(s, session, &user);
      // The bounds go from the session through the user to the whole server, and the fault names
      // the first one passed. Nothing has been charged yet, so a refusal leaves the totals as they
      // were.
      if (ss.filters.size() >= kMaxSessionFilters) {
         refused = "Too many property filters: this session has " + std::to_string(ss.filters.size()) +
                   ", the most one session may have; destroy one first";
      } else if (ss.followed + filter.Weight() > kMaxSessionFollowed) {
         refused = "Too many followed objects and properties: this session's filters name " +
                   std::to_string(ss.followed) + " and this one " + std::to_string(filter.Weight()) + ", above the " +
                   std::to_string(kMaxSessionFollowed) + " one session may follow";
      } else if (ss.bytes + filter.bytes > kMaxSessionBytes) {
         refused = "Too many bytes held for property filters: this session's filters hold " + std::to_string(ss.bytes) +
                   " and this one would hold " + std::to_string(filter.bytes) + ", above the " +
                   std::to_string(kMaxSessionBytes) + " one session may hold; destroy one first";
      } else if (Get(s.userBytes, ss.user) + filter.bytes > kMaxUserBytes) {
         refused = "Too many bytes held for property filters: this user's sessions' filters hold " +
                   std::to_string(Get(s.userBytes, ss.user)) + " and this one would hold " +
                   std::to_string(filter.bytes) + ", above the " + std::to_string(kMaxUserBytes) +
                   " the sessions of one user may hold together; destroy one first";
      } else if (s.bytes + filter.bytes > kMaxBytes) {
         refused = "Too many bytes held for property filters: the filters of all sessions hold " +
                   std::to_string(s.bytes) + " and this one would hold " + std::to_string(filter.bytes) +
                   ", above the " + std::to_string(kMaxBytes) + " this server holds for all; try again later";
      } else {
         id = "filter-" + std::to_string(s.nextFilter++);
         for (const auto& [moId, ref] : filter.objects) {
            s.following[moId].insert(id);
         }
         // A version of its own: a wait from any version before enters it.
         filter.made = ++s.seq;
         ss.filters.insert(id);
         ss.followed += filter.Weight();
         ChargeLocked(s, ss, filter.bytes);
         // Moved only now, as the steps above still read its objects, weight and bytes.
         s.filters[id] = std::move(filter);
         // The session's parked waits all started from an earlier version, so the new filter is
         // something they can report.
         woken = TakeSessionWaitsLocked(s, session);
      }
   }
   for (PendingWait& w : woken) {
      s.answers->Queue([w = std::make_shared<PendingWait>(std::move(w))]() mutable { Complete(std::move(*w)); });
   }
   // Answers go out without the lock: the endpoint's answer may end other
   // sessions, whose release takes it.
   if (refused) {
      answer(LimitFault(*refused), 500);
      return;
   }
   const SoapNode ref("returnval", id, kFilterType);
   answer(WriteSoapResult("CreateFilter", &ref), 200);
}

// A version this session was given, as a number; nothing for any other text.
std::optional<uint64_t> ParseVersion(const std::string& text, const SessionState& ss)
{
   // The digit test comes first because stoull would also take leading blanks and signs, and would
   // turn "-1" into a huge number. The largest 64-bit value has 20 digits; a 20-digit text above
   // it makes stoull throw and gives nothing. With base 12 and given 15, "12" and "15" pass while
   // "11" and "16" do not.
   if (text.empty() || text.size() > 20 ||
       !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return std::nullopt;
   }
   try {
      const uint64_t v = std::stoull(text);
      if (v < ss.base || v > ss.given) {
         return std::nullopt;
      }
      return v;
   } catch (const std::exception&) {
      return std::nullopt;
   }
}

// Why one more wait of the session would pass a bound; nothing when it fits.
// REQUIRES: s.lock held.
std::optional<std::string> WaitRefusedLocked(const State& s, const SessionState& ss)
{
   const size_t userWaits = Get(s.userWaits, ss.user);
   if (ss.waits.size() >= kMaxSessionWaits) {
      return LimitFault("Too many waits for updates: this session has " + std::to_string(ss.waits.size()) +
                        " pending, the most one session may have");
   }
   if (userWaits >= kMaxUserWaits) {
      return LimitFault("Too many waits for updates: this user's sessions have " + std::to_string(userWaits) +
                        " pending, the most the sessions of one user may have together");
   }
   if (s.waits.size() >= kMaxWaits) {
      return LimitFault("Too many waits for updates: " + std::to_string(s.waits.size()) +
                        " are pending, the most this server serves at once; try again later");
   }
   // The last places go only to users without a pending wait. If kMaxWaits were 100 with 10 kept,
   // then at 90 pending waits a user who already waits would be refused, while one who has none
   // would still get in.
   if (userWaits > 0 && s.waits.size() >= kMaxWaits - kWaitsKeptForIdleSessions) {
      return LimitFault("Too many waits for updates: " + std::to_string(s.waits.size()) +
                        " are pending, the most users that already wait may hold together; the other " +
                        std::to_string(kWaitsKeptForIdleSessions) +
                        " are kept for users that wait for none; try again later");
   }
   return std::nullopt;
}

// Ends in one of four ways: a fault for a bad version or a passed bound, an answer built on the
// queue when something is due, a parked wait, or an immediate void result when nothing is due and
// the caller does not want to wait.
void Wait(const SoapCall& call, const std::string& session, const std::string& user, const Soap::Resolver& resolve,
          CollectorAnswer answer, uint64_t connection)
{
   std::string version;
   int64_t maxWait = kMaxWaitSeconds;
   for (const SoapNode& a : call.args) {
      if (a.name == "version") {
         version = a.text;
      } else if (a.name == "options" && a.Find("maxWaitSeconds") != nullptr) {
         // A negative time counts as 0, which means no waiting, and a longer one is cut to
         // kMaxWaitSeconds. Without the option the wait lasts the full kMaxWaitSeconds.
         maxWait = std::clamp<int64_t>(a.GetInt("maxWaitSeconds"), 0, kMaxWaitSeconds);
      }
   }
   State& s = TheState();
   std::optional<std::string> fault;
   {
      std::lock_guard<std::mutex> lock(s.lock);
      ListenLocked(s);
      SessionState& ss = SessionLocked(s, session, &user);
      std::optional<uint64_t> from;
      bool due = false; // something to answer at once
      if (version.empty()) {
         due = true;
      } else if (!(from = ParseVersion(version, ss))) {
         SoapNode members("InvalidArgument");
         members.Add("invalidProperty", "version");
         fault = WriteSoapFault("InvalidArgument",
                                "Version '" + version.substr(0, 64) +
                                   "' is not one this session was given: wait with the version of the last answer, "
                                   "or with an empty one for everything",
                                members);
      } else {
         // Gathers only to learn whether there is anything. Complete gathers again when it builds
         // the answer, and so takes in changes that arrive in between.
         due = !GatherSinceLocked(s, ss, *from).version.empty();
      }
      if (!fault && due) {
         // An answer due now is built on the collector's queue, as a wait's
         // is: one that may be large is never built on the endpoint's thread.
         auto w = std::make_shared<PendingWait>();
         w->session = session;
         w->user = ss.user;
         w->all = version.empty();
         w->from = from.value_or(0);
         w->resolve = resolve;
         w->answer = std::move(answer);
         s.answers->Queue([w]() mutable { Complete(std::move(*w)); });
         return;
      }
      if (!fault && maxWait > 0)
         fault = WaitRefusedLocked(s, ss);
      if (!fault && maxWait > 0) {
         // The wait is filled, timed and counted under one hold of the lock, so neither its timer
         // nor a change can meet it half made.
         const uint64_t id = s.nextWait++;
         PendingWait& w = s.waits[id];
         w.session = session;
         w.user = ss.user;
         // Always set at this point: an empty version was due at once, and a bad one left a fault.
         w.from = *from;
         w.connection = connection;
         w.resolve = resolve;
         w.answer = std::move(answer);
         // The timer runs on the core library's reactor and fires on the
         // collector's queue: a pending wait holds no thread.
         w.timer = s.answers->ScheduleTimer(static_cast<uint64_t>(maxWait) * 1000000,
                                            [id](Kernix::System::ScheduledItem*) { OnTimer(id); });
         ss.waits.insert(id);
         ++s.userWaits[ss.user];
         return;
      }
   }
   if (fault) {
      answer(std::move(*fault), 500);
      return;
   }
   answer(WriteSoapResult("WaitForUpdatesEx", nullptr), 200);
}

// Ends all parked waits of the session with a fault before it answers the cancel itself, which
// succeeds also when there was nothing to cancel. The filters and versions stay, so the client can
// wait again from its last version.
void Cancel(const std::string& session, const CollectorAnswer& answer)
{
   State& s = TheState();
   std::vector<PendingWait> canceled;
   {
      std::lock_guard<std::mutex> g(s.lock);
      canceled = TakeSessionWaitsLocked(s, session);
   }
   for (PendingWait& w : canceled) {
      w.answer(Fault("RequestCanceled", "The wait for updates was canceled"), 500);
   }
   answer(WriteSoapResult("CancelWaitForUpdates", nullptr), 200);
}

void DestroyFilter(const SoapCall& call, const std::string& session, const CollectorAnswer& answer)
{
   if (call.method != "DestroyPropertyFilter") {
      answer(Fault("InvalidArgument", "PropertyFilter has no operation " + call.method), 500);
      return;
   }
   State& s = TheState();
   bool found = false;
   void (*released)() = nullptr;
   {
      std::lock_guard<std::mutex> g(s.lock);
      auto it = s.filters.find(call.self->GetId());
      // A filter of another session is answered just like one that does not exist.
      found = it != s.filters.end() && it->second.session == session;
      if (found) {
         RemoveFilterLocked(s, it);
      }
      // Copied under the lock but called after its release, so the listener may call into the
      // collector again.
      released = s.released;
   }
   if (!found) {
      answer(Fault("ManagedObjectNotFound", "No filter " + call.self->GetId()), 500);
      return;
   }
   if (released != nullptr) {
      released();
   }
   answer(WriteSoapResult(call.method, nullptr), 200);
}

} // namespace

bool IsCollectorCall(const SoapCall& call)
{
   return call.self && (call.self->GetTypeName() == kCollectorType || call.self->GetTypeName() == kFilterType);
}

// Needs a call with a target, which IsCollectorCall checks. Gives null for an unknown type as well
// as for an unknown operation.
const ManagedMethod* CollectorMethod(const SoapCall& call)
{
   const auto* type = dynamic_cast<const ManagedObjectType*>(FindTypeByWsdlName(call.self->GetTypeName()));
   return type != nullptr ? type->FindMethodByWsdlName(call.method) : nullptr;
}

uint64_t NewCollectorConnection()
{
   State& s = TheState();
   std::lock_guard<std::mutex> g(s.lock);
   return s.nextConnection++;
}

void EndCollectorConnection(uint64_t connection, const std::string& why)
{
   // Without this test, 0 would match every parked wait that belongs to no connection.
   if (connection == 0) {
      return;
   }
   State& s = TheState();
   std::vector<PendingWait> ended;
   {
      std::lock_guard<std::mutex> g(s.lock);
      for (auto it = s.waits.begin(); it != s.waits.end();) {
         // Fetched first, because taking the wait erases the entry the iterator stands on.
         auto next = std::next(it);
         if (it->second.connection == connection) {
            ended.push_back(TakeWaitLocked(s, it));
         }
         it = next;
      }
   }
   for (PendingWait& w : ended) {
      w.answer(Fault("RequestCanceled", "The wait for updates was canceled: " + why), 500);
   }
}

// There is one listener, called after a successful DestroyPropertyFilter. A later one replaces it,
// and null turns the calls off.
void SetCollectorReleaseListener(void (*listener)())
{
   State& s = TheState();
   std::lock_guard<std::mutex> g(s.lock);
   s.released = listener;
}

// The target must be set. The target's type is tested first, as a filter accepts only its own
// destroy operation. The answer may come before this returns, or later from another thread when
// the wait is parked or its answer is built on the queue.
void ServeCollectorCall(const SoapCall& call, Session* session, const Soap::Resolver& resolve, CollectorAnswer answer,
                        uint64_t connection)
{
   const std::string sessionId = session != nullptr ? session->GetId() : std::string();
   // A session nobody logged in on shares with none.
   std::string user = session != nullptr ? session->GetPrincipal() : std::string();
   if (user.empty())
      user = "session " + sessionId;
   try {
      if (call.self->GetTypeName() == kFilterType) {
         DestroyFilter(call, sessionId, answer);
      } else if (call.method == "CreateFilter") {
         CreateFilter(call, sessionId, user, answer);
      } else if (call.method == "WaitForUpdatesEx") {
         Wait(call, sessionId, user, resolve, std::move(answer), connection);
      } else if (call.method == "CancelWaitForUpdates") {
         Cancel(sessionId, answer);
      } else {
         answer(Fault("InvalidArgument", "PropertyCollector has no operation " + call.method), 500);
      }
   } catch (const std::exception& e) {
      if (answer) {
         answer(Fault("InvalidArgument", e.what()), 500);
      }
   }
}

// Runs when a session ends, as ListenLocked registers it for that. Waits, filters and totals go in
// one locked step, and the ended waits get their fault after it. A session the collector holds
// nothing for is left alone.
void ReleaseCollectorSession(const std::string& sessionId)
{
   State& s = TheState();
   std::vector<PendingWait> ended;
   {
      std::lock_guard<std::mutex> g(s.lock);
      auto ss = s.sessions.find(sessionId);
      if (ss == s.sessions.end()) {
         return;
      }
      ended = TakeSessionWaitsLocked(s, sessionId);
      // A copy, because RemoveFilterLocked erases from the session's own set.
      const std::set<std::string> filters = ss->second.filters;
      for (const std::string& id : filters) {
         auto it = s.filters.find(id);
         if (it != s.filters.end()) {
            RemoveFilterLocked(s, it);
         }
      }
      // Each filter has given back its own bytes by now. This returns whatever remains, so that
      // the user's and the server's totals keep nothing of an erased session.
      RefundLocked(s, ss->second, ss->second.bytes);
      s.sessions.erase(sessionId);
   }
   for (PendingWait& w : ended) {
      w.answer(Fault("RequestCanceled", "The wait for updates ended with the session's login"), 500);
   }
}

} // namespace Zulat::Core
