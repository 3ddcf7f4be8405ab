#include "server/host/HostAgentConnection.h"

#include <initializer_list>

#include "platform/orv/VStorageObjectManager.h"
#include "platform/orv/Version.h"
#include "platform/zulat/TypeInfoLoader.h"

namespace TavServer {

namespace {

constexpr HostCapabilitySet Capabilities(std::initializer_list<int> caps)
{
   HostCapabilitySet set = 0;
   for (int c : caps)
      set |= HostCapabilitySet{1} << c;
   return set;
}

// Defined before the callback's registration: when the runtime's types are
// already initialised the callback runs at once, during this file's own
// static initialisation.
HostCapabilityTable gCapabilityTable;
NfcVersionMap gNfcVersions;
const Zulat::ManagedObjectType* gVStorageObjectManagerType = nullptr;

const Zulat::TypeInfoCallback gInitCallback(&InitHostCapabilityTable);

} // namespace

void InitHostCapabilityTable()
{
   // The platform's lists are newest first: a host speaking position 24
   // does not speak 23, so it gets the second slot.
   const auto& api = Orv::officialVersions.all;
   const auto& nfc = Orv::Nfc::officialVersions.all;
   gCapabilityTable[0] = {api.at(23), Capabilities({1, 2, 3, 4})};
   gCapabilityTable[1] = {api.at(24), Capabilities({1, 2, 3})};
   gCapabilityTable[2] = {api.at(25), Capabilities({1, 2})};
   gNfcVersions[api.at(25)] = nfc.at(11);
   gNfcVersions[api.at(26)] = nfc.at(12);
   gVStorageObjectManagerType = Zulat::GetMoType<Orv::Vslm::Host::VStorageObjectManager>();
}

const HostCapabilityTable& GetHostCapabilityTable() { return gCapabilityTable; }

const NfcVersionMap& GetNfcVersionMap() { return gNfcVersions; }

const Zulat::ManagedObjectType* GetVStorageObjectManagerType() { return gVStorageObjectManagerType; }

} // namespace TavServer
