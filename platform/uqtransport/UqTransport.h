// UqTransport: the host's data-protection transport library, as the server
// uses it. The library hands each synchronisation of a protected entity (a
// virtual machine) to the transport provider named in the sync, and gives
// the provider the entity's snapshot: its disks' changed extents, their
// data, and the entity's files (configuration, extended configuration,
// nvram).
//
// Contract the system relies on:
//  - Status values: 0 is success; others are failures named by
//    UqTransport_StatusToString (platform/liberrors). 16 means the object is
//    busy; 17 that a provider of that name is already registered.
//  - A provider registers once under its name with its callback table and a
//    worker table (UqTransport_Create). The library runs sync start and
//    every completion of an asynchronous call on a thread of a work group it
//    allocates through the worker table, never inside a call the provider
//    made: a provider may call in while holding its own locks. Sync cancel
//    and recovery prepare arrive on the library's own threads, and the
//    library waits for their answer.
//  - Sync start hands the provider a sync and its request; the request (options,
//    sync type, protected entity) stays valid until the provider completes
//    the sync with UqTransport_SyncComplete, exactly once, after which the
//    provider must not touch the sync again. Sync cancel may arrive at any
//    time before the driver releases the sync; the provider answers 0
//    (cancelling) or 2 (no such sync).
//  - Every asynchronous call either returns a non-zero status (and then its
//    callback never runs) or returns 0 and runs its callback exactly once.
//  - Metadata lists are owned by whoever created them until handed to
//    UqTransport_SyncComplete, which takes ownership of the list.
//  - Extent sets hold extent numbers within the closed range given at
//    creation; adding outside it fails with 2 and changes nothing.
//  - All functions are safe on any thread; one sync's calls need no
//    external locking.
//
// This stand-in serves snapshots from local image files and is driven by a
// caller in the library's place through the UqTransportDriver_ functions at
// the end: tests in process, and the data-protection daemon stand-in from
// its own process through the socket of each registered provider
// (UqTransportBridge.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UqUuid {
   uint8_t bytes[16];
} UqUuid;

typedef struct UqTransport UqTransport;
typedef struct UqSyncData UqSyncData;
typedef struct UqTransportSyncSpec UqTransportSyncSpec;
typedef struct UqTransportMetadata UqTransportMetadata;
typedef struct UqExtentSetData UqExtentSetData;
typedef struct UqExtentSetIterator UqExtentSetIterator;
typedef struct UqSnapshotHandle UqSnapshotHandle;
typedef uint32_t UqTransportPeMetadataKey;

enum {
   UQ_STATUS_SUCCESS = 0,
   UQ_STATUS_FAILURE = 1,
   UQ_STATUS_INVALID_ARGUMENT = 2,
   UQ_STATUS_NOT_FOUND = 6,
   UQ_STATUS_BUSY = 16,
   UQ_STATUS_ALREADY_REGISTERED = 17,
};

enum { UQ_SYNC_TYPE_FULL = 0, UQ_SYNC_TYPE_DELTA = 1 };

// ---- provider registration ----
typedef struct UqTransportCallbacks {
   void (*recoveryPrepare)(void* context, UqSyncData* sync);
   void* unused1;
   void* unused2;
   void (*syncStart)(void* context, UqSyncData* sync, const UqTransportSyncSpec* spec);
   int (*syncCancel)(void* context, UqSyncData* sync, int cancelType);
} UqTransportCallbacks;

typedef void (*UqWorkFn)(void* arg);
typedef struct UqTransportWorkerTable {
   // Allocates a group of up to maxThreads workers; 1 and the group, or 0.
   int (*allocGroup)(int maxThreads, void** group);
   // Runs fn(arg) once on a worker of the group; 1, or 0 when refused.
   int (*queueWork)(void* group, UqWorkFn fn, void* arg);
   void (*freeGroup)(void* group);
} UqTransportWorkerTable;

// reserved0 must be 0 and version 1. On success stores the handle; on
// failure stores null (17 for a name already registered, 2 for a bad
// argument, 1 when no work group could be allocated).
int UqTransport_Create(const UqTransportCallbacks* callbacks, const char* providerName, void* context,
                       const UqTransportWorkerTable* workers, int reserved0, int version, UqTransport** out);
// Unregisters the provider and frees its work group after the work queued on
// it has run. REQUIRES: not called from a library thread; every sync of the
// provider has completed. 2 for a null handle.
int UqTransport_Destroy(UqTransport* transport);

// ---- the sync description ----
// The options list of the sync: owned by the library, valid until the sync
// completes.
const UqTransportMetadata* UqTransportSyncSpec_GetOptions(const UqTransportSyncSpec* spec);
uint32_t UqTransportSyncSpec_GetSyncType(const UqTransportSyncSpec* spec);
void UqTransportSyncSpec_GetPeId(const UqTransportSyncSpec* spec, UqUuid* out);

// ---- one sync ----
void UqTransport_SetSyncConsumerData(UqSyncData* sync, void* data);
void* UqTransport_GetSyncConsumerData(UqSyncData* sync);

// One disk of a sync: the library's key and the disk id text (valid until
// the sync completes). 24 bytes.
typedef struct UqTransportDiskId {
   UqUuid diskKey;
   const char* diskId;
} UqTransportDiskId;
// The sync's disks, in the library's order; the array is the library's.
int UqTransport_GetDiskIds(UqSyncData* sync, uint32_t* count, const UqTransportDiskId** disks);
int UqTransport_SyncSetProgress(UqSyncData* sync, uint32_t percent);
// status 0 (done) or 2 (failed); results may be null. Takes the list.
// 2 when the sync was completed before (the list is freed all the same).
int UqTransport_SyncComplete(UqSyncData* sync, int status, UqTransportMetadata* results);

// ---- metadata lists ----
UqTransportMetadata* UqTransport_CreateMetadata(void);
// Appends one item; keys are not made unique. 2 for a null argument.
int UqTransport_AddMetadataItem(UqTransportMetadata* list, const char* key, const char* value);
void UqTransport_DestroyMetadata(UqTransportMetadata* list);

// Iteration in insertion order. The iterator is a value; it is invalidated
// by adding to the list.
typedef struct UqTransportMetadataIterator {
   const UqTransportMetadata* list;
   size_t index;
} UqTransportMetadataIterator;
UqTransportMetadataIterator UqTransportMetadata_Begin(const UqTransportMetadata* list);
int UqTransportMetadata_IsEnd(const UqTransportMetadataIterator* it);
// REQUIRES: !IsEnd.
const char* UqTransportMetadata_GetKey(const UqTransportMetadataIterator* it);
const char* UqTransportMetadata_GetValue(const UqTransportMetadataIterator* it);
void UqTransportMetadata_Next(UqTransportMetadataIterator* it);

// ---- one disk's snapshot ----
// 16 while another handle of the same disk is open, 6 for a key the sync
// does not have.
int UqTransport_GetSnapshotHandle(UqSyncData* sync, const UqUuid* diskKey, UqSnapshotHandle** out);
void UqTransport_ReleaseSnapshotHandle(UqSnapshotHandle* handle);
uint64_t UqTransport_GetExtentSize(const UqSnapshotHandle* handle);
// The disk's size in whole or partial extents.
uint64_t UqTransport_GetDiskSizeInExtents(const UqSnapshotHandle* handle);

// The snapshot's size: the number of its changed extents.
typedef void (*UqSnapshotSizeCallback)(void* context, int status, uint64_t changedExtents);
// The changed extents within [first, last] as a new set the callback owns
// (null on failure); nextStart is the first extent after last, 0 when last
// is the disk's last extent.
typedef void (*UqSnapshotExtentsCallback)(void* context, int status, UqExtentSetData* extents, uint64_t nextStart);
typedef void (*UqSnapshotReadCallback)(void* context, int status, uint64_t bytesRead);
typedef void (*UqSnapshotRetireCallback)(void* context, int status);

int UqTransport_GetSnapshotSize(UqSnapshotHandle* handle, UqSnapshotSizeCallback cb, void* context);
// 2 when first > last or last is beyond the disk.
int UqTransport_GetSnapshotExtents(UqSnapshotHandle* handle, uint64_t first, uint64_t last,
                                   UqSnapshotExtentsCallback cb, void* context);
// The j-th extent of the set (in ascending order) lands at j × extent size
// of the buffer; bytes past the disk's end read as zeroes. 2 when the buffer
// cannot hold every extent of the set. The set is read during the call.
// bytesRead may be fewer than the set's extents hold (a short read): the
// bytes past that count are not the snapshot's.
int UqTransport_ReadSnapshotExtents(UqSnapshotHandle* handle, const UqExtentSetData* extents, void* buffer,
                                    uint64_t bufferBytes, UqSnapshotReadCallback cb, void* context);
// Marks [first, last] as sent: retired extents are no longer changed.
int UqTransport_RetireSnapshotExtents(UqSnapshotHandle* handle, uint64_t first, uint64_t last,
                                      UqSnapshotRetireCallback cb, void* context);

// ---- extent sets ----
UqExtentSetData* UqTransportExtentSet_Create(uint64_t first, uint64_t last);
void UqTransportExtentSet_Destroy(UqExtentSetData* set);
int UqTransportExtentSet_Add(UqExtentSetData* set, uint64_t extent);
int UqTransportExtentSet_AddClosedRange(UqExtentSetData* set, uint64_t first, uint64_t last);
// Removing what the set does not hold is no failure.
int UqTransportExtentSet_RemoveClosedRange(UqExtentSetData* set, uint64_t first, uint64_t last);
uint64_t UqTransportExtentSet_GetCardinality(const UqExtentSetData* set);
// The range given at creation.
uint64_t UqTransportExtentSet_GetRangeMin(const UqExtentSetData* set);
uint64_t UqTransportExtentSet_GetRangeMax(const UqExtentSetData* set);
// Iterators in ascending order, from the smallest extent or from the
// smallest one not below `extent`; each is destroyed by its user. An
// iterator is invalidated by changing the set.
UqExtentSetIterator* UqTransportExtentSet_Begin(const UqExtentSetData* set);
UqExtentSetIterator* UqTransportExtentSet_BeginAt(const UqExtentSetData* set, uint64_t extent);
int UqTransportExtentSet_IsEnd(const UqExtentSetIterator* it);
void UqTransportExtentSet_Next(UqExtentSetIterator* it);
// REQUIRES: !IsEnd.
uint64_t UqTransportExtentSet_GetCurrentExtent(const UqExtentSetIterator* it);
void UqTransportExtentSet_DestroyIterator(UqExtentSetIterator* it);

// ---- the protected entity's files ----
typedef void (*UqPeFileSizeCallback)(void* context, int status, const UqUuid* pe, UqTransportPeMetadataKey key,
                                     uint32_t index, uint64_t sizeBytes);
typedef void (*UqPeFileReadCallback)(void* context, int status, const UqUuid* pe, UqTransportPeMetadataKey key,
                                     uint32_t index, uint64_t offset, void* buffer, uint64_t bytesRead);
// The number of items under key (0 for another entity or an unknown key).
uint32_t UqTransport_GetPeFileMetadataCount(UqSyncData* sync, const UqUuid* pe, UqTransportPeMetadataKey key);
// 6 for an item the sync does not have.
int UqTransport_GetPeFileMetadataSize(UqSyncData* sync, const UqUuid* pe, UqTransportPeMetadataKey key, uint32_t index,
                                      UqPeFileSizeCallback cb, void* context);
// Reads up to bufferBytes from offset; a read at or past the end reads 0
// bytes with status 0.
int UqTransport_ReadPeFileMetadata(UqSyncData* sync, const UqUuid* pe, UqTransportPeMetadataKey key, uint32_t index,
                                   uint64_t offset, void* buffer, uint64_t bufferBytes, UqPeFileReadCallback cb,
                                   void* context);

// ---- UUID text ----
// Lower-case "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" and a terminating zero.
void UqUuid_ToString(const UqUuid* uuid, char buffer[37]);
// 0 (out unchanged) for text that is not 36 characters of that form
// (either case).
int UqUuid_FromString(const char* text, UqUuid* out);

// ---- the driver: the library's side of a sync ----
typedef struct UqTransportDriverDisk {
   UqUuid diskKey;
   const char* diskId;
   const char* imagePath;   // the snapshot's data: a local file
   uint64_t extentSize;     // bytes; 0 means 1 MiB
   const uint64_t* changed; // changed extents; null means every extent
   size_t changedCount;
   uint32_t readDelayMs;    // a slow disk: each extent read waits this long first
   uint64_t shortReadBytes; // each read reports this many bytes fewer than it filled
} UqTransportDriverDisk;

typedef struct UqTransportDriverFile {
   UqTransportPeMetadataKey key;
   uint32_t index;
   const void* data;
   uint64_t size;
} UqTransportDriverFile;

typedef struct UqTransportDriverSync {
   const char* providerName;
   uint32_t syncType;
   UqUuid pe;
   const UqTransportMetadata* options; // copied
   const UqTransportDriverDisk* disks; // copied
   size_t diskCount;
   const UqTransportDriverFile* files; // copied
   size_t fileCount;
} UqTransportDriverSync;

// Starts a sync toward the named provider (its sync-start callback runs on
// a library thread). Null when no provider has that name. The driver owns
// the sync until UqTransportDriver_Release.
UqSyncData* UqTransportDriver_StartSync(const UqTransportDriverSync* request);
// Calls the provider's sync-cancel on the calling thread; its answer, or 2
// once the provider has unregistered.
int UqTransportDriver_CancelSync(UqSyncData* sync, int cancelType);
// Waits up to timeoutMs for the completion; 1 and the status, or 0.
int UqTransportDriver_WaitComplete(UqSyncData* sync, int timeoutMs, int* status);
// The result list of a completed sync (null when none was given); owned by
// the sync.
const UqTransportMetadata* UqTransportDriver_GetResults(UqSyncData* sync);
// The last percentage the provider reported (0 before any).
uint32_t UqTransportDriver_GetProgress(UqSyncData* sync);
// How many times the provider called UqTransport_SyncComplete.
uint32_t UqTransportDriver_CompleteCount(UqSyncData* sync);
// Whether every extent of [first, last] of the disk has been retired.
int UqTransportDriver_IsRetired(UqSyncData* sync, const UqUuid* diskKey, uint64_t first, uint64_t last);
// REQUIRES: the sync has completed (or the provider never got it).
void UqTransportDriver_Release(UqSyncData* sync);

#ifdef __cplusplus
}
#endif
