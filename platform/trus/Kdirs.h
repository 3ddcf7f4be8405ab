// KDIRS: the platform's cluster directory service, and Quor, the structure
// unmarshaller its entries are read with. A cluster of the distributed
// storage keeps typed directory entries; each entry's payload is a marshalled
// structure named by a type name (here "KdirsQbfsName": one namespace object
// of a container).
//
// This host has no distributed storage: KDIRS_Initialize succeeds and every
// cluster is empty unless a test adds entries (ObjectStoreTestHooks.h) or
// names a datastore to present as object storage (ObjectStoreVolumes.h).
//
// Contract the system relies on:
//  - Safe for concurrent use; iteration is stateless: KDIRS_FindEntryForCluster
//    with next = 1 continues after the entry named by the header it filled
//    before, so several iterations may run at once.
//  - The iteration ends with status KDIRS_NO_MORE_ENTRIES; any other non-zero
//    status is a failure (text: HVK_ReturnStatusToString).
//  - Entries and structures returned are owned by the caller and freed with
//    KDIRS_FreeEntry and Quor_FreeStructure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/liberrors/LibErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
   KDIRS_NO_MORE_ENTRIES = 0x0bad0003,
   KDIRS_NOT_INITIALIZED = 0x0bad0008,
   KDIRS_ENTRY_QBFS_NAME = 11, // entry type of a namespace object
};

typedef struct KdirsSession* KdirsHandle;

// 64 bytes.
typedef struct KdirsQuery {
   uint8_t clusterUuid[16];
   uint8_t type; // entry type asked for
   uint8_t mask; // entry type bits compared
   uint8_t reserved[46];
} KdirsQuery;

// 64 bytes.
typedef struct KdirsEntryHeader {
   uint8_t clusterUuid[16];
   uint32_t type;
   uint32_t payloadLength;
   uint64_t cursor; // position of the entry; read by the next lookup
   uint8_t reserved[32];
} KdirsEntryHeader;

#ifdef __cplusplus
static_assert(sizeof(KdirsQuery) == 64 && sizeof(KdirsEntryHeader) == 64, "64-byte records");
#endif

typedef struct KdirsEntry {
   KdirsEntryHeader header;
   uint8_t* payload; // header.payloadLength bytes
} KdirsEntry;

typedef void* (*QuorAllocFn)(size_t size);

// The allocator structures are made with by default (malloc).
QuorAllocFn Quor_DefaultAllocator(void);

HVK_ReturnStatus KDIRS_Initialize(uint32_t version, uint32_t flags, KdirsHandle* handle);
// Accepts NULL.
void KDIRS_Deinitialize(KdirsHandle handle);

// Fills *header with the first entry matching the query (next = 0), or the
// one after the entry *header names (next = 1). queryLength: 64.
HVK_ReturnStatus KDIRS_FindEntryForCluster(const KdirsQuery* query, uint32_t next, KdirsEntryHeader* header,
                                           uint32_t queryLength, const uint8_t clusterUuid[16]);
// The whole entry the header names, allocated with alloc; *entry is NULL on
// failure.
HVK_ReturnStatus KDIRS_FindFullEntryByHeaderForCluster(const KdirsEntryHeader* header, uint32_t flags,
                                                       QuorAllocFn alloc, uint32_t version, KdirsEntry** entry,
                                                       const uint8_t clusterUuid[16]);
// Accepts NULL.
void KDIRS_FreeEntry(KdirsEntry* entry);

// The structure of type name "KdirsQbfsName".
typedef struct KdirsQbfsName {
   char* name; // NUL-terminated, may be empty
   uint8_t objectUuid[16];
   uint32_t flags; // KDIRS_NAME_HIDDEN
   uint8_t containerUuid[16];
} KdirsQbfsName;

enum { KDIRS_NAME_HIDDEN = 0x4 };

// Unmarshals `length` bytes as a structure of the named type. 0: success
// and *out set; otherwise non-zero and *out NULL (an unknown type name or a
// payload that is not such a structure).
int Quor_UmshSingleStructure(const char* typeName, const void* data, uint32_t length, QuorAllocFn alloc, void** out);
// Accepts NULL.
void Quor_FreeStructure(const char* typeName, void* structure);

// The marshalled form of a KdirsQbfsName (for directory writers and tests):
// writes at most capacity bytes and returns the length of the whole form.
uint32_t Quor_MshQbfsName(const KdirsQbfsName* record, void* out, uint32_t capacity);

#ifdef __cplusplus
}
#endif
