// Ozel: the thread registry of the platform's general helper library.
//
// Starts named threads for the platform's C libraries and gives back an id
// that Ozel_DestroyThread later waits for. Thread names longer than the
// kernel's 15 characters are cut for the kernel; the registry keeps them whole.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t Ozel_ThreadId;
#define OZEL_INVALID_ID ((Ozel_ThreadId)0)

// Records the name of the library that uses the registry. Always succeeds;
// may be called more than once.
int Ozel_Init(const char* libraryName);

// Stack size in bytes of threads started afterwards; 0 keeps the system's.
void Ozel_SetDefaultStackSize(size_t bytes);

// Starts a thread named name that runs body(ctx). Returns 1 and stores a new
// id (never OZEL_INVALID_ID) in *id; on failure returns 0, stores
// OZEL_INVALID_ID and sets errno. The thread stays registered after body
// returns until Ozel_DestroyThread.
int Ozel_CreateThread(void (*body)(void* ctx), void* ctx, const char* name, Ozel_ThreadId* id);

// Waits until the thread's body has returned and forgets the id. The body is
// not interrupted: callers tell it to stop first. Called from the thread
// itself it only forgets the id (the thread is released when it ends).
// Returns 0 for an unknown id.
int Ozel_DestroyThread(Ozel_ThreadId id);

// The registered name of the calling thread, or null for a thread the
// registry did not start. Valid while the thread runs.
const char* Ozel_CurrentThreadName(void);

#ifdef __cplusplus
}
#endif
