// What the database units need from the subsystems above them.
//
// The database layer sits below the group, recovery, host and managed-object
// code, so it reaches them through these hooks, installed by those
// subsystems at start-up (and by tests). Until a hook is installed it does
// the least its callers may rely on, as noted per hook. Install hooks before
// any database is used; reading them is then safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "server/core/Timestamp.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

class DistDb;
class GroupBackupState;
struct DbGroupInfo;

namespace DbServices {

// This server's durable host id (8-4-4-4-12 hex); the owner id of group
// databases and cleanup-index leases. The host services' durableHostId hook
// when installed (empty while the machine's id cannot be read), else the
// text set with SetDurableHostId, empty until then.
std::string DurableHostId();
void SetDurableHostId(const std::string& id);

// Whether the group's objects are loaded on this server (its shared state
// has a client handler). Only loaded groups have recovery files mirrored.
// Default: false.
using GroupLoadedFn = std::function<bool(const Tav_UUID&)>;
// Builds the recovery-file text of a group from its state.
using BuildRecoveryFn = std::function<TavError(const Tav_UUID&, const GroupBackupState&, std::string&)>;
// Writes the recovery file of the group row (temporary file and rename); all
// or nothing.
using WriteRecoveryFn = std::function<TavError(const DbGroupInfo&, const std::string&, std::string& outPath)>;
// Tells the replication manager that a group's database names another owner.
using OwnerChangeFn = std::function<void(const Tav_UUID&, const std::string& ownerId)>;
// Keeps a time read from a group database from lying in the future.
using EnsureNotInFutureFn = std::function<void(const Timestamp&, DistDb*)>;

// The datastores of the host "local-host" in the storage map, for a rescan
// of the mapping cache when a group cannot be found. Default: none known.
using LocalDatastoresFn = std::function<TavError(std::set<std::string>&)>;
using DurableHostIdFn = std::function<std::string()>;

// Namespace objects of an object-store datastore (distributed storage
// "qarn:..." or virtual volumes "nbox:..."; the container id is the
// datastore name), where a top-level folder is a namespace object rather
// than a directory. Without a hook each fails ("no object-store client"):
// listings then fall back to a folder scan, and a service directory on
// such a datastore cannot be removed.
// Deletes the object named `name` (its id when nameIsUuid).
using DeleteNamespaceObjectFn =
   std::function<TavError(const std::string& containerId, const std::string& name, bool nameIsUuid, bool force)>;
// Adds object id -> name of the container's objects.
using ListNamespaceObjectsFn =
   std::function<TavError(const std::string& containerId, std::map<std::string, std::string>& out)>;

struct Hooks {
   GroupLoadedFn groupLoaded;
   BuildRecoveryFn buildRecovery;
   WriteRecoveryFn writeRecovery;
   OwnerChangeFn ownerChange;
   EnsureNotInFutureFn ensureNotInFuture;
   LocalDatastoresFn localDatastores;
   DurableHostIdFn durableHostId;
   DeleteNamespaceObjectFn deleteNamespaceObject;
   ListNamespaceObjectsFn findClusterObjects; // "qarn:" containers
   ListNamespaceObjectsFn queryConfigNBoxs;   // "nbox:" containers
};

void Install(const Hooks& hooks);
const Hooks& Get();

bool GroupLoaded(const Tav_UUID& group);
TavError DeleteNamespaceObject(const std::string& containerId, const std::string& name, bool nameIsUuid, bool force);
TavError FindClusterObjects(const std::string& containerId, std::map<std::string, std::string>& out);
TavError QueryConfigNBoxs(const std::string& containerId, std::map<std::string, std::string>& out);
// The calling thread's workflow class (0 when none is set).
int WorkflowClass();

} // namespace DbServices
