/*
 * Lays out the initial persistent-state file for one disk. Each processor takes a reference on a
 * process-wide filter descriptor and zero buffer when constructed and drops it when destroyed.
 * CreatePsfFile first has Prepare open the disk, read its length, ask the filter for the extent
 * size and derive the map size. It then writes header, active map, transfer map and demand-log
 * header one after another, so the order of the writes is the file's layout. The first error stops
 * the later writes and has the file deleted.
 */
#include "server/image/PsfProcessor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/kernel/HvkDevice.h"
#include "platform/kernel/TavFilter.h"
#include "platform/kernix/Logger.h"
#include "shared/HostLayout.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

// The filter device and the zero buffer are shared by every processor of the
// process.
struct FilterState {
   // Guards the three fields below. Users copy the descriptor or pointer under it and work
   // unlocked, since their own reference keeps both alive.
   std::mutex lock;
   int refCount = 0;
   int fd = -1;
   std::unique_ptr<uint8_t[]> zeros;
};

FilterState& Filter()
{
   // Allocated once and never freed, so a processor destroyed during process exit still finds the
   // lock and count.
   static FilterState* state = new FilterState;
   return *state;
}

void Put32(uint8_t* at, uint32_t v)
{
   for (int i = 0; i < 4; ++i)
      at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(uint8_t* at, uint64_t v)
{
   for (int i = 0; i < 8; ++i)
      at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The filter identifies the disk's content by the low 32 bits of the hex
// number the content id ends in.
bool ContentIdValue(const std::string& longContentId, uint32_t& out)
{
   // Only the last 8 characters count: an id ending in "0001abCD" gives 0x0001abcd. A shorter id
   // or a non-hex digit there fails and leaves out untouched.
   if (longContentId.size() < 8) {
      return false;
   }
   uint32_t v = 0;
   for (char c : longContentId.substr(longContentId.size() - 8)) {
      uint32_t digit;
      if (c >= '0' && c <= '9')
         digit = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
         digit = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
         digit = static_cast<uint32_t>(c - 'A' + 10);
      else
         return false;
      v = (v << 4) | digit;
   }
   out = v;
   return true;
}

} // namespace

PsfProcessor::PsfProcessor(const DbDiskInfo& diskInfo, const Path& diskPath)
   : _diskInfo(diskInfo),
     _diskPath(diskPath)
{
   OpenFilter();
}

// The filter reference goes last, after file and disk are closed. Close errors cannot be returned
// from here, so they are dropped or logged.
PsfProcessor::~PsfProcessor()
{
   if (_file) {
      (void)_file->Close();
      _file.Reset();
   }
   if (_disk && _disk->IsOpen()) {
      TavError err = _disk->Close();
      if (err) {
         err.Ignored(TavLogger::ImageLog(), Logger::LEVEL_INFO);
      }
   }
   CloseFilter();
}

void PsfProcessor::OpenFilter()
{
   FilterState& f = Filter();
   std::lock_guard<std::mutex> g(f.lock);
   // Only the step from 0 to 1 opens anything. After a failed open or allocation, later processors
   // share that failure until the count falls back to 0.
   if (++f.refCount != 1) {
      return;
   }
   // A failed open is reported by the first request, not here.
   f.fd = ::open(TavShared::HostLayout::Resolve(kFilterDevice).c_str(), O_RDWR | O_CLOEXEC);
   f.zeros.reset(new (std::nothrow) uint8_t[kZeroBufferSize]);
   if (f.zeros) {
      std::memset(f.zeros.get(), 0, kZeroBufferSize);
   }
}

void PsfProcessor::CloseFilter()
{
   FilterState& f = Filter();
   std::lock_guard<std::mutex> g(f.lock);
   // The old count is compared, so only the step from 1 to 0 releases. Each call must match one
   // OpenFilter.
   if (f.refCount-- != 1) {
      return;
   }
   if (f.fd >= 0) {
      (void)::close(f.fd);
   }
   f.fd = -1;
   f.zeros.reset();
}

uint32_t PsfProcessor::MapSize(uint64_t length, uint32_t extentSize)
{
   // Rounds up, so a partial last extent gets its own bit.
   const uint64_t extents = (length + extentSize - 1) / extentSize;
   // 16383 is one less than the bits in a 2048-byte block, so this rounds up to whole blocks:
   // 16384 extents give 2048 bytes, 16385 give 4096, and none give 0.
   return static_cast<uint32_t>(((extents + 16383) >> 3) & ~uint64_t{2047});
}

uint64_t PsfProcessor::FileSize(uint32_t mapSize, uint64_t length, uint32_t extentSize, bool objectBacked)
{
   // Two maps plus the 512-byte header and the 512-byte demand-log header.
   uint64_t size = uint64_t{static_cast<uint32_t>(2 * mapSize)} + 1024;
   if (objectBacked) {
      // Adds 512 bytes per extent, pro rata for a partial one, plus the disk's length. Dividing
      // before multiplying keeps length * 512 from overflowing: 20480 bytes in 8192-byte extents
      // give 1024 + 256 + 20480.
      size += length / extentSize * 512 + length % extentSize * 512 / extentSize + length;
   }
   return size;
}

TavError PsfProcessor::BuildHeader(const DbDiskInfo& diskInfo, uint32_t headerValue, uint32_t extentSize,
                                   uint64_t length, uint8_t (&out)[kHeaderSize])
{
   uint32_t contentId = 0;
   if (!ContentIdValue(diskInfo.longContentId, contentId)) {
      return TavError::New()
         .Comment("Content id '%1' does not end in 8 hexadecimal digits", diskInfo.longContentId)
         .SetDiskID(diskInfo.diskID);
   }
   // Bytes not set below stay zero, including the tail of a short disk id.
   std::memset(out, 0, sizeof out);
   Put32(out + 0, headerValue);
   Put32(out + 4, kMagic);
   const std::string id = ToString(diskInfo.diskID);
   // The id's field ends at byte 72, where the next value starts; a longer id is cut, without a
   // terminator.
   std::memcpy(out + 8, id.data(), std::min<size_t>(id.size(), 64));
   Put32(out + 72, 1);
   Put32(out + 76, 1);
   Put32(out + 80, contentId);
   Put32(out + 84, 1);
   Put32(out + 96, extentSize);
   // Several offsets from here on are unaligned (100, 209, 217); the Put helpers store byte by
   // byte, low byte first, so that does not matter.
   Put64(out + 100, length);
   Put32(out + 209, 1);
   Put32(out + 217, 1);
   return TavError::NONE;
}

TavError PsfProcessor::GetExtentSize()
{
   // Request area: the disk length goes in at byte 0, the extent size comes back at byte 8. The
   // block passed to the ioctl holds the operation at 0, the status at 4 and this area's address
   // at 8.
   uint8_t area[12] = {};
   Put64(area, _diskLength);
   uint8_t block[16] = {};
   Put32(block, TAV_FILTER_OP_EXTENT_SIZE);
   Put64(block + 8, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(area)));
   // Stays in place when the device is not open or the ioctl itself fails, so both end as an error
   // below.
   int32_t status = kFilterCallFailed;
   int fd;
   {
      std::lock_guard<std::mutex> g(Filter().lock);
      fd = Filter().fd;
   }
   if (fd >= 0 && Hvk_DeviceIoctl(fd, TAV_FILTER_IOCTL, block) == 0) {
      std::memcpy(&status, block + 4, 4);
   }
   if (status != 0) {
      return TavError::NewHvk(status).Comment("On getting extent size");
   }
   std::memcpy(&_extentSize, area + 8, 4);
   // MapSize and FileSize divide by this value.
   if (_extentSize == 0) {
      return TavError::New().Comment("The replication filter answered an extent size of 0");
   }
   return TavError::NONE;
}

TavError PsfProcessor::Prepare()
{
   TavError err = FileSystemDisk::Open(_diskPath, kDiskOpenFlags, _disk);
   if (err) {
      return err.Comment("On disk open for optimized reprotect init").SetDiskID(_diskInfo.diskID);
   }
   _diskLength = _disk->GetDiskLength();
   err = GetExtentSize();
   if (err) {
      return err.Comment("On prepare for optimized reprotect");
   }
   _mapSize = MapSize(_diskLength, _extentSize);
   return TavError::NONE;
}

TavError PsfProcessor::WriteMap()
{
   const uint8_t* zeros;
   {
      std::lock_guard<std::mutex> g(Filter().lock);
      zeros = Filter().zeros.get();
   }
   TavError err;
   if (zeros == nullptr) {
      err = TavError::New().Comment("Cannot allocate PSF zero buffer");
   }
   // A map of 526336 bytes goes out as 262144, 262144 and 2048. An empty map writes nothing.
   for (uint32_t left = _mapSize; !err && left > 0;) {
      const uint32_t n = std::min(left, kZeroBufferSize);
      err = _file->Write(zeros, n);
      left -= n;
   }
   if (err) {
      err.Comment("On PSF map write");
   }
   return err;
}

TavError PsfProcessor::CreatePsfFile(const Path& path)
{
   TavError err = Prepare();
   if (err) {
      return err;
   }
   uint8_t header[kHeaderSize];
   // Built before the file is created, so a bad content id leaves no file behind.
   err = BuildHeader(_diskInfo, _headerValue, _extentSize, _diskLength, header);
   if (err) {
      return err.Comment("On prepare for optimized reprotect");
   }
   const uint64_t size = FileSize(_mapSize, _diskLength, _extentSize, FileSystemDisk::IsObjectBackedPath(path));
   Log(TavLogger::ImageLog(), Logger::LEVEL_INFO, "PsfProcessor: Create PSF file %1 (%2 bytes)", path.FullPath(), size);

   _file = FileOps::Create(path);
   FileOpenMode mode;
   mode.access = 2;
   mode.action = 4;
   mode.size = size;
   err = _file->Open(mode);
   if (err) {
      return err;
   }

   err = _file->Write(header, sizeof header);
   if (err) {
      err.Comment("PsfProcessor: Error in writing header.");
   }
   if (!err) {
      err = WriteMap();
      if (err) {
         err.Comment("PsfProcessor: Error in writing active map.");
      }
   }
   if (!err) {
      err = WriteMap();
      if (err) {
         err.Comment("PsfProcessor: Error in writing transfer map.");
      }
   }
   if (!err) {
      uint8_t demandLog[kDemandLogHeaderSize] = {};
      Put32(demandLog, 4);
      err = _file->Write(demandLog, sizeof demandLog);
      if (err) {
         err.Comment("PsfProcessor: Error in writing demand log header.");
      }
   }
   if (err) {
      // A failed delete is only logged, so the caller gets the write error that caused it.
      TavError del = _file->Delete();
      if (del) {
         del.Ignored(TavLogger::ImageLog(), Logger::LEVEL_INFO);
      }
      // Keeps the destructor from closing the deleted file.
      _file.Reset();
      err.Comment("PsfProcessor: Error on create PSF file %1", path.FullPath());
   }
   return err;
}

} // namespace TavServer
