// GrusLib: the platform's IO-filter library, through which disk filters
// (such as the disk-encryption filter plug-in) are set up.
//
// Contract the system relies on:
//  - GrusLib_SetPlatformFunctions copies the host's table of platform
//    functions: the thread-creation function the library uses for its upcall
//    threads and the most upcall threads it may run. A null table or a null
//    thread-creation function is refused (returns 0, the previous table is
//    kept); otherwise it returns 1. No undo is needed.
//  - GrusLib_GetApi returns the library's API table, which filter plug-ins
//    receive when they are loaded; it is never null and stays valid for the
//    life of the process.
//  - Safe to call from any thread. This stand-in runs no filter itself.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*GrusLib_ThreadFn)(void* arg);
// Creates a named thread running fn(arg); returns 1, or 0 when it cannot.
typedef int (*GrusLib_CreateThreadFn)(const char* name, GrusLib_ThreadFn fn, void* arg);

typedef struct GrusLib_PlatformFunctions {
   GrusLib_CreateThreadFn createThread;
   void* reserved;        // unused, must be null
   int upcallThreadLimit; // at least 1
} GrusLib_PlatformFunctions;

typedef struct GrusLib_Api {
   unsigned version; // 1
} GrusLib_Api;

int GrusLib_SetPlatformFunctions(const GrusLib_PlatformFunctions* functions);
const GrusLib_Api* GrusLib_GetApi(void);

// For tests: the upcall limit in force (0 before any table was set).
int GrusLib_GetUpcallThreadLimit(void);

#ifdef __cplusplus
}
#endif
