// Error-injection entry points of the wire-protocol client library, and its
// stress options.
//
// A program that loads the library may register an error-producing callback
// under a key, build and annotate error objects for such callbacks and call
// the callback of a key. No operation of the library calls them itself. All
// entry points are safe on any thread; callbacks run under the registry's
// lock and must not call back into it.
#pragma once

#include "shared/TavError.h"

extern "C" {
// A callback takes its key and returns an error handle or null.
typedef void* (*TwpcErrorInjectCallback)(const char* key);

// A new error (class NONE, code 0, no comments); the caller owns one reference.
void* TwpcErrorInject_CreateError();
void TwpcErrorInject_ErrComment(void* error, const char* text);
// The error's one-line summary in a new string; free it with
// TwpcErrorInject_FreeErrorString.
char* TwpcErrorInject_GetErrorString(void* error);
void TwpcErrorInject_FreeErrorString(char* text);
// Drops one reference; null is ignored.
void TwpcErrorInject_FreeError(void* error);
// Replaces the key's callback; null leaves the key present but inert.
void TwpcErrorInject_SetCallback(const char* key, TwpcErrorInjectCallback callback);
}

// The error the key's callback produces, or success.
TavError TwpcErrorInject_Call(const char* key);
