// NBoxLib: the platform's virtual-volume library, and ZemGet, the getter of
// the key/value descriptor database each virtual volume carries.
//
// This host has no virtual-volume datastores: every query fails with
// NBOXLIB_ERR_NO_CONTAINER unless a test adds the container
// (ObjectStoreTestHooks.h) or names a datastore to present as object storage
// (ObjectStoreVolumes.h).
//
// Contract: safe for concurrent use. A query result is a snapshot owned by
// the caller until NBoxLib_FreeQueryResult; the metadata databases and the
// texts ZemGet returns live as long as the result.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t NBoxLibError;

enum {
   NBOXLIB_SUCCESS = 0,
   NBOXLIB_ERR_GENERIC = 1,
   NBOXLIB_ERR_NO_CONTAINER = 2,
};

#define NBOX_KV_KEY_NAME "nbox.name"

typedef struct ZemDb ZemDb;

typedef struct NBoxLibItem {
   char* id;        // the virtual volume's identifier
   ZemDb* metadata; // may be NULL
} NBoxLibItem;

typedef struct NBoxLibQueryResult {
   uint32_t count;
   NBoxLibItem* items;
} NBoxLibQueryResult;

// The virtual volumes of a container, at most maxCount; *result is NULL on
// failure.
NBoxLibError NBoxLib_QueryAllConfigNBoxs(const char* containerId, uint32_t maxCount, uint32_t flags,
                                         NBoxLibQueryResult** result, void* reserved);
// The item's descriptor database, or NULL when it has none.
ZemDb* NBoxLib_GetNBoxInfoMetadata(const NBoxLibItem* item);
// Static text for any value.
const char* NBoxLib_Err2MsgString(NBoxLibError err);
// Accepts NULL.
void NBoxLib_FreeQueryResult(NBoxLibQueryResult* result);

// The value of key, or NULL when the database has none.
const char* ZemGet(const ZemDb* db, const char* key);

#ifdef __cplusplus
}
#endif
