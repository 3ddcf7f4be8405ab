// Product information of the platform build the process belongs to.
//
// Contract: static, NUL-terminated texts that never change during the
// process; safe on any thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

const char* Ketra_GetName(void);
const char* Ketra_GetVersion(void);
const char* Ketra_GetBuildNumberString(void);
const char* Ketra_GetCompilationOption(void);

#ifdef __cplusplus
}
#endif
