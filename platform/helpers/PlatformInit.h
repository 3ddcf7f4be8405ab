// Start-up hooks shared by the platform stand-ins.
//
// Each stand-in's library initialiser (Lirra_Init, KwiMgr_Init, ParvLib_Init,
// ...) asks Plat_InitShouldFail with its own function name first and fails
// when told to, so the server's clean-up after a failed start-up can be
// tested. The names come from the environment variable
// TAVD_PLATFORM_FAIL_INIT (comma-separated, read on every call) and from
// Plat_SetInitFailure. Safe to call from any thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int Plat_InitShouldFail(const char* functionName);
void Plat_SetInitFailure(const char* functionName, int fail);

// The platform libraries' warning routine: one line on standard error,
// prefixed "Warning: ". printf rules.
void Plat_Warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
