// ReplicaGroupSpec: the gate between the group descriptions a management
// service sends and the group database. It validates a group description
// with its virtual-machine and disk descriptions, turns an accepted one
// into the rows of a new group database, recognises a repeated create of a
// group that exists with the same description, converts the legacy
// maximum-snapshots setting into a retention policy and removes a group's
// database.
//
// A broken rule is an error with the code of its level (65 disk, 66 group,
// 67 virtual machine), the offending description object (TavError::SetSpec) and the
// argument "reason" of the matching fault's reason enumeration, so that the
// managed-object boundary turns it into InvalidTavDiskSpec,
// InvalidGroupSpec or InvalidVirtualMachineSpec with that reason.
// Validation never touches a database. The first broken rule is reported.
//
// Threads: free functions without state; each routes its own database
// handle. Callers serialise operations on one group. Capability look-ups
// sleep between retries on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/db/RetentionPolicy.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"
#include "types/TavReplica.h"

namespace TavServer {

TavError ValidateGroupSpec(const Tav::Replica::GroupSpec* spec);
TavError ValidateVirtualMachineSpec(const std::string& groupId, const Tav::Replica::VirtualMachineSpec* spec);
TavError ValidateDiskSpec(const Tav::Replica::DiskSpec* spec);

// No-ops on success; otherwise store "reason" typed as the fault's reason.
TavError& SetFaultReason(TavError& err, Tav::Replica::Fault::InvalidGroupSpec::Reason reason);
TavError& SetFaultReason(TavError& err, Tav::Replica::Fault::InvalidVirtualMachineSpec::Reason reason);
TavError& SetFaultReason(TavError& err, Tav::Replica::Fault::InvalidTavDiskSpec::Reason reason);

bool IsIndependentRetentionPolicy(const Tav::Replica::RetentionPolicy* policy);

// The incremental instances a chain of archived copies may hold before a
// new base, as a group is created or reconfigured with.
inline constexpr int32_t kMinIncrementalSnapshots = 1;
inline constexpr int32_t kMaxIncrementalSnapshots = 250;
inline bool IsValidMaxIncrementalSnapshots(int32_t n)
{
   return n >= kMinIncrementalSnapshots && n <= kMaxIncrementalSnapshots;
}
// The policy itself when it is independent or maxSnapshots is absent; one
// tier {0, maxSnapshots - 1} for maxSnapshots above 1; else no policy.
RetentionPolicyRef RetentionPolicyFromMaxSnapshots(const RetentionPolicyRef& policy,
                                                   const Kernix::Optional<int32_t>& maxSnapshots);

// The capability word of the path's datastore, retried while the datastore
// is not accessible (88), at most 10 times from 100 ms with 20 % growth.
TavError GetDatastoreCapabilities(const Path& path, uint32_t& capabilities);

// Validates, then records the group row (with its "ADD" marker) and its
// disks in the group's routed database. recover rebuilds the group's state
// from its recovery file instead of clearing the marker. A failed disk or
// recovery step removes every row of the group again; a refused group row
// (57 when the id is taken) leaves the database as it was.
TavError AddGroupSpec(const Tav_UUID& groupId, const Tav::Replica::GroupSpec* spec, bool recover,
                      bool* recoveryFlag = nullptr);
// Records one disk and its base instance. With addConfiguredDatastore the
// disk's datastore joins the storage manager's configured datastores.
TavError AddDiskSpec(const Tav_UUID& groupId, const Tav::Replica::DiskSpec* spec, bool addConfiguredDatastore,
                     Tav_DiskUUID& diskId);
// matches is set only when the stored group has the described RPO,
// directory and configured disks at the described locations; only database
// errors fail.
TavError CheckIfGroupHasSpec(const Tav_UUID& groupId, const Tav::Replica::GroupSpec* spec, bool& matches);
// Mapping, rows, then the database files; stops at the first failure.
TavError RemoveGroupFromDatabase(const Tav_UUID& groupId);
// NONE when the group's configuration directory and every disk's directory
// lie on the distributed storage's newer architecture.
TavError ValidateGroupOnQarnXra(const Tav_UUID& groupId);

} // namespace TavServer
