// BrimCtx: a pool of fixed-size items of the platform's general helper
// library, for records that are taken and given back at a high rate.
//
// Released items are kept for reuse until BrimCtx_FreeAll hands the cached
// ones back to the system. Items in use are never touched by the pool.
//
// Thread safety: one pool may be used from any number of threads at once.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BrimCtx BrimCtx;

// A pool of items of itemSize bytes, or null when memory runs out.
// REQUIRES: itemSize > 0.
BrimCtx* BrimCtx_Init(size_t itemSize);

// A zero-filled item, or null when memory runs out.
void* BrimCtx_Get(BrimCtx* pool);

// Gives an item back. REQUIRES: item came from BrimCtx_Get of this pool and
// is not used afterwards. Null is allowed.
void BrimCtx_Release(BrimCtx* pool, void* item);

// Frees the cached (released) items. Items in use stay valid.
void BrimCtx_FreeAll(BrimCtx* pool);

// Number of items handed out and not yet released.
size_t BrimCtx_InUse(BrimCtx* pool);

// Frees the pool and its cached items. REQUIRES: every item was released.
void BrimCtx_Destroy(BrimCtx* pool);

#ifdef __cplusplus
}
#endif
