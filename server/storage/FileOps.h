// FileOps: a small abstract file (open, close, sequential read and write,
// clone to another path, delete) over a datastore path. Create picks the
// implementation for the path: an object through the platform's object
// libraries when the path is on object storage, else a plain file through
// the platform's file IO library. Callers need not know which they got.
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
   uint32_t access = 0; // bit 0x2: write access, else read-only
   // Plain files: the file library's open actions 0 to 4. Objects: any of
   // the bits 0x7 creates the object, bit 0x4 replaces an existing one.
   uint32_t action = 0;
   uint64_t size = 0;            // objects: the size to create, and the size of an object opened for writing
   const char* policy = nullptr; // objects: storage policy of a new object
};

class FileOps : public Kernix::Shared<FileOps> {
public:
   static Kernix::Ref<FileOps> Create(const Path& path);

   virtual ~FileOps() = default;
   // Plain files: retried under the critical-operation retry class.
   virtual TavError Open(const FileOpenMode& mode) = 0;
   // A closed file closes successfully; a failed close keeps the file open.
   virtual TavError Close() = 0;
   // 0 bytes read means the end of the file.
   virtual TavError Read(uint8_t* buffer, uint64_t length, uint64_t& bytesRead) = 0;
   // Writes all of buffer or fails; a partial write is never a success.
   virtual TavError Write(const uint8_t* buffer, uint64_t length) = 0;
   // Copies the whole file to destination, created with `action`. Objects
   // try the storage's own clone, then its data mover, then copy through
   // memory; only the last failing is an error.
   virtual TavError Clone(const Path& destination, uint32_t action) = 0;
   // Closes and removes the file.
   virtual TavError Delete() = 0;

   const Path& GetPath() const { return _path; }

protected:
   explicit FileOps(const Path& path)
      : _path(path)
   {}
   const Path _path;
};

} // namespace TavServer
