// What the connection to a host's management agent learns about the
// platform before any host is connected: which host capabilities each
// platform API version brings, which network-file-copy protocol version a
// host of a given API version speaks, and the managed type of the host's
// storage-object manager.
//
// The tables are empty while the program loads and are filled once, by
// InitHostCapabilityTable, when the managed-object runtime initialises its
// types (Zulat::InitializeStaticTypes); afterwards they are only read, from
// any thread, without a lock. A connection starts from the empty capability
// set and takes the set of the first slot whose API version its host
// supports.
#pragma once

#include <array>
#include <cstdint>
#include <map>

namespace Zulat {
class ManagedObjectType;
class Version;
} // namespace Zulat

namespace TavServer {

// Capability n is bit n.
using HostCapabilitySet = uint32_t;

struct HostCapabilitySlot {
   const Zulat::Version* apiVersion = nullptr; // one of Orv::officialVersions.all
   HostCapabilitySet capabilities = 0;
};

using HostCapabilityTable = std::array<HostCapabilitySlot, 3>;
// Platform API version -> network-file-copy protocol version.
using NfcVersionMap = std::map<const Zulat::Version*, const Zulat::Version*>;

// Fills the tables below. Registered with the runtime at load; runs once.
void InitHostCapabilityTable();

// Slots in order of preference (most capabilities first).
const HostCapabilityTable& GetHostCapabilityTable();
const NfcVersionMap& GetNfcVersionMap();
// Null until InitHostCapabilityTable has run.
const Zulat::ManagedObjectType* GetVStorageObjectManagerType();

} // namespace TavServer
