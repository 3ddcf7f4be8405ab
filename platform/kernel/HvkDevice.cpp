/*
 * Routes device creation and control ioctls to driver callbacks held in one process-wide registry.
 * Drivers register under a class name or under the identity of a control file, and calls look the
 * entry up there. Lookups copy the entry under the lock and run the callback after releasing it,
 * so a driver may call back into this layer without deadlock.
 */
#include "platform/kernel/HvkDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/kernel/Hvk.h"

namespace {

struct ClassEntry {
   Hvk_MakeDeviceFn fn = nullptr;
   void* ctx = nullptr;
};

struct NodeEntry {
   Hvk_ControlIoctlFn fn = nullptr;
   void* ctx = nullptr;
};

struct Registry {
   std::mutex lock;
   std::map<std::string, ClassEntry> classes;
   // Keyed by device and inode, so a descriptor matches whichever path, such as a hard link, it
   // was opened through.
   std::map<std::pair<dev_t, ino_t>, NodeEntry> nodes;
};

Registry& Reg()
{
   static auto* r = new Registry();
   return *r;
}

} // namespace

extern "C" {

HVK_ReturnStatus Hvk_MakeDevice(const char* deviceClass, const void* request, uint32_t length, int32_t* errnoOut)
{
   *errnoOut = 0;
   ClassEntry e;
   {
      std::lock_guard<std::mutex> g(Reg().lock);
      auto it = Reg().classes.find(deviceClass != nullptr ? deviceClass : "");
      if (it == Reg().classes.end()) {
         return kHvkNotFound;
      }
      e = it->second;
   }
   return e.fn(e.ctx, request, length, errnoOut);
}

int Hvk_DeviceIoctl(int fd, unsigned long command, void* argument)
{
   struct stat st;
   if (::fstat(fd, &st) != 0) {
      return -1;
   }
   NodeEntry e;
   {
      std::lock_guard<std::mutex> g(Reg().lock);
      auto it = Reg().nodes.find({st.st_dev, st.st_ino});
      if (it != Reg().nodes.end()) {
         e = it->second;
      }
   }
   // A null fn is the default entry, meaning no driver was found for this file, and the call goes
   // to the system.
   if (e.fn == nullptr) {
      return ::ioctl(fd, command, argument);
   }
   return e.fn(e.ctx, command, argument);
}

void Hvk_RegisterDeviceClass(const char* deviceClass, Hvk_MakeDeviceFn fn, void* ctx)
{
   std::lock_guard<std::mutex> g(Reg().lock);
   Reg().classes[deviceClass] = ClassEntry{fn, ctx};
}

int Hvk_RegisterControlNode(const char* path, Hvk_ControlIoctlFn fn, void* ctx)
{
   // Creates the file if needed but does not truncate it. It has to exist before registration,
   // since its inode is the key.
   int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
   if (fd < 0) {
      return errno;
   }
   struct stat st;
   // The errno value is saved here because the close that follows may change it.
   int rc = ::fstat(fd, &st) == 0 ? 0 : errno;
   ::close(fd);
   if (rc != 0) {
      return rc;
   }
   std::lock_guard<std::mutex> g(Reg().lock);
   Reg().nodes[{st.st_dev, st.st_ino}] = NodeEntry{fn, ctx};
   return 0;
}

} // extern "C"
