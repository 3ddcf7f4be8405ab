// UpdateBuffer: one replicated write (offset, length, data) with a small
// carve-out area from which the layers under the write take their per-write
// records, so that the write path allocates nothing.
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
// Thread safety: one buffer is used by one write at a time; the caller
// serialises Carve, GiveBack and ResetArea. REQUIRES for ResetArea: every
// IO whose record lives in the area has completed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavServer {

class UpdateBuffer {
 public:
  using Cleanup = void (*)(void* block);
  // Room for the completion record of the back end and the IO engine's
  // queue entry, with their bookkeeping words.
  static constexpr size_t kAreaSize = 1024;

  UpdateBuffer() = default;
  ~UpdateBuffer() { ResetArea(); }
  UpdateBuffer(const UpdateBuffer&) = delete;
  UpdateBuffer& operator=(const UpdateBuffer&) = delete;

  void Set(uint64_t offset, uint32_t length, const uint8_t* data) {
    _offset = offset;
    _length = length;
    _data = data;
  }
  uint64_t GetOffset() const { return _offset; }
  uint32_t GetLength() const { return _length; }
  const uint8_t* GetData() const { return _data; }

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
  const uint8_t* _data = nullptr;
  size_t _top = 0;
  alignas(16) unsigned char _area[kAreaSize];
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

}  // namespace TavServer
