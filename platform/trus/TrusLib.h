// TrusLib: the platform's object library. An object is a flat array of bytes
// named by a path and reached through a small integer handle; device nodes of
// kernel drivers are opened the same way and take control calls
// (TrusLib_Ioctl).
//
// This host has no object storage. The stand-in keeps the library's plain
// file backend: an object is an ordinary file at its path, created, opened,
// read, written, truncated, copied and removed with the calls below. Device
// nodes exist only where a driver registered them (TrusDevice.h).
//
// Status words (TrusLibError): 0 is success. Otherwise bits 0..15 hold the
// error type (TrusLib_GetErrorType, platform/liberrors/LibErrors.h) and bits
// 16..47 a detail whose meaning depends on the type:
//   TRUSLIB_ERR_FILEIO     the detail is a NepIO result (NepIO.h); an object
//                          that already exists is (NEPIO_ERROR_FILE_EXISTS
//                          << 16) | TRUSLIB_ERR_FILEIO
//   TRUSLIB_ERR_ERRNO      the detail is an errno value
//   TRUSLIB_ERR_BAD_HANDLE the handle names no open object (for example one
//                          already closed)
//   other types carry no detail.
//
// Contract the system relies on:
//  - Safe for concurrent use without external synchronisation: distinct
//    handles are independent; one handle may be used by several threads at
//    once for Pread/Pwrite/GetSize; Close must not race other calls on the
//    same handle.
//  - Pread and Pwrite move the whole length or fail; a failed Pwrite may have
//    written part of the data. Nothing is synced by the library: what a crash
//    keeps of written data is what the file system keeps.
//  - Handle 0 is never a valid handle.
//  - A Close that fails keeps the handle open, except an errno failure of the
//    file's own close (the file is released by then); a Close of a handle
//    that is not open fails with TRUSLIB_ERR_BAD_HANDLE.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/liberrors/LibErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t TrusLibError;
typedef uint32_t TrusLibHandle;

enum {
   TRUSLIB_SUCCESS = 0,
   TRUSLIB_ERR_GENERIC = 1,
   TRUSLIB_ERR_FILEIO = 2,
   TRUSLIB_ERR_NOT_FOUND = 3,
   TRUSLIB_ERR_ERRNO = 4,
   TRUSLIB_ERR_LOCKED = 5,
   TRUSLIB_ERR_NOT_SUPPORTED = 7,
   TRUSLIB_ERR_BAD_PARAMETER = 8,
   TRUSLIB_ERR_BAD_HANDLE = 9,
};

#define TRUSLIB_MAKE_ERROR(type, detail) ((((uint64_t)(detail)) << 16) | (uint64_t)(type))

// Backend types; TrusLib_Type2Str names them ("file", "nbox", "qarn").
enum {
   TRUSLIB_BACKEND_FILE = 1,
   TRUSLIB_BACKEND_NBOX = 2,
   TRUSLIB_BACKEND_QARN = 3,
};

// Parameter set of TrusLib_CreateExtParams for an object of the plain file
// backend.
enum {
   TRUSLIB_EXT_PLAIN_FILE = 4,
};

// Open modes of TrusLibOpenRecord.
enum {
   TRUSLIB_OPEN_READ = 1,
   TRUSLIB_OPEN_READ_WRITE = 3,
};

// Create modes of TrusLibCreateRecord.
enum {
   TRUSLIB_CREATE_NEW = 3,     // an existing object is refused (FILE_EXISTS)
   TRUSLIB_CREATE_REPLACE = 4, // an existing object is emptied
};

// Parameters of the backend that holds a new object. Made by
// TrusLib_CreateExtParams (or the virtual-disk library), freed with
// TrusLib_FreeExtParams.
typedef struct TrusLibExtParams {
   char* path; // owned
   uint32_t version;
   uint32_t objClass;
   uint32_t paramKind; // TRUSLIB_EXT_*
   uint32_t flags;
} TrusLibExtParams;

typedef struct TrusLibCreateRecord {
   const char* path;
   uint32_t createMode;  // TRUSLIB_CREATE_*
   uint32_t objectKind;  // 2: a data object
   uint32_t permissions; // POSIX mode bits of the object
   const TrusLibExtParams* extParams;
} TrusLibCreateRecord;

typedef struct TrusLibOpenRecord {
   const char* path;
   uint32_t openMode; // TRUSLIB_OPEN_*
   uint32_t objClass;
   uint32_t flags;    // 0
   uint32_t reserved; // 0
} TrusLibOpenRecord;

// One extent of TrusLib_MoveData: length bytes from srcOffset of the source
// to dstOffset of the destination.
typedef struct TrusLibExtent {
   uint64_t srcOffset;
   uint64_t length;
   uint64_t dstOffset;
} TrusLibExtent;

// The 48-byte argument of TrusLib_Ioctl. The meaning of the function record
// belongs to the device's driver.
typedef struct TrusLibIoctlArgs {
   uint8_t reserved[32]; // zero
   uint32_t command;     // 32
   uint32_t pad;         // 36
   void* function;       // 40: the driver's function record
} TrusLibIoctlArgs;

// Static text of a backend type; unknown types give "unknown".
const char* TrusLib_Type2Str(uint32_t backend);

// REQUIRES: out != NULL. On success *out is a new record the caller frees
// with TrusLib_FreeExtParams; on failure *out is NULL.
TrusLibError TrusLib_CreateExtParams(const char* path, uint32_t version, uint32_t objClass, uint32_t paramKind,
                                     uint32_t flags, uint32_t reserved, TrusLibExtParams** out);
// Accepts NULL.
void TrusLib_FreeExtParams(TrusLibExtParams* params);

// Creates the object (mode 0600-style permissions from the record) and leaves
// it closed. On failure nothing is created, except that a replace may have
// emptied the old object.
TrusLibError TrusLib_Create(const TrusLibCreateRecord* record);

// Opens an object, or a registered device node (TrusDevice.h). On success
// *handle is non-zero; on failure it is left unchanged.
TrusLibError TrusLib_Open(const TrusLibOpenRecord* record, TrusLibHandle* handle);
// On success *handle becomes 0.
TrusLibError TrusLib_Close(TrusLibHandle* handle);

TrusLibError TrusLib_GetSize(TrusLibHandle handle, uint64_t* size);
TrusLibError TrusLib_Pread(TrusLibHandle handle, void* buffer, uint64_t length, uint64_t offset);
TrusLibError TrusLib_Pwrite(TrusLibHandle handle, const void* buffer, uint64_t length, uint64_t offset);
// Sets the object's size; flags 0.
TrusLibError TrusLib_Truncate(TrusLibHandle handle, uint64_t size, uint32_t flags);

// The data mover: copies the extents from src to dst inside the storage.
// REQUIRES: dst was opened for writing. On failure part of the data may have
// been copied.
TrusLibError TrusLib_MoveData(TrusLibHandle src, TrusLibHandle dst, const TrusLibExtent* extents, uint32_t numExtents,
                              uint32_t flags, void* reserved, uint32_t wait);

// Removes the object at path. A missing object fails with
// TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_FILEIO, NEPIO_ERROR_FILE_NOT_FOUND).
TrusLibError TrusLib_Unlink(const char* path, uint32_t flags, uint32_t reserved);

// Whether the object named by objectId supports the capability (for example
// "nativePossible", "nativeRpUriConst"). Without object storage every answer
// is 0, with success.
TrusLibError TrusLib_IsCapabilitySupportedByObjID(uint32_t reserved, const char* objectId, const char* capability,
                                                  int* supported);

// A control call on an open device node; the device's driver answers it.
// A handle that is an object, not a device, fails with
// TRUSLIB_ERR_NOT_SUPPORTED.
TrusLibError TrusLib_Ioctl(TrusLibHandle handle, TrusLibIoctlArgs* args);

#ifdef __cplusplus
}
#endif
