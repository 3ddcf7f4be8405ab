/*
 * Turns a byte range of a disk into digests through a chain of asynchronous steps.
 * ReadNextChunkLocked asks for a buffer, the grant starts the read, and AsyncReadComplete starts
 * the next piece before it hands the finished one to the work queue. ChunkDone counts pieces and
 * jobs down and runs the completion. These steps share the cursor for the next piece and the
 * counters under _lock, and the methods whose names end in Locked expect it to be held already.
 */
#include "server/storage/ChecksumRegion.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/kernix/ThreadPool.h"
#include "server/core/IoMemoryControl.h"
#include "server/core/TavWorkQueue.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/TavUtil.h"

namespace TavServer {

TavError ChecksumRegion::CheckChunkSize(uint64_t chunkSize)
{
   // Above 128 KiB a piece could not hold one whole chunk.
   if (chunkSize == 0 || chunkSize % 512 != 0 || chunkSize > kMaxReadSize) {
      return TavError::New().Comment("Invalid checksum chunk size %1 (a multiple of 512 up to %2 bytes)", chunkSize,
                                     kMaxReadSize);
   }
   return TavError::NONE;
}

uint32_t ChecksumRegion::DigestSize(Tav_DigestType type)
{
   switch (type) {
      case TAV_DIGEST_MD5: return 16;
      case TAV_DIGEST_SHA512: return 64;
      default: return 0;
   }
}

ChecksumChunk::ChecksumChunk(IoMemoryControl* m, uint64_t off, uint32_t len, uint32_t cs, uint8_t* d, Tav_DigestType t)
   : memory(m),
     offset(off),
     length(len),
     chunkSize(cs),
     digests(d),
     type(t)
{}

ChecksumChunk::~ChecksumChunk()
{
   if (buffer != nullptr) {
      memory->Release(buffer);
   }
}

// Walks the buffer chunk by chunk and writes digest number index at index * dsize, so the results
// lie in the caller's array without gaps. The last chunk may be short: a length of 20480 with a
// chunkSize of 8192 gives 8192, 8192 and 4096 bytes.
void ChecksumChunk::Digest()
{
   const uint32_t dsize = ChecksumRegion::DigestSize(type);
   Kernix::Ref<TavShared::Digest> sha;
   if (type == TAV_DIGEST_SHA512) {
      TavShared::Digest::CreateDigest(type, nullptr, 0, sha);
   }
   EVP_MD_CTX* md5 = type == TAV_DIGEST_MD5 ? EVP_MD_CTX_new() : nullptr;
   uint32_t index = 0;
   for (uint32_t pos = 0; pos < length; pos += chunkSize, ++index) {
      const uint32_t n = std::min(length - pos, chunkSize);
      const uint8_t* data = buffer + pos;
      uint8_t* out = digests + static_cast<size_t>(index) * dsize;
      // The cached digest is used just for powers of two from 8 KiB to 64 KiB. 16384 & 16383 is 0
      // and qualifies; 12288 & 12287 is 8192, so zeros of that length are hashed like other data.
      if (AllZeroBytes(data, n) && n >= 8192 && n <= 65536 && (n & (n - 1)) == 0) {
         // The cached digests of zero blocks save hashing the common case.
         std::memcpy(out, TavShared::Digest::GetZFBRawDigest(type, n), dsize);
      } else if (sha) {
         sha->Init();
         sha->Update(data, n);
         sha->Final();
         std::memcpy(out, sha->GetRawDigest(), dsize);
      } else if (md5 != nullptr) {
         unsigned int len = 0;
         EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
         EVP_DigestUpdate(md5, data, n);
         EVP_DigestFinal_ex(md5, out, &len);
      }
   }
   EVP_MD_CTX_free(md5);
}

ChecksumRegion::ChecksumRegion(FileSystemDisk* disk, const Tav_DiskUUID& diskId, IoMemoryControl* memory,
                               uint64_t offset, uint64_t chunkSize, uint32_t chunkCount, uint8_t* digests,
                               Tav_DigestType type)
   : _disk(disk),
     _diskId(diskId),
     _memory(memory)
{
   // Rounds 128 KiB down to whole chunks so that no chunk spans two reads: a chunk size of 49152
   // gives 2 * 49152 = 98304. A chunkSize of 0 would divide by zero here, hence the CheckChunkSize
   // precondition.
   const uint64_t readSize = (kMaxReadSize / chunkSize) * chunkSize;
   const uint64_t diskLength = disk->GetDiskLength();
   const uint64_t total =
      std::min(offset < diskLength ? diskLength - offset : 0, static_cast<uint64_t>(chunkCount) * chunkSize);
   _nextOffset = offset;
   _remaining = readSize != 0 ? total : 0;
   _readSize = readSize;
   _chunkSize = chunkSize;
   _nextDigests = digests;
   _type = type;
   // Rounds up so that a short tail counts as a piece: 300000 bytes in reads of 131072 make 3.
   // ChunkDone relies on this count matching the pieces that MakeNextPieceLocked cuts.
   _pieceCount = readSize != 0 ? static_cast<size_t>((total + readSize - 1) / readSize) : 0;
   _piecesRemaining = static_cast<uint32_t>(_pieceCount);
}

void ChecksumRegion::MakeNextPieceLocked()
{
   if (_next || _remaining == 0) {
      return;
   }
   const uint64_t piece = std::min(_remaining, _readSize);
   _next = Kernix::Ref<ChecksumChunk>(new ChecksumChunk(_memory.get(), _nextOffset, static_cast<uint32_t>(piece),
                                                        static_cast<uint32_t>(_chunkSize), _nextDigests, _type));
   _nextOffset += piece;
   // Rounds up for a short last chunk. A piece of 131072 bytes in chunks of 8192 moves the pointer
   // by 16 digests, which is 1024 bytes for SHA-512.
   _nextDigests += ((piece + _chunkSize - 1) / _chunkSize) * DigestSize(_type);
   _remaining -= piece;
}

void ChecksumRegion::Start(Completion done)
{
   bool finished = false;
   {
      std::lock_guard<std::mutex> g(_lock);
      _done = std::move(done);
      if (!HasPendingLocked()) {
         finished = true;
      } else {
         ReadNextChunkLocked();
      }
   }
   if (finished) {
      Completion fn = std::move(_done);
      // Nothing was started, so success is reported from the thread pool and the caller of Start
      // is not re-entered from inside its own call.
      Kernix::System::GetThreadPool()->Queue([fn]() { fn(TavError::NONE); });
   }
}

void ChecksumRegion::ReadNextChunkLocked()
{
   MakeNextPieceLocked();
   Kernix::Ref<ChecksumRegion> self(this);
   _memory->AllocAsync(::ToString(_diskId), _next->length, [self](void* buffer, bool queued) {
      if (queued) {
         std::lock_guard<std::mutex> g(self->_lock);
         self->ChunkMemoryAllocCompleteLocked(buffer);
      } else {
         // Granted or refused at once, inside AllocAsync: the lock is held.
         self->ChunkMemoryAllocCompleteLocked(buffer);
      }
   });
}

void ChecksumRegion::ChunkMemoryAllocCompleteLocked(void* buffer)
{
   if (!_next) {
      // Only one grant or read is in flight, so nothing can have emptied the
      // next piece meanwhile; should it happen, the buffer still goes back.
      if (buffer != nullptr) {
         _memory->Release(buffer);
      }
      return;
   }
   // Taking the piece out empties _next, so the next MakeNextPieceLocked cuts a new one. From here
   // the closures keep the piece alive.
   Kernix::Ref<ChecksumChunk> piece = std::move(_next);
   _next = nullptr;
   Kernix::Ref<ChecksumRegion> self(this);
   if (buffer == nullptr) {
      TavError err = TavError::New().Comment("Unable to allocate checksum chunk buffer (size=%1)", piece->length);
      // _lock is held here and AsyncReadComplete takes it again, so a direct call would deadlock.
      Kernix::System::GetThreadPool()->Queue([self, err, piece]() { self->AsyncReadComplete(err, piece); });
      return;
   }
   piece->buffer = static_cast<uint8_t*>(buffer);
   _disk->AsyncRead(piece->offset, piece->length, piece->buffer,
                    [self, piece](const TavError& e) { self->AsyncReadComplete(e, piece); });
}

void ChecksumRegion::AsyncReadComplete(const TavError& result, Kernix::Ref<ChecksumChunk> piece)
{
   if (result) {
      {
         std::lock_guard<std::mutex> g(_lock);
         // A failed read counts as a job for a moment, so that ChunkDone can decrement
         // _jobsOutstanding in the same way on both paths.
         ++_jobsOutstanding;
      }
      ChunkDone(result);
      return;
   }
   {
      std::lock_guard<std::mutex> g(_lock);
      if (HasPendingLocked()) {
         ReadNextChunkLocked();
      }
      // Counted before the job is queued, because its ChunkDone may run at once on another thread
      // and would otherwise take the count below zero.
      ++_jobsOutstanding;
   }
   Kernix::Ref<ChecksumRegion> self(this);
   TavWorkQueue::Queue(TavWorkQueue::ChecksumWorkQueue, false, [self, piece]() {
      piece->Digest();
      self->ChunkDone(TavError::NONE);
   });
}

void ChecksumRegion::ChunkDone(const TavError& result)
{
   bool finished = false;
   {
      std::lock_guard<std::mutex> g(_lock);
      --_jobsOutstanding;
      if (!result) {
         --_piecesRemaining;
         // After an error the region still waits for running digests, which write into the
         // caller's buffer. If a read fails while one digest runs, the job count goes 1, 2, 1, and
         // the digest's own ChunkDone brings it to 0 and finishes the region.
         finished = _piecesRemaining == 0 || (_firstError && _jobsOutstanding == 0);
      } else {
         if (!_firstError) {
            _firstError = result;
            _next = nullptr;
            // With nothing left to cut, HasPendingLocked turns false and no further read starts.
            _remaining = 0;
         }
         finished = _jobsOutstanding == 0;
      }
      // Only the first finishing call may see the completion.
      if (finished && !_done) {
         finished = false;
      }
   }
   if (finished) {
      Completion fn;
      TavError err;
      {
         std::lock_guard<std::mutex> g(_lock);
         fn = std::move(_done);
         _done = nullptr;
         err = _firstError;
      }
      if (fn) {
         fn(err);
      }
   }
}

} // namespace TavServer
