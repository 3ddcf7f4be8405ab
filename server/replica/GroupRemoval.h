// GroupRemoval: a replication group leaving the server. Remove deletes it
// with its instances, its recovery file and its database; Unconfigure keeps
// the recovery file, the disk files and the instances' configuration
// files; a release (Release, or the replication manager when the group's
// owner changed) only takes the group out of service, leaving its database
// and files to whoever owns it next. The removal of the group's contents
// (RemoveGroupInt) also serves the commit to image, and the removal a
// database still records is carried on when the group is loaded.
//
// The destroy operation recorded is the group's (GroupCore::SetDestroyOp,
// TrySetDestroyOp), and a removal is recorded in the group database
// ("Remove", "Unconfigure") before anything is deleted, so that a removal
// cut short is finished at the next load. Until it is recorded a refused
// removal changes nothing and the recovery file goes on following the
// database. Its one state is the destroy operation (Remove, Unconfigure,
// Release) whose task runs: each of them waits for the group's other
// operations, so a second one starting meanwhile, or one the going-away
// group's registry does not let start, is refused at once with error 80
// and the reason of the one that runs, rather than waiting for it forever
// or ending as if a user had cancelled it.
//
// Locks: a removal takes the group state's group-operation guard, its
// instance lock and its write lock, after the group's other operations have
// ended (they cannot be cancelled and may wait for those locks); a release
// takes the group state's write lock. The session is quiesced while the
// removal is recorded. The object's lock is taken last, around the instance
// list and the teardown.
//
// Failures: a removal that fails after it was recorded leaves the group
// loaded and refusing other destroy operations; the same removal asked
// again, or the load, finishes it (also one that failed after it marked
// the group's mapping, when no new database handle reaches the group). A
// release that finds no session has already happened and succeeds.
//
// Threads: safe for concurrent use. Not copyable.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/replica/GroupConfiguration.h"
#include "server/replica/GroupCore.h"
#include "server/replica/GroupImages.h"
#include "server/replica/GroupInstances.h"

namespace TavServer {

class TavLro;

class GroupRemoval {
public:
   struct RemoveOptions {
      bool destroy = false;
      bool commitToImage = false;
      bool independentInstances = false;
   };

   GroupRemoval(GroupCore& core, GroupInstances& instances, GroupConfiguration& configuration, GroupImages& images);
   GroupRemoval(const GroupRemoval&) = delete;
   GroupRemoval& operator=(const GroupRemoval&) = delete;

   // ---- the API's methods; each runs as a task on its throttle queue ----
   void Remove(const Kernix::Optional<bool>& keepInstances, Kernix::Ref<Zulat::MoRef>& result);
   void Unconfigure(Kernix::Ref<Zulat::MoRef>& result);
   void Release(Kernix::Ref<Zulat::MoRef>& result);

   // ---- removal and unconfiguration ----
   // Whether any instance but the newest is prepared and not yet released;
   // found lists them as "[<instance>]" joined by ",".
   bool HasUnclaimedInstances(std::string& found);
   // remove: true for Remove, false for Unconfigure; op: the calling
   // operation (excluded from the wait for the group's operations) or null.
   TavError RemoveInternal(bool remove, TavLro* op);
   // REQUIRES: the group-operation guard, the instance lock and the group
   // state's write lock.
   TavError RemoveInternalLocked(bool remove, TavLro* op);
   // Removes the group's contents: its VM's disks, its instances' rows and
   // files, with destroy its recovery file (and with commitToImage its
   // image rows), then its database; the object is torn down.
   // REQUIRES: as RemoveInternalLocked.
   TavError RemoveGroupInt(RemoveOptions options);
   // At load: carries on a removal the database records ("Remove" or
   // "Unconfigure"); retried tells that it finished (the group is gone).
   // REQUIRES: as RemoveInternalLocked; the object is not published yet.
   TavError ResumeRemove(const std::string& op, bool& retried);

   // ---- release ----
   // Starts a release of the group on the release throttle queue; the task
   // runs done (when not empty) with the release's result as it completes.
   void ReleaseGroup(Kernix::Ref<Zulat::MoRef>& task, std::function<void(TavError)> done);
   // The release itself: ends the session (aborting the instance being
   // received when abortInstance), gives up the group's ownership, calls
   // the removal callback and tears the object down. Takes the group
   // state's write lock.
   TavError ReleaseInt(bool abortInstance);

   // ---- the instance being received ----
   // Aborts it in the group database (none is fine).
   TavError AbortCurrentInstance();
   // Ends the session first.
   TavError QuiesceAndAbortCurrentInstance();

   // ---- the destroy operation whose task runs ----
   // Takes the group for op; error 80 with the running one's reason when
   // another holds it. EndDestroyOp lets it go.
   TavError BeginDestroyOp(const std::string& op);
   void EndDestroyOp();
   // The error refusing op while another destroy operation runs; NONE when
   // none runs.
   TavError RunningDestroyOpRefuses(const std::string& op);

private:
   // After the group's rows and files are gone: its configured datastores,
   // the removal callback and the managed object.
   void FinishUnregistration(const std::vector<std::string>& datastores);
   // A removal that failed after it marked the group's mapping is carried
   // on: the database files it left and the mapping go, then the object is
   // torn down. A failure leaves the mapping marked.
   // REQUIRES: as RemoveInternalLocked.
   TavError FinishMarkedRemoval();
   // The group's in-memory state once its database is gone.
   void ForgetRemovedGroup();
   // The removal's record, once its write was refused: stored says whether
   // the row is there (an I/O error can be reported for a commit that
   // landed). An error when it cannot be read.
   TavError ReadBackRecord(const std::string& op, bool& stored);

   GroupCore& _core;
   GroupInstances& _instances;
   GroupConfiguration& _configuration;
   GroupImages& _images;
   std::string _runningDestroyOp; // under the object's lock; "" when none
   // The datastores the group holds, read before its database goes: a
   // removal asked again once its database is gone lets them go from here.
   // Under the group state's exclusive lock.
   std::vector<std::string> _heldDatastores;
};

} // namespace TavServer
