// The platform's C logging library, through which the C libraries (virtual
// disk, IO filter, data protection, ...) write their messages.
//
// Contract the system relies on:
//  - Pemb_InitWithCustomInt installs one output function that receives every
//    message the library lets through, with the message's library level
//    (0..7, 5 is "info", a smaller number more severe) and the formatted text
//    in a writable buffer that the function may change; the text usually
//    ends with a newline. It returns a non-null handle, or null when the
//    library cannot start. A second call replaces the output.
//  - Before initialisation, and after Pemb_Exit, messages are dropped.
//  - Messages above the current level are dropped before formatting; the
//    level starts at the one given to Pemb_InitWithCustomInt.
//  - Every function may be called from any thread; the output function is
//    called on the logging thread, one message at a time per thread.
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*Pemb_CustomFunc)(int level, char* message);
typedef struct Pemb_Handle Pemb_Handle;

void Pemb_SetProductInfo(const char* name, const char* version, const char* build, const char* compileOption);
// config: the library's own configuration (null: none).
Pemb_Handle* Pemb_InitWithCustomInt(const void* config, Pemb_CustomFunc func, int level);
void Pemb_Exit(void);
void Pemb_SetLevel(int level);
int Pemb_GetLevel(void);

void Pemb_Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Pemb_LogV(int level, const char* format, va_list args);

// The product information last set ("" before any).
const char* Pemb_GetProductName(void);

#ifdef __cplusplus
}
#endif
