/*
 * Accepts an API table whose version is 1; the null test comes first because the version is read
 * through the pointer.
 */
#include "platform/grus/korvanzcrypt/KorvanZcrypt.h"

#include "platform/grus/GrusLib.h"

extern "C" __attribute__((visibility("default"))) int korvanzcrypt_DfiltInitDiskFilter(const void* api)
{
   const auto* table = static_cast<const GrusLib_Api*>(api);
   return table != nullptr && table->version == 1 ? 0 : 1;
}
