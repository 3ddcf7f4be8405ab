// QmrDriver: the storage mirror driver (device class "qmr"), which copies a
// disk's data inside the kernel: the allocated chunks of the upper links of
// an open disk chain into one of its links (a combine), or a source chain's
// data into a target disk (a copy).
//
// How it is reached:
//  - Its control node "<devices>/qmr/control" (HvkDevice.h: Hvk_DeviceIoctl
//    with QMR_CONTROL_COMMAND) removes device nodes (function 0).
//  - Kernel call 1212 (Hvk_MakeDevice, class "qmr") with a
//    QMR_DEVICE_REQUEST_SIZE-byte request (offsets QMR_REQ_*) makes the
//    device node "<devices>/qmr/<node name>".
//  - The virtual-disk library opens the node with TrusLib_Open, installs
//    itself as the node's disk (function QMR_FN_ATTACH_MIRROR, private to
//    the library) and hands the node's handle to its caller, who makes the
//    control calls on it with TrusLib_Ioctl (48-byte TrusLibIoctlArgs:
//    command QMR_CONTROL_COMMAND, the function record at byte 40).
//  - Every control call carries a function record (QmrFunctionRecord)
//    followed by its data, the record's data pointer pointing at that data.
//
// The copy, once started (function 2), goes region by region: the driver
// posts QMR_EVENT_BITMAP_REQUEST on the request's event channel (Hvk.h),
// waits up to the request's bitmap timeout for the region bitmap (function
// 6: bit i set when chunk (region start + i) is allocated), copies the set
// chunks and goes on with the region after the bits it got, until the
// capacity is covered. Then, or when it stops early (function 3, a bitmap
// that does not come in time, a failed copy, the disk detached), it posts
// QMR_EVENT_COPY_ENDED once (a node removed while it copies posts nothing).
// Both events carry the request's 64-bit cookie
// as their first 8 data bytes and nothing else. Progress (function 4): total
// bytes (the capacity), bytes covered so far, the exit flag (1 when the copy
// stopped before the end) and the status (0, or why it stopped). A copy that
// ran to the end has copied == total, exit 0, status 0. The request's
// missing-bitmap log interval is accepted and not used (this driver keeps no
// log); its other fields not named by QMR_REQ_* are not read.
//
// Contract the system relies on:
//  - Function 2 on a node that is not attached, or that was started before,
//    fails with TRUSLIB_ERR_BAD_PARAMETER. Function 3 on a copy that is not
//    running succeeds and posts nothing.
//  - A region bitmap is copied during the call; the caller's bits may be
//    freed when the call returns. A bitmap that does not start where the
//    driver waits fails with TRUSLIB_ERR_BAD_PARAMETER.
//  - After the node is detached (QMR_FN_DETACH_MIRROR) or removed (function
//    0) the driver no longer touches the disk; both wait for a copy step in
//    progress.
//  - Removing a node that does not exist answers status kHvkNotFound in the
//    function's data; the ioctl itself succeeds.
//  - Safe for concurrent use; events are posted from the driver's own copy
//    thread, one per device.
#pragma once

#include <stdint.h>

#include "platform/liberrors/LibErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QMR_DEVICE_CLASS "qmr"

enum {
   QMR_CONTROL_COMMAND = 3044,
   QMR_DEVICE_REQUEST_SIZE = 7331,
};

// Functions.
enum {
   QMR_FN_REMOVE_NODE = 0,
   QMR_FN_START_COPY = 2,
   QMR_FN_STOP_COPY = 3,
   QMR_FN_PROGRESS = 4,
   QMR_FN_REGION_BITMAP = 6,
   QMR_FN_ATTACH_MIRROR = 0x100, // virtual-disk library only
   QMR_FN_DETACH_MIRROR = 0x101, // virtual-disk library only
};

// Kernel events.
enum {
   QMR_EVENT_BITMAP_REQUEST = 0x80a,
   QMR_EVENT_COPY_ENDED = 0x80b,
};

// Byte offsets of the packed device request (all else zero).
enum {
   QMR_REQ_NODE_NAME = 0,                // text, at most 128 bytes with its NUL
   QMR_REQ_DISK_ID = 132,                // 64-bit
   QMR_REQ_FHID = 140,                   // 64-bit
   QMR_REQ_LINK_POSITION = 148,          // 32-bit: the link the driver works on
   QMR_REQ_SPARSE = 154,                 // byte
   QMR_REQ_ONE_SHL_32 = 162,             // 64-bit: 1 << 32
   QMR_REQ_BITMAP_TIMEOUT_MS = 170,      // 32-bit
   QMR_REQ_BITMAP_LOG_INTERVAL_MS = 174, // 32-bit
   QMR_REQ_CAPACITY_BYTES = 179,         // 64-bit
   QMR_REQ_DISK_FLAGS = 195,             // 32-bit
   QMR_REQ_CHANNEL = 200,                // text, at most 64 bytes with its NUL
   QMR_REQ_COOKIE = 264,                 // 64-bit
};

enum {
   QMR_NODE_NAME_MAX = 128,
   QMR_CHANNEL_NAME_MAX = 64,
};

typedef struct QmrFunctionRecord {
   uint32_t function;
   uint32_t dataLength;
   uint64_t data; // address of the function's data
} QmrFunctionRecord;

// Function 0 data (16 bytes).
#pragma pack(push, 1)
typedef struct QmrRemoveNodeData {
   uint32_t nameLength; // with the NUL
   uint64_t name;       // address of the node name
   uint32_t status;     // set by the driver
} QmrRemoveNodeData;
#pragma pack(pop)

// Function 4 data (32 bytes, filled by the driver).
enum {
   QMR_PROGRESS_TOTAL = 0,   // 64-bit
   QMR_PROGRESS_COPIED = 8,  // 64-bit
   QMR_PROGRESS_EXIT = 24,   // byte
   QMR_PROGRESS_STATUS = 26, // 32-bit
   QMR_PROGRESS_SIZE = 32,
};

// Function 6 data (24 bytes).
typedef struct QmrRegionBitmapData {
   uint32_t chunkBytes;
   uint32_t numBits;
   uint64_t regionStart; // in chunks
   uint64_t bits;        // address of the bits (Mirl storage layout: bit i in byte i / 8)
} QmrRegionBitmapData;

// The disk a node copies, as the virtual-disk library installs it. copy makes
// link `position` of the chain hold what the chain shows for the sectors
// [startSector, startSector + numSectors); it returns 0 or a library status.
typedef struct QmrMirrorDisk {
   void* ctx;
   uint32_t (*copy)(void* ctx, uint32_t position, uint64_t startSector, uint64_t numSectors);
} QmrMirrorDisk;

// Function QMR_FN_ATTACH_MIRROR data: the address of a QmrMirrorDisk that
// stays valid until QMR_FN_DETACH_MIRROR (no data) returns.

// Loads the driver: registers the class and makes "<devicesDir>/qmr/control"
// (creating the "qmr" folder). Returns 0 or an errno value. Loading again
// with the same folder does nothing; the driver stays for the process.
int QmrDriver_Load(const char* devicesDir);

// Whether a device node of that name exists, and how many exist (for tests
// and diagnostics).
int QmrDriver_NodeExists(const char* nodeName);
uint32_t QmrDriver_NodeCount(void);
// Stores the cookies of up to max nodes; returns how many were stored.
uint32_t QmrDriver_NodeCookies(uint64_t* cookies, uint32_t max);

#ifdef __cplusplus
}
#endif
