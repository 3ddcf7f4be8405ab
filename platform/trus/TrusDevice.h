// Device nodes of the object library: how a kernel driver's node appears to
// TrusLib_Open, TrusLib_Ioctl and TrusLib_Close.
//
// A driver (on this host an in-process fake) registers a path, or a folder
// prefix ending in "/" that covers every path beneath it. TrusLib_Open of a
// covered path calls the driver's open, which may refuse it; TrusLib_Ioctl on
// the handle calls the driver's ioctl; TrusLib_Close calls its close.
//
// Contract: registration, lookup and removal are safe for concurrent use. The
// callbacks run on the thread that makes the TrusLib call, without any lock of
// the library held, so they may call TrusLib themselves. Unregister does not
// close nodes already open; their later calls still reach the driver, so the
// driver must outlive its open nodes. A later registration of the same text
// replaces the earlier one; an exact path wins over a prefix, a longer prefix
// over a shorter.
#pragma once

#include "platform/trus/TrusLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TrusLibDeviceOps {
   // Opens the node at path; on success sets *node (any value, handed back to
   // ioctl and close).
   TrusLibError (*open)(void* ctx, const char* path, void** node);
   TrusLibError (*ioctl)(void* ctx, void* node, TrusLibIoctlArgs* args);
   // May be NULL.
   void (*close)(void* ctx, void* node);
} TrusLibDeviceOps;

// REQUIRES: ops and its open and ioctl are non-NULL and stay valid until
// unregistered and every node is closed.
TrusLibError TrusLib_RegisterDevice(const char* pathOrPrefix, const TrusLibDeviceOps* ops, void* ctx);
void TrusLib_UnregisterDevice(const char* pathOrPrefix);

#ifdef __cplusplus
}
#endif
