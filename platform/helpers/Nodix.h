// Nodix: the host's nanosecond timer. Monotonic, never goes back, unrelated
// to the wall clock. Safe to call from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t Nodix_SystemTimerNS(void);

#ifdef __cplusplus
}
#endif
