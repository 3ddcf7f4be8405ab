/*
 * Routes disk copies through an atomic pointer to the installed implementation, falling back to a
 * FileSystemDisk clone while it is null.
 */
#include "server/storage/DiskCopyInterface.h"

#include <atomic>

#include "server/storage/FileSystemDisk.h"

namespace TavServer {

namespace {

class PlainDiskCopy : public DiskCopyInterface {
public:
   TavError CopyDisk(const Tav_UUID&, const Tav_DiskUUID&, const Path& source, const Path& destination) override
   {
      return FileSystemDisk::Clone(source, destination);
   }
};

PlainDiskCopy& Plain()
{
   // Built on first use; C++ makes this initialisation thread-safe. Install does not take
   // ownership of its argument.
   static PlainDiskCopy impl;
   return impl;
}

std::atomic<DiskCopyInterface*> g_installed{nullptr};

} // namespace

DiskCopyInterface& DiskCopyInterface::Get()
{
   DiskCopyInterface* impl = g_installed.load();
   return impl ? *impl : Plain();
}

void DiskCopyInterface::Install(DiskCopyInterface* impl) { g_installed.store(impl); }

} // namespace TavServer
