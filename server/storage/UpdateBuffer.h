// UpdateBuffer: the descriptor of one write on its way from the wire (or a
// local file writer) to a replica disk or file: where the data lies, where
// it goes, how long it is, when the request began, which IO statistics
// collector watches it, what hands the data's memory back, and a small
// carve-out area from which the layers under the write take their per-write
// records, so that the write path allocates nothing. DiskUpdateBuffer is a
// block write to a replica disk; FileUpdateBuffer a piece of a transferred
// configuration file.
//
// Carve-out discipline: a block is carved at the area's top rounded up to 8
// bytes and is followed by two words, the top before the block and the
// routine that cleans the block up. Blocks are given back in reverse order:
// GiveBack of the last block restores the previous top; ResetArea runs the
// clean-up routines of all blocks, newest first, and empties the area.
//
// The thread's current update buffer (Current) is set by the virtual-disk
// back end only for the length of its library write, so that the datastore
// IO engine underneath can carve its queue entry from the same buffer.
//
// Thread safety: one buffer is used by one write at a time; the hand-over
// from the issuing thread to the completing thread is ordered by the IO
// submission itself, so nothing here takes a lock. REQUIRES for ResetArea:
// every IO whose record lives in the area has completed. The destructor
// waits while the buffer is marked in flight: its memory is never released
// while a write can still complete into it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/kernix/Object.h"
#include "server/core/IoStatsCollector.h"
#include "shared/TavUUID.h"

namespace TavServer {

class UpdateBuffer {
public:
   using Cleanup = void (*)(void* block);
   // Room for the completion record of the back end and the IO engine's
   // queue entry, with their bookkeeping words.
   static constexpr size_t kAreaSize = 1024;

   UpdateBuffer() = default;
   // startTime: platform monotonic microseconds at which the request began.
   // release: run by Reset to hand the data's memory back (may be empty).
   UpdateBuffer(const uint8_t* data, uint64_t offset, uint32_t wireLength, uint32_t length, uint64_t startTime,
                std::function<void()> release);
   virtual ~UpdateBuffer();
   UpdateBuffer(const UpdateBuffer&) = delete;
   UpdateBuffer& operator=(const UpdateBuffer&) = delete;

   void Set(uint64_t offset, uint32_t length, const uint8_t* data)
   {
      _offset = offset;
      _length = length;
      _wireLength = length;
      _data = data;
   }
   uint64_t GetOffset() const { return _offset; }
   uint32_t GetLength() const { return _length; }
   uint32_t GetWireLength() const { return _wireLength; }
   const uint8_t* GetData() const { return _data; }
   uint64_t GetStartTime() const { return _startTime; }

   // Clears the in-flight mark; with a release action runs it and forgets the
   // data. Called when the write completes, before its callback.
   virtual void Reset();
   // "[off %1 len %2]".
   virtual std::string ToString() const;

   void SetInFlight(bool v) { _inFlight.store(v, std::memory_order_release); }
   bool IsInFlight() const { return _inFlight.load(std::memory_order_acquire); }

   // Attaches the statistics collector of the disk that writes the buffer
   // (releasing a previous one) and reports the buffer as started.
   void AttachOwner(const Kernix::Ref<IoStatsCollector>& owner);
   // REQUIRES (these three): AttachOwner was called.
   void OwnerWriteStart();
   void OwnerWriteDone();
   void OwnerRelease();
   IoStatsCollector* Owner() const { return _owner.get(); }

   // A block of `size` bytes, 8-aligned, or null when the area has no room
   // (nothing is changed then).
   void* Carve(size_t size, Cleanup cleanup);
   // Gives back `block`, which must be the newest block; its clean-up
   // routine is not run.
   void GiveBack(void* block);
   // Runs every block's clean-up routine, newest first, and empties the area.
   void ResetArea();
   size_t AreaTop() const { return _top; }

   static UpdateBuffer* Current();
   static void SetCurrent(UpdateBuffer* buffer);

private:
   uint64_t _offset = 0;
   uint32_t _length = 0;
   uint32_t _wireLength = 0;
   const uint8_t* _data = nullptr;
   uint64_t _startTime = 0;
   std::atomic<bool> _inFlight{false};
   std::function<void()> _release;
   Kernix::Ref<IoStatsCollector> _owner;
   // The collector's timing record lives in this buffer's own record.
   IoTimedBuffer _timed;
   size_t _top = 0;
   alignas(16) unsigned char _area[kAreaSize];

protected:
   bool HasReleaseAction() const { return static_cast<bool>(_release); }
};

// A block write to a replica disk: REPLICA_UPDATE and each disk update of a
// batch.
class DiskUpdateBuffer : public UpdateBuffer {
public:
   static constexpr uint64_t kNoPrevData = ~uint64_t{0};

   DiskUpdateBuffer() = default;
   // disk: the update's command header, which begins with the 64-byte disk
   // id; it must outlive the write (or the release action).
   DiskUpdateBuffer(const Tav_DiskUUID* disk, const uint8_t* data, uint64_t offset, uint32_t wireLength,
                    uint32_t length, uint64_t startTime, std::function<void()> release,
                    uint64_t prevData = kNoPrevData);

   // Also forgets the disk when a release action is set.
   void Reset() override;
   // "[off %1 len %2 prevD %3 DiskID %4]".
   std::string ToString() const override;

   // Null after a Reset with a release action.
   const Tav_DiskUUID* Disk() const { return _disk; }
   void SetDisk(const Tav_DiskUUID* disk) { _disk = disk; }
   uint64_t PrevData() const { return _prevData; }

private:
   uint64_t _prevData = kNoPrevData;
   const Tav_DiskUUID* _disk = nullptr;
};

// A piece of a transferred configuration file (TRANSFER_FILE) or of a local
// file write.
class FileUpdateBuffer : public UpdateBuffer {
public:
   FileUpdateBuffer(const uint8_t* data, uint64_t offset, uint32_t length, uint64_t sequence, uint32_t fileType,
                    std::string fileId, bool endOfFile, std::function<void()> release = {});
   ~FileUpdateBuffer() override;

   // "[off %1 len %2 seq %3 type %4 id '%5' EOF %6]".
   std::string ToString() const override;

   uint64_t Sequence() const { return _sequence; }
   uint32_t FileType() const { return _fileType; }
   const std::string& FileId() const { return _fileId; }
   bool EndOfFile() const { return _endOfFile; }

private:
   uint64_t _sequence;
   uint32_t _fileType;
   std::string _fileId;
   bool _endOfFile;
};

// Sets the thread's current update buffer for a scope (also when the scope
// is left by an exception).
class CurrentUpdateBufferScope {
public:
   explicit CurrentUpdateBufferScope(UpdateBuffer* b) { UpdateBuffer::SetCurrent(b); }
   ~CurrentUpdateBufferScope() { UpdateBuffer::SetCurrent(nullptr); }
   CurrentUpdateBufferScope(const CurrentUpdateBufferScope&) = delete;
   CurrentUpdateBufferScope& operator=(const CurrentUpdateBufferScope&) = delete;
};

} // namespace TavServer
