// GroupCore: what a role of a replication group reaches the group through.
//
// The group's managed object (ReplicationGroupImpl) keeps the group's
// identity (its id, its group state, whether its retention policy keeps
// independent instances), its state (the published replication state, the
// destroy operation under way, the session handler, the virtual machine
// object) and the object's reader-writer lock over what it publishes (the
// replication configuration, the instance list and index, the latest
// instance). The rest of its work is done by its roles, one class each
// (ReplicationGroupImpl.h lists them), which the object holds by value and
// hands its core when it is made. A role reaches the group only through
// its core: it never holds the object itself.
//
// The lock: a role reads or changes the published data only inside a
// ReadLocked or WriteLocked scope, which holds the object's lock in that
// mode for its lifetime; a role method whose name ends in Locked takes the
// scope its caller holds, and so cannot be called without the lock.
// Property changes recorded in a WriteLocked scope are published when the
// scope ends, with the lock downgraded to read meanwhile (see
// TavServerManagedObjectImpl). The object's lock comes last in the group's
// lock order: the group state's group-operation guard, its instance lock,
// its reader-writer lock, then the object's lock; the error reporter's lock
// is never held while the object's lock is taken.
//
// Keeping the group alive: a job, timer or long-running operation that a
// role starts holds a GroupRoleRef, a counted reference on the group that
// reaches only that role.
//
// Threads: every method is safe for concurrent use. Not copyable.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernix/Object.h"
#include "server/lro/LroTask.h"
#include "server/lro/TavLro.h"
#include "server/replica/BaseGroupImpl.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

namespace TavServer {

class GroupClientHandler;
class GroupErrorReporter;
class GroupVmObject;
class ReplicationGroupImpl;

// A counted reference on a replication group that reaches one of its
// roles. It keeps the whole group alive (the role lives inside it) until
// it is reset or destroyed. Copyable; not safe for concurrent writes.
template <class Role>
class GroupRoleRef {
public:
   GroupRoleRef() = default;
   GroupRoleRef(Kernix::Ref<Kernix::Object> group, const Tav_UUID& groupId, Role& role)
      : _group(std::move(group)),
        _groupId(groupId),
        _role(&role)
   {}
   Role* operator->() const { return _role; }
   Role& operator*() const { return *_role; }
   explicit operator bool() const { return _role != nullptr; }
   const Tav_UUID& GetGroupId() const { return _groupId; }
   // Lets the group go; the role is not reached any more.
   void Reset()
   {
      _role = nullptr;
      _group = nullptr;
   }

private:
   Kernix::Ref<Kernix::Object> _group;
   Tav_UUID _groupId{};
   Role* _role = nullptr;
};

class GroupCore {
public:
   using InstanceRef = BaseGroupImpl::InstanceRef;
   using ProgressFn = std::function<bool(int percent)>;

   explicit GroupCore(ReplicationGroupImpl& group)
      : _group(group)
   {}
   GroupCore(const GroupCore&) = delete;
   GroupCore& operator=(const GroupCore&) = delete;

   // ---- identity: fixed for the object's life, read without a lock ----
   const Tav_UUID& GetGroupId() const;
   const Kernix::Ref<GroupState>& GetGroupState() const;
   bool IsIndependent() const;
   // The group's managed-object reference: the object of its tasks.
   Kernix::Ref<Zulat::MoRef> GetRef() const;
   const Kernix::Ref<GroupStatsInt>& GetStats() const;

   // A counted reference on the group reaching role (one of its roles).
   template <class Role>
   GroupRoleRef<Role> Keep(Role& role) const
   {
      return GroupRoleRef<Role>(Hold(), GetGroupId(), role);
   }

   // ---- the group's state ----
   // The session handler of the group state, or null.
   Kernix::Ref<GroupClientHandler> GetHandler() const;
   // The VM object, null when none was made or after the teardown. Takes
   // the object's read lock.
   Kernix::Ref<GroupVmObject> GetVm() const;
   GroupErrorReporter& Errors() const;
   // Re-reads the session handler's state and publishes "state". Takes the
   // object's write lock.
   void UpdateSirexState() const;
   // The destroy-operation guard (ReplicationGroupImpl::SetDestroyOp,
   // TrySetDestroyOp); the same locks are required.
   TavError SetDestroyOp(const std::string& op) const;
   void TrySetDestroyOp(const std::string& op, bool* recorded = nullptr) const;
   // Error 80 ("Group is being destroyed.") refusing op while the destroy
   // operation running is under way, with the fault's reason for running.
   static TavError DestroyOpInProgress(const std::string& running, const std::string& op);
   // 103 with the move's task while a group move runs.
   TavError CheckNoMoveInProgress() const;

   // ---- tasks of the group's long-running operations ----
   // The task of an operation that the group's method `method` started,
   // under taskId (a new id when empty).
   LroTaskSpec TaskSpec(Tav::Replica::TaskInfo::Operation op, const char* method, std::string taskId = {}) const;
   // Makes that task and runs lro on the consolidation work queue; result
   // is the task's reference (null when no task could be made).
   void StartConsolidationTask(TavLro& lro, Tav::Replica::TaskInfo::Operation op, const char* method,
                               Kernix::Ref<Zulat::MoRef>& result) const;

   // ---- holding the object's lock ----
   // What a held lock lets a role read. Not copyable.
   class Locked {
   public:
      Locked(const Locked&) = delete;
      Locked& operator=(const Locked&) = delete;

      // Newest first.
      const std::vector<InstanceRef>& Instances() const;
      // The listed instances by key.
      const std::map<std::string, InstanceRef>& Index() const;
      // The listed instance with that key, or null.
      InstanceRef Find(const std::string& key) const;
      // The newest listed instance, or null.
      const InstanceRef& Latest() const;
      const Tav::Replica::ReplicationConfig& Config() const;
      // The configuration's clientEncryptionRequired (unset: false).
      bool RequiresEncryption() const;

   protected:
      explicit Locked(ReplicationGroupImpl& group)
         : _group(group)
      {}
      ~Locked() = default;
      ReplicationGroupImpl& _group;
   };

   // Holds the object's lock in read mode.
   class ReadLocked : public Locked {
   public:
      explicit ReadLocked(const GroupCore& core);
      ~ReadLocked();
   };

   // Holds the object's lock in write mode; what it records is published
   // when it ends.
   class WriteLocked : public Locked {
   public:
      explicit WriteLocked(const GroupCore& core);
      ~WriteLocked();

      Tav::Replica::ReplicationConfig& MutableConfig();
      // Replaces the list (newest first) and the index, linking each
      // instance to the next older one and recording the changes of
      // "latestInstance" and "latestInstances".
      void SetInstanceList(std::vector<InstanceRef> newestFirst);
      // Drops the listed instance with that key from the list and the
      // index, recording nothing.
      void EraseInstance(const std::string& key);
      // Empties the list and the index and forgets the latest instance,
      // recording nothing.
      void ClearInstances();
      // Moves the group's port reference to the listener of that kind.
      void MovePortRef(bool secure);
      void RecordAssign(const std::string& path);
      void RecordAdd(const std::string& arrayPath, const std::string& key);
      void RecordRemove(const std::string& arrayPath, const std::string& key);
   };

   // ---- the end of the object ----
   // Stops the group's timers, drops the VM object, releases the group
   // state's objects and stops the group's client.
   void TeardownLocked(WriteLocked& group) const;
   // Runs the replication manager's removal callback (when there is one).
   void NotifyRemoved() const;
   // Takes the group object off the managed-object endpoint.
   void Unregister() const;

   // Holds the session handler quiesced (deactivate: the session ended) for
   // its lifetime; a null handler is left alone.
   class QuiesceGuard {
   public:
      QuiesceGuard(const Kernix::Ref<GroupClientHandler>& handler, bool deactivate);
      ~QuiesceGuard();
      // Neither copied nor moved: one unquiesce for one quiesce.
      QuiesceGuard(QuiesceGuard&&) = delete;

   private:
      Kernix::Ref<GroupClientHandler> _handler;
   };

   // Reports the same percentage of a long step again every
   // cfgProgressReportBkgndFrequency seconds until stopped, so the task
   // shows life. Stop (and the destructor) end the reports, also one
   // already scheduled.
   class ProgressReporter {
   public:
      using ReportFn = std::function<bool(int)>;
      explicit ProgressReporter(ReportFn fn)
         : _fn(std::move(fn))
      {}
      ~ProgressReporter() { Stop(); }
      ProgressReporter(const ProgressReporter&) = delete;
      ProgressReporter& operator=(const ProgressReporter&) = delete;
      void Start(int percent);
      void Stop();

   private:
      static void ScheduleDoReport(std::shared_ptr<bool> stop, std::shared_ptr<std::mutex> lock, ReportFn fn,
                                   int percent);
      ReportFn _fn;
      std::shared_ptr<std::mutex> _lock = std::make_shared<std::mutex>();
      std::shared_ptr<bool> _stop;
   };

private:
   Kernix::Ref<Kernix::Object> Hold() const;

   ReplicationGroupImpl& _group;
};

// A long-running operation of one of a group's roles (not cancellable):
// work runs on the role with the operation and must set its result once
// (TavLro::SetResult); the group is let go right after. className names
// the operation in the logs and its task.
template <class Role>
class GroupRoleLro : public TavLro {
public:
   using Work = std::function<void(Role& role, TavLro& op)>;
   // What the role says when the operation is not let start; NONE leaves
   // the default error.
   using Refused = std::function<TavError(Role& role)>;
   GroupRoleLro(std::string className, GroupRoleRef<Role> role, Work work, Refused refused = {})
      : TavLro(false, LroTarget::Group(role.GetGroupId())),
        _className(std::move(className)),
        _role(std::move(role)),
        _work(std::move(work)),
        _refused(std::move(refused))
   {}
   std::string GetClassName() const override { return _className; }

protected:
   void DoWork() override
   {
      _work(*_role, *this);
      _role.Reset();
   }
   TavError RefusedError() override
   {
      TavError err = _refused && _role ? _refused(*_role) : TavError::NONE;
      _role.Reset();
      return err ? err : TavLro::RefusedError();
   }

private:
   const std::string _className;
   GroupRoleRef<Role> _role;
   const Work _work;
   const Refused _refused;
};

// The progress function of an operation: each percentage (clamped to
// 0..100) becomes the operation's progress, and the work goes on.
GroupCore::ProgressFn ProgressOf(TavLro& op);

} // namespace TavServer
