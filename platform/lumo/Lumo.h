// Lumo: the platform's worker library, which other platform libraries use to
// run work on threads of their own.
//
// Contract the system relies on:
//  - Lumo_Init stores the thread-creation and thread-destruction callbacks;
//    the library creates every worker thread through them, never by itself,
//    so the host process decides how many threads exist and what they are
//    called. It returns 1, or 0 when the library is already initialised or a
//    callback is missing (nothing is stored then).
//  - Lumo_SetThreadLimit caps the workers the library will ask for; a limit
//    below 1 is taken as 1.
//  - Lumo_RegisterOpIDFunctions gives the library the host's per-thread
//    operation-id accessors; work it runs carries the id of the thread that
//    queued it.
//  - Lumo_Exit forgets the callbacks; after it Lumo_Init may be called again.
//  - The calls are meant for process set-up and tear-down, from one thread.
//    This stand-in starts no worker on its own: nothing in this system queues
//    work to the library yet.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*Lumo_ThreadFn)(void* arg);
// Creates a thread running fn(arg); returns 1 and its id, or 0.
typedef int (*Lumo_CreateThreadFn)(Lumo_ThreadFn fn, void* arg, unsigned long long* threadId);
typedef void (*Lumo_DestroyThreadFn)(unsigned long long threadId);

typedef const char* (*Lumo_GetOpIdFn)(void);
typedef void (*Lumo_SetOpIdFn)(const char* opId);
typedef void (*Lumo_ResetOpIdFn)(void);

int Lumo_Init(Lumo_CreateThreadFn create, Lumo_DestroyThreadFn destroy);
void Lumo_SetThreadLimit(int limit);
void Lumo_RegisterOpIDFunctions(Lumo_GetOpIdFn get, Lumo_SetOpIdFn set, Lumo_ResetOpIdFn reset);
void Lumo_Exit(void);

// For tests: whether the library is initialised, and its thread limit.
int Lumo_IsInitialized(void);
int Lumo_GetThreadLimit(void);

#ifdef __cplusplus
}
#endif
