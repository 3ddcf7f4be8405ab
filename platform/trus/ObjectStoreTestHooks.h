// Test hooks of the object-store directory stand-ins (Kdirs.h, Qarn.h,
// NBoxLib.h): fill the otherwise empty directories.
//
// Contract: safe for concurrent use; a change is seen by calls that start
// after it returns. ObjectStoreTest_Reset empties everything.
#pragma once

#include <stdint.h>

#include "platform/liberrors/LibErrors.h"
#include "platform/trus/Kdirs.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes the container known, in the given cluster (a cluster's own container
// has containerUuid == clusterUuid).
void ObjectStoreTest_AddContainer(const uint8_t containerUuid[16], const uint8_t clusterUuid[16]);
// Adds a namespace-object entry to a cluster's directory; deleted marks the
// object as deleted in the storage.
void ObjectStoreTest_AddName(const uint8_t clusterUuid[16], const KdirsQbfsName* record, int deleted);
// Adds an entry whose payload is the given bytes (for unmarshalling faults).
void ObjectStoreTest_AddRawEntry(const uint8_t clusterUuid[16], const void* payload, uint32_t length);
// Makes the next `times` directory lookups of the named function
// ("KDIRS_Initialize", "KDIRS_FindEntryForCluster",
// "KDIRS_FindFullEntryByHeaderForCluster") fail with status.
void ObjectStoreTest_FailCall(const char* function, HVK_ReturnStatus status, int times);
// Adds a virtual volume to a container id ("nbox:..." text as queried); name
// NULL gives metadata without a name, hasMetadata 0 none at all.
void ObjectStoreTest_AddNBox(const char* containerId, const char* id, const char* name, int hasMetadata);
void ObjectStoreTest_Reset(void);

#ifdef __cplusplus
}
#endif
