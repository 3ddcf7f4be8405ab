// Glosa: the key = value dictionary of the platform's general helper library,
// the form of the platform's configuration files and of the server's recovery
// files.
//
// Text form: one entry per line, `name = "value"`. Inside the quotes a
// backslash escapes: \\ \" \n \r \t and \xHH for any other byte below 0x20 or
// 0x7f. A value may also stand unquoted (taken up to the line end, trimmed).
// Empty lines and lines whose first non-blank character is '#' are skipped.
// Lines end in "\n"; a "\r" before it is dropped. Names are looked up without
// regard to ASCII case; they are non-empty and hold no blank, control
// character, '=', '"' or '#'.
//
// What the marshaller writes the loader reads back exactly, for any value
// bytes (including quotes, backslashes, line ends and '#').
//
// Thread safety: a dictionary is not synchronised; callers serialise all use
// of one handle. Distinct handles are independent.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Glosa_Dict Glosa_Dict;

// A growable text buffer; data is always NUL-terminated once initialised.
typedef struct RemBuf {
   char* data;
   size_t len;
   size_t cap;
} RemBuf;

void RemBuf_Init(RemBuf* b);
// Frees the storage and leaves b empty (re-initialised).
void RemBuf_Destroy(RemBuf* b);
// Appends n bytes. Returns 0 (b unchanged) when memory runs out.
int RemBuf_Append(RemBuf* b, const char* p, size_t n);

// An empty dictionary, or null when memory runs out.
Glosa_Dict* Glosa_Create(void);
// Null is allowed.
void Glosa_Free(Glosa_Dict* d);

// Parses text (NUL-terminated) into d. A repeated name replaces the earlier
// value when `replace` is non-zero and is ignored otherwise. Returns 1 when
// every line parsed; 0 when any line is malformed, in which case the other
// lines are still loaded and the malformed ones are skipped.
int Glosa_LoadFromBuffer(Glosa_Dict* d, const char* text, int replace);

int Glosa_IsDefined(const Glosa_Dict* d, const char* name);

// Number of entries.
size_t Glosa_Count(const Glosa_Dict* d);

// Called once per entry with its name, value, a flag (1 when the value was
// quoted in the text) and the 1-based line it came from. A non-zero return
// stops the iteration and becomes the result of Glosa_Iterate.
typedef int (*Glosa_IterateFn)(const char* name, const char* value, uint8_t quoted, int line, void* ctx);

// Visits the entries in the order they were loaded when `inOrder` is
// non-zero, sorted by name otherwise. Returns 0 when every entry was visited.
// REQUIRES: fn does not change d.
int Glosa_Iterate(const Glosa_Dict* d, Glosa_IterateFn fn, void* ctx, int inOrder);

// A malloc'd copy of the value of name, or of dflt when name is absent
// (null when dflt is null too). Null also when memory runs out.
char* Glos_GetString(const Glosa_Dict* d, const char* dflt, const char* name);

// The value read as a decimal (or 0x hexadecimal) signed 64-bit integer; dflt
// when absent, empty, out of range or not a whole number.
int64_t Glos_GetInt64(const Glosa_Dict* d, int64_t dflt, const char* name);

// 1 for "1", "true", "yes", "on"; 0 for "0", "false", "no", "off" (any case);
// dflt otherwise.
int Glos_GetBool(const Glosa_Dict* d, int dflt, const char* name);

// Appends `name = "value"` and a line feed to out. Returns 0 (out unchanged)
// when name is not a valid name or memory runs out.
int GlosLL_MarshalLine(RemBuf* out, const char* name, const char* value);

#ifdef __cplusplus
}
#endif
