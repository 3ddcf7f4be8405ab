/*
 * Carries one write from its start to its completion: the in-flight mark ties the buffer's
 * lifetime to the IO, the attached collector is told of each stage through the same timing record,
 * and a stack-like area holds the per-write records. Reset ends the write and hands the data back,
 * while the destructor waits for the mark to clear and then empties the area. Blocks form a chain,
 * each storing the top before it, so the area is walked from the newest block down.
 */
#include "server/storage/UpdateBuffer.h"

#include <cstring>
#include <thread>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Time.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {
thread_local UpdateBuffer* tCurrent = nullptr;
constexpr size_t kWords = 2 * sizeof(uint64_t);
// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
size_t Align8(size_t v) { return (v + 7) & ~size_t(7); }
} // namespace

UpdateBuffer* UpdateBuffer::Current() { return tCurrent; }
void UpdateBuffer::SetCurrent(UpdateBuffer* buffer) { tCurrent = buffer; }

UpdateBuffer::UpdateBuffer(const uint8_t* data, uint64_t offset, uint32_t wireLength, uint32_t length,
                           uint64_t startTime, std::function<void()> release)
   : _offset(offset),
     _length(length),
     _wireLength(wireLength),
     _data(data),
     _startTime(startTime),
     _release(std::move(release))
{}

UpdateBuffer::~UpdateBuffer()
{
   // 50,000 checks 100 us apart; after that the wait goes on (logged once),
   // since a write may still complete into this memory.
   for (uint64_t i = 0; IsInFlight(); ++i) {
      if (i == 50000) {
         Kernix::Service::Log(TavLogger::LocalDiskLog(), Kernix::Service::Logger::LEVEL_ERROR,
                              "Timeout waiting for buffer to be released.");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
   }
   _owner = nullptr;
   // Dropped without being run: handing the data's memory back is left to Reset.
   _release = nullptr;
   ResetArea();
}

void UpdateBuffer::Reset()
{
   SetInFlight(false);
   if (_release) {
      _release();
      _data = nullptr;
   }
}

std::string UpdateBuffer::ToString() const
{
   return "[off " + std::to_string(_offset) + " len " + std::to_string(_length) + "]";
}

void UpdateBuffer::AttachOwner(const Kernix::Ref<IoStatsCollector>& owner)
{
   // Holds the new collector while the assignment below lets go of the previous one, in case owner
   // refers to something the previous one kept alive.
   Kernix::Ref<IoStatsCollector> keep = owner;
   _owner = keep;
   if (_owner) {
      _timed.scratchUsed = 0;
      _timed.timing = nullptr;
      // A start time of 0, as in a default-constructed buffer, counts as not given, so the current
      // time stands in for it.
      _timed.creationTimeUs = static_cast<int64_t>(_startTime != 0 ? _startTime : Kernix::System::GetMonotonicTime());
      _timed.length = _length;
      _timed.transferredLength = _wireLength;
      _owner->IoStarted(_timed);
   }
}

void UpdateBuffer::OwnerWriteStart()
{
   KERNIX_ASSERT(_owner);
   _owner->IoIssued(_timed);
}

void UpdateBuffer::OwnerWriteDone()
{
   KERNIX_ASSERT(_owner);
   _owner->IoCompleted(_timed);
}

void UpdateBuffer::OwnerRelease()
{
   KERNIX_ASSERT(_owner);
   _owner->IoAcked(_timed);
}

DiskUpdateBuffer::DiskUpdateBuffer(const Tav_DiskUUID* disk, const uint8_t* data, uint64_t offset, uint32_t wireLength,
                                   uint32_t length, uint64_t startTime, std::function<void()> release,
                                   uint64_t prevData)
   : UpdateBuffer(data, offset, wireLength, length, startTime, std::move(release)),
     _prevData(prevData),
     _disk(disk)
{}

void DiskUpdateBuffer::Reset()
{
   // The disk id lies in the command header, which the release action may free, so the pointer is
   // dropped before the base class runs that action. Without an action the pointer stays valid and
   // is kept.
   if (HasReleaseAction()) {
      _disk = nullptr;
   }
   UpdateBuffer::Reset();
}

std::string DiskUpdateBuffer::ToString() const
{
   return "[off " + std::to_string(GetOffset()) + " len " + std::to_string(GetLength()) + " prevD " +
          std::to_string(_prevData) + " DiskID " + (_disk != nullptr ? ::ToString(*_disk) : std::string()) + "]";
}

FileUpdateBuffer::FileUpdateBuffer(const uint8_t* data, uint64_t offset, uint32_t length, uint64_t sequence,
                                   uint32_t fileType, std::string fileId, bool endOfFile, std::function<void()> release)
   : UpdateBuffer(data, offset, length, length, Kernix::System::GetMonotonicTime(), std::move(release)),
     _sequence(sequence),
     _fileType(fileType),
     _fileId(std::move(fileId)),
     _endOfFile(endOfFile)
{}

FileUpdateBuffer::~FileUpdateBuffer() = default;

std::string FileUpdateBuffer::ToString() const
{
   return "[off " + std::to_string(GetOffset()) + " len " + std::to_string(GetLength()) + " seq " +
          std::to_string(_sequence) + " type " + std::to_string(static_cast<int32_t>(_fileType)) + " id '" + _fileId +
          "' EOF " + (_endOfFile ? "1" : "0") + "]";
}

void* UpdateBuffer::Carve(size_t size, Cleanup cleanup)
{
   // In an empty area, with 8-byte pointers, a 20-byte block starts at 0 and is padded to 24; the
   // old top (0) goes to bytes 24 to 31, the clean-up pointer to 32 to 39, and the new top is 40.
   const size_t start = Align8(_top);
   const size_t end = start + Align8(size) + kWords;
   if (end > kAreaSize) {
      return nullptr;
   }
   uint64_t prev = _top;
   std::memcpy(_area + end - kWords, &prev, sizeof prev);
   std::memcpy(_area + end - sizeof(Cleanup), &cleanup, sizeof cleanup);
   _top = end;
   return _area + start;
}

void UpdateBuffer::GiveBack(void* block)
{
   KERNIX_ASSERT(_top >= kWords);
   uint64_t prev = 0;
   std::memcpy(&prev, _area + _top - kWords, sizeof prev);
   // The stored top leads back to the newest block's start, so giving blocks back out of order
   // trips this assertion.
   KERNIX_ASSERT(static_cast<unsigned char*>(block) == _area + Align8(prev));
   _top = prev;
}

void UpdateBuffer::ResetArea()
{
   while (_top != 0) {
      uint64_t prev = 0;
      Cleanup cleanup = nullptr;
      std::memcpy(&prev, _area + _top - kWords, sizeof prev);
      std::memcpy(&cleanup, _area + _top - sizeof(Cleanup), sizeof cleanup);
      if (cleanup != nullptr) {
         cleanup(_area + Align8(prev));
      }
      // Set after the clean-up routine returns, so a block carved by that routine would be dropped
      // without its own clean-up.
      _top = prev;
   }
}

} // namespace TavServer
