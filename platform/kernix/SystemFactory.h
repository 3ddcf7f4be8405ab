// The system factory: the one place that makes lock, file and stream
// objects. Safe on any thread; every object it returns is new and owned by
// the caller's reference.
#pragma once

#include "platform/kernix/File.h"
#include "platform/kernix/Object.h"
#include "platform/kernix/Stream.h"
#include "platform/kernix/Sync.h"

#include <string>

namespace Kernix::System {

class SystemFactory {
public:
   static SystemFactory* GetInstance();

   Ref<Mutex> CreateMutex();
   Ref<RWLock> CreateRWLock(int kind = 3);
   Ref<Condition> CreateCondition();
   Ref<WaitableObject> CreateWaitableObject() { return Ref<WaitableObject>(new WaitableObject()); }
   Ref<File> CreateFile(const std::string& path);
   Ref<FileStream> CreateFileStream(const std::string& path);
   Ref<RotatingFile> CreateRotatingFile(const std::string& dir, const std::string& base, const std::string& separator,
                                        const std::string& suffix, const std::string& extra, int32_t maxFiles,
                                        int64_t maxSize, int32_t mode);
   Ref<ServerSocket> CreateNamedPipeServerSocket(const std::string& path)
   {
      return System::CreateNamedPipeServerSocket(path);
   }
};

SystemFactory* GetSystemFactory();

// The system host name (empty when it cannot be read).
std::string GetHostName();

} // namespace Kernix::System
