#include "platform/kernel/Hsi.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/kernel/QmrDriver.h"

// Status texts come from the library-error tables; 1 is their generic
// "failure" status.
extern "C" int HvkSyscall_Init(int, int, int)
{
   const char* root = std::getenv("TAVD_HOST_ROOT");
   const std::string devices = std::string(root != nullptr ? root : "") + "/kvol/devices";
   struct stat st;
   if (::stat(devices.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      (void)QmrDriver_Load(devices.c_str());
   }
   return 0;
}

extern "C" int32_t HSI_CheckSig(int version) { return version == HSI_INTERFACE_VERSION ? 0 : 1; }
