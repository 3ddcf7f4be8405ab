#include "platform/kernix/File.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/SystemFactory.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kernix::System {

namespace {

std::string JoinPath(const std::string& dir, const std::string& name)
{
   if (dir.empty())
      return name;
   if (dir.back() == '/')
      return dir + name;
   return dir + "/" + name;
}

// Names in a directory, sorted; throws when it cannot be read.
std::vector<std::string> ListDir(const std::string& path)
{
   DIR* d = ::opendir(path.c_str());
   if (!d)
      throw SystemException(errno, "Cannot list directory " + path);
   std::vector<std::string> names;
   while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..")
         names.push_back(std::move(n));
   }
   ::closedir(d);
   std::sort(names.begin(), names.end());
   return names;
}

bool RemoveTree(const std::string& path)
{
   struct stat st;
   if (::lstat(path.c_str(), &st) != 0)
      return false;
   if (S_ISDIR(st.st_mode)) {
      DIR* d = ::opendir(path.c_str());
      if (!d)
         return false;
      bool ok = true;
      while (struct dirent* e = ::readdir(d)) {
         std::string n = e->d_name;
         if (n == "." || n == "..")
            continue;
         if (!RemoveTree(JoinPath(path, n)))
            ok = false;
      }
      int saved = errno;
      ::closedir(d);
      errno = saved;
      if (!ok)
         return false;
      return ::rmdir(path.c_str()) == 0;
   }
   return ::unlink(path.c_str()) == 0;
}

void FindIn(const std::string& dir, const std::vector<std::string>& patterns, int flags, std::vector<Ref<File>>& out,
            size_t limit)
{
   for (const std::string& name : ListDir(dir)) {
      if (limit && out.size() >= limit)
         return;
      std::string full = JoinPath(dir, name);
      struct stat st;
      bool isDir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      bool matches = false;
      for (const std::string& p : patterns) {
         int f = (flags & File::FIND_CASE_SENSITIVE) ? 0 : FNM_CASEFOLD;
         if (::fnmatch(p.c_str(), name.c_str(), f | FNM_PERIOD) == 0) {
            matches = true;
            break;
         }
      }
      if (matches && (!(flags & File::FIND_FOLDERS_ONLY) || isDir))
         out.emplace_back(new File(full));
      if (isDir && (flags & File::FIND_RECURSIVE))
         FindIn(full, patterns, flags, out, limit);
   }
}

} // namespace

File::File(std::string path)
   : _path(std::move(path))
{}
File::~File() = default;

std::string File::GetName() const
{
   std::string p = _path;
   while (p.size() > 1 && p.back() == '/')
      p.pop_back();
   size_t slash = p.rfind('/');
   return slash == std::string::npos ? p : p.substr(slash + 1);
}

Ref<File> File::GetChild(const std::string& name) const { return Ref<File>(new File(JoinPath(_path, name))); }

Ref<File> File::GetParent() const
{
   std::string p = _path;
   while (p.size() > 1 && p.back() == '/')
      p.pop_back();
   size_t slash = p.rfind('/');
   if (slash == std::string::npos)
      return Ref<File>(new File("."));
   return Ref<File>(new File(slash == 0 ? "/" : p.substr(0, slash)));
}

bool File::Exists() const
{
   struct stat st;
   return ::stat(_path.c_str(), &st) == 0;
}

bool File::IsDirectory() const
{
   struct stat st;
   return ::stat(_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool File::IsRegularFile() const
{
   struct stat st;
   return ::stat(_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t File::GetSize() const
{
   struct stat st;
   if (::stat(_path.c_str(), &st) != 0)
      throw SystemException(errno, "Cannot read the size of " + _path);
   return static_cast<int64_t>(st.st_size);
}

bool File::CreateDirectory(bool withParents)
{
   if (withParents) {
      for (size_t pos = 1; (pos = _path.find('/', pos)) != std::string::npos; ++pos) {
         std::string part = _path.substr(0, pos);
         if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
      }
   }
   return ::mkdir(_path.c_str(), 0755) == 0;
}

bool File::RemoveDirectory(bool recursive)
{
   if (!recursive)
      return ::rmdir(_path.c_str()) == 0;
   if (!IsDirectory()) {
      if (Exists())
         errno = ENOTDIR;
      else
         errno = ENOENT;
      return false;
   }
   return RemoveTree(_path);
}

bool File::Delete() { return ::unlink(_path.c_str()) == 0; }

bool File::Rename(const std::string& newPath)
{
   if (::rename(_path.c_str(), newPath.c_str()) != 0)
      return false;
   _path = newPath;
   return true;
}

void File::Find(const std::vector<std::string>& patterns, int flags, std::vector<Ref<File>>& out, size_t limit) const
{
   FindIn(_path, patterns, flags, out, limit);
}

std::vector<Ref<File>> File::FindCaseSensitive(const std::string& pattern, size_t limit) const
{
   std::vector<Ref<File>> out;
   Find({pattern}, FIND_CASE_SENSITIVE, out, limit);
   return out;
}

void File::Open(int mode)
{
   _stream = new FileStream(_path);
   _stream->Open(mode);
}

void File::Write(const void* data, size_t n)
{
   if (!_stream)
      throw InvalidStateException("File " + _path + " is not open");
   _stream->Write(data, n);
}

size_t File::Read(void* data, size_t n)
{
   if (!_stream)
      throw InvalidStateException("File " + _path + " is not open");
   return _stream->Read(data, n);
}

void File::Close()
{
   if (_stream)
      _stream->Close();
   _stream.Reset();
}

FileStream::FileStream(std::string path)
   : _path(std::move(path))
{}

FileStream::~FileStream()
{
   if (_fd >= 0)
      ::close(_fd);
}

void FileStream::Open(int mode, int permissions)
{
   if (_fd >= 0)
      throw InvalidStateException("File " + _path + " is already open");
   int flags = O_CLOEXEC;
   switch (mode) {
      case File::OPEN_READ: flags |= O_RDONLY; break;
      case File::OPEN_CLEAR: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
      case File::OPEN_APPEND: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
      case File::OPEN_READ_WRITE: flags |= O_RDWR | O_CREAT; break;
      default: throw InvalidArgumentException("Unknown open mode " + std::to_string(mode));
   }
   _fd = ::open(_path.c_str(), flags, permissions);
   if (_fd < 0)
      throw SystemException(errno, "Cannot open " + _path);
}

size_t FileStream::Read(void* data, size_t n)
{
   if (_fd < 0)
      throw InvalidStateException("File " + _path + " is not open");
   for (;;) {
      ssize_t r = ::read(_fd, data, n);
      if (r >= 0)
         return static_cast<size_t>(r);
      if (errno != EINTR)
         throw SystemException(errno, "Cannot read " + _path);
   }
}

void FileStream::Write(const void* data, size_t n)
{
   if (_fd < 0)
      throw InvalidStateException("File " + _path + " is not open");
   const char* p = static_cast<const char*>(data);
   while (n > 0) {
      ssize_t w = ::write(_fd, p, n);
      if (w < 0) {
         if (errno == EINTR)
            continue;
         throw SystemException(errno, "Cannot write " + _path);
      }
      p += w;
      n -= static_cast<size_t>(w);
   }
}

void FileStream::Flush()
{
   if (_fd >= 0 && ::fsync(_fd) != 0 && errno != EINVAL)
      throw SystemException(errno, "Cannot flush " + _path);
}

void FileStream::Close()
{
   if (_fd < 0)
      return;
   int fd = _fd;
   _fd = -1;
   if (::close(fd) != 0 && errno != EINTR)
      throw SystemException(errno, "Cannot close " + _path);
}

RotatingFile::RotatingFile(std::string dir, std::string base, std::string separator, std::string suffix,
                           std::string extra, int32_t maxFiles, int64_t maxSize, int32_t mode)
   : _dir(std::move(dir)),
     _base(std::move(base)),
     _separator(std::move(separator)),
     _suffix(std::move(suffix)),
     _extra(std::move(extra)),
     _maxFiles(maxFiles),
     _maxSize(maxSize),
     _mode(mode)
{}

std::vector<std::pair<uint64_t, std::string>> RotatingFile::ListSeries() const
{
   std::vector<std::pair<uint64_t, std::string>> out;
   std::string prefix = _base + _separator;
   std::vector<std::string> names;
   try {
      names = ListDir(_dir);
   } catch (const SystemException&) {
      return out; // an absent folder holds no series yet
   }
   for (const std::string& n : names) {
      if (n.size() <= prefix.size() + _suffix.size() || n.compare(0, prefix.size(), prefix) != 0 ||
          n.compare(n.size() - _suffix.size(), _suffix.size(), _suffix) != 0) {
         continue;
      }
      std::string num = n.substr(prefix.size(), n.size() - prefix.size() - _suffix.size());
      if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos)
         continue;
      out.emplace_back(std::stoull(num), JoinPath(_dir, n));
   }
   std::sort(out.begin(), out.end());
   return out;
}

Ref<Writer> RotatingFile::GetNextWriter()
{
   auto series = ListSeries();
   uint64_t n = std::max<uint64_t>(_next, series.empty() ? 0 : series.back().first) + 1;
   _next = n;
   _current = JoinPath(_dir, _base + _separator + std::to_string(n) + _suffix);
   Ref<FileStream> s(new FileStream(_current));
   s->Open(File::OPEN_CLEAR);
   if (_maxFiles > 0) {
      series = ListSeries();
      while (series.size() > static_cast<size_t>(_maxFiles)) {
         ::unlink(series.front().second.c_str());
         series.erase(series.begin());
      }
   }
   return Ref<Writer>(s.get());
}

SystemFactory* SystemFactory::GetInstance()
{
   static SystemFactory f;
   return &f;
}

SystemFactory* GetSystemFactory() { return SystemFactory::GetInstance(); }

std::string GetHostName()
{
   char buf[256] = {};
   if (::gethostname(buf, sizeof buf - 1) != 0)
      return "";
   return buf;
}

Ref<Mutex> SystemFactory::CreateMutex() { return Ref<Mutex>(new Mutex()); }
Ref<RWLock> SystemFactory::CreateRWLock(int kind) { return Ref<RWLock>(new RWLock(kind)); }
Ref<Condition> SystemFactory::CreateCondition() { return Ref<Condition>(new Condition()); }
Ref<File> SystemFactory::CreateFile(const std::string& path) { return Ref<File>(new File(path)); }
Ref<FileStream> SystemFactory::CreateFileStream(const std::string& path)
{
   return Ref<FileStream>(new FileStream(path));
}
Ref<RotatingFile> SystemFactory::CreateRotatingFile(const std::string& dir, const std::string& base,
                                                    const std::string& separator, const std::string& suffix,
                                                    const std::string& extra, int32_t maxFiles, int64_t maxSize,
                                                    int32_t mode)
{
   return Ref<RotatingFile>(new RotatingFile(dir, base, separator, suffix, extra, maxFiles, maxSize, mode));
}

} // namespace Kernix::System
