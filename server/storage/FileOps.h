// FileOps: a small abstract file (open, close, sequential read and write,
// clone to another path, delete) over a datastore path. Create picks the
// implementation for the path: a plain file through the platform's file IO
// library. No datastore of this host is object-backed, so the object-store
// form is not made.
//
// Threads: one object is used by one thread at a time. Errors are values;
// nothing is thrown. The destructor closes an open file (a close error is
// logged as ignored).
#pragma once

#include <cstdint>

#include "platform/kernix/Object.h"
#include "shared/Path.h"
#include "shared/TavError.h"

namespace TavServer {

struct FileOpenMode {
   uint32_t access = 0;  // bit 0x2: write access, else read-only
   uint32_t action = 0;  // plain files: the file library's open actions 0 to 4
   uint64_t size = 0;
   const char* policy = nullptr;
};

class FileOps : public Kernix::Shared<FileOps> {
public:
   static Kernix::Ref<FileOps> Create(const Path& path);

   virtual ~FileOps() = default;
   // Retried under the critical-operation retry class.
   virtual TavError Open(const FileOpenMode& mode) = 0;
   // A closed file closes successfully; a failed close keeps the file open.
   virtual TavError Close() = 0;
   // 0 bytes read means the end of the file.
   virtual TavError Read(uint8_t* buffer, uint64_t length, uint64_t& bytesRead) = 0;
   // Writes all of buffer or fails; a partial write is never a success.
   virtual TavError Write(const uint8_t* buffer, uint64_t length) = 0;
   // Copies the whole file to destination, created with `action`.
   virtual TavError Clone(const Path& destination, uint32_t action) = 0;
   // Closes and removes the file.
   virtual TavError Delete() = 0;

   const Path& GetPath() const { return _path; }

protected:
   explicit FileOps(const Path& path) : _path(path) {}
   const Path _path;
};

} // namespace TavServer
