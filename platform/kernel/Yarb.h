// Yarb: the platform's poll loop. One thread watches registered
// descriptors and calls each one's callback when it polls readable.
//
// Contract the system relies on:
//  - A callback runs on the poll-loop thread, one at a time, as long as its
//    descriptor is readable (level-triggered): a callback that does not
//    drain its descriptor is called again.
//  - After Yarb_CallbackRemove returns, the callback is not running and is
//    not called again (removing from inside the callback itself is allowed).
//  - The same (function, client data, descriptor) is registered at most
//    once; a second registration fails with EEXIST.
//  - All functions are safe on any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*Yarb_Fn)(void* clientData);

// Returns 0 or an errno value.
int Yarb_Callback(int pollClass, uint32_t flags, Yarb_Fn fn, void* clientData, int type, int fd);
// Returns 0, or ENOENT when no such callback is registered.
int Yarb_CallbackRemove(int pollClass, uint32_t flags, Yarb_Fn fn, void* clientData, int type);

#ifdef __cplusplus
}
#endif
