// QARN: queries of the distributed storage about its containers and objects.
//
// This host has no distributed storage: every container is unknown
// (QARN_NOT_FOUND) unless a test adds it (ObjectStoreTestHooks.h) or names a
// datastore to present as object storage (ObjectStoreVolumes.h), and no
// object is deleted.
//
// Contract: safe for concurrent use; answers reflect the storage at the time
// of the call.
#pragma once

#include <stdint.h>

#include "platform/liberrors/LibErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { QARN_NOT_FOUND = 0x0bad0001 };

// On success clusterUuid holds the cluster of the container (the cluster's
// own container answers the cluster itself).
HVK_ReturnStatus QARN_GetClusterIdForContainerId(const uint8_t containerUuid[16], uint8_t clusterUuid[16]);
// Non-zero when the object was deleted and only its directory entry is left.
int QARN_IsObjectDeleted(const uint8_t clusterUuid[16], const uint8_t objectUuid[16]);

#ifdef __cplusplus
}
#endif
