// The keys of a synchronisation's options and results (see KvMap.h), with
// the defaults their readers keep when a key is absent or malformed.
//
// Per-disk keys are "<disk id>-<suffix>" (DiskKey). The target, compression
// and per-disk generation keys are the policy engine's; the transport passes
// them on without reading them.
#pragma once

#include <cstdint>
#include <string>

#include "server/transport/KvMap.h"

namespace TavTransport::Keys {

// Group scope.
inline constexpr const char* kGroupId = "tav.group.id";             // required
inline constexpr const char* kGroupStatsKey = "tav.group.statsKey"; // required
inline constexpr const char* kTargetIp = "tav.target.ip";
inline constexpr const char* kTargetPort = "tav.target.port";
inline constexpr const char* kTargetSecure = "tav.target.secure";
inline constexpr const char* kCompression = "tav.compression";
inline constexpr const char* kInstanceSeq = "tav.instance.seq";
inline constexpr const char* kInstanceLabel = "tav.instance.label";
inline constexpr const char* kDeltaMaxParallel = "tav.deltasync.maxParallel";
inline constexpr const char* kDeltaAllocRegionSize = "tav.deltasync.allocRegionSize";
inline constexpr const char* kDeltaReadBufferSize = "tav.deltasync.readBufferSize";
inline constexpr const char* kFullSyncSkip = "tav.fullsync.skip";
inline constexpr const char* kFullSyncChecksumRegionSize = "tav.fullsync.checksumRegionSize";
inline constexpr const char* kFullSyncRegionSize = "tav.fullsync.regionSize";
inline constexpr const char* kFullSyncMaxRegions = "tav.fullsync.maxRegions";
inline constexpr const char* kFileCopyBufferSize = "tav.filecopy.buffersize";
inline constexpr const char* kConfigBytesTransferred = "tav.configBytesTransferred";
inline constexpr const char* kErrorDetailed = "tav.error.detailed";

// Disk scope suffixes.
inline constexpr const char* kCapacity = "tav.capacity";
inline constexpr const char* kCurrentGeneration = "tav.currentGeneration";
inline constexpr const char* kPreviousGeneration = "tav.previousGeneration";
inline constexpr const char* kSourceDiskPath = "tav.sourceDiskPath"; // required for every disk
inline constexpr const char* kBytesTransferred = "tav.bytesTransferred";
inline constexpr const char* kDurationUsecs = "tav.durationUsecs";
inline constexpr const char* kReadStats = "tav.readStats";
inline constexpr const char* kBytesChecksumMatched = "tav.bytesChecksumMatched";
inline constexpr const char* kResultCurrentGeneration = "tav.result.currentGeneration";
inline constexpr const char* kResultPreviousGeneration = "tav.result.previousGeneration";

inline std::string DiskKey(const std::string& diskId, const char* suffix) { return diskId + "-" + suffix; }

// Defaults.
inline constexpr uint64_t kDefaultDeltaMaxParallel = 8;
inline constexpr uint64_t kDefaultDeltaAllocRegionSize = 17179869184ull;
inline constexpr uint64_t kDefaultDeltaReadBufferSize = 1048576;
inline constexpr bool kDefaultFullSyncSkip = false;
inline constexpr uint64_t kDefaultFullSyncChecksumRegionSize = 8388608;
inline constexpr uint64_t kDefaultFullSyncRegionSize = 1073741824;
inline constexpr uint32_t kDefaultFullSyncMaxRegions = 32;
inline constexpr uint32_t kDefaultFileCopyBufferSize = 131072;

// A reader's value: the map's when the getter succeeds, else the default
// (the getter's error is dropped).
inline uint64_t Uint64Or(const KvMap& map, const std::string& key, uint64_t dflt)
{
   uint64_t v = dflt;
   return map.GetUint64(key, v).IsSuccess() ? v : dflt;
}
inline uint32_t Uint32Or(const KvMap& map, const std::string& key, uint32_t dflt)
{
   uint32_t v = dflt;
   return map.GetUint32(key, v).IsSuccess() ? v : dflt;
}
inline bool BoolOr(const KvMap& map, const std::string& key, bool dflt)
{
   bool v = dflt;
   return map.GetBool(key, v).IsSuccess() ? v : dflt;
}

} // namespace TavTransport::Keys
