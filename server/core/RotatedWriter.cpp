/*
 * Spreads a byte stream over numbered files. RotatedWriter counts bytes and decides when to
 * switch, FileSet chooses the number, opens the file and deletes old ones, and FileWriter owns a
 * single descriptor. Open must come before the first Write, because construction leaves _current
 * empty. The callbacks write straight to the file's writer, so headers and trailers are not
 * counted and can take a file past the limit.
 */
#include "server/core/RotatedWriter.h"

#include "platform/kernix/Exception.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <vector>

namespace TavServer {
namespace {

class FileWriter : public Kernix::ObjectImpl, public Kernix::Writer {
public:
   explicit FileWriter(int fd)
      : _fd(fd)
   {}
   ~FileWriter() override { Close(); }
   using Kernix::Writer::Write;
   void Write(const void* data, size_t n) override
   {
      const char* p = static_cast<const char*>(data);
      // The system call may accept only part of the data, so the loop goes on from where it
      // stopped. When it throws, earlier parts are already in the file.
      while (n > 0) {
         ssize_t w = ::write(_fd, p, n);
         if (w < 0) {
            if (errno == EINTR) {
               continue;
            }
            throw Kernix::SystemException(errno, "write");
         }
         p += w;
         n -= static_cast<size_t>(w);
      }
   }
   void Close() override
   {
      if (_fd >= 0) {
         ::close(_fd);
         // Makes a second Close harmless: the destructor calls it again, and by then the number
         // may belong to another open file.
         _fd = -1;
      }
   }

private:
   int _fd;
};

class FileSet : public Kernix::ObjectImpl, public RotatingFileSource {
public:
   FileSet(std::string dir, std::string base, std::string sep, std::string suffix, int32_t maxFiles, int32_t mode)
      : _dir(std::move(dir)),
        _prefix(std::move(base) + std::move(sep)),
        _suffix(std::move(suffix)),
        _maxFiles(maxFiles),
        _mode(mode)
   {
      // Continue after the files a previous run left, oldest first.
      std::vector<long> found;
      if (DIR* d = opendir(_dir.c_str())) {
         while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The strict length test guarantees at least one character between prefix and suffix.
            // With prefix "a-" and suffix ".log", "a-12.log" gives "12", while "a-.log" is passed
            // over.
            if (name.size() > _prefix.size() + _suffix.size() && name.compare(0, _prefix.size(), _prefix) == 0 &&
                name.compare(name.size() - _suffix.size(), _suffix.size(), _suffix) == 0) {
               std::string num = name.substr(_prefix.size(), name.size() - _prefix.size() - _suffix.size());
               if (num.find_first_not_of("0123456789") == std::string::npos) {
                  found.push_back(std::stol(num));
               }
            }
         }
         closedir(d);
      }
      // Directory order is arbitrary, and the sort is on numbers because 10 would come before 9 as
      // text.
      std::sort(found.begin(), found.end());
      _files.assign(found.begin(), found.end());
      _next = found.empty() ? 1 : found.back() + 1;
   }

   Kernix::Ref<Kernix::Writer> NextFile() override
   {
      // The number is used up even when the open fails, so the next call tries a new name.
      long n = _next++;
      std::string path = Name(n);
      // mode 1 asks for a private file; anything else is world-readable.
      mode_t perm = _mode == 1 ? 0600 : 0644;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
      if (fd < 0) {
         throw Kernix::SystemException(errno, "open " + path);
      }
      _files.push_back(n);
      // The new file is already counted: with maxFiles 3, a fourth entry removes the oldest. A
      // limit of 0 acts as 1, so the file just opened is never deleted; a negative limit keeps
      // everything.
      while (_maxFiles >= 0 && _files.size() > static_cast<size_t>(std::max(_maxFiles, 1))) {
         ::unlink(Name(_files.front()).c_str());
         _files.pop_front();
      }
      return Kernix::Ref<Kernix::Writer>(new FileWriter(fd));
   }

private:
   std::string Name(long n) const { return _dir + "/" + _prefix + std::to_string(n) + _suffix; }

   std::string _dir;
   std::string _prefix;
   std::string _suffix;
   int32_t _maxFiles;
   int32_t _mode;
   long _next = 1;
   // Numbers of the files kept, oldest first, including those found at construction, which
   // therefore count towards _maxFiles.
   std::deque<long> _files;
};

} // namespace

Kernix::Ref<RotatingFileSource> MakeRotatingFileSource(const std::string& dir, const std::string& base,
                                                       const std::string& separator, const std::string& suffix,
                                                       int32_t maxFiles, int32_t mode)
{
   return Kernix::Ref<RotatingFileSource>(new FileSet(dir, base, separator, suffix, maxFiles, mode));
}

RotatedWriter::RotatedWriter(Kernix::Ref<RotatingFileSource> files, int64_t limitBytes, FileCallback onOpen,
                             FileCallback onClose)
   : _remaining(limitBytes),
     _limit(limitBytes),
     _onOpen(std::move(onOpen)),
     _onClose(std::move(onClose)),
     _files(std::move(files))
{}

RotatedWriter::RotatedWriter(const std::string& dir, const std::string& base, const std::string& separator,
                             const std::string& suffix, int32_t maxFiles, int64_t limitBytes, int32_t mode,
                             FileCallback onOpen, FileCallback onClose)
   : RotatedWriter(MakeRotatingFileSource(dir, base, separator, suffix, maxFiles, mode), limitBytes, std::move(onOpen),
                   std::move(onClose))
{}

void RotatedWriter::Open()
{
   _current = _files->NextFile();
   if (_onOpen) {
      _onOpen(_current);
   }
}

void RotatedWriter::Write(const void* data, size_t size)
{
   const char* p = static_cast<const char*>(data);
   int64_t length = static_cast<int64_t>(size);
   // A block that does not fit in what is left goes to a new file, unless
   // the current file is still empty: a fresh file is never left empty.
   if (_remaining < length && _remaining < _limit) {
      Rotate();
   }
   // With limit 100, 30 bytes left and a block of 250, the check above rotates first, then 100,
   // 100 and 50 bytes go to three files and _remaining ends at 50.
   while (length >= 1 && _remaining < length) {
      _current->Write(p, static_cast<size_t>(_remaining));
      p += _remaining;
      length -= _remaining;
      Rotate();
   }
   if (length > 0) {
      _current->Write(p, static_cast<size_t>(length));
      // May reach exactly 0; the switch then waits for the next non-empty write, so no file is
      // opened before there is data for it.
      _remaining -= length;
   }
}

void RotatedWriter::Close()
{
   // A repeated call does nothing. _onClose is run by Rotate only, not here.
   if (_current) {
      _current->Close();
      _current = nullptr;
   }
}

void RotatedWriter::Rotate()
{
   Kernix::Ref<Kernix::Writer> old = _current;
   // Keeps _current a usable object during the switch. If NextFile or a callback throws, later
   // writes go to this NullWriter until the next rotation.
   _current = Kernix::Ref<Kernix::Writer>(new Kernix::NullWriter());
   _remaining = _limit;
   Kernix::Ref<Kernix::Writer> next = _files->NextFile();
   if (_onOpen) {
      _onOpen(next);
   }
   // The new file is open and has its header before the old one receives its trailer, which must
   // precede the close.
   if (_onClose && old) {
      _onClose(old);
   }
   if (old) {
      old->Close();
   }
   _current = next;
}

} // namespace TavServer
