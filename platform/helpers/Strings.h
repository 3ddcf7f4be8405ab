// String helpers of the platform's general helper library: copies,
// formatted allocation, character-set conversion and JSON escaping.
//
// Every returned text is malloc'd and released by the caller with free().
// All functions are safe to call from any thread.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A copy of s, or null when s is null or memory runs out.
char* Selva_Duplicate(const char* s);

// The formatted text (printf rules), or null when formatting or memory fails.
char* Qix_SafeAsprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* Qix_SafeVasprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Converts text of the process's character set to UTF-8. The process runs
// with UTF-8, so this checks and copies. Returns 1 with a copy in *out, or 0
// (*out null) when the text is not valid UTF-8 or memory runs out.
int Virel_CurrentToUtf8(const char* in, char** out);

// Escapes UTF-8 text for the inside of a JSON string: quote, backslash and
// every control character. Returns 1 with the escaped text in *out, or 0
// (*out null) when the text is not valid UTF-8 or memory runs out.
int Virel_JsonEscape(const char* in, char** out);

// True when s is valid UTF-8 (overlong forms and surrogates refused).
int Virel_IsValidUtf8(const char* s);

#ifdef __cplusplus
}
#endif
