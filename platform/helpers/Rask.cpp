#include "platform/helpers/Rask.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

extern "C" {

void* RaskSafeMalloc0(size_t size) { return std::calloc(1, size ? size : 1); }

void* RaskSafeRealloc0(void* p, size_t size)
{
   if (!p)
      return RaskSafeMalloc0(size);
   size_t old = malloc_usable_size(p);
   void* np = std::realloc(p, size ? size : 1);
   if (!np)
      return nullptr;
   size_t now = malloc_usable_size(np);
   if (now > old)
      std::memset(static_cast<char*>(np) + old, 0, now - old);
   return np;
}

int Rask_IsAbsolutePath(const char* path) { return path && path[0] == '/'; }

} // extern "C"
