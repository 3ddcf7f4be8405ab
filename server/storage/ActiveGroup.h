// ActiveGroup: the active state of one replication group while a source
// host is connected to it.
//
// INTERIM. The group's real active state (disks opened through the virtual
// disk library, redo logs per instance, rows in the group database) is not
// built yet. This form keeps what the wire server needs end to end: each
// disk is one plain file "<diskId>.img" of the disk's size in the group
// directory, written in place; instances are recorded as lines of
// "instances.log" in the same directory ("start <seq> <label>", "disk <seq>
// <diskId>", "complete <seq>"). Nothing here is a stored format any later
// code relies on.
//
// Threads: every method may be called from any thread; writes to distinct
// extents proceed concurrently, instance changes are serialised by the
// group's lock.
//
// Not copyable: it owns the open disk files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shared/TavError.h"

namespace TavServer {

class ActiveGroup {
public:
   struct DiskConfig {
      std::string diskId;
      uint64_t sizeBytes = 0;
   };
   struct DiskState {
      std::string diskId;
      uint64_t generation = 0;
      uint64_t sizeBytes = 0;
   };

   // groupDir exists; the disks are the group's configured disks.
   ActiveGroup(std::string groupId, std::string groupDir, std::vector<DiskConfig> disks);
   ~ActiveGroup();
   ActiveGroup(const ActiveGroup&) = delete;
   ActiveGroup& operator=(const ActiveGroup&) = delete;

   // Opens (creating at their size) the disk files. On failure nothing is
   // left open.
   TavError Activate();
   // Closes the disk files; an instance in progress stays recorded as
   // started.
   void Deactivate();

   const std::string& GroupId() const { return _groupId; }
   const std::string& GroupDir() const { return _groupDir; }
   std::vector<DiskState> Disks() const;
   bool HasDisk(const std::string& diskId) const;

   // Starts the instance `sequence` for exactly the configured disks.
   // A lower sequence than the current one: error 52; the same sequence
   // while it is in progress: success, nothing restarted; another disk set:
   // error 55.
   TavError StartInstance(const std::string& label, uint64_t sequence, uint32_t numFiles,
                          const std::vector<std::string>& diskIds);
   // Writes len bytes at offset of the disk (synchronously; the call
   // returns when the bytes are in the file). Offset and length must be
   // multiples of 512 and inside the disk.
   TavError Write(const std::string& diskId, uint64_t offset, const uint8_t* data, uint32_t len);
   // Seals the disk's part of the current instance; the last disk completes
   // the instance. No instance in progress: error 52.
   TavError SnapshotDisk(const std::string& diskId, uint32_t quiescedType, uint64_t bytesTransferred);

   // Digests of numChunks chunks of chunkSize bytes from offset, back to
   // back (digest type 1 MD5, 2 SHA-512). Chunks past the end of the disk
   // are cut at it. chunkSize: a non-zero multiple of 512, at most 128 KiB.
   TavError Checksum(const std::string& diskId, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                     uint32_t digestType, std::vector<uint8_t>& out);
   // Bit n of the bitmap ((numChunks + 7) / 8 bytes) is set when chunk n
   // holds allocated blocks.
   TavError GetAllocated(const std::string& diskId, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                         std::vector<uint8_t>& bitmap);
   // Deallocates a sector-aligned extent; it reads back as zeros.
   TavError Unmap(const std::string& diskId, uint64_t offset, uint32_t len);
   // Grows the disk to newSize; the same size succeeds; a smaller one is
   // error 120.
   TavError Extend(const std::string& diskId, uint64_t newSize);
   // Makes every write acknowledged so far durable, so that the end of a
   // full sync is answered only once its data is on disk.
   TavError Flush(const std::string& diskId);

   // The sequence of the instance in progress (0: none).
   uint64_t CurrentSequence() const;

private:
   // The disk's file and size, or error 61. REQUIRES: _lock held.
   TavError FindLocked(const std::string& diskId, int& fd, uint64_t& size) const;
   TavError CheckRange(const std::string& diskId, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                       uint64_t size) const;
   TavError AppendLog(const std::string& line);

   const std::string _groupId;
   const std::string _groupDir;
   std::vector<DiskConfig> _config; // sizes change under _lock (Extend)

   mutable std::mutex _lock;
   std::map<std::string, int> _fds;
   uint64_t _currentSeq = 0;
   uint64_t _lastSeq = 0;
   std::set<std::string> _remaining;
};

} // namespace TavServer
