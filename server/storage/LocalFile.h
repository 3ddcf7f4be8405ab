// LocalFile: a plain file on a datastore, opened by path, read and written
// synchronously. Every open, read and write is retried under the calling
// thread's retry policy; a failed read or write closes the file so that the
// next attempt reopens it (as an existing file). Every failed open, read,
// write or flush is reported to the storage manager, which chooses another
// host for the file's folder when the error asks for one.
//
// Threads: safe for concurrent use; one lock per file serialises every
// operation, and retries sleep with it held.
//
// Not copyable: it owns the open descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/kernix/Object.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavWireFormat.h"

namespace TavServer {

// One piece of a file: length bytes of data at offset; endOfFile marks the
// last piece.
struct FileWrite {
   uint64_t offset = 0;
   uint32_t length = 0;
   const uint8_t* data = nullptr;
   bool endOfFile = false;
   uint32_t fileType = TavWireType::kFileOpaque;
   std::string fileId;

   std::string ToString() const;
};

class LocalFile : public Kernix::ObjectImpl {
public:
   // The open modes, with the numbers the platform file interface uses.
   enum Mode : int {
      kOpenExisting = 0,
      kCreate = 2,     // creates when missing, keeps what is there
      kCreateSafe = 3, // creates; an existing file is refused
      kClear = 4,      // creates or empties
   };

   explicit LocalFile(const Path& path);
   LocalFile(const LocalFile&) = delete;
   LocalFile& operator=(const LocalFile&) = delete;

   // Opening an open file fails with "File (%1) is already opened" and leaves
   // it open. A missing file (mode 0) gives an errno error (ENOENT).
   TavError Open();
   TavError OpenCreate(bool plainCreate);
   TavError OpenClear(uint64_t size);
   // Reads exactly length bytes at offset; fewer bytes (end of file) is an
   // error. A closed file is reopened as an existing file.
   TavError Read(uint64_t offset, uint8_t* buffer, uint64_t length);
   // Writes all of the piece or fails: a short write is continued, never
   // reported as success. A closed file is reopened as an existing file.
   TavError Write(const FileWrite& piece);
   // Makes every write so far durable, and the file's entry in its folder
   // with it. A closed file is reopened as an existing file. Not retried: a
   // flush that failed once may lose data that a second flush would not
   // report.
   TavError Sync();
   TavError WriteBuffer(uint64_t offset, uint32_t length, const uint8_t* data);
   // Success when closed already; the file is closed afterwards in any case.
   TavError Close();

   // Makes destination a copy of source so that a crash at any point
   // leaves destination whole, as it was or as source: the copy is written
   // beside it ("<destination>.tmp"), flushed, renamed over it, and the
   // folder flushed. On failure destination is unchanged and the aside copy
   // removed. A missing source fails with ENOENT.
   static TavError ReplaceWithCopy(const Path& source, const Path& destination);
   // Size read right after the last successful open; 0 while closed.
   uint64_t GetCachedSize() const;
   const Path& GetPath() const { return _path; }

protected:
   ~LocalFile() override;

private:
   TavError OpenFileInt(int mode);
   TavError OpenAttemptLocked(int mode);
   // Runs io on the open file (reopened first when a failure closed it)
   // under the file's lock, retrying as the retry helper says; a failure
   // closes the file so that the next attempt reopens it. `what` names the
   // operation in the reopen comment.
   TavError RetryOnOpenFile(const char* what, const std::function<TavError()>& io);
   TavError CloseLocked();
   void CloseAfterFailureLocked();

   mutable std::recursive_mutex _lock;
   int _fd = -1;
   const Path _path;
   uint64_t _size = 0;
};

} // namespace TavServer
