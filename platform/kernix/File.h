// File objects, file streams and rotating files.
//
// Contract the system relies on:
//  - A File names a path; it holds no descriptor, so it may be used from any
//    thread. Exists/IsDirectory ask the file system each time.
//  - CreateDirectory, RemoveDirectory and Delete report a refusal by
//    returning false with the cause left in errno (a missing path counts as
//    a refusal with ENOENT); they never throw.
//  - Find lists entries below the file whose names match one of the glob
//    patterns ('*', '?', '[...]'), in name order per directory; a directory
//    that cannot be read throws SystemException.
//  - A FileStream (and File::Open/Write/Read/Close) is used by one thread at
//    a time. Open for writing in clear mode creates the file when missing and
//    empties it when present. Write stores all bytes or throws
//    SystemException (bytes written before stay); Read returns 0 at the end.
//  - A RotatingFile hands out a writer for each new file,
//    <dir>/<base><sep><n><suffix> with n counting up from 1 after the highest
//    number present; when more than maxFiles (-1: no limit) files of the
//    series exist, the oldest are deleted.
#pragma once

#include "platform/kernix/Object.h"
#include "platform/kernix/Writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Kernix::System {

class FileStream;

class File : public ObjectImpl {
public:
   enum OpenMode : int {
      OPEN_READ = 0,
      OPEN_CLEAR = 1,  // write; create or empty
      OPEN_APPEND = 2, // write at the end; create when missing
      OPEN_READ_WRITE = 3,
   };
   enum FindFlags : int {
      FIND_CASE_SENSITIVE = 1,
      FIND_FOLDERS_ONLY = 2,
      FIND_RECURSIVE = 4,
   };

   explicit File(std::string path);
   ~File() override;
   File(const File&) = delete;
   File& operator=(const File&) = delete;

   const std::string& GetPath() const noexcept { return _path; }
   // The last path component.
   std::string GetName() const;
   Ref<File> GetChild(const std::string& name) const;
   Ref<File> GetParent() const;

   bool Exists() const;
   bool IsDirectory() const;
   bool IsRegularFile() const;
   // Size in bytes; throws SystemException when the path cannot be read.
   int64_t GetSize() const;

   bool CreateDirectory(bool withParents = false);
   // recursive: with everything inside.
   bool RemoveDirectory(bool recursive = true);
   bool Delete();
   bool Rename(const std::string& newPath);

   // limit 0: no limit.
   void Find(const std::vector<std::string>& patterns, int flags, std::vector<Ref<File>>& out, size_t limit = 0) const;
   std::vector<Ref<File>> FindCaseSensitive(const std::string& pattern, size_t limit = 0) const;

   // A stream on this file, as CreateFileStream(GetPath()).
   void Open(int mode);
   void Write(const void* data, size_t n);
   void Write(const std::string& s) { Write(s.data(), s.size()); }
   size_t Read(void* data, size_t n);
   void Close();

private:
   std::string _path;
   Ref<FileStream> _stream;
};

class FileStream : public ObjectImpl, public Writer {
public:
   explicit FileStream(std::string path);
   ~FileStream() override;
   FileStream(const FileStream&) = delete;
   FileStream& operator=(const FileStream&) = delete;

   // Throws SystemException naming the path when the file cannot be opened.
   void Open(int mode, int permissions = 0644);
   bool IsOpen() const noexcept { return _fd >= 0; }
   size_t Read(void* data, size_t n);
   using Writer::Write;
   void Write(const void* data, size_t n) override;
   void Flush() override;
   void Close() override;
   const std::string& GetPath() const noexcept { return _path; }

private:
   std::string _path;
   int _fd = -1;
};

class RotatingFile : public ObjectImpl {
public:
   RotatingFile(std::string dir, std::string base, std::string separator, std::string suffix, std::string extra,
                int32_t maxFiles, int64_t maxSize, int32_t mode);

   // Opens the next file of the series and returns its writer.
   Ref<Writer> GetNextWriter();
   // The path of the file the last writer writes.
   const std::string& GetCurrentPath() const noexcept { return _current; }

private:
   std::vector<std::pair<uint64_t, std::string>> ListSeries() const;

   std::string _dir, _base, _separator, _suffix, _extra;
   int32_t _maxFiles;
   int64_t _maxSize;
   int32_t _mode;
   uint64_t _next = 0;
   std::string _current;
};

} // namespace Kernix::System
