// ChecksumRegion: the digests of a run of equally sized chunks of one open
// disk. The run is read in pieces of at most 128 KiB, one read in flight at
// a time, each read overlapping the digesting of the previous piece on the
// checksum work queue; one digest per chunk is written to the caller's
// buffer and the completion runs once, with the first failure.
//
// Read buffers come from the IO memory control, one piece at a time, under
// the disk id's tag; a piece gives its buffer back when it is destroyed. A
// refused buffer ends the region with an error, like a failed read.
//
// Digest types: 1 MD5 (16 bytes), 2 SHA-512 (64 bytes). The last chunk of a
// run cut at the disk's end is digested over the bytes that exist.
//
// Thread safety: the region lock guards the piece list and counters; reads
// complete on the IO threads, digests run on the checksum work queue, and
// the completion runs on whichever thread finishes the region, outside the
// lock. The region and its pieces are kept alive by the closures of their
// outstanding reads and jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/kernix/Object.h"
#include "shared/Digest.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

class FileSystemDisk;
class IoMemoryControl;

class ChecksumChunk : public Kernix::ObjectImpl {
public:
   ChecksumChunk(IoMemoryControl* memory, uint64_t offset, uint32_t length, uint32_t chunkSize, uint8_t* digests,
                 Tav_DigestType type);
   ~ChecksumChunk() override;
   ChecksumChunk(const ChecksumChunk&) = delete;
   ChecksumChunk& operator=(const ChecksumChunk&) = delete;

   // Digests every chunk of the piece's buffer into its digests.
   void Digest();

   Kernix::Ref<IoMemoryControl> memory;
   uint8_t* buffer = nullptr; // from memory, given back with the piece
   uint64_t offset;
   uint32_t length;
   uint32_t chunkSize;
   uint8_t* digests;
   Tav_DigestType type;
};

class ChecksumRegion : public Kernix::ObjectImpl {
public:
   using Completion = std::function<void(const TavError&)>;
   static constexpr uint64_t kMaxReadSize = 131072;

   // Success for a chunk size the region can read: a non-zero multiple of
   // 512 of at most 128 KiB.
   static TavError CheckChunkSize(uint64_t chunkSize);
   static uint32_t DigestSize(Tav_DigestType type);

   // REQUIRES: the range was checked against the disk (FileSystemDisk) and
   // CheckChunkSize(chunkSize) succeeds; digests holds chunkCount digests.
   ChecksumRegion(FileSystemDisk* disk, const Tav_DiskUUID& diskId, IoMemoryControl* memory, uint64_t offset,
                  uint64_t chunkSize, uint32_t chunkCount, uint8_t* digests, Tav_DigestType type);

   void Start(Completion done);
   size_t PieceCount() const { return _pieceCount; }

private:
   // Pieces are made one at a time as the reads reach them, so a long
   // region costs one piece object, not one per 128 KiB of it.
   bool HasPendingLocked() const { return _next || _remaining != 0; }
   void MakeNextPieceLocked();
   void ReadNextChunkLocked();
   void ChunkMemoryAllocCompleteLocked(void* buffer);
   void AsyncReadComplete(const TavError& result, Kernix::Ref<ChecksumChunk> piece);
   void ChunkDone(const TavError& result);

   std::mutex _lock;
   Kernix::Ref<FileSystemDisk> _disk;
   Tav_DiskUUID _diskId;
   Kernix::Ref<IoMemoryControl> _memory;
   Kernix::Ref<ChecksumChunk> _next; // the next piece, once made
   uint64_t _nextOffset = 0;
   uint64_t _remaining = 0; // bytes of the region no piece covers yet
   uint64_t _readSize = 0;
   uint64_t _chunkSize = 0;
   uint8_t* _nextDigests = nullptr;
   Tav_DigestType _type{};
   Completion _done;
   uint32_t _piecesRemaining = 0;
   size_t _pieceCount = 0;
   TavError _firstError;
   uint32_t _jobsOutstanding = 0;
};

} // namespace TavServer
