// What the host objects need from the management services above them (the
// storage map and the storage manager), reached through hooks that those
// services install at start-up, so that the host layer never includes them.
//
// Until a hook is installed it does the least a host may rely on, as noted
// per hook. Install hooks before the first host object is made; reading
// them is then safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"

namespace TavServer {

class HostImpl;

namespace HostServices {

// The storage map's replacement of one host's datastores and capabilities
// (capability bit n is capability n); force makes the map recompute its
// single-host map even when connectivity did not change.
// Default: nothing happens.
using UpdateHostFn = std::function<void(const std::string& hostId, const std::set<std::string>& datastores,
                                        uint32_t capabilities, bool force)>;
// Whether every named datastore is in the storage map and reached by the
// host (true for an empty list). Default: true when the host is the local
// host and every datastore's folder exists under the volumes root.
using HostReachesFn = std::function<bool(const std::string& hostId, const std::vector<std::string>& datastores)>;
// The storage manager drops the host from its table and calls the host's
// OnHostRemoved. Default: OnHostRemoved is called directly.
using RemoveHostFn = std::function<void(HostImpl* host)>;

struct Hooks {
   UpdateHostFn updateHost;
   HostReachesFn hostReaches;
   RemoveHostFn removeHost;
};

void Install(const Hooks& hooks);
Hooks Get();

void UpdateHost(const std::string& hostId, const std::set<std::string>& datastores, uint32_t capabilities, bool force);
bool HostReachesDatastores(const std::string& hostId, const std::vector<std::string>& datastores);

} // namespace HostServices
} // namespace TavServer
