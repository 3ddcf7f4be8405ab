// Maintenance mode: which calls the validator lets through in and out of
// maintenance mode and before the storage manager and the local host exist,
// and the release of every group when the host enters maintenance mode.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/zulat/Fault.h"
#include "platform/zulat/PropertyProvider.h"
#include "server/core/HostStateChange.h"
#include "server/core/TavWorkQueue.h"
#include "server/replica/MaintenanceModeValidator.h"
#include "server/replica/ReplicaServices.h"
#include "server/replica/ReplicationManagerImpl.h"
#include "server/storage/GroupState.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {

// Lets a test ask whether a release pass is under way, which is so for as long as the manager
// holds a _releaseAll object. It stands outside the unnamed namespace below because a class in
// there would be a type of this file alone, which no friend declaration in a header could name.
class ReplicationManagerTestAccess {
public:
   static bool PassRunning(ReplicationManagerImpl& m)
   {
      // The manager is its own lock. The tests poll this while a pass may be starting or ending on
      // another thread, so the reference is read under the lock and only its presence is handed
      // out.
      Kernix::System::ScopedReadLock lock(m);
      return static_cast<bool>(m._releaseAll);
   }
};

namespace {

using State = ReplicaServices::LocalHostState;

// The installed hook loads this at every call, so a test changes the host's state by storing here
// and need not install the hooks again.
std::atomic<State> g_state{State::Serving};

// Sets the local host state hook alone; the other hooks stay as a default Hooks object has them.
void InstallState()
{
   ReplicaServices::Hooks hooks;
   hooks.localHostState = [] { return g_state.load(); };
   ReplicaServices::Install(hooks);
}

// Refuses every call and leaves the fault untouched. It stands in for a login check that says no.
class Refusing : public Zulat::ActivationValidator, public Kernix::ObjectImpl {
public:
   bool Validate(const Zulat::Activation&, Kernix::Ref<Zulat::MethodFault>&) override { return false; }
};

template <class I>
const Zulat::ManagedMethod* Method(const char* name)
{
   const Zulat::ManagedMethod* m = Zulat::GetMoType<I>()->FindMethod(name);
   EXPECT_NE(m, nullptr) << name;
   return m;
}

TEST(MaintenanceModeTest, ValidatorTable)
{
   InstallState();
   // One call made in one host state. The flag allowed is the validator's answer, and
   // maintenanceFault says whether a refusal must carry the maintenance mode fault; the rows
   // without a storage manager or local host are refused without it.
   struct Case {
      State state;
      const Zulat::ManagedMethod* method;
      bool allowed;
      bool maintenanceFault;
   };
   // Pairs of rows separate the causes. createReplicationGroup passes while serving and fails in
   // maintenance, so the state decides; currentRpoViolation passes in maintenance while state, of
   // the same managed type, does not, so the choice is made by member and not by type.
   const Case cases[] = {
      {State::Serving, Method<Tav::Replica::ReplicationManager>("createReplicationGroup"), true, false},
      {State::InMaintenance, Method<Tav::Replica::SessionManager>("loginByJWT"), true, false},
      {State::InMaintenance, Method<Tav::Replica::SessionManager>("logoff"), true, false},
      {State::InMaintenance, Method<Tav::Replica::ReplicationManager>("serverStats"), true, false},
      {State::InMaintenance, Method<Tav::Replica::ReplicationManager>("replicationGroups"), true, false},
      {State::InMaintenance, Method<Tav::Replica::ReplicationGroup>("vms"), true, false},
      {State::InMaintenance, Method<Tav::Replica::ReplicationGroup>("currentRpoViolation"), true, false},
      {State::InMaintenance, Method<Tav::Replica::ServerManager>("currentTime"), true, false},
      {State::InMaintenance, Method<Tav::Replica::ReplicationGroup>("state"), false, true},
      {State::InMaintenance, Method<Tav::Replica::ReplicationManager>("createReplicationGroup"), false, true},
      {State::InMaintenance, Method<Tav::Replica::ServerManager>("getBootOption"), false, true},
      {State::NoStorageManager, Method<Tav::Replica::SessionManager>("loginByJWT"), false, false},
      {State::NoLocalHost, Method<Tav::Replica::ReplicationManager>("serverDetails"), false, false},
   };
   // With no validator to wrap, each answer in the table comes from the host state rules alone.
   Kernix::Ref<MaintenanceModeValidator> validator(new MaintenanceModeValidator(nullptr));
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method->GetOwner()->GetName()) + "." + c.method->GetName());
      g_state = c.state;
      Zulat::Activation a;
      a.method = c.method;
      // Made anew for each row, so that a fault left by an earlier row cannot satisfy the check
      // below.
      Kernix::Ref<Zulat::MethodFault> fault;
      EXPECT_EQ(validator->Validate(a, fault), c.allowed);
      // The cast gives null both for no fault and for a fault of another type, so one comparison
      // covers the refusals that must not speak of maintenance.
      auto* system = dynamic_cast<Zulat::Fault::SystemError*>(fault.get());
      EXPECT_EQ(system != nullptr, c.maintenanceFault);
      if (system) {
         EXPECT_EQ(system->reason, "Host is in maintenance mode");
      }
   }
   // A call with no method is refused; the login check it wraps still
   // refuses what it refuses.
   g_state = State::Serving;
   Kernix::Ref<Zulat::MethodFault> fault;
   EXPECT_FALSE(validator->Validate(Zulat::Activation{}, fault));
   Kernix::Ref<MaintenanceModeValidator> wrapping(
      new MaintenanceModeValidator(Kernix::Ref<Zulat::ActivationValidator>(new Refusing())));
   // The host is serving and the table lets this method through even in maintenance, so the
   // refusal can only come from the wrapped validator.
   Zulat::Activation a;
   a.method = Method<Tav::Replica::SessionManager>("loginByJWT");
   EXPECT_FALSE(wrapping->Validate(a, fault));
}

// A group whose release finishes when the test lets it.
class HeldGroup : public Kernix::ObjectImpl, public ManagedGroup {
public:
   // The removed callback comes from the manager through the group factory. It is kept for Finish,
   // so the manager goes on holding the group until the test ends the release.
   HeldGroup(const Tav_UUID& gid, std::function<void(const Tav_UUID&)> removed)
      : _gid(gid),
        _state(ObjectRegistry<GroupState>::Get(gid, false)),
        _removed(std::move(removed))
   {}
   Kernix::Ref<Zulat::MoRef> GetGroupRef() const override
   {
      // The prefix before the group id is 18 characters long; the test cuts the id back out with
      // substr(18), so the two must change together.
      return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("ReplicationGroup", "Tav.Replica.Group." + ::ToString(_gid)));
   }
   uint64_t GetGeneration() const override { return 1; }
   uint32_t GetNumDisks() override { return 2; }
   // Counts the call and stores the callback without running it, which keeps the manager's pass
   // open until Finish.
   void StartRelease(std::function<void(TavError)> done) override
   {
      std::lock_guard<std::mutex> g(_lock);
      ++releases;
      _done = std::move(done);
   }
   void StartReleaseInstances(const std::vector<std::string>&,
                              std::function<void(TavError, std::vector<std::string>)> done) override
   {
      done(TavError::NONE, {});
   }
   // Ends a started release: the group leaves the manager.
   bool Finish()
   {
      // The callback is swapped out under the lock but run after it is let go, so a call back into
      // this group cannot deadlock. The swap also leaves _done empty, so a second Finish returns
      // false.
      std::function<void(TavError)> done;
      {
         std::lock_guard<std::mutex> g(_lock);
         done.swap(_done);
      }
      if (!done)
         return false;
      // The order matters: the group gives up its state and leaves the manager before the release
      // is reported done. Whatever the manager does on completion then no longer finds this group.
      _state.Reset();
      _removed(_gid);
      done(TavError::NONE);
      return true;
   }

   // Atomic, so the test can poll it without taking _lock.
   std::atomic<int> releases{0};

private:
   const Tav_UUID _gid;
   Kernix::Ref<GroupState> _state;
   const std::function<void(const Tav_UUID&)> _removed;
   std::mutex _lock;
   std::function<void(TavError)> _done;
};

// Polls f up to 500 times, 5 ms apart, so it gives up after about 2.5 seconds plus the time f
// itself takes. It returns at the first success.
template <class F>
bool Eventually(F f)
{
   for (int i = 0; i < 500; ++i) {
      if (f())
         return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return false;
}

TEST(MaintenanceModeTest, EnteringMaintenanceReleasesEveryGroupInOnePass)
{
   TavWorkQueue::CreateAll();
   // The factory is shared by the whole process, and the one set next refers to locals of this
   // test. The old one is kept so that it can be put back before those locals go.
   const GroupFactory installed = GetGroupFactory();
   std::vector<Kernix::Ref<HeldGroup>> made;
   SetGroupFactory(
      [&](const Tav_UUID& gid, uint64_t, std::function<void(const Tav_UUID&)> removed, Kernix::Ref<ManagedGroup>& out) {
         Kernix::Ref<HeldGroup> g(new HeldGroup(gid, std::move(removed)));
         // This second reference keeps each group alive after the manager has dropped it, so its
         // release count can still be read.
         made.push_back(g);
         out = g;
         return TavError::NONE;
      });
   Kernix::Ref<ReplicationManagerImpl> manager(new ReplicationManagerImpl());
   // Management clients follow the groups as elements of "replicationGroups[]".
   std::mutex seenLock;
   // Guarded by seenLock while the listener is in place, as updates may come from the threads that
   // release the groups.
   std::vector<Zulat::PropertyChange> seen;
   const uint64_t listener = Zulat::PropertyCollector::Get().AddListener([&](const Zulat::PropertyUpdate& u) {
      if (u.moId == ReplicationManagerImpl::kMoId) {
         std::lock_guard<std::mutex> g(seenLock);
         seen.insert(seen.end(), u.changes.begin(), u.changes.end());
      }
   });
   const Kernix::Ref<MaintenanceModeStateChange> entering(new MaintenanceModeStateChange(kLocalHostId, true));

   // With no group nothing starts.
   manager->OnHostManagerMessage(entering.get());
   EXPECT_FALSE(ReplicationManagerTestAccess::PassRunning(*manager));

   for (const char* id : {"mm-1", "mm-2", "mm-3"}) {
      Tav_UUID gid;
      ASSERT_OK(StringToGroupID(id, gid));
      Kernix::Ref<ManagedGroup> g;
      ASSERT_OK(manager->LoadSingleGroup(gid, g));
   }
   manager->OnHostManagerMessage(entering.get());
   // An ASSERT, since the steps below mean nothing unless every release has started. The test is
   // for exactly one, so a group released twice does not pass.
   ASSERT_TRUE(Eventually([&] {
      for (const auto& g : made)
         if (g->releases != 1)
            return false;
      return true;
   }));
   // A second message while the pass runs starts no second pass, and a
   // message about another host or leaving maintenance mode none at all.
   manager->OnHostManagerMessage(entering.get());
   manager->OnHostManagerMessage(
      Kernix::Ref<MaintenanceModeStateChange>(new MaintenanceModeStateChange("h2", true)).get());
   // That nothing happens cannot be polled for; the pause gives an unwanted second pass time to
   // raise a count above 1.
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   for (const auto& g : made)
      EXPECT_EQ(g->releases, 1);
   EXPECT_TRUE(ReplicationManagerTestAccess::PassRunning(*manager));

   for (const auto& g : made)
      EXPECT_TRUE(g->Finish());
   // The next pass finds no group and the manager lists none.
   EXPECT_TRUE(Eventually([&] { return !ReplicationManagerTestAccess::PassRunning(*manager); }));
   for (const auto& g : made) {
      EXPECT_EQ(g->releases, 1);
      Tav_UUID gid;
      // Strips the 18 characters of "Tav.Replica.Group." that GetGroupRef put before the id.
      ASSERT_OK(StringToGroupID(g->GetGroupRef()->GetId().substr(18), gid));
      EXPECT_FALSE(manager->LookupGroup(gid));
   }
   // The listener refers to seen and seenLock, so it is removed before they go out of scope and
   // before seen is walked without the lock.
   Zulat::PropertyCollector::Get().RemoveListener(listener);
   using Op = Zulat::PropertyChange::Op;
   // A multiset leaves the order of the groups open but still counts repeats: three groups must
   // give exactly three adds and three removes, and an element reported twice fails. Plain
   // assignments to other properties are passed over.
   std::multiset<std::pair<Op, std::string>> elements;
   for (const Zulat::PropertyChange& c : seen) {
      if (c.op != Op::assign) {
         EXPECT_EQ(c.path, "replicationGroups[]");
         elements.emplace(c.op, c.key);
      }
   }
   std::multiset<std::pair<Op, std::string>> expected;
   for (const auto& g : made) {
      expected.emplace(Op::add, g->GetGroupRef()->GetId());
      expected.emplace(Op::remove, g->GetGroupRef()->GetId());
   }
   EXPECT_EQ(elements, expected);
   SetGroupFactory(installed);
   manager->OnHostManagerMessage(
      Kernix::Ref<MaintenanceModeStateChange>(new MaintenanceModeStateChange(kLocalHostId, false)).get());
}

} // namespace
} // namespace TavServer
