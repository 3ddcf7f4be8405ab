// The property collector the endpoint serves, called as the endpoint calls
// it: the first wait enters what the filters follow, a change answers a
// pending wait, an earlier version is answered again, a filter made later
// enters, sessions see only their own filters, cancel and destroy, the wait's
// clamp, the caps on waits and filters (counts, share, bytes), an ended
// connection, and the release of a session's filters when its login ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/zulat/CorePropertyCollector.h"
#include "platform/zulat/Dispatch.h"
#include "platform/zulat/ManagedObject.h"
#include "platform/zulat/PropertyProvider.h"
#include "platform/zulat/Remote.h"
#include "platform/zulat/ServedPropertyCollector.h"
#include "platform/zulat/Session.h"

namespace {

using namespace std::chrono_literals;
using Zulat::SoapNode;

// A managed type of two string properties, "name" and "state".
constexpr const char* kVersion = "sirex.version.version0";
// The name "TestProbe" has to match the one that _GetRef and the tests put into references and
// property specs; a spec naming another type would not be about these objects.
const Zulat::TypeInfo kProbeInfo = {Zulat::KIND_MANAGED, "test.Probe", "TestProbe", kVersion};
// The position in this table is the property's index: 0 is "name", 1 is "state". FindProbeProperty
// returns these numbers and InvokeProbe takes them back, so a change of order has to be made in
// all three places. The entry of nulls closes the list.
const Zulat::PropertyInfo kProbeProps[] = {{&Zulat::gStringTypeInfo, Zulat::PROP_MANAGED, "name", nullptr, kVersion},
                                           {&Zulat::gStringTypeInfo, Zulat::PROP_MANAGED, "state", nullptr, kVersion},
                                           {nullptr, 0, nullptr, nullptr, nullptr}};
// The probe has no methods of its own; the table holds just the closing entry of nulls.
const Zulat::MethodInfo kProbeMethods[] = {{nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            {nullptr, 0, nullptr, nullptr, nullptr},
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            0,
                                            0,
                                            0}};
Zulat::ManagedMethod* gProbeMethods[2];

// The object the filters follow. Its values sit behind a mutex, so a test may set them while
// another thread reads them through InvokeProbe.
class Probe : public Zulat::ManagedObject, public Kernix::ObjectImpl {
public:
   explicit Probe(std::string id)
      : _id(std::move(id))
   {}
   Zulat::ManagedObjectType* _GetType() const override;
   Kernix::Ref<Zulat::MoRef> _GetRef() const override { return new Zulat::MoRef("TestProbe", _id); }

   void Set(const std::string& property, const std::string& value)
   {
      std::lock_guard<std::mutex> g(_lock);
      _values[property] = value;
   }
   // Reading takes the lock exclusively and is not const, because operator[] adds an empty string
   // for a property that was not set before.
   std::string Get(const std::string& property)
   {
      std::lock_guard<std::mutex> g(_lock);
      return _values[property];
   }
   // Sets and publishes, as a server's object does.
   void Change(const std::string& path, const std::string& value)
   {
      // The stored key is the part before the first dot: for "state.detail" find gives 5 and
      // "state" is set; without a dot find gives npos and the whole path is the key. The value is
      // stored before the change is published, so whoever the change wakes reads the new one. Set
      // has also let go of the mutex by then, which matters because it is not recursive and
      // Publish may lead back to Get.
      Set(path.substr(0, path.find('.')), value);
      Zulat::PropertyCollector::Get().Publish({_id, {{Zulat::PropertyChange::Op::assign, path, ""}}});
   }

private:
   const std::string _id;
   std::mutex _lock;
   std::map<std::string, std::string> _values;
};

// The length is compared first, so the name need not end in a null byte and a longer one such as
// "state.detail" does not match by its beginning. An unknown name gives -1.
int32_t FindProbeProperty(const char* name, size_t length)
{
   if (length == 4 && std::memcmp(name, "name", 4) == 0)
      return 0;
   if (length == 5 && std::memcmp(name, "state", 5) == 0)
      return 1;
   return -1;
}

// Index 0 reads "name" and any other index reads "state", following the order of kProbeProps. The
// value is read at the time of the call, which is why the tests see values as they stand and not
// as they were when published.
void InvokeProbe(Zulat::ManagedObject* obj, int32_t index, const std::vector<Kernix::Ref<Zulat::Any>>&,
                 Kernix::Ref<Zulat::Any>& result)
{
   auto* probe = dynamic_cast<Probe*>(obj);
   Zulat::Reply::Set(result, probe->Get(index == 0 ? "name" : "state"));
}

Zulat::ManagedObject* NoStub(Zulat::MoRef*, Zulat::StubAdapter*, Zulat::RequestContext*) { return nullptr; }

Zulat::ManagedObjectType* Probe::_GetType() const
{
   // Both objects are static because the type is made from the address of the description, which
   // therefore has to outlive it. The language runs each initialiser once, on the first call, even
   // when several threads arrive together.
   static const Zulat::ManagedTypeInfo desc = {&kProbeInfo,
                                               &Zulat::gSirexManagedObjectTypeInfo,
                                               kProbeProps,
                                               kProbeMethods,
                                               FindProbeProperty,
                                               InvokeProbe,
                                               NoStub,
                                               gProbeMethods};
   static Zulat::ManagedObjectType* type = Zulat::CreateManagedObjectType(&desc);
   return type;
}

// What the answer callback was given: the HTTP-like status and the SOAP text. Status 200 is an
// answer; the other statuses are read as faults.
struct Reply {
   int status = 0;
   std::string text;

   // The fault's type ("" for an answer).
   std::string Fault() const
   {
      if (status == 200)
         return "";
      // The type is the name of the first element inside detail. With "<detail><RequestCanceled/>"
      // at the start of the text, at is 0, the search from 1 skips detail's own bracket and finds
      // the next at 8, start is 9, and the name ends before the slash at 24, which leaves
      // "RequestCanceled".
      const size_t at = text.find("<detail>");
      // A failure without a detail element gives "?", which equals neither the "" of an answer nor
      // a fault type the tests expect.
      if (at == std::string::npos)
         return "?";
      const size_t start = text.find('<', at + 1) + 1;
      return text.substr(start, text.find_first_of(" />", start) - start);
   }
   // The update set of a wait's answer; none when it came without one.
   std::optional<Zulat::Core::UpdateSet> Updates() const
   {
      // An answer element without children is how a wait that ran out is told from one that
      // brought changes; the tests check for nullopt to see the difference.
      const SoapNode node = Zulat::ParseSoapAnswer(text, "WaitForUpdatesEx");
      if (node.children.empty())
         return std::nullopt;
      return Zulat::Core::UpdateSetFromNode(node);
   }
};

// "filter/object/property" -> "kind=value" ("kind=-" without a value).
std::map<std::string, std::string> Flatten(const Zulat::Core::UpdateSet& set)
{
   // A sorted map makes the comparison independent of the order in which filters, objects and
   // properties are reported. If the same key comes twice, the later entry stands.
   std::map<std::string, std::string> out;
   // A set without filters is a valid answer and flattens to an empty map, so tests can compare or
   // count without asking first.
   if (!set.filterSet)
      return out;
   for (const auto& f : *set.filterSet) {
      for (const auto& o : *f.objectSet) {
         const char* kind = o.kind == Zulat::Core::ObjectUpdate::Kind::enter ? "enter" : "modify";
         for (const auto& c : o.changeSet) {
            out[f.filter->GetId() + "/" + o.obj->GetId() + "/" + c.name] =
               std::string(kind) + "=" + (c.val ? c.val->text : std::string("-"));
         }
      }
   }
   return out;
}

// Holds the probes and sessions of one test and sends calls straight to the collector. The
// collector and the adapter server are shared by the whole process, so what a test leaves there
// has to be removed in TearDown.
class Collector : public ::testing::Test {
protected:
   // The start values go in with Set and not Change, so making the fixture publishes nothing. Only
   // p1 and p2 exist; other ids used by the tests resolve to no object.
   Collector()
   {
      for (const char* id : {"p1", "p2"}) {
         _probes[id] = new Probe(id);
         _probes[id]->Set("name", std::string("name-") + id);
         _probes[id]->Set("state", "idle");
      }
   }
   void TearDown() override
   {
      // Pending waits are answered before the fixture goes.
      for (const auto& s : _sessions) {
         // The resolver handed over in Send holds a pointer to this fixture, so no wait may
         // outlive it. Releasing by id is also done for sessions a test has already released or
         // ended, so it has to bear being repeated.
         Zulat::Core::ReleaseCollectorSession(s->GetId());
         Zulat::GetAdapterServer()->EndSession(s->GetId());
      }
      // The limits belong to the one server all tests share. A test that shortened them and
      // stopped early would otherwise leave its short idle limit to the tests after it.
      Zulat::GetAdapterServer()->SetSessionLimits(Zulat::kDefaultMaxSessions, Zulat::kDefaultSessionIdleLimit);
   }

   Zulat::Session* NewSession()
   {
      // The fixture keeps a reference, so the plain pointer returned stays valid until the test is
      // over, even after the server has ended the session. Tests rely on this when they call with
      // a session that is gone.
      _sessions.push_back(Zulat::GetAdapterServer()->NewSession());
      return _sessions.back().get();
   }

   // A call answered later, as the endpoint sees it.
   std::future<Reply> Send(Zulat::Session* session, const std::string& type, const std::string& id,
                           const std::string& method, std::vector<SoapNode> args = {}, uint64_t connection = 0)
   {
      Zulat::SoapCall call;
      call.self = new Zulat::MoRef(type, id);
      call.method = method;
      call.args = std::move(args);
      // A promise can be moved but not copied. Behind a shared pointer the callback can be copied
      // freely, and the promise lives for as long as a pending wait holds the callback.
      auto answered = std::make_shared<std::promise<Reply>>();
      std::future<Reply> out = answered->get_future();
      // Stands in for the endpoint's lookup of objects. An id without a probe, such as "gone",
      // gives null and not an error, so a filter may name objects that do not exist.
      Zulat::Soap::Resolver resolve = [this](const Zulat::MoRef& ref) -> Kernix::Ref<Zulat::ManagedObject> {
         auto it = _probes.find(ref.GetId());
         return it == _probes.end() ? nullptr : Kernix::Ref<Zulat::ManagedObject>(it->second.get());
      };
      Zulat::Core::ServeCollectorCall(
         call, session, resolve,
         [answered](std::string text, int status) {
            // A promise takes one value; a second answer to the same call would throw here. The
            // tests thereby also hold the collector to answering a call once.
            answered->set_value({status, std::move(text)});
         },
         connection);
      return out;
   }
   // For calls that must be answered before ServeCollectorCall returns. If one is not, the check
   // fails and names the method, and get still waits for the answer.
   Reply Call(Zulat::Session* session, const std::string& method, std::vector<SoapNode> args = {})
   {
      std::future<Reply> f = Send(session, "PropertyCollector", "PropertyCollectorID", method, std::move(args));
      EXPECT_EQ(f.wait_for(0s), std::future_status::ready) << method << " did not answer at once";
      return f.get();
   }

   // The filter's id, or the fault's type prefixed with "!".
   std::string Follow(Zulat::Session* session, std::vector<std::string> objects, std::vector<std::string> properties,
                      bool all = false)
   {
      // Builds a filter with one property list that applies to all the objects given. With the
      // flag all set, the list may stay empty, as the type's own properties are then meant.
      Zulat::Core::FilterSpec spec;
      spec.propSet.push_back({"TestProbe", all, std::move(properties)});
      for (const std::string& o : objects)
         spec.objectSet.push_back({new Zulat::MoRef("TestProbe", o), false, {}});
      Reply r = Call(session, "CreateFilter",
                     {Zulat::Core::FilterSpecToNode("spec", spec), SoapNode("partialUpdates", "false")});
      // The "!" keeps a fault from being taken for an id. Callers compare the first seven
      // characters with "filter-" for success, or the whole text with, for example,
      // "!SystemError".
      return r.status == 200 ? Zulat::ParseSoapAnswer(r.text, "CreateFilter").text : "!" + r.Fault();
   }

   // An empty version makes it a first wait. A later one has to carry a version this session was
   // given, or it is refused.
   std::future<Reply> Wait(Zulat::Session* session, const std::string& version, std::optional<int64_t> maxWait,
                           uint64_t connection = 0)
   {
      std::vector<SoapNode> args{SoapNode("version", version)};
      // Without a maximum the options element is left out altogether, which is a different request
      // from a maximum of zero: the first may wait up to the server's bound, the second is
      // answered at once.
      if (maxWait) {
         SoapNode options("options");
         options.AddInt("maxWaitSeconds", *maxWait);
         args.push_back(options);
      }
      return Send(session, "PropertyCollector", "PropertyCollectorID", "WaitForUpdatesEx", std::move(args), connection);
   }
   // An answer given at once (maxWaitSeconds 0 when not first).
   Zulat::Core::UpdateSet Now(Zulat::Session* session, const std::string& version)
   {
      // The maximum of 0 seconds keeps get from blocking when nothing has changed. In that case
      // there is no update set, and an empty one is returned, so callers that need a usable
      // version call this when a set is due.
      Reply r = Wait(session, version, 0).get();
      EXPECT_EQ(r.status, 200) << r.text;
      std::optional<Zulat::Core::UpdateSet> set = r.Updates();
      return set ? *set : Zulat::Core::UpdateSet{};
   }

   Reply Destroy(Zulat::Session* session, const std::string& filter)
   {
      return Send(session, "PropertyFilter", filter, "DestroyPropertyFilter").get();
   }

   std::map<std::string, Kernix::Ref<Probe>> _probes;
   std::vector<Kernix::Ref<Zulat::Session>> _sessions;
};

// True if no answer came within the given time. The 200 ms give a wrong wake-up time to arrive;
// loops over many waits pass 0 ms, since the pauses would add up to more than the waits' own 30
// seconds.
bool Pending(std::future<Reply>& f, std::chrono::milliseconds d = 200ms)
{
   return f.wait_for(d) == std::future_status::timeout;
}

// Two filters overlap on p1's state, and the property is expected once under each. An unknown
// property is entered without a value, while the unknown object "gone" brings no entry and no
// fault.
TEST_F(Collector, TheFirstWaitEntersWhatEachFilterFollows)
{
   Zulat::Session* s = NewSession();
   const std::string named = Follow(s, {"p1"}, {"state", "noSuchProperty"});
   const std::string all = Follow(s, {"p1", "p2", "gone"}, {}, true);
   ASSERT_EQ(named.substr(0, 7), "filter-");
   ASSERT_EQ(all.substr(0, 7), "filter-");
   // No maximum is given, yet get returns soon, because a first wait is answered with the current
   // values and does not wait for a change.
   Reply r = Wait(s, "", std::nullopt).get();
   ASSERT_EQ(r.status, 200) << r.text;
   const Zulat::Core::UpdateSet set = *r.Updates();
   EXPECT_FALSE(set.version.empty());
   // "all" names the type's properties; what cannot be read has no value.
   const std::map<std::string, std::string> expected = {
      {named + "/p1/noSuchProperty", "enter=-"}, {named + "/p1/state", "enter=idle"},
      {all + "/p1/name", "enter=name-p1"},       {all + "/p1/state", "enter=idle"},
      {all + "/p2/name", "enter=name-p2"},       {all + "/p2/state", "enter=idle"},
   };
   EXPECT_EQ(Flatten(set), expected);
}

TEST_F(Collector, AChangeOfAFollowedPropertyAnswersAPendingWaitWithTheValueAsItStands)
{
   Zulat::Session* s = NewSession();
   const std::string f = Follow(s, {"p1"}, {"state"});
   const std::string v0 = Now(s, "").version;
   // The wait starts from the newest version, so there is nothing to report and it pends. Starting
   // from an older one would answer it at once if something had changed in between.
   std::future<Reply> w = Wait(s, v0, 30);
   ASSERT_TRUE(Pending(w));
   // What the filter does not follow wakes nothing.
   _probes["p1"]->Change("name", "renamed");
   _probes["p2"]->Change("state", "busy");
   ASSERT_TRUE(Pending(w));
   // The change is published below the followed property, and the filter has to match it to its
   // "state". The answer names the path as the filter does, not "state.detail".
   _probes["p1"]->Change("state.detail", "busy");
   ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
   Reply r = w.get();
   ASSERT_EQ(r.status, 200) << r.text;
   const Zulat::Core::UpdateSet set = *r.Updates();
   EXPECT_EQ(Flatten(set), (std::map<std::string, std::string>{{f + "/p1/state", "modify=busy"}}));
   EXPECT_NE(set.version, v0);
   // Nothing new since: a wait with that version pends again.
   std::future<Reply> next = Wait(s, set.version, 30);
   EXPECT_TRUE(Pending(next));
}

// The client's version says how far it has got, so asking does not use changes up. From v0 the
// answers grow from p1's state to p1's state and p2's name, while from the first answer's version
// only p2's name is left.
TEST_F(Collector, AClientAskingAgainWithAnEarlierVersionGetsTheChangesSinceThen)
{
   Zulat::Session* s = NewSession();
   const std::string f = Follow(s, {"p1", "p2"}, {"name", "state"});
   const std::string v0 = Now(s, "").version;
   _probes["p1"]->Change("state", "busy");
   const Zulat::Core::UpdateSet first = Now(s, v0);
   EXPECT_EQ(Flatten(first), (std::map<std::string, std::string>{{f + "/p1/state", "modify=busy"}}));
   // The answer was lost: the same version gives the same changes.
   EXPECT_EQ(Flatten(Now(s, v0)), Flatten(first));
   _probes["p2"]->Change("name", "other");
   EXPECT_EQ(Flatten(Now(s, v0)),
             (std::map<std::string, std::string>{{f + "/p1/state", "modify=busy"}, {f + "/p2/name", "modify=other"}}));
   const Zulat::Core::UpdateSet second = Now(s, first.version);
   EXPECT_EQ(Flatten(second), (std::map<std::string, std::string>{{f + "/p2/name", "modify=other"}}));
   // A property changed twice is reported once, with its value now.
   _probes["p1"]->Change("state", "idle");
   _probes["p1"]->Change("state", "done");
   EXPECT_EQ(Flatten(Now(s, second.version)), (std::map<std::string, std::string>{{f + "/p1/state", "modify=done"}}));

   // Texts that are no version this session was given are refused.
   Zulat::Session* other = NewSession();
   const std::string otherVersion = Now(other, "").version;
   _probes["p1"]->Change("state", "later");
   // The change just before makes this a new version, the highest the session has been given. One
   // above it is a well-formed number that was not handed out. The other bad texts are not a
   // number, a negative number, and a number too large for 64 bits.
   const std::string newest = Now(s, v0).version;
   for (const std::string& bad : {std::string("abc"), std::string("-1"), std::to_string(std::stoull(newest) + 1),
                                  std::string("99999999999999999999999")}) {
      SCOPED_TRACE(bad);
      Reply r = Wait(s, bad, 0).get();
      EXPECT_EQ(r.Fault(), "InvalidArgument") << r.text;
      EXPECT_NE(r.text.find("is not one this session was given"), std::string::npos) << r.text;
   }
   // The other session was made after s's versions: they are not its own.
   EXPECT_EQ(Wait(other, v0, 0).get().Fault(), "InvalidArgument");
   // The changes published in the meantime do not outdate the other session's own version; it is
   // still accepted.
   EXPECT_EQ(Wait(other, otherVersion, 0).get().status, 200);
}

TEST_F(Collector, SessionsSeeOnlyTheirOwnFilters)
{
   Zulat::Session* a = NewSession();
   Zulat::Session* b = NewSession();
   const std::string fa = Follow(a, {"p1"}, {"state"});
   const std::string fb = Follow(b, {"p1"}, {"name"});
   EXPECT_EQ(Flatten(Now(a, "")), (std::map<std::string, std::string>{{fa + "/p1/state", "enter=idle"}}));
   const std::string vb = Now(b, "").version;
   std::future<Reply> wb = Wait(b, vb, 30);
   _probes["p1"]->Change("state", "busy");
   EXPECT_TRUE(Pending(wb)) << "b does not follow state";
   // Another session's filter is answered exactly like one that does not exist, so the caller
   // learns nothing about it. That fb survived the attempt shows below, where it still reports
   // p1's name.
   EXPECT_EQ(Destroy(b, fa).Fault(), "ManagedObjectNotFound");
   EXPECT_EQ(Destroy(a, fb).Fault(), "ManagedObjectNotFound");
   // Calls without a session share one of their own, which sees neither.
   EXPECT_EQ(Flatten(Now(nullptr, "")).count(fa + "/p1/state"), 0u);
   _probes["p1"]->Change("name", "renamed");
   ASSERT_EQ(wb.wait_for(5s), std::future_status::ready);
   EXPECT_EQ(Flatten(*wb.get().Updates()), (std::map<std::string, std::string>{{fb + "/p1/name", "modify=renamed"}}));
}

// Two waits in one session and one in another show that a cancel ends all the waits of its caller
// and none beside them.
TEST_F(Collector, CancelEndsThePendingWaitsOfItsOwnSessionOnly)
{
   Zulat::Session* a = NewSession();
   Zulat::Session* b = NewSession();
   Follow(a, {"p1"}, {"state"});
   Follow(b, {"p1"}, {"state"});
   const std::string va = Now(a, "").version;
   const std::string vb = Now(b, "").version;
   std::future<Reply> a1 = Wait(a, va, 30);
   std::future<Reply> a2 = Wait(a, va, 30);
   std::future<Reply> b1 = Wait(b, vb, 30);
   EXPECT_EQ(Call(a, "CancelWaitForUpdates").status, 200);
   for (std::future<Reply>* f : {&a1, &a2}) {
      ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
      EXPECT_EQ(f->get().Fault(), "RequestCanceled");
   }
   EXPECT_TRUE(Pending(b1));
   // A wait after the cancel is served as any other.
   std::future<Reply> a3 = Wait(a, va, 30);
   // The cancel leaves no mark on the session: the same version va is still good, and as nothing
   // has changed since, the new wait pends until the next change answers it together with b1.
   EXPECT_TRUE(Pending(a3));
   _probes["p1"]->Change("state", "busy");
   for (std::future<Reply>* f : {&a3, &b1}) {
      ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
      EXPECT_EQ(f->get().status, 200);
   }
}

// Two filters follow the same property, so the change is recorded for both. Once one is destroyed,
// the answer from v0 has to leave it out and still carry the other.
TEST_F(Collector, ADestroyedFilterIsReportedNoMore)
{
   Zulat::Session* s = NewSession();
   const std::string gone = Follow(s, {"p1"}, {"state"});
   const std::string kept = Follow(s, {"p1"}, {"state"});
   const std::string v0 = Now(s, "").version;
   _probes["p1"]->Change("state", "busy");
   EXPECT_EQ(Destroy(s, gone).status, 200);
   // Not even from a version before the change.
   EXPECT_EQ(Flatten(Now(s, v0)), (std::map<std::string, std::string>{{kept + "/p1/state", "modify=busy"}}));
   EXPECT_EQ(Flatten(Now(s, "")).count(gone + "/p1/state"), 0u);
   EXPECT_EQ(Destroy(s, gone).Fault(), "ManagedObjectNotFound");
   // The filter exists, so an unknown method on it is an invalid argument and not a missing
   // object. The same fault is expected for an unknown collector method and for CreateFilter
   // without its arguments.
   EXPECT_EQ(Send(s, "PropertyFilter", kept, "Frobnicate").get().Fault(), "InvalidArgument");
   EXPECT_EQ(Call(s, "Frobnicate").Fault(), "InvalidArgument");
   EXPECT_EQ(Call(s, "CreateFilter").Fault(), "InvalidArgument");
}

TEST_F(Collector, AWaitEndsAfterItsSecondsWithoutAnUpdateSet)
{
   Zulat::Session* s = NewSession();
   Follow(s, {"p1"}, {"state"});
   const std::string v0 = Now(s, "").version;
   // Below zero is zero: the answer comes at once.
   std::future<Reply> negative = Wait(s, v0, -5);
   ASSERT_EQ(negative.wait_for(0s), std::future_status::ready);
   EXPECT_FALSE(negative.get().Updates());
   const auto start = std::chrono::steady_clock::now();
   std::future<Reply> one = Wait(s, v0, 1);
   ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
   const auto took = std::chrono::steady_clock::now() - start;
   Reply r = one.get();
   EXPECT_EQ(r.status, 200) << r.text;
   EXPECT_FALSE(r.Updates());
   // The lower limit leaves a tenth of a second for timer and clock differences; the upper one
   // allows for a slow machine and still shows that the wait ended by its one second.
   EXPECT_GE(took, 900ms);
   EXPECT_LT(took, 5s);
}

TEST_F(Collector, AWaitWithoutOrAboveTheBoundEndsAfterSixtySeconds)
{
   Zulat::Session* s = NewSession();
   Follow(s, {"p1"}, {"state"});
   const std::string v0 = Now(s, "").version;
   const auto start = std::chrono::steady_clock::now();
   std::future<Reply> absent = Wait(s, v0, std::nullopt);
   // The value does not fit in 32 bits, and in nanoseconds it would be 10^20, more than a signed
   // 64-bit count holds. The bound therefore has to be applied to the seconds, before any such
   // conversion.
   std::future<Reply> above = Wait(s, v0, 100000000000LL);
   // Both waits run side by side, so the test lasts about one bound and not two. The 75 seconds
   // allowed lie above the upper limit checked at the end, so a wait that is somewhat late fails
   // there with its measured time.
   for (std::future<Reply>* f : {&absent, &above}) {
      ASSERT_EQ(f->wait_for(75s), std::future_status::ready);
      EXPECT_FALSE(f->get().Updates());
   }
   const auto took = std::chrono::steady_clock::now() - start;
   EXPECT_GE(took, std::chrono::seconds(Zulat::Core::kMaxWaitSeconds) - 1s);
   EXPECT_LT(took, std::chrono::seconds(Zulat::Core::kMaxWaitSeconds) + 10s);
}

TEST_F(Collector, WaitsBeyondTheCapsAreRefusedAtOnce)
{
   using Zulat::Core::kMaxSessionWaits;
   using Zulat::Core::kMaxWaits;
   using Zulat::Core::kWaitsKeptForIdleSessions;
   // The slots that sessions with waits of their own may fill. The assertion makes sure whole
   // sessions fill them exactly; with a remainder, some ordinary slots would stay free and the
   // second wait of the sessions further down would be accepted.
   constexpr size_t kBusy = kMaxWaits - kWaitsKeptForIdleSessions;
   static_assert(kBusy % kMaxSessionWaits == 0);
   std::vector<std::future<Reply>> pending;
   std::vector<std::pair<Zulat::Session*, std::string>> sessions;
   // Sessions that wait fill their share.
   for (size_t i = 0; i < kBusy / kMaxSessionWaits; ++i) {
      Zulat::Session* s = NewSession();
      Follow(s, {"p1"}, {"state"});
      sessions.emplace_back(s, Now(s, "").version);
      for (size_t k = 0; k < kMaxSessionWaits; ++k)
         pending.push_back(Wait(s, sessions.back().second, 30));
      // The session is at its own share, so this one is refused at once. Its text is checked as
      // well, because the caps all answer with SystemError and only the text tells which one was
      // met.
      Reply beyond = Wait(s, sessions.back().second, 30).get();
      ASSERT_EQ(beyond.Fault(), "SystemError") << beyond.text;
      EXPECT_NE(beyond.text.find("this session has " + std::to_string(kMaxSessionWaits) + " pending"),
                std::string::npos)
         << beyond.text;
   }
   // What is kept is for sessions that wait for none, one wait each.
   for (size_t i = 0; i < kWaitsKeptForIdleSessions; ++i) {
      // The first wait of a new session may take a kept slot. Its second may not, since the
      // session then waits already, although its own share is far from used up.
      Zulat::Session* s = NewSession();
      Follow(s, {"p1"}, {"state"});
      sessions.emplace_back(s, Now(s, "").version);
      pending.push_back(Wait(s, sessions.back().second, 30));
      Reply second = Wait(s, sessions.back().second, 30).get();
      ASSERT_EQ(second.Fault(), "SystemError") << second.text;
      // (The last one finds every slot taken.)
      if (i + 1 < kWaitsKeptForIdleSessions) {
         EXPECT_NE(second.text.find("the other " + std::to_string(kWaitsKeptForIdleSessions) +
                                    " are kept for users that wait for none"),
                   std::string::npos)
            << second.text;
      }
   }
   // The refusals must not have pushed out a wait that was accepted.
   for (std::future<Reply>& f : pending)
      ASSERT_TRUE(Pending(f, 0ms));
   // This session waits for nothing, so neither its share nor the kept slots can be the reason for
   // a refusal; only the total is left.
   Zulat::Session* late = NewSession();
   Follow(late, {"p1"}, {"state"});
   const std::string v = Now(late, "").version;
   Reply full = Wait(late, v, 30).get();
   EXPECT_EQ(full.Fault(), "SystemError");
   EXPECT_NE(full.text.find(std::to_string(kMaxWaits) + " are pending"), std::string::npos) << full.text;
   // Answers that need no wait are still given.
   EXPECT_EQ(Wait(late, v, 0).get().status, 200);
   // One change answers them all, and the room is there again.
   _probes["p1"]->Change("state", "busy");
   for (std::future<Reply>& f : pending) {
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(f.get().status, 200);
   }
   // The change has made v an old version, and a wait with it would be answered at once. Taking
   // the newest version first lets the wait really pend and so occupy a slot.
   std::future<Reply> again = Wait(late, Now(late, v).version, 30);
   EXPECT_TRUE(Pending(again));
}

// The endpoint ends a connection that closed, or all of them when it stops.
TEST_F(Collector, AnEndedConnectionAnswersItsWaitAndFreesItsSlot)
{
   using Zulat::Core::kMaxSessionWaits;
   Zulat::Session* s = NewSession();
   Follow(s, {"p1"}, {"state"});
   const std::string v = Now(s, "").version;
   std::vector<uint64_t> connections;
   std::vector<std::future<Reply>> waits;
   for (size_t i = 0; i < kMaxSessionWaits; ++i) {
      // Each wait gets a connection number of its own, so that one can be ended without touching
      // the rest.
      connections.push_back(Zulat::Core::NewCollectorConnection());
      waits.push_back(Wait(s, v, 30, connections.back()));
   }
   const uint64_t other = Zulat::Core::NewCollectorConnection();
   EXPECT_EQ(Wait(s, v, 30, other).get().Fault(), "SystemError");
   // Zero is what Send passes when there is no connection, and the wait on the other connection
   // was refused just above. Ending either must pass quietly and leave the session's waits alone.
   Zulat::Core::EndCollectorConnection(0, "nothing");
   Zulat::Core::EndCollectorConnection(other, "no wait on it");
   Zulat::Core::EndCollectorConnection(connections[3], "its connection closed");
   // Checked without waiting: the answer has to be given before EndCollectorConnection returns.
   // The reason passed to it is found again in the fault's text.
   ASSERT_EQ(waits[3].wait_for(0s), std::future_status::ready);
   const Reply ended = waits[3].get();
   EXPECT_EQ(ended.Fault(), "RequestCanceled");
   EXPECT_NE(ended.text.find("its connection closed"), std::string::npos) << ended.text;
   for (size_t i = 0; i < waits.size(); ++i) {
      if (i != 3) {
         EXPECT_TRUE(Pending(waits[i], 0ms)) << i;
      }
   }
   // Its slot is free at once.
   std::future<Reply> again = Wait(s, v, 30, other);
   EXPECT_TRUE(Pending(again));
}

TEST_F(Collector, AFilterMadeAfterTheFirstWaitEntersWithItsCurrentValues)
{
   Zulat::Session* s = NewSession();
   const std::string first = Follow(s, {"p1"}, {"state"});
   const std::string v0 = Now(s, "").version;
   std::future<Reply> w = Wait(s, v0, 30);
   ASSERT_TRUE(Pending(w));
   // The first filter must therefore stay silent about it, while the filter made next enters with
   // "busy", as it reads the object when it enters.
   _probes["p1"]->Set("state", "busy"); // unpublished: not a change
   const std::string later = Follow(s, {"p1", "p2"}, {"name", "state"});
   // The new filter wakes the wait, and only it is reported.
   ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
   Reply r = w.get();
   ASSERT_EQ(r.status, 200) << r.text;
   const Zulat::Core::UpdateSet set = *r.Updates();
   const std::map<std::string, std::string> entered = {
      {later + "/p1/name", "enter=name-p1"},
      {later + "/p1/state", "enter=busy"},
      {later + "/p2/name", "enter=name-p2"},
      {later + "/p2/state", "enter=idle"},
   };
   EXPECT_EQ(Flatten(set), entered);
   // Once given, it is not given again; a lost answer is.
   EXPECT_FALSE(Wait(s, set.version, 0).get().Updates());
   EXPECT_EQ(Flatten(Now(s, v0)), entered);
   // A change after it is a change of both filters.
   _probes["p1"]->Change("state", "done");
   EXPECT_EQ(Flatten(Now(s, set.version)), (std::map<std::string, std::string>{{first + "/p1/state", "modify=done"},
                                                                               {later + "/p1/state", "modify=done"}}));
}

TEST_F(Collector, FiltersBeyondTheCapsAreRefused)
{
   Zulat::Session* s = NewSession();
   std::string last;
   // Each filter names a single object and property, so the number of filters is what is reached
   // first and not the count of what they name.
   for (size_t i = 0; i < Zulat::Core::kMaxSessionFilters; ++i) {
      last = Follow(s, {"p1"}, {"state"});
      ASSERT_EQ(last.substr(0, 7), "filter-") << i;
   }
   EXPECT_EQ(Follow(s, {"p1"}, {"state"}), "!SystemError");
   // Another session is not counted with this one.
   Zulat::Session* other = NewSession();
   EXPECT_EQ(Follow(other, {"p1"}, {"state"}).substr(0, 7), "filter-");
   EXPECT_EQ(Destroy(s, last).status, 200);
   EXPECT_EQ(Follow(s, {"p1"}, {"state"}).substr(0, 7), "filter-");

   // What the filters name is counted too, objects and properties.
   Zulat::Session* wide = NewSession();
   std::vector<std::string> properties;
   // With N as the cap, one object and N properties make N + 1 and are refused. One property less
   // makes exactly N and is accepted, and after that even a filter with one object and no property
   // is one too many.
   for (size_t i = 0; i < Zulat::Core::kMaxSessionFollowed; ++i)
      properties.push_back("q" + std::to_string(i));
   EXPECT_EQ(Follow(wide, {"p1"}, properties), "!SystemError");
   properties.pop_back();
   EXPECT_EQ(Follow(wide, {"p1"}, properties).substr(0, 7), "filter-");
   EXPECT_EQ(Follow(wide, {"p1"}, {}), "!SystemError") << "one more object";
}

// Long names: what one session and all sessions together may hold is
// bounded in bytes, and a destroyed filter gives its bytes back.
TEST_F(Collector, NamesAndBytesBeyondTheirBoundsAreRefused)
{
   using Zulat::Core::kMaxNameBytes;
   Zulat::Session* s = NewSession();
   // The fault's text, "" for a filter made.
   auto follow = [this](Zulat::Session* session, std::vector<std::string> objects,
                        std::vector<std::string> properties) -> std::pair<std::string, std::string> {
      // Like Follow, but it returns the fault's whole text, since the bounds on bytes are told
      // apart by their messages.
      Zulat::Core::FilterSpec spec;
      spec.propSet.push_back({"TestProbe", false, std::move(properties)});
      for (const std::string& o : objects)
         spec.objectSet.push_back({new Zulat::MoRef("TestProbe", o), false, {}});
      Reply r = Call(session, "CreateFilter",
                     {Zulat::Core::FilterSpecToNode("spec", spec), SoapNode("partialUpdates", "false")});
      if (r.status == 200)
         return {Zulat::ParseSoapAnswer(r.text, "CreateFilter").text, ""};
      return {"", r.Fault() + ": " + r.text};
   };
   // The bound itself is still allowed, for an object's id and a property's name alike; the cases
   // below go one byte over it, and one far over.
   const std::string longest(kMaxNameBytes, 'i');
   EXPECT_EQ(follow(s, {longest}, {std::string(kMaxNameBytes, 'p')}).second, "");
   for (const auto& [objects, properties] :
        {std::pair<std::vector<std::string>, std::vector<std::string>>{{longest + "i"}, {"state"}},
         {{"p1"}, {"state", std::string(kMaxNameBytes + 1, 'p')}},
         {{std::string(1 << 20, 'i')}, {"state"}}}) {
      const std::string fault = follow(s, objects, properties).second;
      EXPECT_EQ(fault.substr(0, 16), "InvalidArgument:") << fault;
      EXPECT_NE(fault.find("longer than the " + std::to_string(kMaxNameBytes)), std::string::npos) << fault;
   }

   // Filters of 1000 objects with the longest ids, each some 2 MB, until
   // the session's bound.
   auto wideFilter = [&](int n) {
      // The prefix, such as "7/42/", makes an id unique across filters and objects, and the
      // padding brings it to exactly the longest length allowed. No such objects exist; only the
      // names take up room.
      std::vector<std::string> objects;
      for (int i = 0; i < 1000; ++i) {
         std::string id = std::to_string(n) + "/" + std::to_string(i) + "/";
         objects.push_back(id + std::string(kMaxNameBytes - id.size(), 'x'));
      }
      return objects;
   };
   int n = 0;
   std::vector<std::string> made;
   std::string fault;
   // The limit of 100 only ends the loop if no bound is ever met. The counter also moves on after
   // the refused filter, so later filters use ids that have not been tried.
   for (; fault.empty() && n < 100; ++n) {
      auto [id, f] = follow(s, wideFilter(n), {"state"});
      fault = f;
      if (!id.empty())
         made.push_back(id);
   }
   EXPECT_NE(fault.find("above the " + std::to_string(Zulat::Core::kMaxSessionBytes) + " one session may hold"),
             std::string::npos)
      << fault;
   // What was made holds its ids within the bound (each id is held three
   // times: the filter's, its reference's and the index's).
   ASSERT_FALSE(made.empty());
   // A lower estimate of what the accepted filters hold: their number times 1000 ids, times the
   // length, times the three copies. If the collector counted fewer copies than it keeps, this
   // product could pass the bound.
   EXPECT_LE(made.size() * 1000 * kMaxNameBytes * 3, Zulat::Core::kMaxSessionBytes);
   EXPECT_EQ(Destroy(s, made.back()).status, 200);
   EXPECT_EQ(follow(s, wideFilter(n++), {"state"}).second, "") << "the destroyed filter's bytes are given back";

   // All sessions together: more sessions fill until the server's bound.
   std::string overall;
   // About kMaxBytes / kMaxSessionBytes full sessions reach the server's bound; twice as many are
   // allowed, as sessions stop a little short of their own.
   for (size_t k = 0; overall.empty() && k < 2 * Zulat::Core::kMaxBytes / Zulat::Core::kMaxSessionBytes; ++k) {
      Zulat::Session* more = NewSession();
      for (std::string f; f.empty() && overall.empty(); ++n) {
         f = follow(more, wideFilter(n), {"state"}).second;
         // A refusal by the session's own bound ends only the inner loop, and the next session
         // goes on filling. The words "for all" mark the server's bound, which ends both.
         if (f.find("for all") != std::string::npos)
            overall = f;
      }
   }
   EXPECT_NE(overall.find("above the " + std::to_string(Zulat::Core::kMaxBytes) + " this server holds for all"),
             std::string::npos)
      << overall;
   // A session ending gives its share back to the others.
   Zulat::Core::ReleaseCollectorSession(s->GetId());
   EXPECT_EQ(follow(NewSession(), wideFilter(n++), {"state"}).second, "");
}

// The sessions of one user (who logged in on them) share its bounds on
// waits and on the filters' bytes; another user keeps its own.
TEST_F(Collector, TheSessionsOfOneUserShareItsBoundsAndAnotherUserKeepsItsOwn)
{
   using Zulat::Core::kMaxSessionWaits;
   using Zulat::Core::kMaxUserWaits;
   // The collector can only tell users apart by what this gives it. Every session gets a Login
   // object of its own, so sessions are joined by the equal name and not by a shared object.
   struct Login : Kernix::SessionAuthData, Kernix::ObjectImpl {
      explicit Login(std::string u)
         : user(std::move(u))
      {}
      std::string GetUserName() const override { return user; }
      std::vector<std::string> GetGroups() const override { return {}; }
      std::string user;
   };
   auto sessionOf = [this](const std::string& user) {
      Zulat::Session* s = NewSession();
      // The login is set before the session makes a filter or a wait, so what it takes is the
      // user's from the start.
      s->SetAuthDataIfNone(new Login(user));
      return s;
   };
   std::vector<std::future<Reply>> pending;
   std::string refusal;
   size_t refused = 0;
   // One session more than the user's bound has room for. Were the bounds 8 for a session and 32
   // for a user, five sessions would ask for 40 waits: 32 pend and the last session's 8 are
   // refused, though that session has none pending.
   for (size_t i = 0; i < kMaxUserWaits / kMaxSessionWaits + 1; ++i) {
      Zulat::Session* s = sessionOf("one");
      Follow(s, {"p1"}, {"state"});
      const std::string v = Now(s, "").version;
      for (size_t k = 0; k < kMaxSessionWaits; ++k) {
         std::future<Reply> f = Wait(s, v, 30);
         // Nothing has changed since v, so an answer at once can only be a refusal.
         if (f.wait_for(0s) == std::future_status::ready) {
            refusal = f.get().text;
            ++refused;
         } else {
            pending.push_back(std::move(f));
         }
      }
   }
   EXPECT_EQ(pending.size(), kMaxUserWaits);
   EXPECT_EQ(refused, kMaxSessionWaits);
   EXPECT_NE(refusal.find("this user's sessions have " + std::to_string(kMaxUserWaits) + " pending"), std::string::npos)
      << refusal;
   Zulat::Session* other = sessionOf("two");
   Follow(other, {"p1"}, {"state"});
   const std::string v = Now(other, "").version;
   // The second user gets a full session's share while the first is at its bound.
   for (size_t k = 0; k < kMaxSessionWaits; ++k) {
      pending.push_back(Wait(other, v, 30));
      EXPECT_TRUE(Pending(pending.back(), 0ms)) << k;
   }

   // Filters of some 2 MB each, from two sessions of one user in turn.
   auto wide = [this](Zulat::Session* session, int n) {
      Zulat::Core::FilterSpec spec;
      spec.propSet.push_back({"TestProbe", false, {"state"}});
      for (int i = 0; i < 1000; ++i) {
         // Ids of 500 bytes, distinct through the filter's number and the object's, so no two
         // filters share a name.
         std::string id = std::to_string(n) + "/" + std::to_string(i) + "/";
         spec.objectSet.push_back({new Zulat::MoRef("TestProbe", id + std::string(500 - id.size(), 'x')), false, {}});
      }
      return Call(session, "CreateFilter",
                  {Zulat::Core::FilterSpecToNode("spec", spec), SoapNode("partialUpdates", "false")});
   };
   Zulat::Session* a = sessionOf("three");
   Zulat::Session* b = sessionOf("three");
   std::string bound;
   int n = 0;
   for (; bound.empty() && n < 64; ++n) {
      // Taking turns leaves each session with about half, so the user's bound is met while neither
      // session has reached its own; the text checked below confirms which it was.
      Reply r = wide(n % 2 == 0 ? a : b, n);
      if (r.status != 200)
         bound = r.text;
   }
   EXPECT_NE(bound.find("above the " + std::to_string(Zulat::Core::kMaxUserBytes) +
                        " the sessions of one user may hold together"),
             std::string::npos)
      << bound;
   // Another user's filter of the same size is still accepted, which shows the server as a whole
   // is not full.
   EXPECT_EQ(wide(sessionOf("four"), n++).status, 200);
   _probes["p1"]->Change("state", "busy");
   for (std::future<Reply>& f : pending)
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
}

// How a session's login ends, and what goes with it.
TEST_F(Collector, TheEndOfALoginReleasesItsFiltersAndWaits)
{
   struct Login : Kernix::SessionAuthData, Kernix::ObjectImpl {
      std::string GetUserName() const override { return "u"; }
      std::vector<std::string> GetGroups() const override { return {}; }
   };
   Zulat::AdapterServer* server = Zulat::GetAdapterServer();
   // One way for a login to end. The session is passed in, but a case may act on the server
   // instead.
   struct Case {
      const char* name;
      std::function<void(Zulat::Session*)> end;
   };
   const std::vector<Case> cases = {
      {"logoff", [](Zulat::Session* s) { s->ClearAuthData(); }},
      {"ended", [server](Zulat::Session* s) { server->EndSession(s->GetId()); }},
      // Nobody asks for the session: the table's sweep ends it.
      {"idle",
       [server](Zulat::Session*) { server->SetSessionLimits(Zulat::kDefaultMaxSessions, std::chrono::seconds(1)); }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Zulat::Session* s = NewSession();
      s->SetAuthDataIfNone(new Login());
      // The ended and idle cases work through the server and not on the session object, so the
      // server has to hold the session. The last entry of _sessions is the one made just above.
      server->KeepSession(_sessions.back());
      const std::string f = Follow(s, {"p1"}, {"state"});
      std::future<Reply> w = Wait(s, Now(s, "").version, 30);
      ASSERT_TRUE(Pending(w));
      c.end(s);
      // Ten seconds cover the one-second idle limit and the sweep, and stay below the wait's own
      // 30, so the answer cannot come from the wait running out.
      ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(w.get().Fault(), "RequestCanceled");
      // The session object lives on through the fixture's reference. A call with it is still
      // served, but it finds no filter: the old id is unknown and a first wait enters nothing.
      EXPECT_EQ(Destroy(s, f).Fault(), "ManagedObjectNotFound");
      EXPECT_TRUE(Flatten(Now(s, "")).empty());
      // Put back for each case, so a short idle limit does not reach a session made later.
      server->SetSessionLimits(Zulat::kDefaultMaxSessions, Zulat::kDefaultSessionIdleLimit);
   }
}

} // namespace
