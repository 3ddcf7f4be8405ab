#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nep/NepIO.h"
#include "platform/trus/TrusDescLib.h"
#include "platform/trus/TrusDevice.h"
#include "platform/trus/TrusLib.h"
#include "platform/trus/TrusTestHooks.h"

namespace {

struct Device {
   const TrusLibDeviceOps* ops = nullptr;
   void* ctx = nullptr;
};

struct Open {
   int fd = -1;
   bool writable = false;
   // Set for a device node; fd is then -1.
   Device device;
   void* node = nullptr;
};

struct Failure {
   TrusLibError status = 0;
   int times = 0;
};

struct State {
   std::mutex lock;
   std::map<TrusLibHandle, Open> handles;
   TrusLibHandle next = 1;
   std::map<std::string, Device> devices;
   std::map<std::string, int> backed; // prefix -> kind
   std::map<std::string, Failure> failures;
   std::map<std::string, uint32_t> calls;
   std::map<std::pair<std::string, std::string>, int> capabilities; // (object id, capability)
};

State& S()
{
   static State* s = new State; // never destroyed: callers may run during exit
   return *s;
}

// Counts the call and answers an injected failure, 0 when none.
TrusLibError Enter(const char* fn)
{
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   ++s.calls[fn];
   auto it = s.failures.find(fn);
   if (it == s.failures.end() || it->second.times == 0)
      return 0;
   if (it->second.times > 0)
      --it->second.times;
   return it->second.status;
}

TrusLibError Errno(int e) { return TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_ERRNO, e); }
TrusLibError FileIo(uint32_t r) { return TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_FILEIO, r); }

TrusLibError FromErrno(int e)
{
   switch (e) {
      case EEXIST: return FileIo(NEPIO_ERROR_FILE_EXISTS);
      case ENOENT: return FileIo(NEPIO_ERROR_FILE_NOT_FOUND);
      default: return Errno(e);
   }
}

int BackedKind(const char* path)
{
   if (!path)
      return 0;
   std::string p(path);
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   int kind = 0;
   size_t best = 0;
   for (const auto& [prefix, k] : s.backed) {
      std::string dir = prefix.empty() || prefix.back() == '/' ? prefix : prefix + "/";
      if (p.compare(0, dir.size(), dir) == 0 && dir.size() >= best) {
         best = dir.size();
         kind = k;
      }
   }
   return kind;
}

bool FindDevice(const std::string& path, Device& out)
{
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   auto exact = s.devices.find(path);
   if (exact != s.devices.end()) {
      out = exact->second;
      return true;
   }
   size_t best = 0;
   bool found = false;
   for (const auto& [key, d] : s.devices) {
      if (!key.empty() && key.back() == '/' && path.compare(0, key.size(), key) == 0 && key.size() > best) {
         best = key.size();
         out = d;
         found = true;
      }
   }
   return found;
}

TrusLibHandle AddHandle(const Open& o)
{
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   while (s.next == 0 || s.handles.count(s.next))
      ++s.next;
   TrusLibHandle h = s.next++;
   s.handles[h] = o;
   return h;
}

bool GetHandle(TrusLibHandle h, Open& out)
{
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   auto it = s.handles.find(h);
   if (it == s.handles.end())
      return false;
   out = it->second;
   return true;
}

// The open file behind handle, for a call on its descriptor; one that
// writes needs a handle opened for writing.
TrusLibError FileOf(TrusLibHandle handle, bool writes, Open& o)
{
   if (!GetHandle(handle, o))
      return TRUSLIB_ERR_BAD_HANDLE;
   if (o.fd < 0)
      return TRUSLIB_ERR_NOT_SUPPORTED;
   if (writes && !o.writable)
      return FileIo(NEPIO_ERROR_READ_ONLY);
   return 0;
}

TrusLibError OpenFile(const char* path, bool write, TrusLibHandle* handle)
{
   int fd = ::open(path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
   if (fd < 0)
      return FromErrno(errno);
   Open o;
   o.fd = fd;
   o.writable = write;
   *handle = AddHandle(o);
   return 0;
}

TrusLibError CreateFile(const char* path, bool replace, mode_t perms, uint64_t size)
{
   int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL), perms);
   if (fd < 0)
      return FromErrno(errno);
   TrusLibError rc = 0;
   if (size != 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
      rc = Errno(errno);
   ::close(fd);
   if (rc != 0)
      ::unlink(path);
   return rc;
}

TrusLibError CopyRange(int src, int dst, uint64_t srcOff, uint64_t len, uint64_t dstOff)
{
   std::vector<char> buf(1 << 20);
   while (len > 0) {
      size_t n = len < buf.size() ? static_cast<size_t>(len) : buf.size();
      ssize_t r = ::pread(src, buf.data(), n, static_cast<off_t>(srcOff));
      if (r < 0) {
         if (errno == EINTR)
            continue;
         return Errno(errno);
      }
      if (r == 0) {
         // Past the source's end the copy reads zeros, as an object does.
         std::memset(buf.data(), 0, n);
         r = static_cast<ssize_t>(n);
      }
      size_t done = 0;
      while (done < static_cast<size_t>(r)) {
         ssize_t w = ::pwrite(dst, buf.data() + done, static_cast<size_t>(r) - done, static_cast<off_t>(dstOff + done));
         if (w < 0) {
            if (errno == EINTR)
               continue;
            return Errno(errno);
         }
         done += static_cast<size_t>(w);
      }
      srcOff += static_cast<uint64_t>(r);
      dstOff += static_cast<uint64_t>(r);
      len -= static_cast<uint64_t>(r);
   }
   return 0;
}

} // namespace

extern "C" {

const char* TrusLib_Type2Str(uint32_t backend)
{
   switch (backend) {
      case TRUSLIB_BACKEND_FILE: return "file";
      case TRUSLIB_BACKEND_NBOX: return "nbox";
      case TRUSLIB_BACKEND_QARN: return "qarn";
      default: return "unknown";
   }
}

TrusLibError TrusLib_CreateExtParams(const char* path, uint32_t version, uint32_t objClass, uint32_t paramKind,
                                     uint32_t flags, uint32_t, TrusLibExtParams** out)
{
   if (!out)
      return TRUSLIB_ERR_BAD_PARAMETER;
   *out = nullptr;
   if (TrusLibError f = Enter("TrusLib_CreateExtParams"))
      return f;
   if (!path)
      return TRUSLIB_ERR_BAD_PARAMETER;
   auto* p = static_cast<TrusLibExtParams*>(std::calloc(1, sizeof(TrusLibExtParams)));
   if (!p)
      return Errno(ENOMEM);
   p->path = strdup(path);
   if (!p->path) {
      std::free(p);
      return Errno(ENOMEM);
   }
   p->version = version;
   p->objClass = objClass;
   p->paramKind = paramKind;
   p->flags = flags;
   *out = p;
   return 0;
}

void TrusLib_FreeExtParams(TrusLibExtParams* params)
{
   if (!params)
      return;
   std::free(params->path);
   std::free(params);
}

TrusLibError TrusLib_Create(const TrusLibCreateRecord* record)
{
   if (TrusLibError f = Enter("TrusLib_Create"))
      return f;
   if (!record || !record->path)
      return TRUSLIB_ERR_BAD_PARAMETER;
   if (record->createMode != TRUSLIB_CREATE_NEW && record->createMode != TRUSLIB_CREATE_REPLACE) {
      return TRUSLIB_ERR_BAD_PARAMETER;
   }
   mode_t perms = record->permissions ? static_cast<mode_t>(record->permissions & 07777) : 0600;
   return CreateFile(record->path, record->createMode == TRUSLIB_CREATE_REPLACE, perms, 0);
}

TrusLibError TrusLib_Open(const TrusLibOpenRecord* record, TrusLibHandle* handle)
{
   if (TrusLibError f = Enter("TrusLib_Open"))
      return f;
   if (!record || !record->path || !handle)
      return TRUSLIB_ERR_BAD_PARAMETER;
   if (record->openMode != TRUSLIB_OPEN_READ && record->openMode != TRUSLIB_OPEN_READ_WRITE) {
      return TRUSLIB_ERR_BAD_PARAMETER;
   }
   Device dev;
   if (FindDevice(record->path, dev)) {
      void* node = nullptr;
      TrusLibError rc = dev.ops->open(dev.ctx, record->path, &node);
      if (rc != 0)
         return rc;
      Open o;
      o.device = dev;
      o.node = node;
      o.writable = true;
      *handle = AddHandle(o);
      return 0;
   }
   return OpenFile(record->path, record->openMode == TRUSLIB_OPEN_READ_WRITE, handle);
}

TrusLibError TrusLib_Close(TrusLibHandle* handle)
{
   if (TrusLibError f = Enter("TrusLib_Close"))
      return f;
   if (!handle)
      return TRUSLIB_ERR_BAD_PARAMETER;
   Open o;
   {
      State& s = S();
      std::lock_guard<std::mutex> g(s.lock);
      auto it = s.handles.find(*handle);
      if (it == s.handles.end())
         return TRUSLIB_ERR_BAD_HANDLE;
      o = it->second;
      s.handles.erase(it);
   }
   *handle = 0;
   if (o.device.ops) {
      if (o.device.ops->close)
         o.device.ops->close(o.device.ctx, o.node);
      return 0;
   }
   // The descriptor is gone even when close reports an error (POSIX leaves it
   // unspecified, Linux always releases it), so the handle is released too.
   if (::close(o.fd) != 0 && errno != EINTR)
      return Errno(errno);
   return 0;
}

TrusLibError TrusLib_GetSize(TrusLibHandle handle, uint64_t* size)
{
   if (TrusLibError f = Enter("TrusLib_GetSize"))
      return f;
   Open o;
   if (!size)
      return TRUSLIB_ERR_BAD_PARAMETER;
   if (TrusLibError f = FileOf(handle, false, o))
      return f;
   struct stat st;
   if (::fstat(o.fd, &st) != 0)
      return Errno(errno);
   *size = static_cast<uint64_t>(st.st_size);
   return 0;
}

TrusLibError TrusLib_Pread(TrusLibHandle handle, void* buffer, uint64_t length, uint64_t offset)
{
   if (TrusLibError f = Enter("TrusLib_Pread"))
      return f;
   Open o;
   if (TrusLibError f = FileOf(handle, false, o))
      return f;
   if (length != 0 && !buffer)
      return TRUSLIB_ERR_BAD_PARAMETER;
   auto* p = static_cast<char*>(buffer);
   while (length > 0) {
      ssize_t r = ::pread(o.fd, p, length, static_cast<off_t>(offset));
      if (r < 0) {
         if (errno == EINTR)
            continue;
         return Errno(errno);
      }
      if (r == 0)
         return FileIo(NEPIO_ERROR_EOF);
      p += r;
      offset += static_cast<uint64_t>(r);
      length -= static_cast<uint64_t>(r);
   }
   return 0;
}

TrusLibError TrusLib_Pwrite(TrusLibHandle handle, const void* buffer, uint64_t length, uint64_t offset)
{
   if (TrusLibError f = Enter("TrusLib_Pwrite"))
      return f;
   Open o;
   if (TrusLibError f = FileOf(handle, true, o))
      return f;
   if (length != 0 && !buffer)
      return TRUSLIB_ERR_BAD_PARAMETER;
   auto* p = static_cast<const char*>(buffer);
   while (length > 0) {
      ssize_t w = ::pwrite(o.fd, p, length, static_cast<off_t>(offset));
      if (w < 0) {
         if (errno == EINTR)
            continue;
         return Errno(errno);
      }
      p += w;
      offset += static_cast<uint64_t>(w);
      length -= static_cast<uint64_t>(w);
   }
   return 0;
}

TrusLibError TrusLib_Truncate(TrusLibHandle handle, uint64_t size, uint32_t)
{
   if (TrusLibError f = Enter("TrusLib_Truncate"))
      return f;
   Open o;
   if (TrusLibError f = FileOf(handle, true, o))
      return f;
   if (::ftruncate(o.fd, static_cast<off_t>(size)) != 0)
      return Errno(errno);
   return 0;
}

TrusLibError TrusLib_MoveData(TrusLibHandle src, TrusLibHandle dst, const TrusLibExtent* extents, uint32_t numExtents,
                              uint32_t, void*, uint32_t)
{
   if (TrusLibError f = Enter("TrusLib_MoveData"))
      return f;
   Open s, d;
   if (!GetHandle(src, s) || !GetHandle(dst, d))
      return TRUSLIB_ERR_BAD_HANDLE;
   if (s.fd < 0 || d.fd < 0)
      return TRUSLIB_ERR_NOT_SUPPORTED;
   if (!d.writable)
      return FileIo(NEPIO_ERROR_READ_ONLY);
   if (numExtents != 0 && !extents)
      return TRUSLIB_ERR_BAD_PARAMETER;
   for (uint32_t i = 0; i < numExtents; ++i) {
      TrusLibError rc = CopyRange(s.fd, d.fd, extents[i].srcOffset, extents[i].length, extents[i].dstOffset);
      if (rc != 0)
         return rc;
   }
   return 0;
}

TrusLibError TrusLib_Unlink(const char* path, uint32_t, uint32_t)
{
   if (TrusLibError f = Enter("TrusLib_Unlink"))
      return f;
   if (!path)
      return TRUSLIB_ERR_BAD_PARAMETER;
   if (::unlink(path) != 0)
      return FromErrno(errno);
   return 0;
}

TrusLibError TrusLib_IsCapabilitySupportedByObjID(uint32_t, const char* objectId, const char* capability,
                                                  int* supported)
{
   if (TrusLibError f = Enter("TrusLib_IsCapabilitySupportedByObjID"))
      return f;
   if (!objectId || !capability || !supported)
      return TRUSLIB_ERR_BAD_PARAMETER;
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   auto it = s.capabilities.find({objectId, capability});
   *supported = it == s.capabilities.end() ? 0 : it->second;
   return 0;
}

TrusLibError TrusLib_Ioctl(TrusLibHandle handle, TrusLibIoctlArgs* args)
{
   if (TrusLibError f = Enter("TrusLib_Ioctl"))
      return f;
   if (!args)
      return TRUSLIB_ERR_BAD_PARAMETER;
   Open o;
   if (!GetHandle(handle, o))
      return TRUSLIB_ERR_BAD_HANDLE;
   if (!o.device.ops)
      return TRUSLIB_ERR_NOT_SUPPORTED;
   return o.device.ops->ioctl(o.device.ctx, o.node, args);
}

TrusLibError TrusLib_RegisterDevice(const char* pathOrPrefix, const TrusLibDeviceOps* ops, void* ctx)
{
   if (!pathOrPrefix || !*pathOrPrefix || !ops || !ops->open || !ops->ioctl)
      return TRUSLIB_ERR_BAD_PARAMETER;
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   s.devices[pathOrPrefix] = Device{ops, ctx};
   return 0;
}

void TrusLib_UnregisterDevice(const char* pathOrPrefix)
{
   if (!pathOrPrefix)
      return;
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   s.devices.erase(pathOrPrefix);
}

int TrusDescLib_IsSupportedEx(const char* fullPath, uint32_t) { return BackedKind(fullPath) != 0; }

int TrusDescLib_IsSupported(const char* path) { return BackedKind(path) == TRUSTEST_DESCRIPTOR; }

uint32_t TrusDescLib_PathToClass(const char*) { return TRUSDESC_CLASS_GENERIC; }

uint32_t TrusDescLib_ClassToAllocType(uint32_t) { return TRUSDESC_ALLOC_THIN; }

TrusLibError TrusDescLib_Create(const char* path, const char*, uint32_t, uint32_t, uint64_t size)
{
   if (TrusLibError f = Enter("TrusDescLib_Create"))
      return f;
   if (!TrusDescLib_IsSupported(path))
      return TRUSLIB_ERR_NOT_SUPPORTED;
   return CreateFile(path, false, 0600, size);
}

TrusLibError TrusDescLib_Unlink(const char* path, uint32_t, uint32_t)
{
   if (TrusLibError f = Enter("TrusDescLib_Unlink"))
      return f;
   if (!TrusDescLib_IsSupported(path))
      return TRUSLIB_ERR_NOT_SUPPORTED;
   if (::unlink(path) != 0)
      return FromErrno(errno);
   return 0;
}

TrusLibError TrusDescLib_Open(const char* path, uint32_t openMode, TrusLibHandle* handle)
{
   if (TrusLibError f = Enter("TrusDescLib_Open"))
      return f;
   if (!handle)
      return TRUSLIB_ERR_BAD_PARAMETER;
   if (!TrusDescLib_IsSupported(path))
      return TRUSLIB_ERR_NOT_SUPPORTED;
   if (openMode != TRUSLIB_OPEN_READ && openMode != TRUSLIB_OPEN_READ_WRITE)
      return TRUSLIB_ERR_BAD_PARAMETER;
   return OpenFile(path, openMode == TRUSLIB_OPEN_READ_WRITE, handle);
}

TrusLibError TrusDescLib_Clone(const char* src, const char* dst, uint32_t, uint32_t, uint32_t)
{
   if (TrusLibError f = Enter("TrusDescLib_Clone"))
      return f;
   if (!TrusDescLib_IsSupported(src) || !TrusDescLib_IsSupported(dst))
      return TRUSLIB_ERR_NOT_SUPPORTED;
   int in = ::open(src, O_RDONLY | O_CLOEXEC);
   if (in < 0)
      return FromErrno(errno);
   int out = ::open(dst, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (out < 0) {
      int e = errno;
      ::close(in);
      return FromErrno(e);
   }
   struct stat st;
   TrusLibError rc = ::fstat(in, &st) == 0 ? CopyRange(in, out, 0, static_cast<uint64_t>(st.st_size), 0) : Errno(errno);
   ::close(in);
   ::close(out);
   if (rc != 0)
      ::unlink(dst);
   return rc;
}

void TrusTest_SetObjectBacked(const char* prefix, int kind)
{
   if (!prefix)
      return;
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   if (kind == 0) {
      s.backed.erase(prefix);
   } else {
      s.backed[prefix] = kind;
   }
}

void TrusTest_SetCapability(const char* objectId, const char* capability, int supported)
{
   if (!objectId || !capability)
      return;
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   s.capabilities[{objectId, capability}] = supported;
}

void TrusTest_FailCall(const char* function, TrusLibError status, int times)
{
   if (!function)
      return;
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   s.failures[function] = Failure{status, times};
}

uint32_t TrusTest_CallCount(const char* function)
{
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   auto it = s.calls.find(function ? function : "");
   return it == s.calls.end() ? 0 : it->second;
}

void TrusTest_Reset(void)
{
   State& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   s.backed.clear();
   s.failures.clear();
   s.calls.clear();
   s.capabilities.clear();
}

} // extern "C"
