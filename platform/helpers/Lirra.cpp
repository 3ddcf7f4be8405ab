#include "platform/helpers/Lirra.h"

#include <atomic>

#include "platform/helpers/PlatformInit.h"

namespace {
std::atomic<int> gInit{0};
}

extern "C" {

int Lirra_Init(void)
{
   if (Plat_InitShouldFail("Lirra_Init"))
      return 0;
   gInit.store(1);
   return 1;
}

void Lirra_Exit(void) { gInit.store(0); }

int Lirra_IsInitialized(void) { return gInit.load(); }

} // extern "C"
