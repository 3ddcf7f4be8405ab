#include "platform/kernel/Hsi.h"

#include <sys/stat.h>

#include <string>

#include "platform/helpers/HostRoot.h"
#include "platform/kernel/QmrDriver.h"

// Status texts come from the library-error tables; 1 is their generic
// "failure" status.
extern "C" int HvkSyscall_Init(int, int, int)
{
   const std::string devices = Plat::HostPath("/kvol/devices");
   struct stat st;
   if (::stat(devices.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      (void)QmrDriver_Load(devices.c_str());
   }
   return 0;
}

extern "C" int32_t HSI_CheckSig(int version) { return version == HSI_INTERFACE_VERSION ? 0 : 1; }
