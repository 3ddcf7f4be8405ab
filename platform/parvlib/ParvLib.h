// ParvLib: the platform's virtual-disk library.
//
// A virtual disk is a chain of links: a base disk and redo-log children, each
// child naming its parent. A disk is opened by the path of its top link's
// descriptor, and the whole chain is opened with it; link offsets count from
// the opened link (offset 0) down to the base. Reads go through the chain:
// a sector comes from the nearest link that holds it, and reads as zeros when
// none does. Writes, unmaps and descriptor changes go to the opened link.
// Sectors are 512 bytes (PARVLIB_SECTOR_SIZE).
//
// On-disk format of one link, for a descriptor "<dir>/<stem>.zimg":
//   <stem>.zimg         descriptor: key = value text (platform/helpers/Glosa.h);
//                       structural keys plus the descriptor database, whose
//                       keys are stored with the prefix "ddb.".
//   <stem>-sparse.zimg  data: grain g at byte g * grain size (a sparse file).
//   <stem>-map.zimg     grain map: 2 bits per grain (0 not held, 1 data, 3 data pending a flush,
//                       2 zeros that hide the parents), grain g in byte g / 4.
// Every link is stored sparse; disk type 11 ("flat") is recorded in the
// descriptor and reported, but stored the same way. The data and map files
// are found by plain name beside the descriptor, so a descriptor copied on
// its own (without them) opens only with PARVLIB_OPEN_DESCRIPTOR_ONLY; an
// open for data IO reports PARVLIB_ERR_CORRUPT.
//
// Allocation is tracked exactly, per grain (8 sectors unless created
// otherwise): a grain is held by a link from the first write to it until it
// is unmapped. A write that takes a new grain writes the whole grain (the
// rest filled from the parents, or zeros), so a grain never shows stale data.
//
// Crash safety: data is written before the map bits that make it visible
// are written to the map file. The map on disk names a grain whose data may
// not be durable only as pending (state 3), and the descriptor's "bootId"
// says in which boot of the machine: a reopen in that boot (the process
// died, the page cache kept the bytes) reads pending grains as data; a
// reopen after the machine restarted drops them, so they read as before the
// write. A link that names no boot (the system does not tell it) flushes
// new grains' data with fdatasync before their bits are written instead, and
// so does every link for a grain that held zeros hiding the parents (a
// dropped grain reads as not held, which would show the parents' bytes).
// A background flush, off the answer path, flushes the data of completed
// writes (into new grains, settling them as data, and into grains already
// held) without making them durable any sooner by contract: only a close
// promises that. It starts once 32 MiB were written since the last one
// began, or once no write completed for 5 ms, never after each write (a
// flush drains the device, and flushes back to back would serve a stream
// of writes at a fraction of its speed); ParvLib_Wait starts it at once and
// waits for it. The close flushes what is left: what came in after the last
// background flush began, so a close after a pause or a wait has little
// left to flush.
// A flush that fails (in the background or in the close) may have lost
// what it should have made durable, and a later one need not say so: the
// close of that handle fails, and the descriptor records the failure at
// once, so that it outlives a process that dies before the close. While
// recorded, no open trusts the link's pending grains (they read as before
// their writes), and the next open for writing gives the link a new
// content id and clears the record: a caller that recorded the old content
// id sees that the link no longer holds what it recorded.
// Unmapped grains leave the map (flushed) before their data is released.
// Every completed write has reached the files: a write into grains the link
// already holds once its data did, a write that took new grains once its
// data and its map bits were written. A completed write survives the death of the
// process; it survives a power loss once ParvLib_Close has flushed the
// opened link's data and map (a close that cannot flush returns the
// failure). A crash can lose: writes not yet completed (each of their grains
// reads as before the write or as written, and grains already held may read
// partly new); after a power loss, the writes completed since the last
// close, in the same way; descriptor changes made with
// ParvLib_DBSetDelayed/ParvLib_DBRemoveDelayed and not yet written by
// ParvLib_Close (ParvLib_DBSet writes at once). Descriptors are replaced
// atomically (written aside, flushed, renamed). Files of links whose
// descriptor was never written or was already removed may stay behind as
// "<stem>-*.zimg"; they are not a disk and may be deleted.
//
// Data IO goes through the named asynchronous-IO manager of the open
// parameters (platform/kwimgr/KwiMgr.h); with PARVLIB_OPEN_DIRECT the data
// files are opened unbuffered, and the caller's buffers for ParvLib_Read and
// ParvLib_Write must then be 512-aligned. Map and descriptor IO is done by
// the library directly. A request that the manager completes with fewer
// bytes than asked is finished by the library (synchronously, on its worker
// thread), so a call that completes with success moved every sector; when
// the rest cannot be moved the call completes with that failure.
//
// Status codes (ParvLibError): the low byte is the kind, the bits above may
// carry a value (a file-IO result in bits 12-15 for kind 8, an errno in bits
// 16-31 for kind 9). 0 is success; 3 means an asynchronous call was accepted
// and its callback will run exactly once, later, on a library thread (never
// inside the call). Any other status from an asynchronous call means it was
// not accepted and the callback will not run. Callbacks run on the IO
// manager's completion thread, or on the library's one worker thread (for
// writes that took new grains, unmaps and refused requests), or, for a
// write or unmap of a disk that a copy mirrors, on the mirror's thread once
// the copy's target has the change too; a callback may
// start new calls but must not wait for another call of this library to
// complete.
//
// Thread safety: data IO calls (read, write, unmap) on one handle may come
// from several threads at once; the other calls on one handle are serialised
// by the caller. Different handles are independent. ParvLib_Wait and
// ParvLib_Close must not be called from inside a callback of the same
// handle (they wait for it).
//
// A link has one writer at a time. A handle keeps the opened link's map in
// memory: its reads go by it, and its writes, its unmaps and its close
// (which also settles the pending grains an earlier handle left) write its
// pages back to the map file. So while a handle is open on a link for data
// IO without PARVLIB_OPEN_READ_ONLY, no other handle or process may write or
// unmap that link: that handle's pages can later undo the other's changes,
// and its reads miss them. Handles that only read a link another one writes
// are opened read-only (or descriptor-only); they read the map as it was at
// their open. Opening one link for writing from two handles or processes at
// once is not detected.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/helpers/Mirl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PARVLIB_SECTOR_SIZE 512

typedef uint32_t ParvLibError;

#define PARVLIB_SUCCESS 0u
#define PARVLIB_ERR_FAILED 1u // generic failure, invalid argument
#define PARVLIB_ASYNC 3u      // accepted; the callback follows
#define PARVLIB_ERR_FILEIO 8u // NepIO result in bits 12-15
#define PARVLIB_ERR_SYSTEM 9u // errno in bits 16-31
#define PARVLIB_ERR_NO_SPACE 13u
#define PARVLIB_ERR_NO_PERMISSION 16u
#define PARVLIB_ERR_CORRUPT 18u // a map or data file does not match its descriptor
#define PARVLIB_ERR_BAD_DESCRIPTOR 22u
#define PARVLIB_ERR_NOT_SUPPORTED 24u
#define PARVLIB_ERR_NOT_FOUND 25u // no disk at the path
#define PARVLIB_ERR_CANCELLED 33u
#define PARVLIB_ERR_READ_ONLY 38u
#define PARVLIB_ERR_CHAIN 43u // a parent is missing or does not match

#define PARVLIB_ERROR_KIND(e) ((e)&0xff)

// Disk (create) types.
#define PARVLIB_DISKTYPE_FLAT 11u
#define PARVLIB_DISKTYPE_SPARSE 12u
#define PARVLIB_DISKTYPE_ZESPARSE 26u // space-efficient sparse; cannot be grown
#define PARVLIB_DISKTYPE_SESPARSE 27u

// Open flags.
#define PARVLIB_OPEN_READ_ONLY 0x1u            // no data writes (descriptor changes allowed)
#define PARVLIB_OPEN_DIRECT 0x8000u            // unbuffered data IO
#define PARVLIB_OPEN_DESCRIPTOR_ONLY 0x100000u // no data files opened

typedef struct ParvLibDisk* ParvLibHandle;

typedef struct ParvLibOpenParams {
   const char* path; // the descriptor
   uint32_t flags;
   uint32_t reserved0;
   const char* kwiMgrName; // null or "" for the built-in manager
   void* reserved[4];
} ParvLibOpenParams;

// Disk information; freed with ParvLib_FreeInfo.
typedef struct ParvLibInfo {
   uint64_t capacity;        // 0: sectors
   uint32_t diskType;        // 8
   uint32_t allocType;       // 12
   uint32_t adapterType;     // 16
   uint32_t numLinks;        // 20
   char* objectId;           // 24: null when none
   char* parentFileNameHint; // 32: null for a base
   char* nativeParentHint;   // 40: null when none
   char* fileName;           // 48: the descriptor path
   uint32_t contentId;       // 56
   uint32_t parentContentId; // 60
   uint64_t grainSectors;    // 64
   uint8_t reserved1[64];    // 72
   uint64_t diskId;          // 136: stable id of the link, made at creation
   uint8_t reserved2[60];    // 144
   uint32_t diskFlags;       // 204: 1 basic, 2 over 64 TiB, 4 copy-on-write snapshots
} ParvLibInfo;

typedef void (*ParvLibCompletionFn)(void* ctx, ParvLibError status);
// Progress of a long operation; return 0 to stop it (status 33).
typedef int (*ParvLibProgressFn)(void* ctx, uint64_t done, uint64_t total);

typedef struct ParvLibObjExtParams {
   char* cookie;     // owned, freed with the record
   char* objectText; // owned
   uint32_t diskType;
   uint32_t flags;
} ParvLibObjExtParams;

typedef struct ParvLibCreateParam {
   char* path;            // 0: owned
   uint64_t capacity;     // 8: sectors
   uint32_t diskType;     // 16
   uint32_t adapterType;  // 20
   uint32_t allocType;    // 24
   uint32_t flags;        // 28: 0x20 linked clone, 0x2 native (both ignored)
   uint64_t grainSectors; // 32
   uint8_t nativeCapable; // 40: always 0 here
   uint8_t reserved[7];
   ParvLibObjExtParams* objExt; // 48: freed by the caller
} ParvLibCreateParam;

typedef struct ParvLibCloneParams {
   const char* destPath;
   uint32_t adapterType;
   uint32_t diskType;
   uint32_t allocType;
   uint32_t grainSize; // sectors, for ParvLib_Clone; 0 for the source's
   uint32_t flags;     // 0x2000 overwrite; 0x2 native (not supported)
   uint32_t mode;
   ParvLibObjExtParams* objExt;
} ParvLibCloneParams;

typedef struct ParvLibUnlinkParams {
   const char* path;
   uint32_t reserved;
   uint32_t flags; // 4: keep the backing object (no object store here)
   const char* snapshotCookie;
} ParvLibUnlinkParams;

typedef struct ParvLibUnmapInfo {
   uint8_t supported;
   uint64_t chunkSectors;     // second word
   uint64_t alignmentSectors; // third word
} ParvLibUnmapInfo;

typedef struct ParvLibSparseInfo {
   uint8_t isSparse;
   uint32_t sparseType; // the disk type
   uint64_t grainSectors;
} ParvLibSparseInfo;

// Library set-up. ParvLib_Init can be made to fail (platform/helpers/PlatformInit.h).
ParvLibError ParvLib_Init(void);
void ParvLib_Exit(void);

const char* ParvLib_Err2String(ParvLibError e);
ParvLibError ParvLib_MakeErrorFromSystem(int err);
ParvLibError ParvLib_MakeErrorFromObj(uint64_t objError);
ParvLibError ParvLib_MakeErrorFromFileIO(uint32_t nepioResult);

// Creates a base disk of capacity sectors (grainSectors 0: 8). Refuses an
// existing descriptor (EEXIST).
ParvLibError ParvLib_CreateDisk(const char* path, uint64_t capacity, uint32_t diskType, uint32_t adapterType,
                                uint32_t grainSectors);

ParvLibError ParvLib_Open(const char* path, uint32_t flags, ParvLibHandle* h);
ParvLibError ParvLib_OpenExWithInfo(const ParvLibOpenParams* params, ParvLibHandle* h, ParvLibInfo** info);
// Waits for outstanding IO, flushes the opened link's data and map (when
// opened for writing; data that nothing reached since the handle's last
// flush of it is not flushed again), writes delayed descriptor changes,
// closes the chain.
// The handle is gone afterwards, also when an error is returned.
ParvLibError ParvLib_Close(ParvLibHandle h);
ParvLibError ParvLib_GetInfo(ParvLibHandle h, ParvLibInfo** info);
void ParvLib_FreeInfo(ParvLibInfo* info);
ParvLibError ParvLib_NotifyUnstun(ParvLibHandle h);

// Asynchronous data IO of numSectors sectors from startSector.
ParvLibError ParvLib_Read(ParvLibHandle h, uint64_t startSector, uint64_t numSectors, void* buf, ParvLibCompletionFn cb,
                          void* ctx);
ParvLibError ParvLib_Write(ParvLibHandle h, uint64_t startSector, uint64_t numSectors, const void* buf,
                           ParvLibCompletionFn cb, void* ctx);
// Afterwards the range reads as zeros; whole grains are released.
ParvLibError ParvLib_Unmap(ParvLibHandle h, uint64_t startSector, uint64_t numSectors, uint32_t r0, uint32_t r1,
                           ParvLibCompletionFn cb, void* ctx);
// Waits until every accepted call of the handle has called its callback,
// and for the background flush of the writes they made (see above).
ParvLibError ParvLib_Wait(ParvLibHandle h);

// Sets bit i of a new vector (*bits, freed with Mirl_Free) when chunk i
// (chunkSectors each, from startSector) is held by any link at offsets
// fromLink..toLink. A toLink of 0 reaches down to the base unless flags has
// PARVLIB_ALLOC_EXACT_LINKS: an answer that leaves out a parent's grains could
// make a caller skip data the disk shows. A chunk inside a held grain is held.
// *count holds the chunks wanted and receives the chunks answered, fewer when
// the disk ends first.
#define PARVLIB_ALLOC_EXACT_LINKS 0x1u
ParvLibError ParvLib_GetAllocatedChunks(ParvLibHandle h, uint32_t fromLink, uint32_t toLink, uint64_t chunkSectors,
                                        uint64_t startSector, uint32_t flags, uint64_t r0, uint64_t r1, uint64_t* count,
                                        Mirl_Vector** bits);
ParvLibError ParvLib_GetUnmapInfo(ParvLibHandle h, ParvLibUnmapInfo* info);
ParvLibError ParvLib_GetSparseDiskInfo(ParvLibHandle h, ParvLibSparseInfo* info);
// Bytes the opened link's files take on the file system.
ParvLibError ParvLib_BottomLinkSpaceUsed(ParvLibHandle h, int r0, uint64_t* bytes);
int ParvLib_HasDigestDisk(ParvLibHandle h);

// Descriptor database of the opened link. DBGet stores a malloc'd copy, or
// null for an absent key.
ParvLibError ParvLib_DBGet(ParvLibHandle h, const char* key, char** value);
ParvLibError ParvLib_DBSet(ParvLibHandle h, const char* key, const char* value);
ParvLibError ParvLib_DBSetDelayed(ParvLibHandle h, const char* key, const char* value);
ParvLibError ParvLib_DBRemoveDelayed(ParvLibHandle h, const char* key);
// A new content id (also made by the first write after each open).
// "longContentID" is its "%08x" text; a new disk has "fffffffe". A child made
// by CreateChild and a copy made by Clone or CloneChildWithDestParent start
// with the content id of the link they read as (the parent's top, the
// source's top): they hold no new content until written.
ParvLibError ParvLib_UpdateContentID(ParvLibHandle h);
ParvLibError ParvLib_SetObjectId(ParvLibHandle h, const char* id, uint32_t r0);
ParvLibError ParvLib_GetObjectId(ParvLibHandle h, char** id);
ParvLibError ParvLib_GetObjectIdByFilename(const char* path, uint32_t r0, char** id);

// Hierarchy.
ParvLibError ParvLib_CreateChildCreateParam(ParvLibHandle parent, const char* childPath, ParvLibCreateParam** param);
void ParvLib_FreeCreateParam(ParvLibCreateParam* param);
ParvLibError ParvLib_CloneCreateObjExtParams(const ParvLibInfo* info, const char* path, uint32_t diskType, uint32_t r0,
                                             const char* objectText, uint32_t r1, uint32_t flags,
                                             ParvLibObjExtParams** out);
void ParvLib_FreeObjExtParams(ParvLibObjExtParams* p);
ParvLibError ParvLib_NotifySnapshotPrepare(ParvLibHandle h, uint32_t r0, uint32_t r1, ParvLibProgressFn fn, void* ctx);
ParvLibError ParvLib_NotifySnapshotFailure(ParvLibHandle h);
// Creates an empty redo-log child of the parent at param->path.
ParvLibError ParvLib_CreateChild(ParvLibHandle parent, const ParvLibCreateParam* param, ParvLibProgressFn fn,
                                 void* ctx);
// Throws away everything the child holds, so that it reads as its parent
// again. The parent may also be another link of the child's hierarchy (an
// older link of its chain, or a link of a sibling branch): the child then
// becomes its child, reading as it. Status 1 when parent belongs to another
// hierarchy (the two chains end in different bases), runs through the child,
// or has another grain size or a larger capacity.
ParvLibError ParvLib_RevertChild(ParvLibHandle child, ParvLibHandle parent, ParvLibProgressFn fn, void* ctx,
                                 uint32_t r0);
// Makes parentPath the parent of childPath (same capacity or smaller).
ParvLibError ParvLib_Reparent(const char* childPath, const char* parentPath, uint32_t r0, uint32_t r1);
// A standalone copy of what the chain reads, holding only the held grains
// (with a grain size of its own: the grains under which the chain holds
// data). The destination's descriptor is written last, so a failed or
// interrupted clone leaves no disk at the destination.
ParvLibError ParvLib_Clone(ParvLibHandle src, const ParvLibCloneParams* params, ParvLibProgressFn fn, void* ctx);
// A copy of the opened link alone, as a child of parentPath: a sparse link,
// or a space-efficient one when params->diskType asks for it.
ParvLibError ParvLib_CloneChildWithDestParent(ParvLibHandle src, const char* parentPath,
                                              const ParvLibCloneParams* params, ParvLibProgressFn fn, void* ctx,
                                              uint32_t r0);
ParvLibError ParvLib_Grow(const char* path, uint32_t r0, uint64_t newCapacity, uint32_t r1, ParvLibProgressFn fn,
                          void* ctx);
// Removes the disk: the descriptor first, then its data files.
ParvLibError ParvLib_UnlinkEx(const ParvLibUnlinkParams* params);
ParvLibError ParvLib_GetParentFullPath(const char* childPath, const char* hint, char** full);
ParvLibError ParvLib_RemoveNativeParent(const char* path, uint32_t r0, uint32_t r1);
// Renames a disk (all its files); a crash leaves the old or the new name, or both.
ParvLibError ParvLib_Rename(const char* from, const char* to, uint32_t r0);
// The child handle takes over the parent handle (and closes it with itself);
// used to build the chain for ParvLib_SyncCombine.
ParvLibError ParvLib_Attach(ParvLibHandle parent, ParvLibHandle child);
// Merges links 0..numLinks-1 (from the top) into the lowest of them and
// removes the others; the handle then refers to that link. A crash in the
// middle can be followed by the same combine again. fn's last call (done
// equal to total) comes once every grain is copied, before any descriptor
// of the chain changes; until then the chain opens as before.
ParvLibError ParvLib_SyncCombine(ParvLibHandle h, uint32_t linkOffset, uint32_t numLinks, ParvLibProgressFn fn,
                                 void* ctx);
ParvLibError ParvLib_ConsolidateNBoxDisks(const char* childPath, const char* parentPath, uint32_t r0);

// Mirror-driver support.
ParvLibError ParvLib_GetDiskCreateTypeAtOffset(ParvLibHandle h, uint32_t offset, uint32_t* type);
int ParvLib_IsSparse(uint32_t diskType);
ParvLibError ParvLib_GetDiskFHIDAtOffset(ParvLibHandle h, uint32_t offset, uint64_t* fhid, uint32_t r0);
ParvLibError ParvLib_OpenCOWNodeAtOffset(ParvLibHandle h, uint32_t offset, uint64_t diskId, char** nodePath,
                                         uint32_t* cowHandle, uint64_t* fhid);
// Installs the open disk h as the disk of the driver node. With flags
// PARVLIB_MIRROR_COPY_SOURCE the node copies into h from another disk: arg is
// the open handle of that source, which the driver's copy reads (it must stay
// open until the detach). Where the source shows zeros (unmapped, or held by
// no link) h is unmapped rather than written, so h's parents do not show
// through. Every write and unmap of the source's opened link while the
// mirror is installed also reaches h, whatever the copy had done with those
// sectors: one made through any handle of this process (arg itself, or
// another handle while arg is read-only: the source has one writer, see
// above) is made to h before it completes to its writer (its completion may
// then run on the mirror's own thread), one made by another process once it
// completed before the detach began. For the latter the detach reads again
// what the source's opened link holds.
// Without the flag arg is not read and the copy works inside h's own chain,
// writing zeros where the chain shows them.
#define PARVLIB_MIRROR_COPY_SOURCE 0x1u
ParvLibError ParvLib_InstallMirrorDriver(ParvLibHandle h, const char* nodePath, uint32_t r0, uint32_t* mirrorId,
                                         uint64_t* mirrorValue, uint32_t* deviceHandle, void* arg, uint32_t flags);
ParvLibError ParvLib_DetachMirrorDriver(ParvLibHandle h, uint32_t mirrorId, uint64_t mirrorValue, uint32_t r0);
// After the mirror driver has copied links 0..numLinks-1 into the lowest
// one: removes the others, as the end of ParvLib_SyncCombine does.
ParvLibError ParvLib_FixDescriptorAfterCombine(ParvLibHandle h, uint32_t linkOffset, uint32_t numLinks);
ParvLibError ParvLib_NotifyCollapse(ParvLibHandle h, uint32_t linkOffset, uint32_t numLinks, uint32_t r0, uint32_t r1,
                                    uint32_t r2);

#ifdef __cplusplus
}
#endif
