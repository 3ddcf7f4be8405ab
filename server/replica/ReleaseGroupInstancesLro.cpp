// ReleaseInstances of the replication manager: one operation releases the
// chosen independent instances of several groups, one group's release per
// request entry, and answers one result per entry in the caller's order. A
// group that is not loaded, or whose release fails, only marks its own
// result; the operation fails only without entries.
#include <map>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "server/core/TavWorkQueue.h"
#include "server/lro/TavLro.h"
#include "server/replica/ReplicationManagerImpl.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;
using Result = Tav::Replica::ReleaseGroupInstancesResult;
using Spec = Tav::Replica::ReleaseGroupInstancesSpec;

// Runs one job per spec entry on the operation's queue. DoAsyncWork creates the results and queues
// the jobs, ReleaseOne starts a group's release or records why it could not, and both paths end in
// CountDown, which completes the operation after the last entry.
class ReleaseGroupInstancesLro : public TavAsyncLro {
public:
   ReleaseGroupInstancesLro(Kernix::Ref<ReplicationManagerImpl> manager, std::vector<Kernix::Ref<Spec>> specs,
                            DoneCallback done)
      : TavAsyncLro(false, LroTarget::Generic("release instances"), kNoProgressEventsSec,
                    TavWorkQueue::ConsolidationWorkQueue, std::move(done)),
        _manager(std::move(manager)),
        _specs(std::move(specs)),
        _results(new Zulat::DataArray<Result>()),
        _pending(_specs.size())
   {}
   std::string GetClassName() const override { return "ReleaseGroupInstancesLro"; }

protected:
   void DoAsyncWork() override
   {
      // Without entries no job would run and CountDown would never be reached, so the operation
      // has to complete here.
      if (_specs.empty()) {
         Complete(LroResult(TavError::NewTav(TavErrorCode::InvalidArgument).Comment("No groups provided")));
         return;
      }
      // Every result exists before any job runs: a job writes only its own.
      for (size_t i = 0; i < _specs.size(); ++i) {
         _results->items.emplace_back(new Result());
      }
      Kernix::Ref<ReleaseGroupInstancesLro> self(this);
      for (size_t i = 0; i < _specs.size(); ++i) {
         Queue([self, i] { self->ReleaseOne(i); });
      }
   }

private:
   // Must lead to exactly one CountDown on every path: a missed one leaves the operation running
   // for ever, and an extra one wraps the unsigned count.
   void ReleaseOne(size_t i)
   {
      const Spec& spec = *_specs[i];
      const std::string gid = spec.groupRef ? spec.groupRef->GetId() : std::string("invalid group id");
      Tav_UUID groupId{};
      Kernix::Ref<ManagedGroup> group;
      if (spec.groupRef) {
         const std::string prefix = "Tav.Replica.Group.";
         // The id may come with or without the type prefix: "Tav.Replica.Group.abc" and "abc" both
         // give "abc".
         const std::string text = gid.rfind(prefix, 0) == 0 ? gid.substr(prefix.size()) : gid;
         if (!StringToGroupID(text, groupId)) {
            group = _manager->LookupGroup(groupId);
         }
      }
      // Reached with a null group for a missing reference, an id that does not parse and a group
      // the manager does not find; all three give the same fault.
      if (!group) {
         Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR,
                              "Cannot find group %1 to release independent instances", gid);
         _results->items[i]->groupFault = TavError::NewTav(TavErrorCode::NoSuchGroup).SetGroupID(gid).GetZulatFault();
         CountDown();
         return;
      }
      std::vector<std::string> keys;
      if (spec.instanceList) {
         keys = spec.instanceList->values;
      }
      Kernix::Ref<ReleaseGroupInstancesLro> self(this);
      // Sets either the fault or the list of failed instances, never both. The write takes no lock
      // because slot i belongs to this job alone, and the lock in CountDown orders it before the
      // completion that hands out the results.
      group->StartReleaseInstances(keys, [self, i](TavError err, std::vector<std::string> failed) {
         Result& r = *self->_results->items[i];
         if (err) {
            r.groupFault = err.GetZulatFault();
         } else {
            r.failedInstances = new Zulat::Array<std::string>(std::move(failed));
         }
         self->CountDown();
      });
   }

   void CountDown()
   {
      bool done = false;
      {
         Kernix::System::ScopedLock lock(*this);
         --_pending;
         const size_t n = _specs.size();
         // With three entries the progress goes 33, 66, 100: after the first, _pending is 2 and (3
         // - 2) * 100 / 3 is 33.
         SetProgressLocked(static_cast<uint32_t>(_pending > 0 ? (n - _pending) * 100 / n : 100));
         // Decided under the lock, so only the job that takes the count to zero sees true and
         // Complete is called once.
         done = _pending == 0;
      }
      if (done) {
         Complete(LroResult(Kernix::Ref<Zulat::Any>(_results.get()), TavError::NONE));
      }
   }

   const Kernix::Ref<ReplicationManagerImpl> _manager;
   const std::vector<Kernix::Ref<Spec>> _specs;
   const Kernix::Ref<Zulat::DataArray<Result>> _results;
   // Has to stay declared after _specs: members are initialised in declaration order, and the
   // constructor takes this count from _specs.size().
   size_t _pending; // under the operation's lock
};

// The running operations by id, kept until they complete.
std::mutex gRunningLock;
std::map<std::string, Kernix::Ref<TavLro>>& Running()
{
   // Allocated and never deleted, so an operation that completes during process exit still finds a
   // live map.
   static auto* running = new std::map<std::string, Kernix::Ref<TavLro>>;
   return *running;
}

} // namespace

void ReplicationManagerImpl::ReleaseInstances(Zulat::DataArray<Tav::Replica::ReleaseGroupInstancesSpec>* spec,
                                              Kernix::Ref<Zulat::MoRef>& result)
{
   const std::string opId = Kernix::StringUtil::GenerateUuid();
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
                        "Release independent instances for multiple groups: %1", opId);
   std::vector<Kernix::Ref<Spec>> specs;
   if (spec != nullptr) {
      for (const Kernix::Ref<Spec>& s : spec->items) {
         // Null entries are dropped so that ReleaseOne can dereference its spec unchecked. A list
         // of nothing but nulls therefore fails like an empty one.
         if (s) {
            specs.push_back(s);
         }
      }
   }
   // The callback captures the id and not the operation, which would otherwise hold a reference to
   // itself.
   Kernix::Ref<ReleaseGroupInstancesLro> lro(new ReleaseGroupInstancesLro(this, std::move(specs), [opId](TavLro*) {
      std::lock_guard<std::mutex> g(gRunningLock);
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE,
                           "Releasing groups instances completed with task %1", opId);
      Running().erase(opId);
   }));
   {
      std::lock_guard<std::mutex> g(gRunningLock);
      // Entered before Run: if the operation completed first, the erase in its callback would find
      // nothing and the entry added afterwards would stay for good.
      Running()[opId] = lro;
   }
   LroTaskSpec task;
   task.taskId = opId;
   task.operation = Tav::Replica::TaskInfo::Operation::deleteInstance;
   task.object = _GetRef();
   task.method = Zulat::GetMoType<Tav::Replica::ReplicationManager>()->FindMethod("releaseInstances");
   task.methodName = "releaseInstances";
   Kernix::Ref<LroTask> t = lro->CreateTask(task);
   result = t ? t->GetTaskRef() : nullptr;
   lro->Run().Ignored(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA);
}

} // namespace TavServer
