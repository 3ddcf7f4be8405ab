// MoveSingleHostRefresh: after a disk or a group's configuration directory
// has moved to another datastore, the replica disk's or the replicated
// machine's single-host property ("datastoresForSingleHostMove") must name
// the datastores one host reaches together with the new datastore, not the
// old one. The managed objects and the storage map that answer this sit
// above the long-running operations; the management layer installs the
// refresh at start-up. Until it does, a refresh does nothing (the objects
// then learn the new datastore at the storage map's next recompute).
//
// Threads: Install may be called at any time (start-up, tests); a refresh
// sees either the old or the new hooks. A refresh runs on the caller's
// thread, takes the object's own lock and reads the group database; the
// caller may hold the group state's lock but no lock of the object.
#pragma once

#include <functional>
#include <string>

#include "shared/TavUUID.h"

namespace TavServer::MoveSingleHostRefresh {

struct Hooks {
   // The disk now runs on datastore.
   std::function<void(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, const std::string& datastore)> disk;
   // The group's configuration directory is now on datastore.
   std::function<void(const Tav_UUID& groupId, const std::string& datastore)> virtualMachine;
};

// Replaces the members that are set; empty members leave the installed ones.
void Install(const Hooks& hooks);
// Back to refreshing nothing (tests).
void Reset();

void Disk(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, const std::string& datastore);
void VirtualMachine(const Tav_UUID& groupId, const std::string& datastore);

} // namespace TavServer::MoveSingleHostRefresh
