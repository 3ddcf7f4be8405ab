// The addresses on which the local host takes replication traffic, and the
// cached name of the local host.
//
// SelectMdvAddresses walks the host's tagged traffic configurations: the
// interfaces selected for replication traffic, or, when none is tagged for
// it, those selected for management. Within them, in order, every IPv4
// address and then every IPv6 address that is neither empty nor link-local
// is taken. A host whose replication interfaces carry only link-local
// addresses gives an empty list: it does not fall back to management.
//
// GetLocalHostName: the name the local host agent last reported, else the
// operating system's node name (uname), cached on first use. Safe from any
// thread.
#pragma once

#include <string>
#include <vector>

#include "platform/orv/Agent.h"

namespace TavServer {

inline constexpr const char* kReplicationNicType = "tavReplication";
inline constexpr const char* kManagementNicType = "management";

std::vector<std::string> SelectMdvAddresses(const std::vector<Orv::Host::VirtualNicManager::NetConfig>& configs);

std::string GetLocalHostName();
// Returns the name it replaces ("" when none was cached).
std::string SetLocalHostName(const std::string& name);

} // namespace TavServer
