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
//  - The calls above are meant for process set-up and tear-down, from one
//    thread.
//  - Work groups: Lumo_AllocateGroupExImpl makes a group of worker threads
//    (at most the thread limit), each created through the host's callback;
//    it returns 1 and the group, or 0 when the library is not initialised or
//    a thread cannot be created (nothing is left behind then). Lumo_Queue
//    runs fn(arg) once on one of the group's threads, never inside the call,
//    in the order queued when the group has one thread; it returns 1, or 0
//    once the group is being freed. Lumo_FreeGroup runs the work already
//    queued, then ends the threads and waits for them through the host's
//    destroy callback. REQUIRES: Lumo_FreeGroup is not called from a thread
//    of the group it frees, and no Lumo_Queue on that group races with it.
//    Lumo_Queue may be called from any thread, including the group's own.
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

typedef struct LumoGroup LumoGroup;
typedef void (*Lumo_WorkFn)(void* arg);

int Lumo_Init(Lumo_CreateThreadFn create, Lumo_DestroyThreadFn destroy);
void Lumo_SetThreadLimit(int limit);
void Lumo_RegisterOpIDFunctions(Lumo_GetOpIdFn get, Lumo_SetOpIdFn set, Lumo_ResetOpIdFn reset);
void Lumo_Exit(void);

// maxThreads below 1 is taken as 1; flags must be 0; name labels the
// group's work in the host's thread names ("" allowed).
int Lumo_AllocateGroupExImpl(int maxThreads, int flags, const char* name, LumoGroup** out);
// priority: -2 is the library's ordinary priority, the only one this
// stand-in knows; flags and delayMs must be 0.
int Lumo_Queue(LumoGroup* group, int priority, Lumo_WorkFn fn, void* arg, int flags, int delayMs);
void Lumo_FreeGroup(LumoGroup* group);

// For tests: whether the library is initialised, and its thread limit.
int Lumo_IsInitialized(void);
int Lumo_GetThreadLimit(void);

#ifdef __cplusplus
}
#endif
