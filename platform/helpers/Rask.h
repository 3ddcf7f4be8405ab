// Rask: zero-filling allocation and path classification of the platform's
// general helper library. Safe to call from any thread.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// size zero bytes (at least one byte is allocated), or null when memory runs out.
void* RaskSafeMalloc0(size_t size);

// Resizes p (from RaskSafeMalloc0, RaskSafeRealloc0 or malloc) to size bytes;
// bytes past the old usable size are zero. Null p allocates. On failure
// returns null and p is left as it was.
void* RaskSafeRealloc0(void* p, size_t size);

// True when path begins with '/'.
int Rask_IsAbsolutePath(const char* path);

#ifdef __cplusplus
}
#endif
