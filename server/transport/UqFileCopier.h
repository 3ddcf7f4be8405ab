// UqFileCopier: the copy of one of the protected machine's files (its
// configuration, extended configuration or nvram) during a delta.
//
// The copier learns the file's path and size from the transport library,
// reads the whole file block by block, digests it and sends the blocks in
// order, one at a time, through the delta's file interface. The machine's
// configuration file is rewritten first: every disk line whose path maps to
// a replicated disk gains a line naming the target's disk id.
//
// Guarantees:
//  - Blocks are padded to a multiple of 8 bytes with "#" and a final line
//    feed; the buffer size is rounded up to a multiple of 8 so a full block
//    never needs padding.
//  - A read that returns no bytes before the file's size is reached fails
//    the copy (the file would otherwise never end).
//  - The target's "identical file" answer (code 111) to the first block ends
//    the copy with success and sends nothing more.
//  - Result: "tav.configBytesTransferred", the bytes the target took.
//  - Cancel takes effect before the next step; a request already in the
//    library completes first.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/uqtransport/UqTransport.h"
#include "server/transport/SyncWorkflow.h"
#include "server/transport/TavProgressManager.h"
#include "wireclient/TavWireProtocolClient.h"

namespace TavTransport {

struct UqFileCopyParams {
   UqSyncData* sync = nullptr;
   TavWireType::GroupId groupId;
   UqUuid pe{};
   Kernix::Ref<TavWireProtocolClient::FileInterface> files;
   std::unordered_map<std::string, std::string> diskMap; // source disk path -> target disk id
   Kernix::Ref<TavProgressReporter> reporter;
   Kernix::Ref<TavWireType::TavDigest> digest;
   uint64_t bufferSize = 131072;
   UqTransportPeMetadataKey pathKey = 0;
   UqTransportPeMetadataKey contentKey = 0;
   uint64_t index = 0;
};

Kernix::Ref<SyncWorkflow> CreateUqFileCopier(const UqFileCopyParams& params);

// The disk lines of a configuration file: key -> disk path, for every entry
// whose value ends in "zimg". Parse errors are returned.
TavError ReadQcfPathDevices(const std::string& text, std::unordered_map<std::string, std::string>& devices);
// The lines naming the target's disk ids, one per device with a mapping.
TavError InjectRDID(const std::unordered_map<std::string, std::string>& devices,
                    const std::unordered_map<std::string, std::string>& diskMap, std::string& lines);

} // namespace TavTransport
