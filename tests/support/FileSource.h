// Source disks for driving the wire-protocol client library from a plain
// file: a full-sync delegate that reads the file and sends every chunk whose
// replica digest differs, and a delta delegate that sends a list of extents
// read from a file. Used by the interoperability test, by the benchmark
// against the network block device tools and by tavd-replicate.
//
// Allocation comes from the file's holes (SEEK_DATA / SEEK_HOLE), so a sparse
// file is sent as sparse. Every buffer handed to the library stays alive until
// the command's completion.
//
// Thread safety: the library calls the delegates from its own threads; each
// delegate guards its own state. The file descriptor is only read with pread
// and stays owned by the caller, who keeps it open until Complete / the delta
// completion.
#pragma once

#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "wireclient/TavWireProtocolClient.h"

namespace Interop {

using TavWireType::Region;

// Waits for one completion, with a deadline so a lost completion fails
// instead of hanging.
class Waiter {
public:
   TavWireProtocolClient::Completion Fn();
   // False at the deadline; the error otherwise.
   bool Wait(TavError& out, int seconds = 300);

private:
   std::mutex _m;
   std::condition_variable _cv;
   bool _done = false;
   TavError _err;
};

class FileFullSyncDelegate : public TavWireProtocolClient::FullSyncDelegate {
public:
   FileFullSyncDelegate(int fd, uint64_t size, uint32_t chunkSize);
   ~FileFullSyncDelegate() override;

   TavError CreateBitmap(uint32_t bits, TavShared::MirlVectorPtr& out) override;
   void DestroyBitmap(TavShared::MirlVectorPtr& bitmap) override;
   void QueryAllocation(Region region, uint32_t chunkSize,
                        std::function<void(TavError, TavShared::MirlVectorPtr)> completion) override;
   void RegionStart(TavWireProtocolClient::SyncInterface* sender,
                    TavWireProtocolClient::FullSyncRegion* region) override;
   void Complete(TavError err) override;

   Waiter done;
   std::atomic<uint64_t> dataChunks{0};
   std::atomic<uint64_t> zeroChunks{0};
   std::atomic<uint64_t> matchedChunks{0};

private:
   class BufferPool;

   const int _fd;
   const uint64_t _size;
   const uint32_t _chunk;
   std::shared_ptr<BufferPool> _pool;
};

// Sends the extents (offsets and lengths in whole 512-byte sectors) of one
// disk, which must not overlap, read from the file: whole 128 KiB pieces as
// updates, shorter pieces
// gathered into batch updates, at most maxInFlight commands outstanding.
// numFilesToReceive of the activation spec must be 0.
class FileDeltaDelegate : public TavWireProtocolClient::DeltaSyncDelegate {
public:
   FileDeltaDelegate(int fd, std::vector<Region> extents, uint32_t maxInFlight = 256);

   void FilePhaseBegin(TavWireProtocolClient::FileInterface* files,
                       TavWireProtocolClient::Completion completion) override;
   void UpdatePhaseBegin(TavWireProtocolClient::SyncInterface* disk,
                         std::function<void(TavError, TavWireType::QuiesceType)> completion) override;

private:
   struct Run;
   const int _fd;
   std::vector<std::vector<Region>> _sends; // one command each
   const uint32_t _maxInFlight;
};

// Largest data of one REPLICA_UPDATE the delegates send.
inline constexpr uint32_t kMaxUpdateBytes = 128 * 1024;
// Largest data of one REPLICA_BATCH_UPDATE the delta delegate sends.
inline constexpr uint32_t kMaxBatchBytes = 1024 * 1024;

// Extents of data in the file within [offset, offset + length), from its holes.
std::vector<Region> DataExtents(int fd, uint64_t offset, uint64_t length);

} // namespace Interop
