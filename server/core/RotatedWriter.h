// RotatedWriter: a text sink that spreads what is written over a series of
// files of bounded size (the periodic statistics logs).
//
// It counts the bytes of the current file and switches to the next file
// before a write would pass the limit, so a block that fits in one file
// never straddles two; a block longer than the limit is cut into limit-sized
// pieces. The owner may write a header into every new file (onOpen) and a
// trailer into every finished one (onClose). Naming the files and removing
// old ones is the job of the file source it drives.
//
// Thread safety: none; the owner serialises every call. The callbacks run on
// the writing thread, in the middle of the write that caused the switch.
// Failures of the file source and of the file writers pass to the caller.
#pragma once

#include "platform/kernix/Object.h"
#include "platform/kernix/Writer.h"

#include <cstdint>
#include <functional>
#include <string>

namespace TavServer {

// Yields a writer for a new, empty file on every call and keeps at most the
// maximum count of files (none removed when the count is -1).
class RotatingFileSource : public virtual Kernix::Object {
public:
   virtual Kernix::Ref<Kernix::Writer> NextFile() = 0;
};

// Files "<dir>/<base><sep><n><suffix>" with n counting up from 1 (after the
// highest n already in dir), removing the oldest beyond maxFiles. Throws
// Kernix::SystemException when a file cannot be created.
Kernix::Ref<RotatingFileSource> MakeRotatingFileSource(const std::string& dir, const std::string& base,
                                                       const std::string& separator, const std::string& suffix,
                                                       int32_t maxFiles, int32_t mode);

class RotatedWriter : public Kernix::ObjectImpl, public Kernix::Writer {
public:
   using FileCallback = std::function<void(const Kernix::Ref<Kernix::Writer>&)>;

   // REQUIRES: limitBytes > 0.
   RotatedWriter(Kernix::Ref<RotatingFileSource> files, int64_t limitBytes, FileCallback onOpen, FileCallback onClose);
   RotatedWriter(const std::string& dir, const std::string& base, const std::string& separator,
                 const std::string& suffix, int32_t maxFiles, int64_t limitBytes, int32_t mode, FileCallback onOpen,
                 FileCallback onClose);
   RotatedWriter(const RotatedWriter&) = delete;
   RotatedWriter& operator=(const RotatedWriter&) = delete;

   // Opens the first file. Called once, right after construction.
   void Open();
   using Kernix::Writer::Write;
   void Write(const void* data, size_t length) override;
   // Closes the current file; no write may follow.
   void Close() override;
   // Switches to the next file.
   void Rotate();

private:
   int64_t _remaining;
   int64_t _limit;
   FileCallback _onOpen;
   FileCallback _onClose;
   Kernix::Ref<Kernix::Writer> _current;
   Kernix::Ref<RotatingFileSource> _files;
};

} // namespace TavServer
