// The sync request of a machine with one disk ("disk-a", kept as
// "disk-a.zimg" on the target) that the source side's transport provider
// takes, as the transport tests and the source-sync benchmark start it.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/uqtransport/UqTransport.h"
#include "server/transport/TavTransportAdapter.h"
#include "server/transport/TransportKeys.h"

namespace TavTest {

struct OneDiskSync {
   std::string group = {};
   // Options beyond the group, its statistics key and the disk's path.
   std::map<std::string, std::string> extra = {};
   // The source disk's image; a test that reads none names a missing file of
   // its own folders.
   std::string image = {};
   uint64_t extentSize = 0;
   // Null: every extent.
   const std::vector<uint64_t>* changed = nullptr;
   std::vector<UqTransportDriverFile> files = {};
   uint8_t pe = 0x11;
};

// Hands the request to the provider; null when it takes none.
inline UqSyncData* StartOneDiskSync(uint32_t type, const OneDiskSync& s)
{
   using namespace TavTransport;
   std::map<std::string, std::string> options = {{Keys::kGroupId, s.group},
                                                 {Keys::kGroupStatsKey, "vm-instance-1"},
                                                 {Keys::DiskKey("disk-a", Keys::kSourceDiskPath), "disk-a.zimg"}};
   options.insert(s.extra.begin(), s.extra.end());
   UqTransportMetadata* list = UqTransport_CreateMetadata();
   for (const auto& [k, v] : options) {
      UqTransport_AddMetadataItem(list, k.c_str(), v.c_str());
   }
   UqTransportDriverDisk disk{};
   std::memset(disk.diskKey.bytes, 0x2a, 16);
   disk.diskId = "disk-a";
   disk.imagePath = s.image.c_str();
   disk.extentSize = s.extentSize;
   disk.changed = s.changed == nullptr ? nullptr : s.changed->data();
   disk.changedCount = s.changed == nullptr ? 0 : s.changed->size();
   UqTransportDriverSync req{kProviderName, type, {}, list, &disk, 1, s.files.empty() ? nullptr : s.files.data(),
                             s.files.size()};
   std::memset(req.pe.bytes, s.pe, 16);
   UqSyncData* sync = UqTransportDriver_StartSync(&req);
   UqTransport_DestroyMetadata(list);
   return sync;
}

} // namespace TavTest
