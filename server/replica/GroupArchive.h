// GroupArchive: a replication group's link to an archival group on the same
// server and the archive of its completed instances into it.
//
// ConfigureArchival links the group and each of its disks to the archival
// group and its disks (one machine, every disk mapped, no disk twice, both
// groups' rows); the link is refused (118) while one is configured, and
// UnconfigureArchival drops it. An archive copies one completed instance
// into the archival group as a new completed instance named after it
// ("<label>-archived"): in full, or incrementally on the archival disk's
// chain within the archival group's maxIncrementalSnapshots (a new base
// once the limit is reached), with the instance's configuration files. An
// archive cut short and retried finishes without a second disk instance,
// and one already complete is not done again.
//
// It holds no state of its own: the link lives in both groups' rows.
//
// Locks: the link takes both group states' write locks, the lower group id
// first, so that two calls naming each other cannot wait for each other;
// the archive takes this group state's group-operation guard, its instance
// lock and its write lock, then the archival group state's write lock. The
// group object's lock is not taken.
//
// Threads: safe for concurrent use. Not copyable.
#pragma once

#include <string>

#include "server/replica/GroupCore.h"

namespace TavServer {

class GroupArchive {
public:
   explicit GroupArchive(GroupCore& core);
   GroupArchive(const GroupArchive&) = delete;
   GroupArchive& operator=(const GroupArchive&) = delete;

   // Starts the archive of the completed instance instanceId; the task's
   // result is the archived instance's label.
   void ArchiveInstance(const std::string& instanceId, Kernix::Ref<Zulat::MoRef>& result);
   // Throw the fault of the first error.
   void ConfigureArchival(Tav::Replica::ArchivalGroupSpec* archivalGroupSpec);
   void UnconfigureArchival();

   // The archive itself; archivedLabel gets the archived instance's label.
   TavError DoArchiveInstance(const std::string& instanceId, std::string& archivedLabel);

private:
   GroupCore& _core;
};

} // namespace TavServer
