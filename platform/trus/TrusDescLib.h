// TrusDescLib: the platform's object-descriptor library. On object-store
// datastores a path names a small descriptor that points at an object; this
// library creates, opens, clones and removes such objects by their descriptor
// path. Handles it opens are TrusLib handles (TrusLib.h): they are read,
// written, sized and closed with TrusLib calls.
//
// This host has no object storage: TrusDescLib_IsSupported and
// TrusDescLib_IsSupportedEx answer 0 for every path, and the other calls fail
// with TRUSLIB_ERR_NOT_SUPPORTED on such paths. Test hooks (TrusTestHooks.h)
// can present a folder as object-backed; descriptor-backed objects are then
// kept as ordinary files at their descriptor path.
//
// Contract the system relies on: safe for concurrent use; statuses are
// TrusLibError words as described in TrusLib.h; a create of an existing object
// fails with TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_FILEIO, NEPIO_ERROR_FILE_EXISTS)
// and leaves the object as it was.
#pragma once

#include "platform/trus/TrusLib.h"

#ifdef __cplusplus
extern "C" {
#endif

// Storage classes and allocation types.
enum {
   TRUSDESC_CLASS_GENERIC = 1,
   TRUSDESC_ALLOC_THIN = 1,
};

// Whether the path is on object storage at all (descriptor-backed or through
// the object library's plain backend). flags: 0.
int TrusDescLib_IsSupportedEx(const char* fullPath, uint32_t flags);
// Whether the path is descriptor-backed.
int TrusDescLib_IsSupported(const char* path);

uint32_t TrusDescLib_PathToClass(const char* path);
uint32_t TrusDescLib_ClassToAllocType(uint32_t objClass);

// Creates a descriptor and its object of `size` bytes; policy may be NULL.
TrusLibError TrusDescLib_Create(const char* path, const char* policy, uint32_t objClass, uint32_t allocType,
                                uint64_t size);
// Removes the descriptor (flags bit 0x1: and its object).
TrusLibError TrusDescLib_Unlink(const char* path, uint32_t flags, uint32_t reserved);
// openMode: TRUSLIB_OPEN_*. On success *handle is a non-zero TrusLib handle.
TrusLibError TrusDescLib_Open(const char* path, uint32_t openMode, TrusLibHandle* handle);
// The storage's own clone of src to a new descriptor dst. Both must be
// descriptor-backed; an existing dst is refused (FILE_EXISTS).
TrusLibError TrusDescLib_Clone(const char* src, const char* dst, uint32_t flags, uint32_t allocType, uint32_t reserved);

#ifdef __cplusplus
}
#endif
