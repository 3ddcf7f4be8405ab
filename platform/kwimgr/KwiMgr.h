// KwiMgr: the platform's asynchronous-IO manager library.
//
// Programs register named IO managers as tables of plain callback functions
// (KwiMgr_Ops). Libraries that do file IO (the virtual-disk library) open
// their files by manager name, and every operation on such a file is sent to
// that manager's callbacks. The library itself brings one manager, the
// built-in Linux kernel AIO manager (KWIMGR_DEFAULT_MANAGER), used when a
// file is opened with a null or empty manager name.
//
// Results are 64-bit words: the low 16 bits are the kind, the bits above a
// value. Kind 0 success (value: 0 or a control call's return), 1 queued (the
// completion function runs later, exactly once), 2 system error (value: the
// errno), 3 file-library error (value: the NepIO result).
//
// The built-in manager queues asynchronous requests to the kernel with
// io_submit and reaps them on its own thread, which calls the completion
// functions; completions never run inside the queueing call. Files opened
// with NEPIO_ACCESS_UNBUFFERED use O_DIRECT; a request whose buffers are not
// 512-aligned goes through an aligned bounce buffer, one whose offset or
// length is not is refused (EINVAL). If
// the kernel refuses an AIO context (or TAVD_KWIMGR_THREAD_IO=1 is set when
// the library starts) the manager does the IO on its own thread instead,
// with the same guarantees. A completed write has reached
// the file (the page cache, or the device for O_DIRECT); it is durable only
// after an fdatasync of the file's descriptor.
//
// Thread safety: all functions may be called from any thread, including from
// inside a completion function. Registration functions must not race with
// opens through the manager being added or removed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t KwiMgr_Result;

enum { KWIMGR_KIND_SUCCESS = 0, KWIMGR_KIND_QUEUED = 1, KWIMGR_KIND_ERRNO = 2, KWIMGR_KIND_NEPIO = 3 };

#define KWIMGR_MAKE_RESULT(kind, value) ((((uint64_t)(value)) << 16) | (uint64_t)(kind))
#define KWIMGR_RESULT_KIND(r) ((uint32_t)((r)&0xffff))
#define KWIMGR_RESULT_VALUE(r) ((r) >> 16)
#define KWIMGR_DEFAULT_MANAGER "kwimgr-aio"

typedef enum KwiMgrOpType { KWIMGR_OP_READ = 0, KWIMGR_OP_WRITE = 1 } KwiMgrOpType;

// Called once per queued request with the client data and cookie given to
// the queue call, the bytes moved and the result.
typedef void (*KwiMgr_CompletionFn)(void* clientData, uint32_t cookie, uint64_t bytes, KwiMgr_Result result);

// A context the library passes to callbacks: one per manager and one per
// open file. The word privateWord points at belongs to the manager, which
// stores its own object there (at open or init) and reads it back later.
typedef struct KwiMgr_Context {
   const char* managerName; // +0
   void* library;           // +8, the library's own
   void** privateWord;      // +16
   void* privateStorage;    // +24, where privateWord points
} KwiMgr_Context;

// The callback record of a manager: 21 machine words, owned by the program,
// which keeps it alive until KwiMgr_DelMgr has returned.
typedef struct KwiMgr_Ops {
   const char* name;                                               // 0
   void (*getAlignment)(uint64_t* bufferAlign, uint64_t* ioAlign); // 1
   int (*init)(KwiMgr_Context* mgr);                               // 2: non-zero = ready
   void (*exit)(KwiMgr_Context* mgr);                              // 3
   KwiMgr_Result (*open)(KwiMgr_Context* mgr, KwiMgr_Context* file, const char* path, uint32_t access,
                         uint32_t action);       // 4
   KwiMgr_Result (*close)(KwiMgr_Context* file); // 5
   KwiMgr_Result (*queue)(KwiMgr_Context* file, const struct iovec* iov, uint32_t iovCount, KwiMgrOpType op,
                          uint64_t offset, uint64_t length, uint32_t cookie, KwiMgr_CompletionFn fn,
                          void* clientData); // 6: null fn = synchronous
   void* reserved7;                          // 7
   KwiMgr_Result (*ioctl)(KwiMgr_Context* file, uint32_t request, void* arg, uint32_t unused, KwiMgr_CompletionFn fn,
                          void* clientData);                       // 8
   int (*sync)(KwiMgr_Context* file);                              // 9: waits for queued requests
   KwiMgr_Result (*getSize)(KwiMgr_Context* file, uint64_t* size); // 10
   KwiMgr_Result (*truncate)(KwiMgr_Context* file, uint64_t size); // 11
   KwiMgr_Result (*reserved12)(void);                              // 12
   int (*reserved13)(void);                                        // 13
   void (*forceSyncMode)(KwiMgr_Context* file, int on);            // 14
   void (*reserved15)(void);                                       // 15
   int (*supportsFileSize)(KwiMgr_Context* file, uint64_t size);   // 16
   KwiMgr_Result (*getAllocSize)(KwiMgr_Context* file, uint64_t* logical, uint64_t* allocated); // 17
   KwiMgr_Result (*reserved18)(void);                                                           // 18
   KwiMgr_Result (*getFlags)(KwiMgr_Context* file, uint32_t* flags);                            // 19
   KwiMgr_Result (*getFd)(KwiMgr_Context* file, uint32_t* fd);                                  // 20
} KwiMgr_Ops;

// Brings the library up (and its built-in manager). Returns 1, or 0 when it
// cannot start (or is told to fail, see platform/helpers/PlatformInit.h).
// The file functions below bring it up on first use when nobody has.
int KwiMgr_Init(void);
// Removes every manager (calling their exit callbacks) and stops the
// built-in manager. REQUIRES: no file is open.
void KwiMgr_Cleanup(void);

// Adds a manager and calls its init callback on the calling thread before
// returning. Returns 1 when added (disabled until KwiMgr_EnableMgr), 0 when
// the name is taken, a callback is missing or init returned 0.
int KwiMgr_AddMgr(const KwiMgr_Ops* ops);
// Opens through a disabled manager fail (ENODEV).
int KwiMgr_EnableMgr(const KwiMgr_Ops* ops, int enable);
// Calls the exit callback and forgets the manager. Unknown records are
// ignored. REQUIRES: no file opened through it is still open.
void KwiMgr_DelMgr(const KwiMgr_Ops* ops);

typedef struct KwiMgr_File KwiMgr_File;

// Opens path through the named manager (null or "" for the built-in one).
// access and action are those of NepIO_Open. Success stores the file and
// returns kind 0; otherwise *file is null and the result says why (ENODEV
// for an unknown or disabled manager).
KwiMgr_Result KwiMgr_OpenFile(const char* managerName, const char* path, uint32_t access, uint32_t action,
                              KwiMgr_File** file);

// Closes and frees the file. REQUIRES: none of its requests is still queued.
KwiMgr_Result KwiMgr_CloseFile(KwiMgr_File* file);

// Queues a read or write of length bytes at offset, scattered over or
// gathered from the iovecs (iovCount 0: iov[0].iov_base holds length bytes).
// With fn: returns kind 1 and calls fn exactly once later, or returns an
// error and never calls it. Without fn: does the IO on the calling thread and
// returns its result. A read past the end of the file completes with fewer
// bytes.
KwiMgr_Result KwiMgr_Queue(KwiMgr_File* file, const struct iovec* iov, uint32_t iovCount, KwiMgrOpType op,
                           uint64_t offset, uint64_t length, uint32_t cookie, KwiMgr_CompletionFn fn, void* clientData);

// Waits until the manager has taken every request queued on the file.
// Returns whether any was queued.
int KwiMgr_SyncFile(KwiMgr_File* file);

KwiMgr_Result KwiMgr_GetFileSize(KwiMgr_File* file, uint64_t* size);
KwiMgr_Result KwiMgr_TruncateFile(KwiMgr_File* file, uint64_t size);
KwiMgr_Result KwiMgr_GetAllocSize(KwiMgr_File* file, uint64_t* logical, uint64_t* allocated);
int KwiMgr_SupportsFileSize(KwiMgr_File* file, uint64_t size);
KwiMgr_Result KwiMgr_Ioctl(KwiMgr_File* file, uint32_t request, void* arg);
KwiMgr_Result KwiMgr_GetFd(KwiMgr_File* file, uint32_t* fd);
KwiMgr_Result KwiMgr_GetFlags(KwiMgr_File* file, uint32_t* flags);
const char* KwiMgr_GetManagerName(const KwiMgr_File* file);

#ifdef __cplusplus
}
#endif
