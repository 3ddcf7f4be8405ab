// PsfProcessor: the persistent-state file left beside a failover image's
// disk for an optimised reprotect. The kernel's replication filter later
// records in it which extents of the disk change; this server only lays it
// out in its initial state: a 512-byte header naming the disk and its
// geometry, the active and transfer extent maps (all zero) and an empty
// demand-log header.
//
// The extent size comes from the replication filter's device, which stays
// open while any processor exists (the first one opens it, the last one
// closes it); all processors share one zero buffer for the maps.
//
// Threads: one processor is used by one thread at a time; processors on
// different threads may live at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernix/Object.h"
#include "server/db/DbRecords.h"
#include "server/storage/FileOps.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/Path.h"
#include "shared/TavError.h"

namespace TavServer {

class PsfProcessor {
public:
   static constexpr uint32_t kHeaderValue = 15;
   static constexpr uint32_t kMagic = 0x07171979;
   static constexpr uint32_t kHeaderSize = 512;
   static constexpr uint32_t kDemandLogHeaderSize = 512;
   static constexpr uint32_t kZeroBufferSize = 262144;
   static constexpr uint32_t kDiskOpenFlags = 32779;
   // The status taken when the filter cannot be asked at all.
   static constexpr int32_t kFilterCallFailed = 0xbad0001;
   static constexpr const char* kFilterDevice = "/kvol/devices/char/qscsi-filters/tav_filter";

   PsfProcessor(const DbDiskInfo& diskInfo, const Path& diskPath);
   ~PsfProcessor();
   PsfProcessor(const PsfProcessor&) = delete;
   PsfProcessor& operator=(const PsfProcessor&) = delete;

   // Opens the disk, asks the filter for its extent size and writes the
   // whole file at path. A file that could not be written whole is deleted.
   // On success the file stays open until the processor is destroyed.
   TavError CreatePsfFile(const Path& path);

   // The size of one extent map for a disk of length bytes in extents of
   // extentSize bytes: one bit per extent in whole 2,048-byte blocks.
   // REQUIRES: extentSize > 0.
   static uint32_t MapSize(uint64_t length, uint32_t extentSize);
   // The file's size for a map size: objects reserve room for the filter's
   // later use as well.
   static uint64_t FileSize(uint32_t mapSize, uint64_t length, uint32_t extentSize, bool objectBacked);
   // The header's bytes. Fails when the content id does not end in 8
   // hexadecimal digits.
   static TavError BuildHeader(const DbDiskInfo& diskInfo, uint32_t headerValue, uint32_t extentSize, uint64_t length,
                               uint8_t (&out)[kHeaderSize]);

   static void OpenFilter();
   static void CloseFilter();

private:
   TavError Prepare();
   TavError GetExtentSize();
   TavError WriteMap();

   DbDiskInfo _diskInfo;
   Path _diskPath;
   Kernix::Ref<FileSystemDisk> _disk;
   uint32_t _headerValue = kHeaderValue;
   uint64_t _diskLength = 0;
   uint32_t _extentSize = 0;
   uint32_t _mapSize = 0;
   Kernix::Ref<FileOps> _file;
};

} // namespace TavServer
