// Lirra: the preferences store of the platform's general helper library.
// The server only brings it up at start-up and down at shutdown; nothing is
// stored. Lirra_Init can be made to fail (see PlatformInit.h). Called from
// one thread at start-up and shutdown.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Returns 1 on success, 0 on failure.
int Lirra_Init(void);
void Lirra_Exit(void);
int Lirra_IsInitialized(void);

#ifdef __cplusplus
}
#endif
