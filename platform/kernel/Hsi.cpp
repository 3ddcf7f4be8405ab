#include "platform/kernel/Hsi.h"

// Status texts come from the library-error tables; 1 is their generic
// "failure" status.
extern "C" int HvkSyscall_Init(int, int, int)
{
   return 0;
}

extern "C" int32_t HSI_CheckSig(int version)
{
   return version == HSI_INTERFACE_VERSION ? 0 : 1;
}
