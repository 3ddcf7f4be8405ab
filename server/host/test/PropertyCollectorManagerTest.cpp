#include "server/host/PropertyCollectorManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <variant>

#include "platform/orv/Fault.h"
#include "platform/zulat/Fault.h"

namespace {

using namespace TavServer;
using namespace std::chrono_literals;
using Zulat::Core::FilterUpdate;
using Zulat::Core::FilterUpdateArray;
using Zulat::Core::ObjectUpdate;
using Zulat::Core::ObjectUpdateArray;
using Zulat::Core::UpdateSet;

// A collector whose waits answer a script: an update set, "nothing", or an
// exception. An empty script blocks the wait until more is scripted.
class FakeCollector : public Zulat::Core::PropertyCollector {
public:
   struct Nothing {};
   struct Throw {
      std::function<void()> raise;
   };
   using Step = std::variant<UpdateSet, Nothing, Throw>;

   void Script(Step s)
   {
      std::lock_guard<std::mutex> g(_m);
      _script.push_back(std::move(s));
      _cv.notify_all();
   }
   std::vector<std::string> Versions()
   {
      std::lock_guard<std::mutex> g(_m);
      return _versions;
   }
   int Cancels()
   {
      std::lock_guard<std::mutex> g(_m);
      return _cancels;
   }
   bool WaitForWaits(size_t n)
   {
      std::unique_lock<std::mutex> l(_m);
      return _cv.wait_for(l, 10s, [&] { return _versions.size() >= n; });
   }

   Kernix::Ref<Zulat::MoRef> CreateFilter(const Zulat::Core::FilterSpec&, bool) override
   {
      std::lock_guard<std::mutex> g(_m);
      if (_failCreate)
         _failCreate();
      return Kernix::Ref<Zulat::MoRef>(new Zulat::MoRef("PropertyFilter", "f" + std::to_string(++_filters)));
   }
   std::optional<UpdateSet> WaitForChangesEx(const std::string& version,
                                             const std::optional<Zulat::Core::WaitOptions>&) override
   {
      std::unique_lock<std::mutex> l(_m);
      _versions.push_back(version);
      _cv.notify_all();
      _cv.wait(l, [&] { return !_script.empty(); });
      Step s = std::move(_script.front());
      _script.pop_front();
      l.unlock();
      if (auto* set = std::get_if<UpdateSet>(&s))
         return *set;
      if (auto* t = std::get_if<Throw>(&s))
         t->raise();
      return std::nullopt;
   }
   void CancelWaitForChanges() override
   {
      std::lock_guard<std::mutex> g(_m);
      ++_cancels;
   }
   Zulat::Core::RetrieveResult RetrieveContents(const std::vector<Zulat::Core::FilterSpec>&,
                                                const Zulat::Core::RetrieveOptions&) override
   {
      return {};
   }
   Zulat::Core::RetrieveResult ContinueRetrieveContents(const std::string&) override { return {}; }

   std::function<void()> _failCreate;

private:
   std::mutex _m;
   std::condition_variable _cv;
   std::deque<Step> _script;
   std::vector<std::string> _versions;
   int _cancels = 0;
   int _filters = 0;
};

// Records the filter destroys; no peer.
class FakeAdapter : public Zulat::Soap::RemoteStubAdapter {
public:
   FakeAdapter()
      : RemoteStubAdapter(
           new Zulat::ServiceUserAgent(
              Kernix::Http::CreateHttpUserAgent(Kernix::Http::CreateNamedPipeConnectionSpec("/none").get()).get(),
              "/agent"),
           nullptr)
   {}
   Zulat::SoapNode Call(const Zulat::MoRef& self, const std::string& method,
                        const std::vector<Zulat::SoapNode>&) override
   {
      std::lock_guard<std::mutex> g(m);
      calls.push_back(method + " " + self.GetId());
      return Zulat::SoapNode("returnval");
   }
   std::mutex m;
   std::vector<std::string> calls;
};

struct Call {
   std::string filterId;
   size_t updates; // SIZE_MAX: absent
   std::string fault;
};

// Shared with its callbacks: calls queued by the manager may still run after
// a test ends.
class Recorder : public std::enable_shared_from_this<Recorder> {
public:
   PropertyCollectorManager::FilterCallback Callback()
   {
      return [this, self = shared_from_this()](const std::string& id, const PropertyCollectorManager::ObjectUpdates& u,
                                               Zulat::MethodFault* f) {
         std::lock_guard<std::mutex> g(_m);
         std::string fault;
         if (dynamic_cast<PropertyCollectorManagerStopped*>(f))
            fault = "stopped";
         else if (dynamic_cast<Zulat::Fault::ManagedObjectNotFound*>(f))
            fault = "missing";
         else if (f)
            fault = f->GetMessage();
         _calls.push_back({id, u ? u->size() : SIZE_MAX, fault});
         _cv.notify_all();
      };
   }
   std::vector<Call> WaitFor(size_t n)
   {
      std::unique_lock<std::mutex> l(_m);
      _cv.wait_for(l, 10s, [&] { return _calls.size() >= n; });
      return _calls;
   }

private:
   std::mutex _m;
   std::condition_variable _cv;
   std::vector<Call> _calls;
};

UpdateSet Set(const std::string& version, std::optional<bool> truncated, std::vector<FilterUpdate> updates)
{
   UpdateSet s;
   s.version = version;
   s.truncated = truncated;
   s.filterSet = std::make_shared<FilterUpdateArray>(std::move(updates));
   return s;
}

FilterUpdate Update(const std::string& filterId, size_t objects, std::vector<std::string> missing = {})
{
   FilterUpdate f;
   f.filter = new Zulat::MoRef("PropertyFilter", filterId);
   if (objects != SIZE_MAX) {
      auto arr = std::make_shared<ObjectUpdateArray>();
      for (size_t i = 0; i < objects; ++i)
         arr->push_back(ObjectUpdate{ObjectUpdate::Kind::enter, new Zulat::MoRef("Datastore", "ds"), {}});
      f.objectSet = arr;
   }
   for (const std::string& m : missing)
      f.missingSet.push_back({new Zulat::MoRef("Datastore", m)});
   return f;
}

class PropertyCollectorManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      collector = new FakeCollector();
      adapter = new FakeAdapter();
      manager = new PropertyCollectorManager(adapter.get(), collector.get());
   }
   void TearDown() override
   {
      manager->Stop();
      // Ends the wait loop.
      collector->Script(FakeCollector::Nothing{});
   }

   Kernix::Ref<FakeCollector> collector;
   Kernix::Ref<FakeAdapter> adapter;
   Kernix::Ref<PropertyCollectorManager> manager;
   std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
   Recorder& rec = *recorder;
};

TEST_F(PropertyCollectorManagerTest, TruncatedResultsAreDeliveredAsOneBatchAndMoveTheVersionAfterIt)
{
   std::string id = manager->CreateFilter({}, false, rec.Callback());
   ASSERT_EQ(id, "f1");
   collector->Script(Set("v1", true, {Update(id, 1)}));
   collector->Script(Set("v2", true, {Update(id, 2)}));
   collector->Script(Set("v3", std::nullopt, {Update(id, 3)}));
   std::vector<Call> calls = rec.WaitFor(3);
   ASSERT_EQ(calls.size(), 3u);
   EXPECT_EQ(calls[0].updates, 1u);
   EXPECT_EQ(calls[2].updates, 3u);
   ASSERT_TRUE(collector->WaitForWaits(4));
   EXPECT_EQ(collector->Versions(), (std::vector<std::string>{"", "v1", "v2", "v3"}));
}

TEST_F(PropertyCollectorManagerTest, ATruncatedResultWithoutItsEndIsDroppedAndTheOldVersionWaitedFor)
{
   std::string id = manager->CreateFilter({}, false, rec.Callback());
   collector->Script(Set("v1", false, {Update(id, 1)}));
   collector->Script(Set("v2", true, {Update(id, 5)}));
   collector->Script(FakeCollector::Nothing{});
   ASSERT_TRUE(collector->WaitForWaits(4));
   EXPECT_EQ(collector->Versions(), (std::vector<std::string>{"", "v1", "v2", "v1"}));
   std::vector<Call> calls = rec.WaitFor(1);
   ASSERT_EQ(calls.size(), 1u);
   EXPECT_EQ(calls[0].updates, 1u);
}

TEST_F(PropertyCollectorManagerTest, MissingObjectsComeFirstAndUnknownFiltersAreSkipped)
{
   std::string id = manager->CreateFilter({}, false, rec.Callback());
   collector->Script(Set("v1", false, {Update("gone", 1), Update(id, 2, {"ds1", "ds2"}), Update(id, SIZE_MAX)}));
   std::vector<Call> calls = rec.WaitFor(4);
   ASSERT_EQ(calls.size(), 4u);
   EXPECT_EQ(calls[0].fault, "missing");
   EXPECT_EQ(calls[0].updates, 0u);
   EXPECT_EQ(calls[1].fault, "missing");
   EXPECT_EQ(calls[2].fault, "");
   EXPECT_EQ(calls[2].updates, 2u);
   EXPECT_EQ(calls[3].updates, SIZE_MAX) << "an absent object set is passed on as absent";
}

// A callback that throws must neither stop the delivery to the other
// filters nor keep the delivery loop's mutex.
TEST_F(PropertyCollectorManagerTest, AThrowingCallbackDoesNotStopTheOthers)
{
   std::string bad = manager->CreateFilter({}, false, [](const std::string&, const auto&, Zulat::MethodFault*) {
      throw Kernix::TypeMismatchException("Type mismatch: expected bool, got string");
   });
   std::string good = manager->CreateFilter({}, false, rec.Callback());
   collector->Script(Set("v1", false, {Update(bad, 1), Update(good, 1)}));
   collector->Script(Set("v2", false, {Update(bad, 1), Update(good, 2)}));
   std::vector<Call> calls = rec.WaitFor(2);
   ASSERT_EQ(calls.size(), 2u);
   EXPECT_EQ(calls[1].updates, 2u);
   manager->DestroyFilter(bad);
   EXPECT_EQ(adapter->calls, (std::vector<std::string>{"DestroyPropertyFilter " + bad}));
}

TEST_F(PropertyCollectorManagerTest, AFailedCreateReportsACloneOfTheFaultThroughTheCallback)
{
   collector->_failCreate = [] {
      Kernix::Ref<Zulat::MethodFault> f(new Orv::Fault::InvalidState("busy"));
      f->ThrowInternal();
   };
   EXPECT_EQ(manager->CreateFilter({}, false, rec.Callback()), "");
   std::vector<Call> calls = rec.WaitFor(1);
   ASSERT_EQ(calls.size(), 1u);
   EXPECT_EQ(calls[0].filterId, "");
   EXPECT_EQ(calls[0].fault, "busy");
}

TEST_F(PropertyCollectorManagerTest, StopGivesEveryFilterOneStoppedCall)
{
   for (int i = 0; i < 3; ++i)
      manager->CreateFilter({}, false, rec.Callback());
   manager->Stop();
   manager->Stop();
   EXPECT_THROW(manager->DestroyFilter("f1"), Kernix::InvalidArgumentException);
   EXPECT_EQ(manager->CreateFilter({}, false, rec.Callback()), "");
   std::vector<Call> calls = rec.WaitFor(4);
   ASSERT_EQ(calls.size(), 4u);
   // The refused create is reported on a pool thread, in no order with the
   // delivery loop.
   std::multiset<std::string> ids;
   for (const Call& c : calls) {
      EXPECT_EQ(c.fault, "stopped");
      ids.insert(c.filterId);
   }
   EXPECT_EQ(ids, (std::multiset<std::string>{"", "f1", "f2", "f3"}));
}

TEST_F(PropertyCollectorManagerTest, TerminalFaultsStopTheManager)
{
   manager->CreateFilter({}, false, rec.Callback());
   collector->Script(FakeCollector::Throw{[] {
      Kernix::Ref<Zulat::MethodFault> f(new Orv::Fault::NotAuthenticated());
      f->ThrowInternal();
   }});
   std::vector<Call> calls = rec.WaitFor(1);
   ASSERT_EQ(calls.size(), 1u);
   EXPECT_EQ(calls[0].fault, "stopped");
   EXPECT_TRUE(manager->IsStopping());
}

TEST_F(PropertyCollectorManagerTest, ATimeoutCancelsTheOutstandingWaitBeforeWaitingAgain)
{
   collector->Script(FakeCollector::Throw{[] { throw Kernix::TimeoutException("slow"); }});
   ASSERT_TRUE(collector->WaitForWaits(2));
   EXPECT_EQ(collector->Cancels(), 1);
   EXPECT_EQ(collector->Versions(), (std::vector<std::string>{"", ""}));
}

TEST(PropertyCollectorManagerArgs, NullArgumentsAreRefused)
{
   Kernix::Ref<FakeCollector> c(new FakeCollector());
   Kernix::Ref<FakeAdapter> a(new FakeAdapter());
   EXPECT_THROW(new PropertyCollectorManager(nullptr, c.get()), Kernix::InvalidArgumentException);
   EXPECT_THROW(new PropertyCollectorManager(a.get(), nullptr), Kernix::InvalidArgumentException);
}

} // namespace
