// Test hooks of the object-library stand-in: present a folder as object
// storage, and make chosen calls fail.
//
// Contract: safe for concurrent use; a hook takes effect for calls that start
// after it returns. Hooks stay until cleared (TrusTest_Reset clears all).
#pragma once

#include "platform/trus/TrusLib.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
   TRUSTEST_PLAIN_BACKEND = 1, // object storage through the object library's file backend
   TRUSTEST_DESCRIPTOR = 2,    // descriptor-backed object storage
};

// Paths under prefix (a folder, compared as text plus "/") answer
// TrusDescLib_IsSupportedEx true; with TRUSTEST_DESCRIPTOR also
// TrusDescLib_IsSupported.
void TrusTest_SetObjectBacked(const char* prefix, int kind);

// The next `times` calls of the function named (for example
// "TrusLib_MoveData", "TrusDescLib_Clone", "TrusLib_Close") fail with status
// and do nothing else; times < 0: every call until reset.
void TrusTest_FailCall(const char* function, TrusLibError status, int times);

// TrusLib_IsCapabilitySupportedByObjID answers `supported` for this object
// id and capability (for example "nativePossible"), instead of 0.
void TrusTest_SetCapability(const char* objectId, const char* capability, int supported);

// How many times the function named was called since the last reset.
uint32_t TrusTest_CallCount(const char* function);

void TrusTest_Reset(void);

#ifdef __cplusplus
}
#endif
